// Fleet object references, read by the strict record reader.
#include "gateway/object_ref.hpp"

namespace gateway {

std::expected<ObjectRef, std::string> read_object_ref(std::string_view text) {
  return common::read_json_text<ObjectRef>(text);
}

}  // namespace gateway
