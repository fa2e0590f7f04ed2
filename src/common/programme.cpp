// Programme layouts and programme records. The reading and writing rules live in the records'
// schemas; the functions here are the entry points the configuration, recorder, alarm and export
// code call.
#include "common/programme.hpp"

#include <nlohmann/json.hpp>

namespace common {

std::uint64_t channel_layout_channel_count(ChannelLayout layout) {
  static constexpr std::array<std::uint64_t, 7> kCounts{1, 2, 3, 4, 5, 6, 8};
  return kCounts[static_cast<std::size_t>(layout)];
}

std::expected<ChannelLayout, std::string> read_channel_layout(std::string_view text) {
  return read_json_text<ChannelLayout>(text);
}

void write_channel_layout(JsonWriter& w, ChannelLayout layout) {
  JsonCodec<ChannelLayout>::write(w, layout);
}

std::expected<ProgrammeIdentity, std::string> read_programme_identity(std::string_view text) {
  return read_json_text<ProgrammeIdentity>(text);
}

void write_programme_json(JsonWriter& w, const ProgrammeIdentity& programme) {
  write_record(w, programme);
}

void write_programme_json(std::string& out, const ProgrammeIdentity& programme) {
  StringSink sink(out);
  JsonWriter w(sink);
  write_record(w, programme);
}

nlohmann::json write_programme_value(const ProgrammeIdentity& programme) {
  return to_json_value(programme);
}

nlohmann::json write_programme_list_value(std::span<const ProgrammeDefinition> programmes) {
  nlohmann::json list = nlohmann::json::array();
  for (const ProgrammeDefinition& programme : programmes) list.push_back(to_json_value(programme));
  return list;
}

void write_channels_field(JsonWriter& w, std::span<const std::uint64_t> channels) {
  w.key("channels");
  w.begin_array();
  for (std::uint64_t channel : channels) w.u64(channel);
  w.end_array();
}

}  // namespace common
