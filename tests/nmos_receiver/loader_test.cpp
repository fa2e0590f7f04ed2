// The own-receiver deployment loader: every refusal of the file (missing, a link, a FIFO, a
// directory, one byte past the bound, bad JSON, strict slot keys), the first slot's check against
// the configured sources, and the TAI gate. With a test TAI source the set is built.
#include "nmos_receiver/loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/config_documents.hpp"
#include "support/temp_dir.hpp"

namespace nmos_receiver {
namespace {

constexpr const char* kLoaderNode = "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";

std::string deployment(std::string_view slots, std::string_view extra = "") {
  return std::string(R"({"node_id":")") + kLoaderNode + R"(","base_url":"http://192.0.2.1:8080",)" +
         std::string(extra) + R"("slots":[)" + std::string(slots) + "]}";
}

std::string slot(std::string_view source, std::string_view extra = "") {
  return std::string(R"({"name":"rx1","source_id":")") + std::string(source) +
         R"(","interface_ip":"192.0.2.10","interface_mac":"02-00-00-00-00-01")" +
         std::string(extra) + "}";
}

TaiGate fixed_gate() {
  return [] { return SharedTaiSource(std::make_shared<FixedTaiSource>("1700000000:5")); };
}

class DeploymentLoader : public ::testing::Test {
 protected:
  std::string write(std::string_view name, std::string_view text) {
    const std::string path = dir_ / std::string(name);
    std::ofstream(path) << text;
    return path;
  }
  std::string refusal(const std::optional<std::filesystem::path>& path,
                      const TaiGate& gate = unavailable_tai_source) {
    auto loaded = load_receiver_deployment(path, sources_, gate);
    return loaded ? std::string("(loaded)") : loaded.error();
  }

  test_support::TempDir dir_{"nmos-deployment"};
  std::vector<config::SourceConfig> sources_ =
      test_support::config_with_sources({test_support::source_json("a")}).sources;
};

TEST_F(DeploymentLoader, WithoutAPathNothingIsLoaded) {
  auto loaded = load_receiver_deployment(std::nullopt, sources_, unavailable_tai_source);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(DeploymentLoader, RefusalsOfTheFile) {
  const std::string valid = write("valid.json", deployment(slot("a")));
  const std::string link = dir_ / "link.json";
  ASSERT_EQ(::symlink(valid.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string padded = deployment(slot("a"));
  const std::string at_bound =
      write("bound.json", padded + std::string(65536 - padded.size(), ' '));
  const std::string past_bound =
      write("past.json", padded + std::string(65537 - padded.size(), ' '));
  struct Case {
    std::string path;
    const char* refusal;
  };
  const Case cases[] = {
      {dir_ / "missing.json", "cannot open NMOS receiver deployment configuration"},
      {link, "cannot open NMOS receiver deployment configuration"},
      {fifo, "NMOS receiver configuration must be a bounded regular file"},
      {dir_.path(), "NMOS receiver configuration must be a bounded regular file"},
      {past_bound, "NMOS receiver configuration must be a bounded regular file"},
      {at_bound, "NMOS own-receiver control is unavailable without its TAI timestamp source"},
      {write("bad.json", "{"), "invalid NMOS receiver deployment configuration"},
      {write("trailing.json", deployment(slot("a")) + "}"),
       "invalid NMOS receiver deployment configuration"},
      {write("slot-key.json", deployment(slot("a", R"(,"vlan":5)"))),
       "invalid NMOS receiver deployment configuration"},
      {write("auto.json", R"({"node_id":"n","base_url":"b","slots":[{"name":"x","source_id":"a",)"
                          R"("interface_ip":"auto","interface_mac":"m"}]})"),
       "invalid NMOS receiver deployment configuration"},
      {write("top-key.json", deployment(slot("a"), R"("registry":"ignored",)")),
       "NMOS own-receiver control is unavailable without its TAI timestamp source"},
      {write("unknown.json", deployment(slot("b") + "," + slot("a"))),
       "NMOS slot must map to an existing durable source"},
      {write("empty.json", deployment("")),
       "NMOS own-receiver control requires a verified TAI timestamp source; unavailable on this "
       "Linux build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(c.path), c.refusal);
  }
}

TEST_F(DeploymentLoader, WithAVerifiedSourceTheValidatorDecides) {
  EXPECT_EQ(refusal(write("empty.json", deployment("")), fixed_gate()),
            "configure at least one explicit receiver slot");
  auto loaded = load_receiver_deployment(
      write("ok.json", deployment(slot("a"), R"("registry_url":"http://127.0.0.1:1",)")), sources_,
      fixed_gate());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->registry_url, "http://127.0.0.1:1");
  std::lock_guard lock((*loaded)->receivers->mutex);
  EXPECT_EQ((*loaded)->receivers->set.node_id, kLoaderNode);
  EXPECT_EQ((*loaded)->receivers->set.version, "1700000000:5");
  EXPECT_EQ((*loaded)->receivers->set.receivers.size(), 1u);
}

}  // namespace
}  // namespace nmos_receiver
