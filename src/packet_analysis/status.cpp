// Packet-analysis status writers and vocabulary readers. The record, its member order and its
// codec are the store's; these are the entry points the status model, the node report and the
// packet-analysis view call.
#include "packet_analysis/status.hpp"

#include <nlohmann/json.hpp>

#include "common/record.hpp"

namespace packet_analysis {

nlohmann::json write_analysis_status_value(const store::Source& source) {
  return common::to_json_value(source);
}

void write_analysis_status_json(const store::Source& source, common::JsonWriter& w) {
  common::JsonCodec<store::Source>::write(w, source);
}

void write_sources_member(std::span<const store::Source> sources, nlohmann::json& object) {
  nlohmann::json list = nlohmann::json::array();
  for (const store::Source& source : sources) list.push_back(write_analysis_status_value(source));
  object["sources"] = std::move(list);
}

nlohmann::json check_verdict(std::string_view status, std::string_view reason) {
  return nlohmann::json{
      {"status", status}, {"reason", reason}, {"expected", nullptr}, {"observed", nullptr}};
}

std::expected<store::NativeState, std::string> read_native_state(const nlohmann::json& value) {
  return common::read_json_value<store::NativeState>(value);
}

std::expected<store::PcmQuality, std::string> read_pcm_quality(const nlohmann::json& value) {
  return common::read_json_value<store::PcmQuality>(value);
}

std::expected<store::PacketCheck, std::string> read_packet_check(const nlohmann::json& value) {
  return common::read_json_value<store::PacketCheck>(value);
}

std::expected<store::DeclaredClockCheck, std::string> read_declared_clock_check(
    const nlohmann::json& value) {
  return common::read_json_value<store::DeclaredClockCheck>(value);
}

}  // namespace packet_analysis
