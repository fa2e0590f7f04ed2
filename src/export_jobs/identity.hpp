// Identities of open descriptors and endpoints, as durable records name them instead of paths: a
// descriptor of a native capture input graph (its device, inode and kind) and an endpoint of a
// capture-runtime-owned stream. Readers take buffered JSON content (the form a record is read in
// when it sits inside a choice between record shapes), where a kind may also be given by its
// position; the endpoint also reads from JSON text, where it may not. Writers always write the
// kind's name. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace export_jobs {

enum class DescriptorKind : std::uint8_t { Memfd, ControlSeqpacket, TelemetryDatagram };
enum class EndpointKind : std::uint8_t { ControlSeqpacket, DataStream };

struct DescriptorIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  DescriptorKind kind = DescriptorKind::Memfd;
  bool operator==(const DescriptorIdentity&) const = default;
};

struct RtcEndpointIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  EndpointKind kind = EndpointKind::ControlSeqpacket;
  bool operator==(const RtcEndpointIdentity&) const = default;
};

// From buffered content: an object of the three members in any order or an array of three in
// member order; the kind as its name, {"name": null}, or its position in the declared order.
std::expected<DescriptorIdentity, common::JsonReadError> read_descriptor_identity(
    const common::JsonNode& node);
std::expected<RtcEndpointIdentity, common::JsonReadError> read_endpoint_identity(
    const common::JsonNode& node);
// From JSON text: as above, but a kind given by its position is refused.
std::expected<RtcEndpointIdentity, std::string> read_endpoint_identity_text(std::string_view text);
// The refusal of a kind given by position where only names are read (null when it is not one).
common::ReadStatus refuse_kind_position(const common::JsonNode& identity);

// The member key:{"device":N,"inode":N,"kind":"name"} into the object the writer has open.
void write_descriptor_identity_member(common::JsonWriter& w, std::string_view key,
                                      const DescriptorIdentity& identity);
void write_endpoint_identity_member(common::JsonWriter& w, std::string_view key,
                                    const RtcEndpointIdentity& identity);

// A kind read from buffered content: the name, the one-member map form, or its position.
template <class E>
struct BufferedKindCodec {
  static common::ReadStatus read(const common::JsonNode& n, E& out) {
    if (n.kind == common::JsonKind::Unsigned || n.kind == common::JsonKind::Signed) {
      constexpr std::size_t count = common::EnumWords<E>::words.size();
      if (n.kind == common::JsonKind::Signed || n.unsigned_value >= count)
        return common::invalid_value(n, range_text());
      out = static_cast<E>(n.unsigned_value);
      return {};
    }
    return common::JsonCodec<E>::read(n, out);
  }
  static void write(common::JsonWriter& w, E e) { common::JsonCodec<E>::write(w, e); }

 private:
  static std::string range_text() {
    return "variant index 0 <= i < " + std::to_string(common::EnumWords<E>::words.size());
  }
};

}  // namespace export_jobs

template <>
struct common::EnumWords<export_jobs::DescriptorKind> {
  static constexpr std::string_view name = "DescriptorKind";
  static constexpr std::array<std::string_view, 3> words{"memfd", "control_seqpacket",
                                                         "telemetry_datagram"};
};

template <>
struct common::EnumWords<export_jobs::EndpointKind> {
  static constexpr std::string_view name = "EndpointKind";
  static constexpr std::array<std::string_view, 2> words{"control_seqpacket", "data_stream"};
};

template <>
struct common::RecordSchema<export_jobs::DescriptorIdentity> {
  using D = export_jobs::DescriptorIdentity;
  static constexpr std::string_view name = "DescriptorIdentity";
  static constexpr auto fields = std::make_tuple(
      common::field<&D::device>("device"), common::field<&D::inode>("inode"),
      common::field_with<&D::kind, export_jobs::BufferedKindCodec<export_jobs::DescriptorKind>>(
          "kind"));
};

template <>
struct common::RecordSchema<export_jobs::RtcEndpointIdentity> {
  using E = export_jobs::RtcEndpointIdentity;
  static constexpr std::string_view name = "RtcEndpointIdentity";
  static constexpr auto fields = std::make_tuple(
      common::field<&E::device>("device"), common::field<&E::inode>("inode"),
      common::field_with<&E::kind, export_jobs::BufferedKindCodec<export_jobs::EndpointKind>>(
          "kind"));
};
