// The browser files embedded in the server, byte for byte as in ui/ (the build
// generates their definitions with ui/embed_assets.py).
#pragma once

#include <string_view>

namespace web::data {

extern const std::string_view kIndexHtml;
extern const std::string_view kStylesCss;
extern const std::string_view kApiJs;
extern const std::string_view kModelJs;
extern const std::string_view kConfigModelJs;
extern const std::string_view kControlOnlyJs;
extern const std::string_view kAppJs;

}  // namespace web::data
