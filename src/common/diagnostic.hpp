// Diagnostic forms: the one-line rendering of an error or cause record that composite error
// texts and IoError::diagnostic() show. The rules are fixed for every record: a variant without
// payload is its name; one unnamed payload is Name(payload); named members are
// Name { a: 1, b: "x" } in declaration order; optionals are None or Some(x); texts are quoted
// with backslash escapes; integers are decimal.
//
// The error records below belong to the capture engine, the source lifecycle, the recorder's
// archive inventory and the two configuration stores; those modules include this header.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace common {

// ---------------------------------------------------------------------------------------
// Rules

void append_diagnostic(std::string& out, std::string_view text);  // quoted, escaped
void append_diagnostic(std::string& out, IoErrorKind kind);       // the kind's name

// Integers in decimal; bool and char are not integers here.
template <class T>
concept DiagnosticInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <DiagnosticInteger T>
void append_diagnostic(std::string& out, T value) {
  out.append(std::to_string(value));
}

template <class T>
void append_diagnostic(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_diagnostic(out, *value);
  out.append(")");
}

// Name(payload)
template <class T>
void append_diagnostic_tuple(std::string& out, std::string_view name, const T& payload) {
  out.append(name);
  out.push_back('(');
  append_diagnostic(out, payload);
  out.push_back(')');
}

