// The web view's rules: the login script's exact text, the origin test of navigations (blob
// addresses included) and the names downloads are offered under.
#include "desktop/web_rules.hpp"

#include <gtest/gtest.h>

namespace desktop_web_rules_test {

using desktop::NavigationDecision;

TEST(DesktopWebRules, LoginScriptText) {
  EXPECT_EQ(desktop::login_script("http://127.0.0.1:8787", "ab\"c"),
            "(() => { const expected = [\"http://127.0.0.1:8787\"][0]; if (location.origin !== "
            "expected) return;\n"
            "  let credential = [\"ab\\\"c\"][0]; let observer;\n"
            "  const login = () => { const input = "
            "document.querySelector('input[type=\"password\"]');\n"
            "    if (!input || !input.form) return; observer?.disconnect();\n"
            "    input.value = credential; credential = ''; input.form.requestSubmit(); };\n"
            "  observer = new MutationObserver(login); observer.observe(document, {childList:true, "
            "subtree:true}); login();\n"
            "  setTimeout(() => { observer.disconnect(); credential = ''; }, 15000);\n"
            "})();");
}

TEST(DesktopWebRules, NavigationsStayOnTheServersOrigin) {
  const char* server = "http://127.0.0.1:8787";
  struct Case {
    const char* url;
    bool new_window;
    bool main_frame;
    bool download;
    NavigationDecision decision;
  } cases[] = {
      {"http://127.0.0.1:8787/", false, true, false, NavigationDecision::Allow},
      {"http://127.0.0.1:8787/#/alarms", false, true, false, NavigationDecision::Allow},
      {"HTTP://127.0.0.1:8787/x", false, true, false, NavigationDecision::Allow},
      {"http://127.0.0.1:8788/", false, true, false, NavigationDecision::Cancel},
      {"http://127.0.0.1/", false, true, false, NavigationDecision::Cancel},
      {"http://localhost:8787/", false, true, false, NavigationDecision::Cancel},
      {"https://127.0.0.1:8787/", false, true, false, NavigationDecision::Cancel},
      {"http://evil@127.0.0.2:8787/", false, true, false, NavigationDecision::Cancel},
      {"http://127.0.0.1:8787@evil.example/", false, true, false, NavigationDecision::Cancel},
      {"blob:http://127.0.0.1:8787/0b1c", false, true, true, NavigationDecision::Download},
      {"blob:http://127.0.0.1:9999/0b1c", false, true, true, NavigationDecision::Cancel},
      {"blob:null/0b1c", false, true, true, NavigationDecision::Cancel},
      {"http://127.0.0.1:8787/", true, true, false, NavigationDecision::Cancel},
      {"http://127.0.0.1:8787/", false, false, false, NavigationDecision::Cancel},
      {"about:blank", false, true, false, NavigationDecision::Cancel},
      {"data:text/html,x", false, true, false, NavigationDecision::Cancel},
      {"file:///etc/passwd", false, true, false, NavigationDecision::Cancel},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::decide_navigation(c.url, server, c.new_window, c.main_frame, c.download),
              c.decision)
        << c.url;
}

TEST(DesktopWebRules, DownloadOffers) {
  struct Case {
    const char* suggested;
    const char* mime;
    const char* name;
    std::optional<std::string> extension;
  } cases[] = {
      {"export", "audio/x-wav", "export.wav", "wav"},
      {"export.WAV", "audio/wav", "export.WAV", "wav"},
      {"export.flac", "audio/wave", "export.flac.wav", "wav"},
      {"dir/take", "AUDIO/X-FLAC", "take.flac", "flac"},
      {"take.flac", "audio/flac", "take.flac", "flac"},
      {"bundle.tar", "application/x-tar", "bundle.tar", std::nullopt},
      {"notes", "", "notes", std::nullopt},
  };
  for (const auto& c : cases) {
    auto offer = desktop::download_offer(c.suggested, c.mime);
    EXPECT_EQ(offer.name, c.name) << c.suggested;
    EXPECT_EQ(offer.extension, c.extension) << c.suggested;
  }
}

}  // namespace desktop_web_rules_test
