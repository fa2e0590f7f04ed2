// The browser files the server embeds: the index document, its style sheet and the shared
// modules of the operator client, served by name from one path segment. The texts are fixed at
// build time, so any thread may serve them.
#pragma once

#include <string_view>

#include "http/api.hpp"

namespace web {

// The index document: one "/assets/app.js" module, the "/assets/styles.css" style sheet, an
// element with the id "app" and a noscript notice; 571 bytes.
extern const std::string_view INDEX_HTML;

// 200 with the named module or style sheet and its content type; 404 with no body for any other
// name. The control-only setup script is not among them: only that mode's router serves it.
http::Response serve_asset(std::string_view name);

// The control-only setup module, for the router of that mode.
std::string_view control_only_script();

}  // namespace web