// Name { member: value, ... }: open with the name, add members in declaration order, finish.
class DiagnosticStruct {
 public:
  DiagnosticStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  DiagnosticStruct& member(std::string_view name, const T& value) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    append_diagnostic(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The diagnostic form of any record that has an append_diagnostic overload.
template <class T>
std::string diagnostic_form(const T& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------
// Records boxed into an IoError: the error's message() shows the record's message form and its
// diagnostic() nests the record's diagnostic form.

template <class T>
class IoErrorRecord final : public IoErrorDetail {
 public:
  explicit IoErrorRecord(T record) : record_(std::move(record)) {}
  const T& record() const { return record_; }
  std::string message() const override { return message_form(record_); }
  std::string diagnostic() const override { return diagnostic_form(record_); }

 private:
  T record_;
};

template <class T>
IoError io_error_with_record(IoErrorKind kind, T record) {
  return IoError(kind, std::make_shared<const IoErrorRecord<T>>(std::move(record)));
}

// The record of type T that error carries, or nullptr.
template <class T>
const T* io_error_record(const IoError& error) {
  const auto* boxed = dynamic_cast<const IoErrorRecord<T>*>(error.detail());
  return boxed ? &boxed->record() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Capture engine: why the native sink refused or failed a packet.

struct NativeSinkError {
  enum class Kind : std::uint8_t {
    BeforeOpen,
    AfterClose,
    InvalidDescriptor,
    CaptureRefused,
    QueueFull,
    EndpointGone,
    Fault,
  };
  Kind kind = Kind::Fault;
  // CaptureRefused only: a fixed text with static storage, so that the packet path never
  // allocates for a refusal.
  std::string_view reason;

  static constexpr NativeSinkError capture_refused(std::string_view fixed_reason) {
    return {Kind::CaptureRefused, fixed_reason};
  }
  bool operator==(const NativeSinkError&) const = default;
};

void append_diagnostic(std::string& out, const NativeSinkError& error);

// ---------------------------------------------------------------------------------------
// Capture source lifecycle: why the PCM checker gave no quality result at a source's close.

enum class CheckerWorkerFailure : std::uint8_t {
  Clock,
  Identity,
  Deadline,
  TimestampMalformed,
  TimestampFuture,
};

void append_diagnostic(std::string& out, CheckerWorkerFailure failure);

struct CheckerQualityReadError {
  enum class Kind : std::uint8_t {
    Clock,
    CheckerAbsent,
    RequestIdentity,
    ReplyCorrelation,
    WorkerUnavailable,  // carries worker_failure
    Deadline,
    Epoch,
    Terminal,
    Fatal,
    NotCurrent,
    Invalidated,
    PublicationUnavailable,
    NativeAudioUnavailable,
    OwnerIdentity,
    Loss,
    CaptureAbsent,
    TimestampMalformed,
    TimestampZero,
    CaptureIdentity,
    TimestampFuture,
    SettingsRevision,
    CaptureLoss,
    MinimumObservation,
    TimestampOverflow,
    ContinuationRejected,
  };
  static constexpr std::size_t kKindCount = 25;

  Kind kind = Kind::Clock;
  CheckerWorkerFailure worker_failure = CheckerWorkerFailure::Clock;  // WorkerUnavailable only

  static constexpr CheckerQualityReadError worker_unavailable(CheckerWorkerFailure failure) {
    return {Kind::WorkerUnavailable, failure};
  }
  bool operator==(const CheckerQualityReadError&) const = default;
};

void append_diagnostic(std::string& out, const CheckerQualityReadError& error);

// ---------------------------------------------------------------------------------------
// Recorder archive inventory: the bounded cause of a failed durable write, kept without any
// free text, and the fault the segment writer raises.

struct BoundedCause {
  enum class Phase : std::uint8_t { PcmPrepare, WriterControl };
  enum class Class : std::uint8_t {
    Busy,
    Locked,
    WalPressure,
    Capacity,
    Identity,
    Validation,
    Io,
    Sqlite,
    Unknown,
  };

  Phase phase = Phase::PcmPrepare;
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::int32_t> os;
  std::optional<std::int32_t> sqlite_primary;
  std::optional<std::int32_t> sqlite_extended;
  Class class_ = Class::Unknown;  // "class" in every rendering

  bool operator==(const BoundedCause&) const = default;
};

std::string_view bounded_cause_phase_name(BoundedCause::Phase phase);
std::string_view bounded_cause_class_name(BoundedCause::Class cause_class);
void append_diagnostic(std::string& out, BoundedCause::Phase phase);        // the bare name
void append_diagnostic(std::string& out, BoundedCause::Class cause_class);  // the bare name
// phase=PcmPrepare; class=Unknown; kind=Other; os=None; sqlite_primary=None; sqlite_extended=None
std::string bounded_cause_text(const BoundedCause& cause);
void append_diagnostic(std::string& out, const BoundedCause& cause);

struct InventoryFault {
  std::optional<BoundedCause> cause;

  bool operator==(const InventoryFault&) const = default;
};

// "durable archive inventory is unavailable, full, or unsafe", then "; " and the cause's text.
std::string message_form(const InventoryFault& fault);
void append_diagnostic(std::string& out, const InventoryFault& fault);

// ---------------------------------------------------------------------------------------
// State store: the error of the editable configuration document's store.

struct EditableConfigStoreError {
  enum class Kind : std::uint8_t { Conflict, Invalid, Unavailable, Uninitialized };

  Kind kind = Kind::Uninitialized;
  std::uint64_t current_revision = 0;  // Conflict
  std::string text;                    // Invalid, Unavailable

  static EditableConfigStoreError conflict(std::uint64_t current_revision) {
    return {Kind::Conflict, current_revision, {}};
  }
  static EditableConfigStoreError invalid(std::string text) {
    return {Kind::Invalid, 0, std::move(text)};
  }
  static EditableConfigStoreError unavailable(std::string text) {
    return {Kind::Unavailable, 0, std::move(text)};
  }
  static EditableConfigStoreError uninitialized() { return {Kind::Uninitialized, 0, {}}; }
  bool operator==(const EditableConfigStoreError&) const = default;
};

std::string message_form(const EditableConfigStoreError& error);
void append_diagnostic(std::string& out, const EditableConfigStoreError& error);

// ---------------------------------------------------------------------------------------
// Fleet configuration store: the error of the declarative fleet configuration's store.

struct FleetConfigStoreError {
  enum class Kind : std::uint8_t { Invalid, Conflict, Unavailable };

  Kind kind = Kind::Unavailable;
  std::uint64_t current_revision = 0;  // Conflict
  std::string text;                    // Invalid, Unavailable

  static FleetConfigStoreError invalid(std::string text) {
    return {Kind::Invalid, 0, std::move(text)};
  }
  static FleetConfigStoreError conflict(std::uint64_t current_revision) {
    return {Kind::Conflict, current_revision, {}};
  }
  static FleetConfigStoreError unavailable(std::string text) {
    return {Kind::Unavailable, 0, std::move(text)};
  }
  bool operator==(const FleetConfigStoreError&) const = default;
};

std::string message_form(const FleetConfigStoreError& error);
void append_diagnostic(std::string& out, const FleetConfigStoreError& error);

}  // namespace common
