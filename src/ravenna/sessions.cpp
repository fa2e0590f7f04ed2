// The session list. The walk is quadratic in the cache (at most 1024 records) but runs only for
// operator requests and preview steps, never in the 50 ms poll; owner names are compared in the
// canonical form each cached record keeps.
#include "ravenna/sessions.hpp"

#include <algorithm>
#include <map>

#include "common/ids.hpp"

namespace ravenna {

namespace {

bool ascii_is(std::string_view label, std::string_view expected) {
  return label.size() == expected.size() &&
         std::equal(label.begin(), label.end(), expected.begin(), [](char a, char b) {
           const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
           return lower == b;
         });
}

bool is_host_label(std::string_view label) {
  return !label.empty() && std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool usable_srv_target(const DnsName& target) {
  return target.size() >= 2 && ascii_is(target.back(), "local") &&
         std::ranges::all_of(target, is_host_label);
}

// A TXT "path=" value: absent when it breaks a rule.
std::optional<std::string> txt_path(std::string_view value) {
  if (value.empty() || value.front() != '/' || value.starts_with("//") ||
      value.size() > kMaxTxtPathBytes)
    return std::nullopt;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '\\' || c == '#') return std::nullopt;
  }
  return std::string(value);
}

std::string joined(const DnsName& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    out += labels[i];
  }
  return out;
}

std::string dotted_quad(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
         std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string session_version_text(const DnsName& srv_target, std::uint32_t address,
                                 std::uint16_t port, const std::optional<std::string>& path) {
  std::string text = canonical_dns_name(srv_target) + ':' + dotted_quad(address) + ':' +
                     std::to_string(port) + ':';
  if (!path) return text + "None";
  text += "Some(\"";
  for (const char c : *path) {
    if (c == '"') text += '\\';
    text += c;
  }
  return text + "\")";
}

std::vector<RavennaSession> list_sessions(const RavennaEngine& engine, std::uint64_t now) {
  std::map<std::string, RavennaSession> found;
  const auto live = [now](const CachedRecord& r) { return r.expires_at > now; };
  for (const CachedRecord& p : engine.records) {
    if (found.size() >= kMaxSessions) break;
    if (!live(p)) continue;
    const auto* ptr = std::get_if<PtrData>(&p.record.data);
    if (ptr == nullptr) continue;
    std::string kind;
    if (dns_name_is(p.record.name, kSessionService))
      kind = "session";
    else if (dns_name_is(p.record.name, kNodeService))
      kind = "node";
    else
      continue;
    const DnsName& target = ptr->target;
    if (target.size() != 4 || !ascii_is(target[1], "_rtsp") || !ascii_is(target[2], "_tcp") ||
        !ascii_is(target[3], "local"))
      continue;
    const std::string instance_canonical = canonical_dns_name(target);
    const std::string& instance = target[0];

    for (const CachedRecord& s : engine.records) {
      if (found.size() >= kMaxSessions) break;
      if (!live(s) || s.interface_index != p.interface_index ||
          s.canonical_name != instance_canonical)
        continue;
      const auto* srv = std::get_if<SrvData>(&s.record.data);
      if (srv == nullptr || srv->port == 0 || !usable_srv_target(srv->target)) continue;
      const std::string host_canonical = canonical_dns_name(srv->target);
      const CachedRecord* a = nullptr;
      for (const CachedRecord& candidate : engine.records) {
        const auto* address = std::get_if<AData>(&candidate.record.data);
        if (address != nullptr && live(candidate) &&
            candidate.interface_index == s.interface_index &&
            candidate.canonical_name == host_canonical &&
            address_acceptable(engine, address->address)) {
          a = &candidate;
          break;
        }
      }
      if (a == nullptr) continue;
      const CachedRecord* t = nullptr;
      for (const CachedRecord& candidate : engine.records) {
        if (std::holds_alternative<TxtData>(candidate.record.data) && live(candidate) &&
            candidate.interface_index == p.interface_index &&
            candidate.canonical_name == instance_canonical) {
          t = &candidate;
          break;
        }
      }
      std::optional<std::string> path;
      if (kind == "session") path = "/by-name/" + percent_encode(instance);
      bool dropped = false;
      if (t != nullptr) {
        for (const std::string& entry : std::get<TxtData>(t->record.data).strings) {
          if (entry.size() < 5 || !entry.starts_with("path=")) continue;
          path = txt_path(std::string_view(entry).substr(5));
          dropped = !path.has_value();
          break;
        }
      }
      if (dropped) continue;

      RavennaSession session;
      const std::uint32_t address = std::get<AData>(a->record.data).address;
      session.id = common::sha256_hex(kind + ':' + instance_canonical);
      session.version =
          common::sha256_hex(session_version_text(srv->target, address, srv->port, path));
      session.name = instance;
      session.host = joined(srv->target);
      session.path = std::move(path);
      session.kind = kind;
      session.expires_at = std::min({p.expires_at, s.expires_at, a->expires_at});
      if (t != nullptr) session.expires_at = std::min(session.expires_at, t->expires_at);
      session.address = address;
      session.port = srv->port;
      std::string id = session.id;
      found.try_emplace(std::move(id), std::move(session));
    }
  }
  std::vector<RavennaSession> out;
  out.reserve(found.size());
  for (auto& [id, session] : found) out.push_back(std::move(session));
  return out;
}

}  // namespace ravenna
