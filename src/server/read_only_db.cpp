// Read-only SQLite URIs. Every byte outside the unreserved set is percent-encoded, so "?" and
// "#" in a path can never start SQLite's query or fragment.
#include "server/read_only_db.hpp"

#include "common/private_file.hpp"

namespace server {

namespace {

constexpr std::string_view kInvalidComponent = "invalid SQLite component name";
constexpr std::string_view kQuery = "?mode=ro&immutable=1";

bool is_normal_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

common::IoResult<std::string> sqlite_readonly_uri_for_path(std::string_view dir_path,
                                                           std::string_view name) {
  if (!is_normal_relative_name(name)) {
    return common::io_failure(common::invalid_input_error(kInvalidComponent));
  }
  std::string path(dir_path);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(uri.size() + path.size() * 3 + kQuery.size());
  for (unsigned char c : path) {
    if (is_unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  uri.append(kQuery);
  return uri;
}

common::IoResult<std::string> sqlite_readonly_uri(int dir_fd, std::string_view name) {
  if (!is_normal_relative_name(name)) {
    return common::io_failure(common::invalid_input_error(kInvalidComponent));
  }
  auto dir_path = common::verified_directory_path(dir_fd);
  if (!dir_path) return common::io_failure(std::move(dir_path.error()));
  return sqlite_readonly_uri_for_path(*dir_path, name);
}

}  // namespace server
