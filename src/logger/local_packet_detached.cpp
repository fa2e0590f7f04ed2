// The detached packet path's refusal texts.
#include "logger/local_packet_detached.hpp"

namespace logger {

std::string quota_owner_absent_after_output() {
  return std::string(kQuotaOwnerAbsentAfterOutput);
}

}  // namespace logger
