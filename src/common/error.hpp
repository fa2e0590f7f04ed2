// Error values shared by every module: the input/output error with its kind (mapped from errno,
// so a full volume stays recognisable as such through every layer), its constructors, and the
// plain JSON error response that the HTTP layer sends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Kinds of input/output errors, in their declaration order; their names are shown in
// diagnostics and must not change.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized,
};

inline constexpr std::size_t kIoErrorKindCount = 44;

// The kind's diagnostic name, e.g. "StorageFull".
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind's sentence as shown when an error carries no message of its own, e.g. "entity not found".
std::string_view io_error_kind_description(IoErrorKind kind);
// Maps a system error number to its kind; unknown numbers are Uncategorized.
IoErrorKind io_error_kind_from_errno(int err);

// A structured error record carried inside an IoError (configuration store errors,
// inventory faults, export failures). Its message form is what operators see; its
// diagnostic form is the one-line rendering of its variant and payload.
class IoErrorDetail {
 public:
  virtual ~IoErrorDetail() = default;
  virtual std::string message() const = 0;
  virtual std::string diagnostic() const = 0;
};

class IoError {
 public:
  // An error of the given kind carrying its own copy of the message.
  IoError(IoErrorKind kind, std::string message);
  // An error of the given kind carrying a structured record.
  IoError(IoErrorKind kind, std::shared_ptr<const IoErrorDetail> detail);

  // The error of a failed system call, keeping the number.
  static IoError from_errno(int err);
  // The error of the last failed system call (reads errno).
  static IoError last_os_error();
  // An error of a kind alone, with no message (its display is the kind's description).
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  const IoErrorDetail* detail() const { return detail_.get(); }

  // The message form: the carried text, the record's message form, or for a system error
  // the system's text followed by " (os error N)".
  std::string message() const;
  // The diagnostic form: Os { code: 2, kind: NotFound, message: "..." },
  // Custom { kind: InvalidInput, error: "..." }, or Kind(StorageFull).
  std::string diagnostic() const;

  bool is_storage_full() const { return kind_ == IoErrorKind::StorageFull; }

 private:
  IoError() = default;

  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::string text_;
  bool has_text_ = false;
  std::shared_ptr<const IoErrorDetail> detail_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_failure(IoError e) { return std::unexpected(std::move(e)); }
// The error of an operation whose error value is its fixed sentence.
inline std::unexpected<std::string> text_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Constructors used across the export and fleet code.
IoError would_block_error(std::string_view message);
IoError invalid_input_error(std::string_view message);
IoError invalid_data_error(std::string_view message);
IoError other_io_error(std::string_view message);

// A body with a status, before the HTTP layer turns it into a response.
struct JsonResponse {
  unsigned status = 200;
  std::string body;
};

// {"error": message} with the given status; the message is escaped as a JSON string.
JsonResponse json_error_response(unsigned status, std::string_view message);

// Quotes a text the way diagnostic forms show texts: in double quotes, with backslash
// escapes for a quote, a backslash and control characters.
std::string debug_quote(std::string_view text);

}  // namespace common
