// The web view host's rules, free of the toolkit: the login script that signs the page in, the
// origin test that keeps every navigation on the server's origin (a blob address is judged by the
// address inside it), the kind of navigation decision, and the name and file type a download is
// offered under. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// Scheme, host and port of an address; the port is the scheme's default when none is written.
struct WebOrigin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  bool operator==(const WebOrigin&) const = default;
};
// The origin of an absolute http or https address, or of the address inside a "blob:" address;
// none for anything else.
std::optional<WebOrigin> origin_of(std::string_view url);

// The login script for the server's origin and the launch's token.
std::string login_script(std::string_view origin, std::string_view token);

enum class NavigationDecision { Cancel, Allow, Download };
// The decision for a navigation to `url`: cancelled off the server's origin, for a new window
// and for a frame other than the main frame; a download when the link asks for one.
NavigationDecision decide_navigation(std::string_view url, std::string_view server_origin,
                                     bool new_window, bool main_frame, bool wants_download);

// The name a download is offered under and the one extension the dialog then allows.
struct DownloadOffer {
  std::string name;
  std::optional<std::string> extension;
};
DownloadOffer download_offer(std::string_view suggested_name, std::string_view mime_type);

}  // namespace desktop
