// Multicast DNS parsing: names with compression and every name refusal at its edge (pointer
// loops and forward pointers, 127 steps, 255 bytes), header and budget refusals, the record
// length checks of TXT, SRV and PTR, records skipped without failing the message, canonical
// names and the query's bytes.
#include "ravenna/dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mdns.hpp"

namespace {

using ravenna::DnsName;
using test_support::MdnsMessage;

std::expected<DnsName, std::string_view> name_at(const std::vector<std::uint8_t>& bytes,
                                                 std::size_t offset, std::size_t* end = nullptr) {
  std::size_t at = offset;
  auto name = ravenna::read_dns_name(bytes, at);
  if (end) *end = at;
  return name;
}

TEST(RavennaDns, NamesWithCompression) {
  MdnsMessage m;
  m.name("Studio._rtsp._tcp.local");  // at 12
  const std::size_t second = m.size();
  m.labels("Mic 1").pointer(19);  // "_rtsp._tcp.local" of the first name
  m.u8(0xAA);
  std::size_t end = 0;
  auto first = name_at(m.bytes, 12, &end);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (DnsName{"Studio", "_rtsp", "_tcp", "local"}));
  EXPECT_EQ(end, second);
  auto compressed = name_at(m.bytes, second, &end);
  ASSERT_TRUE(compressed) << compressed.error();
  EXPECT_EQ(*compressed, (DnsName{"Mic 1", "_rtsp", "_tcp", "local"}));
  EXPECT_EQ(end, second + 6 + 2) << "past the first pointer, not past the name it leads to";
  EXPECT_EQ(ravenna::read_dns_u16(m.bytes, m.size() - 1).error(), "short DNS integer");
}

TEST(RavennaDns, NameRefusals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // the name starts at offset 12
    std::string_view error;
  };
  const auto header = [] { return MdnsMessage().bytes; };
  const auto with = [&](std::initializer_list<std::uint8_t> tail) {
    std::vector<std::uint8_t> b = header();
    b.insert(b.end(), tail);
    return b;
  };
  std::vector<Case> cases{
      {"pointer to itself", with({0xC0, 12}), ravenna::kPointerNotEarlier},
      {"forward pointer", with({0xC0, 14, 0}), ravenna::kPointerNotEarlier},
      {"loop through an earlier label", with({1, 'a', 0xC0, 12}), ravenna::kPointerBudget},
      {"label type 01", with({0x41, 'a', 0}), ravenna::kInvalidLabel},
      {"label type 10", with({0x81, 'a', 0}), ravenna::kInvalidLabel},
      {"pointer cut off", with({0xC0}), ravenna::kShortPointer},
      {"label past the end", with({5, 'a', 'b'}), ravenna::kShortLabel},
      {"no terminator", with({1, 'a'}), ravenna::kNameOutside},
      {"non UTF-8", with({2, 0xC3, 0x28, 0}), ravenna::kNonUtf8Label},
      {"control byte", with({2, 'a', 0x01, 0}), ravenna::kControlInName},
      {"C1 control", with({2, 0xC2, 0x85, 0}), ravenna::kControlInName},
      {"DEL", with({1, 0x7F, 0}), ravenna::kControlInName},
  };
  for (const Case& c : cases) {
    auto name = name_at(c.bytes, 12);
    ASSERT_FALSE(name) << c.what;
    EXPECT_EQ(name.error(), c.error) << c.what;
  }
  EXPECT_EQ(name_at(header(), 20).error(), ravenna::kNameOutside);
}

TEST(RavennaDns, StepAndLengthBudgetsAtTheirEdges) {
  // 127 one-byte labels: 127 steps and 1 + 127 x 2 = 255 bytes, both at the limit.
  MdnsMessage steps;
  for (int i = 0; i < 127; ++i) steps.label("a");
  steps.u8(0);
  ASSERT_TRUE(name_at(steps.bytes, 12)) << name_at(steps.bytes, 12).error();
  EXPECT_EQ(name_at(steps.bytes, 12)->size(), 127u);
  MdnsMessage over;
  for (int i = 0; i < 128; ++i) over.label("a");
  over.u8(0);
  EXPECT_EQ(name_at(over.bytes, 12).error(), ravenna::kPointerBudget);

  // A chain of pointers, each to the one before, ending at a root name.
  const auto chain = [](int pointers) {
    MdnsMessage m;
    m.u8(0);  // the root at 12
    std::uint16_t previous = 12;
    for (int i = 0; i < pointers; ++i) {
      const auto here = static_cast<std::uint16_t>(m.size());
      m.pointer(previous);
      previous = here;
    }
    return std::pair{m.bytes, std::size_t{previous}};
  };
  auto [ok_bytes, ok_start] = chain(127);
  EXPECT_TRUE(name_at(ok_bytes, ok_start));
  auto [long_bytes, long_start] = chain(128);
  EXPECT_EQ(name_at(long_bytes, long_start).error(), ravenna::kPointerBudget);

  const std::string l63(63, 'x');
  MdnsMessage exact;  // 1 + 3 x 64 + 62 = 255
  exact.label(l63).label(l63).label(l63).label(std::string(61, 'y')).u8(0);
  EXPECT_TRUE(name_at(exact.bytes, 12));
  MdnsMessage longer;  // 256
  longer.label(l63).label(l63).label(l63).label(std::string(62, 'y')).u8(0);
  EXPECT_EQ(name_at(longer.bytes, 12).error(), ravenna::kNameTooLong);
}

