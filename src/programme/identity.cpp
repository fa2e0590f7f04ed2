// The compact text hashed for a programme reference holds only texts and integers, so writing
// it cannot fail. A target matches only when every member agrees, so a target made for one
// programme never matches another that happens to share its key's source and kind.
#include "programme/identity.hpp"

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "logger/local_selected_addition.hpp"

namespace programme {
namespace {

constexpr std::string_view kProgrammeReferencePrefix = "pg:";
constexpr std::size_t kProgrammeDigestDigits = 64;
constexpr std::uint64_t kMaxPhysicalProgrammeSourceChannels = 64;

}  // namespace

common::ProgrammeIdentity physical_programme(const common::ProgrammeDefinition& declaration,
                                             std::uint64_t source_channels) {
  return common::ProgrammeIdentity{.programme_id = declaration.programme_id,
                                   .label = declaration.label,
                                   .channels = declaration.channels,
                                   .layout = declaration.layout,
                                   .source_channels = source_channels};
}

std::expected<void, std::string> validate_physical_programme(
    const common::ProgrammeIdentity& identity) {
  if (identity.source_channels < 1 ||
      identity.source_channels > kMaxPhysicalProgrammeSourceChannels)
    return common::text_failure(kInvalidPhysicalProgrammeChannelCount);
  const common::ProgrammeDefinition alone{.programme_id = identity.programme_id,
                                          .label = identity.label,
                                          .channels = identity.channels,
                                          .layout = identity.layout};
  return logger::validate_programmes(std::span(&alone, 1), identity.source_channels, true);
}

std::string programme_reference(const common::ProgrammeIdentity& identity,
                                std::string_view source_id, std::string_view suffix) {
  std::string text = "[";
  common::append_json_string(text, source_id);
  text += ',';
  common::write_programme_json(text, identity);
  text += ']';
  std::string out(kProgrammeReferencePrefix);
  out += common::sha256_hex(text);
  out += ':';
  out += suffix;
  return out;
}

bool is_programme_reference(std::string_view text) {
  if (!text.starts_with(kProgrammeReferencePrefix)) return false;
  text.remove_prefix(kProgrammeReferencePrefix.size());
  if (text.size() <= kProgrammeDigestDigits || text[kProgrammeDigestDigits] != ':') return false;
  for (std::size_t i = 0; i < kProgrammeDigestDigits; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string target_key(std::string_view source_id, std::string_view kind,
                       std::optional<std::uint64_t> channel,
                       const std::optional<common::ProgrammeIdentity>& programme) {
  if (programme) return programme_reference(*programme, source_id, kind);
  std::string key(source_id);
  key += ':';
  key += kind;
  if (channel) {
    key += ':';
    key += std::to_string(*channel);
  }
  return key;
}

bool target_matches(const AlarmTarget& target, std::string_view source_id, std::string_view kind,
                    std::optional<std::uint64_t> channel,
                    const std::optional<common::ProgrammeIdentity>& programme) {
  return target.key == target_key(source_id, kind, channel, programme) && target.kind == kind &&
         target.channel == channel && target.programme == programme &&
         (!target.entries || target.entries->size() <= kMaxTargetEntries);
}

}  // namespace programme
