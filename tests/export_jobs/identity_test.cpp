// Descriptor and endpoint identities: both reading forms, the kind by name, map or position, and
// the standard refusals.
#include "export_jobs/identity.hpp"

#include <string>

#include <gtest/gtest.h>

namespace export_jobs {
namespace {

template <class T>
std::string read_buffered(std::string_view text, T& out) {
  auto node = common::parse_json_node(text);
  if (!node) return node.error();
  T value{};
  auto r = common::JsonCodec<T>::read(*node, value);
  if (!r) return r.error().message;
  out = value;
  return "";
}

TEST(DescriptorIdentities, BufferedReadsAndRefusals) {
  struct Case {
    const char* text;
    std::string error;  // empty: reads
    DescriptorIdentity expected;
  };
  const Case cases[] = {
      {R"({"device":1,"inode":2,"kind":"memfd"})", "", {1, 2, DescriptorKind::Memfd}},
      {R"({"kind":"control_seqpacket","inode":2,"device":1})",
       "",
       {1, 2, DescriptorKind::ControlSeqpacket}},
      {R"({"device":1,"inode":2,"kind":2})", "", {1, 2, DescriptorKind::TelemetryDatagram}},
      {R"({"device":1,"inode":2,"kind":{"memfd":null}})", "", {1, 2, DescriptorKind::Memfd}},
      {R"([18446744073709551615,2,"memfd"])",
       "",
       {18446744073709551615ull, 2, DescriptorKind::Memfd}},
      {R"({"device":1,"inode":2,"kind":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3",
       {}},
      {R"({"device":1,"inode":2,"kind":"data_stream"})",
       "unknown variant `data_stream`, expected one of `memfd`, `control_seqpacket`, "
       "`telemetry_datagram`",
       {}},
      {R"({"device":1,"inode":2,"kind":{"memfd":null,"x":null}})",
       "invalid value: map, expected map with a single key",
       {}},
      {R"({"device":1,"inode":2,"kind":true})",
       "invalid type: boolean `true`, expected string or map",
       {}},
      {R"([1,"memfd"])",
       "invalid length 2, expected struct DescriptorIdentity with 3 elements",
       {}},
      {R"({"device":1,"inode":2,"kind":"memfd","inode":3})", "duplicate field `inode`", {}},
      {R"({"device":1,"kind":"memfd"})", "missing field `inode`", {}},
      {R"({"device":-1,"inode":2,"kind":"memfd"})",
       "invalid value: integer `-1`, expected u64",
       {}},
  };
  for (const Case& c : cases) {
    DescriptorIdentity out{};
    const std::string error = read_buffered(c.text, out);
    EXPECT_EQ(error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(out, c.expected) << c.text;
    }
  }
}

TEST(DescriptorIdentities, EndpointKindsAndTheTextForm) {
  RtcEndpointIdentity e{};
  EXPECT_EQ(read_buffered(R"({"device":1,"inode":2,"kind":"data_stream"})", e), "");
  EXPECT_EQ(e.kind, EndpointKind::DataStream);
  EXPECT_EQ(read_buffered(R"({"device":1,"inode":2,"kind":1})", e), "");
  EXPECT_EQ(read_buffered(R"({"device":1,"inode":2,"kind":2})", e),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_NE(read_buffered(R"({"device":1,"inode":2,"kind":"memfd"})", e), "");

  EXPECT_EQ(*read_endpoint_identity_text(R"({"device":7,"inode":8,"kind":"control_seqpacket"})"),
            (RtcEndpointIdentity{7, 8, EndpointKind::ControlSeqpacket}));
  EXPECT_EQ(*read_endpoint_identity_text(R"([7,8,{"data_stream":null}])"),
            (RtcEndpointIdentity{7, 8, EndpointKind::DataStream}));
  EXPECT_EQ(read_endpoint_identity_text(R"({"device":7,"inode":8,"kind":1})").error(),
            "invalid type: integer `1`, expected string or map at line 1 column 30");
}

TEST(DescriptorIdentities, WritersAlwaysNameTheKind) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  write_descriptor_identity_member(w, "ring", {3, 4, DescriptorKind::TelemetryDatagram});
  write_endpoint_identity_member(w, "receiver_data", {5, 6, EndpointKind::DataStream});
  w.end_object();
  EXPECT_EQ(text, R"({"ring":{"device":3,"inode":4,"kind":"telemetry_datagram"},)"
                  R"("receiver_data":{"device":5,"inode":6,"kind":"data_stream"}})");
}

}  // namespace
}  // namespace export_jobs
