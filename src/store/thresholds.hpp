// The detector thresholds as the stored documents carry them (ChannelThresholds): read from a
// document's text, read as a list from a parsed value, written as compact text, streamed into a
// digest and converted to a value. The record, its schema and its one reader and writer are
// the configuration's DetectorThresholds; these are the stored documents' entry points to it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/thresholds.hpp"

namespace store {

using ChannelThresholds = config::DetectorThresholds;

// One record from JSON text (object or array); errors end in " at line L column C".
std::expected<ChannelThresholds, std::string> read_channel_thresholds(std::string_view text);
// A parsed array of records (each an object or an array), in order; no partial list.
std::expected<std::vector<ChannelThresholds>, std::string> read_channel_thresholds_list(
    const nlohmann::json& value);
// Appends the compact object to out.
void write_channel_thresholds(std::string& out, const ChannelThresholds& thresholds);
// Streams the compact array of the records into the caller's digest input, so that the digest
// covers exactly the bytes of the compact text; fails only when the sink does.
common::IoResult<void> write_detector_thresholds(common::JsonSink& digest,
                                                 std::span<const ChannelThresholds> list);
// The record as an object value; a non-finite level becomes null.
nlohmann::json thresholds_to_value(const ChannelThresholds& thresholds);

}  // namespace store
