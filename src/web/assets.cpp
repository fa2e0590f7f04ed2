// Embedded browser files by name. The set is small and fixed, so a linear lookup serves.
#include "web/assets.hpp"

#include <array>
#include <memory>
#include <string>

#include "web/assets_data.hpp"

namespace web {

namespace {

// The browser modules are served as plain "text/javascript" and the style sheet as "text/css";
// only the incident modules carry a charset.
constexpr std::string_view kScriptType = "text/javascript";
constexpr std::string_view kStyleType = "text/css";

struct Asset {
  std::string_view name;
  std::string_view content_type;
  const std::string_view* text;
};

const std::array<Asset, 5> kAssets{{
    {"styles.css", kStyleType, &data::kStylesCss},
    {"app.js", kScriptType, &data::kAppJs},
    {"api.js", kScriptType, &data::kApiJs},
    {"model.js", kScriptType, &data::kModelJs},
    {"config-model.js", kScriptType, &data::kConfigModelJs},
}};

}  // namespace

const std::string_view INDEX_HTML = data::kIndexHtml;

http::Response serve_asset(std::string_view name) {
  for (const Asset& asset : kAssets) {
    if (asset.name != name) continue;
    http::Response r;
    r.headers.add("content-type", std::string(asset.content_type));
    r.body = std::string(*asset.text);
    return r;
  }
  return http::not_found_response();
}

std::string_view control_only_script() {
  return data::kControlOnlyJs;
}

}  // namespace web
