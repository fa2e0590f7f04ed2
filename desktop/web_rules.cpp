// The web view host's rules. Origins are compared part by part after lower-casing scheme and host
// and filling in the default port, as the browser itself compares them.
#include "desktop/web_rules.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace desktop {

namespace {

constexpr std::string_view kBlobScheme = "blob:";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<WebOrigin> origin_of(std::string_view url) {
  if (url.size() >= kBlobScheme.size() && lower(url.substr(0, kBlobScheme.size())) == kBlobScheme)
    url.remove_prefix(kBlobScheme.size());
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  WebOrigin origin;
  origin.scheme = lower(url.substr(0, colon));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = lower(host);
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int value = std::stoi(std::string(port));
    if (value > 65535) return std::nullopt;
    origin.port = value;
  } else {
    origin.port = origin.scheme == "https" ? 443 : 80;
  }
  return origin;
}

std::string login_script(std::string_view origin, std::string_view token) {
  std::string origin_insertion = nlohmann::json::array({std::string(origin)}).dump();
  std::string token_insertion = nlohmann::json::array({std::string(token)}).dump();
  std::string script;
  script += "(() => { const expected = " + origin_insertion +
            "[0]; if (location.origin !== expected) return;\n";
  script += "  let credential = " + token_insertion + "[0]; let observer;\n";
  script +=
      "  const login = () => { const input = document.querySelector('input[type=\"password\"]');\n";
  script += "    if (!input || !input.form) return; observer?.disconnect();\n";
  script += "    input.value = credential; credential = ''; input.form.requestSubmit(); };\n";
  script +=
      "  observer = new MutationObserver(login); observer.observe(document, {childList:true, "
      "subtree:true}); login();\n";
  script += "  setTimeout(() => { observer.disconnect(); credential = ''; }, 15000);\n";
  script += "})();";
  return script;
}

NavigationDecision decide_navigation(std::string_view url, std::string_view server_origin,
                                     bool new_window, bool main_frame, bool wants_download) {
  auto server = origin_of(server_origin);
  auto target = origin_of(url);
  if (!server || !target || *server != *target) return NavigationDecision::Cancel;
  if (new_window || !main_frame) return NavigationDecision::Cancel;
  return wants_download ? NavigationDecision::Download : NavigationDecision::Allow;
}

DownloadOffer download_offer(std::string_view suggested_name, std::string_view mime_type) {
  DownloadOffer offer;
  auto slash = suggested_name.find_last_of('/');
  offer.name = std::string(slash == std::string_view::npos ? suggested_name
                                                           : suggested_name.substr(slash + 1));
  std::string type = lower(mime_type);
  if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave")
    offer.extension = "wav";
  else if (type == "audio/flac" || type == "audio/x-flac")
    offer.extension = "flac";
  if (offer.extension) {
    auto dot = offer.name.rfind('.');
    std::string own = dot == std::string::npos ? std::string() : lower(offer.name.substr(dot + 1));
    if (own != *offer.extension) offer.name += "." + *offer.extension;
  }
  return offer;
}

}  // namespace desktop
