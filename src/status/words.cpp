// Status word codes. The codes are the positions of the words in the report's own vocabularies,
// so a code is written back as its word without a second table.
#include "status/words.hpp"

#include "common/record.hpp"
#include "store/node_report.hpp"
#include "store/tags.hpp"

namespace status {

namespace {

template <class E>
std::uint8_t code_of_word(std::string_view word) {
  const auto value = common::enum_from_word<E>(word);
  return value ? static_cast<std::uint8_t>(*value) : 0;
}

}  // namespace

std::uint8_t parse_state_word(std::string_view word) {
  return code_of_word<store::PtpStatus>(word);
}

std::uint8_t storage_condition_code(std::string_view word) {
  return code_of_word<store::StorageCondition>(word);
}

std::uint8_t pcm_evaluation_code(std::string_view word) {
  return code_of_word<store::PcmQuality>(word);
}

}  // namespace status