std::expected<std::vector<ravenna::DnsRecord>, std::string_view> parse(const MdnsMessage& m) {
  return ravenna::parse_dns_response(m.bytes);
}

TEST(RavennaDns, HeaderAndBudgetRefusals) {
  struct Case {
    const char* what;
    MdnsMessage message;
    std::string_view error;
  };
  MdnsMessage short_header;
  short_header.bytes.resize(11);
  std::vector<Case> cases{
      {"11 bytes", short_header, ravenna::kInvalidResponse},
      {"a query", MdnsMessage(0x0000), ravenna::kInvalidResponse},
      {"opcode 1", MdnsMessage(0x8800), ravenna::kInvalidResponse},
      {"truncated bit", MdnsMessage(0x8600), ravenna::kInvalidResponse},
      {"response code 3", MdnsMessage(0x8403), ravenna::kInvalidResponse},
      {"65 questions", MdnsMessage().counts(65, 0), ravenna::kRecordBudget},
      {"257 records", MdnsMessage().counts(0, 100, 100, 57), ravenna::kRecordBudget},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.message);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
  // AA, RD, RA, Z, AD and CD are ignored.
  EXPECT_TRUE(parse(MdnsMessage(0x85F0)));

  MdnsMessage sixty_four;
  sixty_four.counts(64, 0);
  for (int i = 0; i < 64; ++i) sixty_four.name("q.local").u16(12).u16(1);
  EXPECT_TRUE(parse(sixty_four)) << "64 questions are within the budget";

  MdnsMessage many;
  many.counts(0, 256);
  for (int i = 0; i < 256; ++i) many.a("h.local", 10, 77, 0, 2);
  auto read = parse(many);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 256u);
}

TEST(RavennaDns, RecordLengthRefusals) {
  struct Case {
    const char* what;
    MdnsMessage message;
    std::string_view error;
  };
  const auto one = [] { return MdnsMessage().counts(0, 1); };
  std::vector<Case> cases{
      {"question cut", MdnsMessage().counts(1, 0).name("q.local").u16(12).u8(0),
       ravenna::kShortQuestion},
      {"no type", one().name("a.local").u8(0), ravenna::kShortInteger},
      {"no class", one().name("a.local").u16(1).u8(0), ravenna::kShortInteger},
      {"TTL cut", one().name("a.local").u16(1).u16(1).u16(0), ravenna::kShortTtl},
      {"no length", one().name("a.local").u16(1).u16(1).u32(1), ravenna::kShortInteger},
      {"data cut", one().name("a.local").u16(1).u16(1).u32(1).u16(10).u32(0),
       ravenna::kShortRecord},
      {"TXT string past its data", one().name("t.local").record_fields(16, 1, {5, 'a', 'b'}),
       ravenna::kShortTxt},
      {"SRV of 6 bytes", one().name("s.local").record_fields(33, 1, {0, 0, 0, 0, 0, 1}),
       ravenna::kShortSrv},
      {"SRV target ends a byte early",
       one().name("s.local").record_fields(33, 1, {0, 0, 0, 0, 0, 1, 1, 'h', 0, 0xEE}),
       ravenna::kInvalidSrvLength},
      {"PTR target ends a byte early",
       one().name("p.local").record_fields(12, 1, {1, 'h', 0, 0xEE}), ravenna::kInvalidPtrLength},
      {"PTR target past its data", one().name("p.local").record_fields(12, 1, {3, 'a'}),
       ravenna::kShortLabel},
      {"a fault in the second record",
       MdnsMessage()
           .counts(0, 2)
           .a("h.local", 1, 2, 3, 4)
           .name("p.local")
           .record_fields(12, 1, {1, 'h', 0, 0}),
       ravenna::kInvalidPtrLength},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.message);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
}

