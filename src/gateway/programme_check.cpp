#include "gateway/programme_check.hpp"

#include "programme/identity.hpp"

namespace gateway {

bool programme_channel_mismatch(std::uint64_t channels, const common::ProgrammeIdentity& selection) {
  if (!programme::validate_physical_programme(selection)) return true;
  return selection.channels.size() != channels;
}

}  // namespace gateway
