// Error constructors of poisoned locks and data-less error types.
#include "common/poison_mutex.hpp"

namespace common {

IoError unit_io_error(std::string_view sentence) {
  return IoError(IoErrorKind::Other, std::make_shared<const UnitErrorDetail>(sentence));
}

}  // namespace common
