// Diagnostic forms of the error records, their message forms, and their rendering inside an
// IoError. Every expected text is written out: operators and support read these names in logs.
#include "common/diagnostic.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(DiagnosticRules, ScalarsTextsAndOptionals) {
  EXPECT_EQ(diagnostic_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(diagnostic_form(std::int32_t{-5}), "-5");
  EXPECT_EQ(diagnostic_form(std::optional<std::int32_t>{}), "None");
  EXPECT_EQ(diagnostic_form(std::optional<std::int32_t>{-1}), "Some(-1)");
  EXPECT_EQ(diagnostic_form(std::optional<std::uint64_t>{42}), "Some(42)");
  EXPECT_EQ(diagnostic_form(std::string_view("a \"b\" \\ c\nd")), R"("a \"b\" \\ c\nd")");
  EXPECT_EQ(diagnostic_form(IoErrorKind::StorageFull), "StorageFull");

  std::string out;
  DiagnosticStruct(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
  out.clear();
  DiagnosticStruct(out, "Pair").member("a", std::uint64_t{1}).member("b", "x").finish();
  EXPECT_EQ(out, R"(Pair { a: 1, b: "x" })");
}

TEST(NativeSinkError, EveryVariant) {
  using K = NativeSinkError::Kind;
  struct Case {
    NativeSinkError error;
    const char* expected;
  };
  const Case cases[] = {
      {{K::BeforeOpen}, "BeforeOpen"},
      {{K::AfterClose}, "AfterClose"},
      {{K::InvalidDescriptor}, "InvalidDescriptor"},
      {NativeSinkError::capture_refused("source closed"), R"(CaptureRefused("source closed"))"},
      {NativeSinkError::capture_refused("ring \"A\" full"), R"(CaptureRefused("ring \"A\" full"))"},
      {NativeSinkError::capture_refused("a\\b\tc"), R"(CaptureRefused("a\\b\tc"))"},
      {{K::QueueFull}, "QueueFull"},
      {{K::EndpointGone}, "EndpointGone"},
      {{K::Fault}, "Fault"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_form(c.error), c.expected);
}

TEST(NativeSinkError, OptionalFormInAReceiveSummary) {
  std::optional<NativeSinkError> none;
  std::optional<NativeSinkError> gone = NativeSinkError{NativeSinkError::Kind::EndpointGone};
  EXPECT_EQ("packet_refusal=" + diagnostic_form(none), "packet_refusal=None");
  EXPECT_EQ("packet_refusal=" + diagnostic_form(gone), "packet_refusal=Some(EndpointGone)");
  std::optional<NativeSinkError> refused = NativeSinkError::capture_refused("x");
  EXPECT_EQ(diagnostic_form(refused), R"(Some(CaptureRefused("x")))");
}

TEST(CheckerQualityReadError, AllTwentyFiveNamesInOrderAndDistinct) {
  const std::vector<std::string> expected{
      "Clock",
      "CheckerAbsent",
      "RequestIdentity",
      "ReplyCorrelation",
      "WorkerUnavailable(Deadline)",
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
  ASSERT_EQ(expected.size(), CheckerQualityReadError::kKindCount);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < CheckerQualityReadError::kKindCount; ++i) {
    CheckerQualityReadError e{static_cast<CheckerQualityReadError::Kind>(i),
                              CheckerWorkerFailure::Deadline};
    std::string form = diagnostic_form(e);
    EXPECT_EQ(form, expected[i]);
    seen.insert(form);
  }
  EXPECT_EQ(seen.size(), 25u);
}

TEST(CheckerQualityReadError, WorkerFailuresNestInWorkerUnavailable) {
  using W = CheckerWorkerFailure;
  struct Case {
    W failure;
    const char* alone;
    const char* nested;
  };
  const Case cases[] = {
      {W::Clock, "Clock", "WorkerUnavailable(Clock)"},
      {W::Identity, "Identity", "WorkerUnavailable(Identity)"},
      {W::Deadline, "Deadline", "WorkerUnavailable(Deadline)"},
      {W::TimestampMalformed, "TimestampMalformed", "WorkerUnavailable(TimestampMalformed)"},
      {W::TimestampFuture, "TimestampFuture", "WorkerUnavailable(TimestampFuture)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_form(c.failure), c.alone);
    EXPECT_EQ(diagnostic_form(CheckerQualityReadError::worker_unavailable(c.failure)), c.nested);
  }
  // The variants of the same names stand alone, without a payload.
  EXPECT_EQ(
      diagnostic_form(CheckerQualityReadError{CheckerQualityReadError::Kind::TimestampMalformed}),
      "TimestampMalformed");
  EXPECT_EQ("checker quality read stale/unavailable (" +
                diagnostic_form(CheckerQualityReadError::worker_unavailable(W::Clock)) + ")",
            "checker quality read stale/unavailable (WorkerUnavailable(Clock))");
}

TEST(InventoryFault, DiagnosticForms) {
  EXPECT_EQ(diagnostic_form(InventoryFault{}), "InventoryFault { cause: None }");

  InventoryFault plain{BoundedCause{}};
  EXPECT_EQ(diagnostic_form(plain),
            "InventoryFault { cause: Some(BoundedCause { phase: PcmPrepare, kind: Other, "
            "os: None, sqlite_primary: None, sqlite_extended: None, class: Unknown }) }");

  InventoryFault sqlite{BoundedCause{BoundedCause::Phase::WriterControl, IoErrorKind::Other,
                                     std::nullopt, 13, 3341, BoundedCause::Class::Capacity}};
  EXPECT_EQ(
      diagnostic_form(sqlite),
      "InventoryFault { cause: Some(BoundedCause { phase: WriterControl, kind: Other, "
      "os: None, sqlite_primary: Some(13), sqlite_extended: Some(3341), class: Capacity }) }");
}

TEST(InventoryFault, MessageForms) {
  EXPECT_EQ(message_form(InventoryFault{}),
            "durable archive inventory is unavailable, full, or unsafe");
  InventoryFault full{BoundedCause{BoundedCause::Phase::WriterControl, IoErrorKind::StorageFull, 28,
                                   std::nullopt, std::nullopt, BoundedCause::Class::Io}};
  EXPECT_EQ(message_form(full),
            "durable archive inventory is unavailable, full, or unsafe; phase=WriterControl; "
            "class=Io; kind=StorageFull; os=Some(28); sqlite_primary=None; sqlite_extended=None");
}

TEST(BoundedCause, ClassNames) {
  const char* names[] = {"Busy",       "Locked", "WalPressure", "Capacity", "Identity",
                         "Validation", "Io",     "Sqlite",      "Unknown"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(diagnostic_form(static_cast<BoundedCause::Class>(i)), names[i]);
}

TEST(ConfigStoreErrors, DiagnosticAndMessageForms) {
  struct Case {
    std::string diagnostic;
    std::string message;
    const char* expected_diagnostic;
    const char* expected_message;
  };
  const Case cases[] = {
      {diagnostic_form(EditableConfigStoreError::conflict(7)),
       message_form(EditableConfigStoreError::conflict(7)), "Conflict { current_revision: 7 }",
       "configuration revision changed to 7"},
      {diagnostic_form(EditableConfigStoreError::invalid("bad \"port\"")),
       message_form(EditableConfigStoreError::invalid("bad \"port\"")),
       R"(Invalid("bad \"port\""))", "bad \"port\""},
      {diagnostic_form(EditableConfigStoreError::unavailable("disk gone")),
       message_form(EditableConfigStoreError::unavailable("disk gone")),
       R"(Unavailable("disk gone"))", "disk gone"},
      {diagnostic_form(EditableConfigStoreError::uninitialized()),
       message_form(EditableConfigStoreError::uninitialized()), "Uninitialized",
       "editable configuration has not been initialized"},
      {diagnostic_form(FleetConfigStoreError::conflict(7)),
       message_form(FleetConfigStoreError::conflict(7)), "Conflict { current_revision: 7 }",
       "Fleet configuration changed to revision 7; reload and preview again"},
      {diagnostic_form(FleetConfigStoreError::conflict(18446744073709551615u)),
       message_form(FleetConfigStoreError::conflict(18446744073709551615u)),
       "Conflict { current_revision: 18446744073709551615 }",
       "Fleet configuration changed to revision 18446744073709551615; reload and preview again"},
      {diagnostic_form(FleetConfigStoreError::invalid("x")),
       message_form(FleetConfigStoreError::invalid("x")), R"(Invalid("x"))", "x"},
      {diagnostic_form(FleetConfigStoreError::unavailable("")),
       message_form(FleetConfigStoreError::unavailable("")), R"(Unavailable(""))", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.diagnostic, c.expected_diagnostic);
    EXPECT_EQ(c.message, c.expected_message);
  }
}

TEST(IoErrorRecord, RecordsNestInsideIoErrors) {
  IoError conflict =
      io_error_with_record(IoErrorKind::Other, EditableConfigStoreError::conflict(7));
  EXPECT_EQ(conflict.kind(), IoErrorKind::Other);
  EXPECT_EQ(conflict.message(), "configuration revision changed to 7");
  EXPECT_EQ(conflict.diagnostic(),
            "Custom { kind: Other, error: Conflict { current_revision: 7 } }");

  IoError fleet = io_error_with_record(IoErrorKind::Other, FleetConfigStoreError::invalid("q\""));
  EXPECT_EQ(fleet.message(), "q\"");
  EXPECT_EQ(fleet.diagnostic(), R"(Custom { kind: Other, error: Invalid("q\"") })");

  IoError fault = io_error_with_record(IoErrorKind::StorageFull, InventoryFault{});
  EXPECT_TRUE(fault.is_storage_full());
  EXPECT_EQ(fault.message(), "durable archive inventory is unavailable, full, or unsafe");
  EXPECT_EQ(fault.diagnostic(),
            "Custom { kind: StorageFull, error: InventoryFault { cause: None } }");
}

TEST(IoErrorRecord, CarriedRecordIsFoundOnlyByItsOwnType) {
  InventoryFault with_cause{BoundedCause{BoundedCause::Phase::PcmPrepare}};
  IoError fault = io_error_with_record(IoErrorKind::Other, with_cause);
  const InventoryFault* found = io_error_record<InventoryFault>(fault);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, with_cause);
  EXPECT_EQ(io_error_record<EditableConfigStoreError>(fault), nullptr);
  EXPECT_EQ(io_error_record<InventoryFault>(other_io_error("plain")), nullptr);
  EXPECT_EQ(io_error_record<InventoryFault>(IoError::from_errno(ENOSPC)), nullptr);
}

}  // namespace
}  // namespace common
