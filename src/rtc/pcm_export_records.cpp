// Readers of the PCM export intent and writers of the plan root and the radio header pages.
#include "rtc/pcm_export_records.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/bounded_json.hpp"

namespace rtc {

namespace {

constexpr std::array<std::string_view, 3> kHeaderPageRoles{"tags", "head", "preroll"};

std::string header_page_base64(const std::vector<std::uint8_t>& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  if (raw.empty()) return out;
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                                  static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void write_plan_members(common::JsonWriter& w, const std::vector<PlanMember>& members) {
  for (const auto& [key, value] : members) w.key(key).value(value);
}

}  // namespace

std::expected<PcmExportIntent, std::string> read_intent(std::string_view text) {
  return common::read_json_text<PcmExportIntent>(text);
}

std::expected<PcmExportSource, std::string> read_source(std::string_view text) {
  return common::read_json_text<PcmExportSource>(text);
}

std::expected<PcmExportBinding, std::string> read_binding(std::string_view text) {
  return common::read_json_text<PcmExportBinding>(text);
}

common::IoResult<std::string> write_plan_root(const PcmPlanRoot& plan) {
  common::BoundedBuffer64k sink;
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("version").u64(plan.version);
  write_plan_members(w, plan.identity);
  w.key("root_dev").u64(plan.root_dev);
  w.key("root_ino").u64(plan.root_ino);
  write_plan_members(w, plan.index);
  write_plan_members(w, plan.previous_page);
  write_plan_members(w, plan.sources);
  write_plan_members(w, plan.selection);
  w.end_object();
  if (!w.ok()) return std::unexpected(w.status().error());
  if (auto newline = sink.write_all("\n"); !newline) return std::unexpected(newline.error());
  return sink.take();
}

void write_header_pages(common::JsonWriter& w, const std::vector<RadioHeaderPage>& pages) {
  w.key("pages").begin_array();
  for (const RadioHeaderPage& page : pages) {
    w.begin_object();
    w.key("role").string(kHeaderPageRoles[static_cast<std::size_t>(page.role)]);
    w.key("offset").u64(page.offset);
    w.key("ordinal").u64(page.ordinal);
    w.key("raw_bytes").u64(page.raw.size());
    w.key("raw_base64").string(header_page_base64(page.raw));
    w.key("sha256").string(page.sha256);
    w.end_object();
  }
  w.end_array();
}

}  // namespace rtc
