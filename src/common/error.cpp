// Input/output errors: kinds, errno mapping, message and diagnostic forms.
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json.hpp"

namespace common {
namespace {

struct KindText {
  std::string_view name;
  std::string_view description;
};

constexpr KindText kKindTexts[kIoErrorKindCount] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"InputOutputError", "input/output error"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].name;
}

std::string_view io_error_kind_description(IoErrorKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].description;
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EMFILE:
    case ENFILE: return IoErrorKind::TooManyOpenFiles;
    case EIO: return IoErrorKind::InputOutputError;
    default: return IoErrorKind::Uncategorized;
  }
}

IoError::IoError(IoErrorKind kind, std::string message)
    : kind_(kind), text_(std::move(message)), has_text_(true) {}

IoError::IoError(IoErrorKind kind, std::shared_ptr<const IoErrorDetail> detail)
    : kind_(kind), detail_(std::move(detail)) {}

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind_ = io_error_kind_from_errno(err);
  e.os_code_ = err;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::of_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

std::string IoError::message() const {
  if (os_code_) {
    char buffer[256];
    const char* text = strerror_r(*os_code_, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, *os_code_);
  }
  if (detail_) return detail_->message();
  if (has_text_) return text_;
  return std::string(io_error_kind_description(kind_));
}

std::string IoError::diagnostic() const {
  if (os_code_) {
    char buffer[256];
    const char* text = strerror_r(*os_code_, buffer, sizeof buffer);
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                       io_error_kind_name(kind_), debug_quote(text));
  }
  if (detail_)
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                       detail_->diagnostic());
  if (has_text_)
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                       debug_quote(text_));
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

IoError would_block_error(std::string_view message) {
  return IoError(IoErrorKind::WouldBlock, std::string(message));
}
IoError invalid_input_error(std::string_view message) {
  return IoError(IoErrorKind::InvalidInput, std::string(message));
}
IoError invalid_data_error(std::string_view message) {
  return IoError(IoErrorKind::InvalidData, std::string(message));
}
IoError other_io_error(std::string_view message) {
  return IoError(IoErrorKind::Other, std::string(message));
}

JsonResponse json_error_response(unsigned status, std::string_view message) {
  JsonResponse r;
  r.status = status;
  r.body.reserve(message.size() + 12);
  r.body.append("{\"error\":");
  append_json_string(r.body, message);
  r.body.push_back('}');
  return r;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) out.append(fmt::format("\\u{{{:x}}}", c));
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common