TEST(RavennaDns, RecordsKeptAndSkipped) {
  MdnsMessage m;
  m.counts(0, 6, 1, 1);
  m.name("h.local").record_fields(1, 10, std::vector<std::uint8_t>(16, 1));   // AAAA-sized A
  m.name("h.local").record_fields(28, 10, std::vector<std::uint8_t>(16, 1));  // AAAA
  m.name("h.local").record_fields(1, 10, {10, 77, 0, 2}, false, 3);           // class CH
  m.a("h.local", 10, 77, 0, 2, 4500, true);
  const std::size_t txt_owner = m.size();
  m.txt("i._rtsp._tcp.local", {"path=/x", "\xFF\xFE", ""});
  m.name("e.local").record_fields(16, 10, {});
  m.srv("i._rtsp._tcp.local", "studio.local", 8554);
  // The target "I" then a pointer to "_rtsp._tcp.local" inside the TXT record's owner name.
  const auto rest = static_cast<std::uint8_t>(txt_owner + 2);
  m.name("_ravenna._sub._rtsp._tcp.local").record_fields(12, 7, {1, 'I', 0xC0, rest});
  auto parsed = parse(m);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 5u);
  const ravenna::DnsRecord& a = (*parsed)[0];
  EXPECT_EQ(a.type, ravenna::kDnsTypeA);
  EXPECT_TRUE(a.cache_flush);
  EXPECT_EQ(a.ttl, 4500u);
  EXPECT_EQ(std::get<ravenna::AData>(a.data).address, 0x0A4D0002u);
  EXPECT_EQ(std::get<ravenna::TxtData>((*parsed)[1].data).strings,
            (std::vector<std::string>{"path=/x", ""}))
      << "strings that are not UTF-8 are dropped";
  EXPECT_TRUE(std::get<ravenna::TxtData>((*parsed)[2].data).strings.empty());
  const auto& srv = std::get<ravenna::SrvData>((*parsed)[3].data);
  EXPECT_EQ(srv.port, 8554);
  EXPECT_EQ(srv.target, (DnsName{"studio", "local"}));
  EXPECT_FALSE((*parsed)[3].cache_flush);
  EXPECT_EQ(std::get<ravenna::PtrData>((*parsed)[4].data).target,
            (DnsName{"I", "_rtsp", "_tcp", "local"}))
      << "a PTR target may be compressed";
}

TEST(RavennaDns, CanonicalNamesAndComparisons) {
  EXPECT_EQ(ravenna::canonical_dns_name({"Studio", "_rtsp", "_tcp", "local"}),
            "6:studio5:_rtsp4:_tcp5:local");
  EXPECT_EQ(ravenna::canonical_dns_name({}), "");
  EXPECT_EQ(ravenna::canonical_dns_name({"\xC3\x84rger"}), "6:\xC3\xA4rger")
      << "Unicode lower case";
  EXPECT_EQ(ravenna::canonical_dns_name({"MIC 1", "\xC3\x84"}),
            ravenna::canonical_dns_name({"mic 1", "\xC3\xA4"}));
  EXPECT_TRUE(ravenna::dns_name_is({"_RAVENNA", "_sub", "_rtsp", "_tcp", "Local"},
                                   "_ravenna._sub._rtsp._tcp.local"));
  EXPECT_FALSE(ravenna::dns_name_is({"_ravenna", "_sub", "_rtsp", "_tcp"},
                                    "_ravenna._sub._rtsp._tcp.local"));
  EXPECT_FALSE(ravenna::dns_name_is({"\xC3\x84"}, "\xC3\xA4")) << "ASCII folding only";
}

TEST(RavennaDns, QueryBytes) {
  const std::vector<ravenna::DnsQuestion> questions{{{"_ravenna", "local"}, 12},
                                                    {{"h", "local"}, 1}};
  const std::vector<std::uint8_t> query = ravenna::build_dns_query(questions);
  const std::vector<std::uint8_t> expected{
      0, 0,   0,   0,   0,   2,   0,   0,   0,   0, 0,   0,  // header
      8, '_', 'r', 'a', 'v', 'e', 'n', 'n', 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,  //
      1, 'h', 5,   'l', 'o', 'c', 'a', 'l', 0,   0, 1,   0,   1};
  EXPECT_EQ(query, expected);
  EXPECT_TRUE(ravenna::question_before({{"a"}, 33}, {{"a", "b"}, 1})) << "a prefix sorts first";
  EXPECT_TRUE(ravenna::question_before({{"a"}, 1}, {{"a"}, 12}));
  EXPECT_TRUE(ravenna::question_before({{"Z"}, 1}, {{"a"}, 1})) << "bytewise";
}

}  // namespace
