// Input/output error kinds, their forms, and the JSON error response.
#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <set>

namespace common {
namespace {

TEST(IoErrorKinds, NamesAreDistinctAndInDeclarationOrder) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kIoErrorKindCount; ++i)
    names.insert(io_error_kind_name(static_cast<IoErrorKind>(i)));
  EXPECT_EQ(names.size(), kIoErrorKindCount);
  EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::StorageFull), "StorageFull");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
}

TEST(IoErrorKinds, MappedFromErrno) {
  struct Case {
    int err;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound},        {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied}, {EAGAIN, IoErrorKind::WouldBlock},
      {ENOSPC, IoErrorKind::StorageFull},     {EDQUOT, IoErrorKind::QuotaExceeded},
      {EEXIST, IoErrorKind::AlreadyExists},   {ELOOP, IoErrorKind::FilesystemLoop},
      {EINVAL, IoErrorKind::InvalidInput},    {EXDEV, IoErrorKind::CrossesDevices},
      {EIO, IoErrorKind::InputOutputError},   {EOPNOTSUPP, IoErrorKind::Unsupported},
      {EMFILE, IoErrorKind::TooManyOpenFiles}, {ENOTDIR, IoErrorKind::NotADirectory},
      {EROFS, IoErrorKind::ReadOnlyFilesystem}, {ECHILD, IoErrorKind::Uncategorized},
  };
  for (const Case& c : cases) EXPECT_EQ(io_error_kind_from_errno(c.err), c.kind) << c.err;
}

TEST(IoErrorForms, SystemErrorsKeepTheirNumber) {
  IoError full = IoError::from_errno(ENOSPC);
  EXPECT_TRUE(full.is_storage_full());
  EXPECT_EQ(full.raw_os_error(), ENOSPC);
  EXPECT_EQ(full.message(), "No space left on device (os error 28)");
  EXPECT_EQ(full.diagnostic(),
            "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
}

TEST(IoErrorForms, MessagesAndDiagnostics) {
  IoError e = invalid_input_error("unsafe \"name\"");
  EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(e.message(), "unsafe \"name\"");
  EXPECT_EQ(e.diagnostic(), R"(Custom { kind: InvalidInput, error: "unsafe \"name\"" })");
  EXPECT_EQ(would_block_error("queue full").kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(other_io_error("x").kind(), IoErrorKind::Other);
  EXPECT_EQ(IoError::of_kind(IoErrorKind::UnexpectedEof).message(), "unexpected end of file");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::UnexpectedEof).diagnostic(), "Kind(UnexpectedEof)");

  struct Record final : IoErrorDetail {
    std::string message() const override { return "configuration changed"; }
    std::string diagnostic() const override { return "Conflict { current_revision: 7 }"; }
  };
  IoError boxed(IoErrorKind::Other, std::make_shared<Record>());
  EXPECT_EQ(boxed.message(), "configuration changed");
  EXPECT_EQ(boxed.diagnostic(), "Custom { kind: Other, error: Conflict { current_revision: 7 } }");
}

TEST(JsonErrorResponse, EscapesAndParsesBack) {
  const std::string messages[] = {"", "plain", "a \"quoted\" \\ text", std::string("c\x01\n\t", 4),
                                  "caf\xc3\xa9"};
  for (const std::string& m : messages) {
    JsonResponse r = json_error_response(409, m);
    EXPECT_EQ(r.status, 409u);
    auto parsed = nlohmann::json::parse(r.body);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("error").get<std::string>(), m);
  }
  EXPECT_EQ(json_error_response(400, "").body, R"({"error":""})");
  EXPECT_EQ(json_error_response(401, "a\"b").body, R"({"error":"a\"b"})");
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u{1}")");
}

}  // namespace
}  // namespace common
