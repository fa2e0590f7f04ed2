// Descriptor and endpoint identities. One schema per record serves both reading forms; the text
// form differs only in refusing a kind given by position, which is checked before the read.
#include "export_jobs/identity.hpp"

namespace export_jobs {
namespace {

constexpr std::size_t kIdentityKindPosition = 2;

template <class T>
void write_identity_member(common::JsonWriter& w, std::string_view key, const T& identity) {
  w.key(key);
  common::write_record(w, identity);
}

}  // namespace

std::expected<DescriptorIdentity, common::JsonReadError> read_descriptor_identity(
    const common::JsonNode& node) {
  return common::read_json_node<DescriptorIdentity>(node);
}

std::expected<RtcEndpointIdentity, common::JsonReadError> read_endpoint_identity(
    const common::JsonNode& node) {
  return common::read_json_node<RtcEndpointIdentity>(node);
}

common::ReadStatus refuse_kind_position(const common::JsonNode& identity) {
  const common::JsonNode* kind = nullptr;
  if (identity.is_object())
    kind = identity.find("kind");
  else if (identity.is_array() && identity.items.size() > kIdentityKindPosition)
    kind = &identity.items[kIdentityKindPosition];
  if (kind && kind->is_integer()) return common::invalid_type(*kind, "string or map");
  return {};
}

std::expected<RtcEndpointIdentity, std::string> read_endpoint_identity_text(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  if (auto refused = refuse_kind_position(*node); !refused)
    return std::unexpected(common::json_text_error(text, refused.error()));
  auto identity = read_endpoint_identity(*node);
  if (!identity) return std::unexpected(common::json_text_error(text, identity.error()));
  return *identity;
}

void write_descriptor_identity_member(common::JsonWriter& w, std::string_view key,
                                      const DescriptorIdentity& identity) {
  write_identity_member(w, key, identity);
}

void write_endpoint_identity_member(common::JsonWriter& w, std::string_view key,
                                    const RtcEndpointIdentity& identity) {
  write_identity_member(w, key, identity);
}

}  // namespace export_jobs
