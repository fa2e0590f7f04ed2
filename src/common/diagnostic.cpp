// Diagnostic forms of the error records and the message forms of those that travel inside an
// IoError. The names are read in logs by operators and support, variant by variant.
#include "common/diagnostic.hpp"

#include <array>

#include <fmt/format.h>

namespace common {
namespace {

constexpr std::string_view kInventoryFaultMessage =
    "durable archive inventory is unavailable, full, or unsafe";
constexpr std::string_view kEditableConflictMessage = "configuration revision changed to ";
constexpr std::string_view kEditableUninitializedMessage =
    "editable configuration has not been initialized";
constexpr std::string_view kFleetConflictMessage = "Fleet configuration changed to revision ";
constexpr std::string_view kFleetConflictAdvice = "; reload and preview again";

constexpr std::array<std::string_view, 7> kNativeSinkErrorNames{
    "BeforeOpen",   "AfterClose", "InvalidDescriptor", "CaptureRefused", "QueueFull",
    "EndpointGone", "Fault",
};

constexpr std::array<std::string_view, 5> kCheckerWorkerFailureNames{
    "Clock", "Identity", "Deadline", "TimestampMalformed", "TimestampFuture",
};

constexpr std::array<std::string_view, CheckerQualityReadError::kKindCount>
    kCheckerQualityReadErrorNames{
        "Clock",
        "CheckerAbsent",
        "RequestIdentity",
        "ReplyCorrelation",
        "WorkerUnavailable",
        "Deadline",
        "Epoch",
        "Terminal",
        "Fatal",
        "NotCurrent",
        "Invalidated",
        "PublicationUnavailable",
        "NativeAudioUnavailable",
        "OwnerIdentity",
        "Loss",
        "CaptureAbsent",
        "TimestampMalformed",
        "TimestampZero",
        "CaptureIdentity",
        "TimestampFuture",
        "SettingsRevision",
        "CaptureLoss",
        "MinimumObservation",
        "TimestampOverflow",
        "ContinuationRejected",
    };

constexpr std::array<std::string_view, 2> kPhaseNames{"PcmPrepare", "WriterControl"};

constexpr std::array<std::string_view, 9> kClassNames{
    "Busy",       "Locked", "WalPressure", "Capacity", "Identity",
    "Validation", "Io",     "Sqlite",      "Unknown",
};

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace

void append_diagnostic(std::string& out, std::string_view text) {
  out.append(debug_quote(text));
}

void append_diagnostic(std::string& out, IoErrorKind kind) {
  out.append(io_error_kind_name(kind));
}

void append_diagnostic(std::string& out, const NativeSinkError& error) {
  std::string_view name = name_of(kNativeSinkErrorNames, error.kind);
  if (error.kind == NativeSinkError::Kind::CaptureRefused)
    append_diagnostic_tuple(out, name, error.reason);
  else
    out.append(name);
}

void append_diagnostic(std::string& out, CheckerWorkerFailure failure) {
  out.append(name_of(kCheckerWorkerFailureNames, failure));
}

void append_diagnostic(std::string& out, const CheckerQualityReadError& error) {
  std::string_view name = name_of(kCheckerQualityReadErrorNames, error.kind);
  if (error.kind == CheckerQualityReadError::Kind::WorkerUnavailable)
    append_diagnostic_tuple(out, name, error.worker_failure);
  else
    out.append(name);
}

std::string_view bounded_cause_phase_name(BoundedCause::Phase phase) {
  return name_of(kPhaseNames, phase);
}

std::string_view bounded_cause_class_name(BoundedCause::Class cause_class) {
  return name_of(kClassNames, cause_class);
}

std::string bounded_cause_text(const BoundedCause& cause) {
  return fmt::format("phase={}; class={}; kind={}; os={}; sqlite_primary={}; sqlite_extended={}",
                     bounded_cause_phase_name(cause.phase), bounded_cause_class_name(cause.class_),
                     io_error_kind_name(cause.kind), diagnostic_form(cause.os),
                     diagnostic_form(cause.sqlite_primary), diagnostic_form(cause.sqlite_extended));
}

void append_diagnostic(std::string& out, BoundedCause::Phase phase) {
  out.append(bounded_cause_phase_name(phase));
}

void append_diagnostic(std::string& out, BoundedCause::Class cause_class) {
  out.append(bounded_cause_class_name(cause_class));
}

void append_diagnostic(std::string& out, const BoundedCause& cause) {
  DiagnosticStruct(out, "BoundedCause")
      .member("phase", cause.phase)
      .member("kind", cause.kind)
      .member("os", cause.os)
      .member("sqlite_primary", cause.sqlite_primary)
      .member("sqlite_extended", cause.sqlite_extended)
      .member("class", cause.class_)
      .finish();
}

std::string message_form(const InventoryFault& fault) {
  std::string out(kInventoryFaultMessage);
  if (fault.cause) {
    out.append("; ");
    out.append(bounded_cause_text(*fault.cause));
  }
  return out;
}

void append_diagnostic(std::string& out, const InventoryFault& fault) {
  DiagnosticStruct(out, "InventoryFault").member("cause", fault.cause).finish();
}

std::string message_form(const EditableConfigStoreError& error) {
  using Kind = EditableConfigStoreError::Kind;
  switch (error.kind) {
    case Kind::Conflict:
      return fmt::format("{}{}", kEditableConflictMessage, error.current_revision);
    case Kind::Invalid:
    case Kind::Unavailable:
      return error.text;
    case Kind::Uninitialized:
      return std::string(kEditableUninitializedMessage);
  }
  return error.text;
}

void append_diagnostic(std::string& out, const EditableConfigStoreError& error) {
  using Kind = EditableConfigStoreError::Kind;
  switch (error.kind) {
    case Kind::Conflict:
      DiagnosticStruct(out, "Conflict").member("current_revision", error.current_revision).finish();
      return;
    case Kind::Invalid:
      append_diagnostic_tuple(out, "Invalid", error.text);
      return;
    case Kind::Unavailable:
      append_diagnostic_tuple(out, "Unavailable", error.text);
      return;
    case Kind::Uninitialized:
      out.append("Uninitialized");
      return;
  }
}

std::string message_form(const FleetConfigStoreError& error) {
  if (error.kind == FleetConfigStoreError::Kind::Conflict)
    return fmt::format("{}{}{}", kFleetConflictMessage, error.current_revision,
                       kFleetConflictAdvice);
  return error.text;
}

void append_diagnostic(std::string& out, const FleetConfigStoreError& error) {
  using Kind = FleetConfigStoreError::Kind;
  switch (error.kind) {
    case Kind::Invalid:
      append_diagnostic_tuple(out, "Invalid", error.text);
      return;
    case Kind::Conflict:
      DiagnosticStruct(out, "Conflict").member("current_revision", error.current_revision).finish();
      return;
    case Kind::Unavailable:
      append_diagnostic_tuple(out, "Unavailable", error.text);
      return;
  }
}

}  // namespace common
