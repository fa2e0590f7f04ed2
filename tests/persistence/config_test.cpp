// The editable configuration row: seeding, the checked load (tampered rows refused with their
// fixed texts), commits with their revision check, audit event, prune and rollback, the
// reconciliation of runtime-only source facts, the worker's admission checks and the node-role
// save. Also read and tampered from outside with the sqlite3 command line.
#include "persistence/config.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "config/sdp.hpp"
#include "node_roles/role_set.hpp"
#include "support/config_documents.hpp"
#include "support/temp_dir.hpp"

namespace persistence {
namespace {

using config::EditableConfig;
using Kind = ConfigStoreError::Kind;

std::string message(const ConfigStoreError& e) {
  return common::message_form(e);
}

using test_support::TempDir;

// Runs a program (no shell); its exit status and standard output.
std::pair<int, std::string> run_command(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have_sqlite_cli() {
  return run_command({"sh", "-c", "command -v sqlite3 >/dev/null"}).first == 0;
}

using test_support::source_json;

EditableConfig doc(std::string_view text) {
  return test_support::editable_config(text);
}
EditableConfig with_sources(const std::vector<std::string>& sources) {
  return test_support::config_with_sources(sources);
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto opened = persistence::open_event_store(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  common::SqliteConnection& db() { return store_->connection; }

  void exec(const std::string& sql) {
    auto done = db().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }

  std::int64_t scalar(const std::string& sql) {
    auto statement = db().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return -1;
    auto row = statement->step();
    return row && *row ? statement->column_int64(0) : -1;
  }

  std::string text(const std::string& sql) {
    auto statement = db().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return {};
    auto row = statement->step();
    if (!row || !*row) return {};
    return std::string(statement->column_text(0).value_or("<null>"));
  }

  StoredEditableConfig seed(const EditableConfig& config = with_sources({source_json("a")})) {
    auto seeded = initialize_editable_config(*store_, config);
    EXPECT_TRUE(seeded.has_value()) << message(seeded.error());
    return seeded.value_or(StoredEditableConfig{});
  }

  std::string load_error() {
    auto loaded = load_editable_config(db());
    return loaded ? "loaded" : message(loaded.error());
  }

  TempDir dir_;
  std::string path_ = dir_ / "events.sqlite3";
  std::optional<persistence::Store> store_;
};

TEST(ConfigStoreErrorText, EveryVariant) {
  EXPECT_EQ(message(ConfigStoreError::conflict(7)), "configuration revision changed to 7");
  EXPECT_EQ(message(ConfigStoreError::uninitialized()),
            "editable configuration has not been initialized");
  EXPECT_EQ(message(storage_unavailable(common::SqliteError(13, "database or disk is full"))),
            "configuration storage unavailable: database or disk is full");
}

// ---------------------------------------------------------------------------------------
// Seeding and loading

TEST_F(ConfigStoreTest, FirstStartSeedsRevisionOneAndLaterStartsReadItBack) {
  EXPECT_EQ(load_editable_config(db()).value(), std::nullopt);
  const StoredEditableConfig seeded = seed();
  EXPECT_EQ(seeded.revision, 1u);
  EXPECT_EQ(seeded.audit_sequence, 0u);
  EXPECT_EQ(text("SELECT payload FROM editable_config"),
            config::prepare_stored_editable_config(seeded.config)->payload);

  // A later start ignores its candidate and returns what is stored.
  reopen();
  const StoredEditableConfig again = seed(with_sources({source_json("other")}));
  EXPECT_EQ(again.revision, 1u);
  ASSERT_EQ(again.config.sources.size(), 1u);
  EXPECT_EQ(again.config.sources[0].source_id, "a");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM editable_config"), 1);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(ConfigStoreTest, ExplicitPurposeSeedsTheRoleRowInTheSameTransaction) {
  const EditableConfig input = doc(R"({"version":1,"node_purpose":"audio_input_v1","sources":[]})");
  seed(input);
  EXPECT_EQ(text("SELECT payload FROM node_roles WHERE id=1"),
            node_roles::node_roles_json(node_roles::seed_role_row()->row));

  // When the configuration insert fails, the role row goes with it.
  TempDir other;
  auto fresh = persistence::open_event_store(other / "events.sqlite3");
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->connection
                  .execute("CREATE TRIGGER refuse BEFORE INSERT ON editable_config BEGIN "
                           "SELECT RAISE(ABORT,'refused'); END;")
                  .has_value());
  auto refused = initialize_editable_config(*fresh, input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "configuration storage unavailable: refused");
  auto count = fresh->connection.prepare("SELECT COUNT(*) FROM node_roles");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(ConfigStoreTest, InvalidCandidateIsRefusedAndNothingStored) {
  auto refused = initialize_editable_config(*store_, with_sources({source_json("a", 80)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Invalid);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM editable_config"), 0);
}

TEST_F(ConfigStoreTest, TamperedRowsAreRefusedWithTheirText) {
  const std::string valid = text("SELECT '{\"version\":1,\"sources\":[]}'");
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;
  };
  const std::string meta = "invalid stored editable configuration metadata";
  const std::vector<Case> cases = {
      {"revision 1 with audit 5", "UPDATE editable_config SET audit_sequence=5", meta},
      {"revision 3 with audit 0", "UPDATE editable_config SET revision=3", meta},
      {"revision as text", "UPDATE editable_config SET revision='x',audit_sequence=1", meta},
      {"payload one byte over",
       "PRAGMA ignore_check_constraints=ON; UPDATE editable_config SET "
       "payload=payload||replace(hex(zeroblob(262145-length(payload))),'00',' '); "
       "PRAGMA ignore_check_constraints=OFF;",
       meta},
      {"audit beyond every issued sequence",
       "UPDATE editable_config SET revision=2,audit_sequence=9",
       "stored editable configuration refers to an uncommitted audit sequence"},
      {"payload not a document", "UPDATE editable_config SET payload='{\"version\":1}'",
       "invalid stored editable configuration: invalid editable configuration: missing field "
       "`sources` at line 1 column 13"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM editable_config");
    exec("INSERT INTO editable_config VALUES(1,1,1,0,'" + valid + "')");
    exec(c.sql);
    EXPECT_EQ(load_error(), c.expected) << c.name;
  }

  // Exactly the cap loads; an audit event that was pruned is still covered by the counter.
  exec("DELETE FROM editable_config");
  exec("INSERT INTO editable_config VALUES(1,1,1,0,'" + valid + "')");
  exec(
      "UPDATE editable_config SET "
      "payload=payload||replace(hex(zeroblob(262144-length(payload))),'00',' ')");
  EXPECT_EQ(scalar("SELECT length(payload) FROM editable_config"), 262144);
  EXPECT_EQ(load_error(), "loaded");
  exec("INSERT INTO events(utc,payload) VALUES('t','{}')");
  exec("UPDATE editable_config SET revision=2,audit_sequence=1");
  exec("DELETE FROM events");
  EXPECT_EQ(load_error(), "loaded");
}

// ---------------------------------------------------------------------------------------
// Commits

TEST_F(ConfigStoreTest, CommitReplacesTheRowAndAuditsItInOneTransaction) {
  seed();
  const EditableConfig next = with_sources({source_json("a"), source_json("b", 5006)});
  auto committed = commit_editable_config(*store_, 1, next, 123456789);
  ASSERT_TRUE(committed.has_value()) << message(committed.error());
  EXPECT_EQ(committed->revision, 2u);
  EXPECT_EQ(committed->audit_sequence, 1u);
  const std::string golden =
      R"x({"source_id":"system","alarm_id":null,"kind":"configuration_changed","channel":null,)x"
      R"x("state":"updated","previous_state":null,"message":"Configuration revision 1 replaced by )x"
      R"x(2 (2 sources, 0 threshold groups)","monotonic_ns":123456789})x";
  EXPECT_EQ(committed->audit_event, golden);
  EXPECT_EQ(text("SELECT payload FROM events WHERE sequence=1"), golden);
  EXPECT_EQ(scalar("SELECT revision FROM editable_config"), 2);
  EXPECT_EQ(scalar("SELECT audit_sequence FROM editable_config"), 1);
  EXPECT_FALSE(db().in_transaction());

  auto loaded = load_editable_config(db());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->revision, 2u);
  EXPECT_EQ((*loaded)->config.sources.size(), 2u);

  auto restored = commit_restored_editable_config(*store_, 2, with_sources({}), 5);
  ASSERT_TRUE(restored.has_value()) << message(restored.error());
  EXPECT_EQ(restored->revision, 3u);
  EXPECT_EQ(restored->audit_sequence, 2u);
}

TEST_F(ConfigStoreTest, RefusedCommitsChangeNothing) {
  seed();
  struct Case {
    std::string name;
    std::uint64_t expected_revision;
    EditableConfig next;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"outdated revision", 7, with_sources({}), Kind::Conflict,
       "configuration revision changed to 1"},
      {"purpose changed", 1, doc(R"({"version":1,"node_purpose":"audio_input_v1","sources":[]})"),
       Kind::Invalid, "Node purpose is immutable in live configuration"},
      {"rate change on the same endpoint", 1, with_sources({source_json("a", 5004, 96000)}),
       Kind::Invalid,
       "source a: rate_change_requires_stop; disable the source, wait until stopped/applied, then "
       "change rate and enable (or use different endpoints)"},
      {"invalid document", 1, with_sources({source_json("a", 80)}), Kind::Invalid,
       "unprivileged RTP port must be >=1024"},
  };
  const std::string before = text("SELECT payload FROM editable_config");
  for (const Case& c : cases) {
    auto refused = commit_editable_config(*store_, c.expected_revision, c.next, 1);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(message(refused.error()), c.message) << c.name;
    EXPECT_EQ(scalar("SELECT revision FROM editable_config"), 1) << c.name;
    EXPECT_EQ(text("SELECT payload FROM editable_config"), before) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0) << c.name;
    EXPECT_FALSE(db().in_transaction()) << c.name;
  }
  // A new rate with new endpoints is a new receiver.
  EXPECT_TRUE(commit_editable_config(*store_, 1, with_sources({source_json("a", 5008, 96000)}), 1));
}

TEST_F(ConfigStoreTest, CommitWithoutRowAndAtTheLastRevision) {
  auto none = commit_editable_config(*store_, 1, with_sources({}), 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ConfigStoreError::uninitialized());

  seed();
  exec("INSERT INTO events(utc,payload) VALUES('t','{}')");
  exec("UPDATE editable_config SET revision=9223372036854775807,audit_sequence=1");
  auto exhausted = commit_editable_config(*store_, 9223372036854775807ULL, with_sources({}), 1);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), ConfigStoreError::unavailable("configuration revision exhausted"));
  EXPECT_TRUE(is_config_commit_fault(exhausted.error()));
}

TEST_F(ConfigStoreTest, ALaterStepFailingRollsBackEveryEarlierWrite) {
  seed(with_sources({source_json("a"), source_json("b", 5006)}));
  exec("CREATE TABLE marks(n INTEGER)");
  ConfigStorePorts ports;
  ports.retire_notifications = [](common::SqliteConnection& c, const EditableConfig&,
                                  const EditableConfig&) -> std::expected<void, std::string> {
    if (!c.execute("INSERT INTO marks VALUES(1)")) return std::unexpected("marks");
    return {};
  };
  ports.configured_alarm_ids = [](const EditableConfig& c) {
    std::set<std::string> ids;
    for (const auto& s : c.sources) ids.insert(s.source_id + ":stream_loss");
    return ids;
  };
  // A floor above the new revision makes the ledger view refuse after retirements were written.
  exec("UPDATE meta SET value=5 WHERE key='config_retirement_floor'");
  auto failed = commit_editable_config(*store_, 1, with_sources({source_json("a")}), 1, ports);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message(failed.error()), "invalid configuration retirement floor");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config_retirements"), 0);
  EXPECT_EQ(scalar("SELECT revision FROM editable_config"), 1);

  // The stored runtime state keeps only what the new revision still configures.
  exec("UPDATE meta SET value=0 WHERE key='config_retirement_floor'");
  exec(R"(INSERT INTO state(id,payload) VALUES(1,'{"config_revision":1,"sources":[)"
       R"({"source_id":"a","alarms":[{"id":"a:stream_loss"}]},{"source_id":"b","alarms":[]}]}'))");
  auto committed = commit_editable_config(*store_, 1, with_sources({source_json("a")}), 1, ports);
  ASSERT_TRUE(committed.has_value()) << message(committed.error());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM marks"), 1);
  EXPECT_EQ(text("SELECT alarm_id||'@'||revision FROM config_retirements"), "b:stream_loss@2");
  EXPECT_EQ(text("SELECT payload FROM state"),
            R"({"config_revision":1,"sources":[{"alarms":[{"id":"a:stream_loss"}],)"
            R"("source_id":"a"}]})");
  ASSERT_NE(committed->retirement_view, nullptr);
  EXPECT_EQ(committed->retirement_view->revision, 2u);
}

TEST(ConfigAuditMessage, CompactionNote) {
  EditableConfig next = with_sources({source_json("a")});
  EXPECT_EQ(configuration_audit_message(4, 5, next, {.floor = 3, .compacted = true}),
            "Configuration revision 4 replaced by 5 (1 sources, 0 threshold groups); retirement "
            "ledger compacted: observations before revision 3 cannot restore alarms or notify");
  EXPECT_EQ(configuration_audit_message(4, 5, next, {.floor = 3, .compacted = false}),
            "Configuration revision 4 replaced by 5 (1 sources, 0 threshold groups)");
}

TEST_F(ConfigStoreTest, CommitPrunesHistoryBeyondTheNewestTenThousand) {
  seed();
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10005) "
      "INSERT INTO events(utc,payload) SELECT 't','{}' FROM n");
  exec("UPDATE editable_config SET revision=2,audit_sequence=3");
  auto committed = commit_editable_config(*store_, 2, with_sources({}), 1);
  ASSERT_TRUE(committed.has_value()) << message(committed.error());
  EXPECT_EQ(committed->audit_sequence, 10006u);
  EXPECT_EQ(scalar("SELECT MIN(sequence) FROM events"), 7);
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key='pruned_through'"), 6);
  // The row now points at its own audit event, which survived the prune.
  EXPECT_EQ(load_error(), "loaded");
}

// ---------------------------------------------------------------------------------------
// Reconciliation

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

config::SourceConfig sdp_source() {
  auto s = config::parse_source_sdp("stage-a", "Stage A", kSdp, 0, "eth0", true, true);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s.value_or(config::SourceConfig{});
}

TEST(ConfigReconcile, OriginalSdpStaysOnlyWithItsReceiveTarget) {
  EditableConfig stored;
  stored.sources.push_back(sdp_source());
  EditableConfig next = stored;
  next.sources[0].original_sdp.reset();

  // Unchanged transport: the SDP is carried over.
  EditableConfig same = reconcile_editable_config(stored, next);
  EXPECT_EQ(same.sources[0].original_sdp, stored.sources[0].original_sdp);

  // New port with the old declarations: they are cleared and the SDP is dropped.
  next.sources[0].port = 5006;
  EditableConfig moved = reconcile_editable_config(stored, next);
  EXPECT_FALSE(moved.sources[0].original_sdp.has_value());
  EXPECT_EQ(moved.sources[0].clock_declarations, config::ClockDeclarations{});

  // New port with declarations of its own: kept as submitted.
  next.sources[0].clock_declarations->session.reference_clocks = {"localmac=00-11-22-33-44-55"};
  EditableConfig declared = reconcile_editable_config(stored, next);
  EXPECT_EQ(declared.sources[0].clock_declarations, next.sources[0].clock_declarations);
  // The caller's document is never changed.
  EXPECT_EQ(next.sources[0].port, 5006);
}

TEST(ConfigReconcile, AnalysisClocksAreClearedWithANoteAfterATargetChange) {
  config::SourceConfig source;
  source.source_id = "x";
  source.address = *config::parse_ipv4_address("239.1.1.1");
  source.port = 5004;
  source.analysis = config::AnalysisConfig{
      .encoding = "opus",
      .reason = "r",
      .findings = {{"media_clock_unverified", config::FindingStatus::Violation, "m"},
                   {"unsupported_encoding", config::FindingStatus::Unsupported, "u"}},
      .reference_clock = "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0",
      .media_clock = "direct=0"};
  EditableConfig stored;
  stored.sources.push_back(source);
  EditableConfig next = stored;
  next.sources[0].port = 5010;
  const config::SourceConfig result = reconcile_editable_config(stored, next).sources[0];
  EXPECT_EQ(result.clock_declarations, config::ClockDeclarations{});
  EXPECT_FALSE(result.analysis->reference_clock.has_value());
  EXPECT_FALSE(result.analysis->media_clock.has_value());
  EXPECT_EQ(result.analysis->findings[0].status, config::FindingStatus::Unknown);
  EXPECT_EQ(result.analysis->findings[0].message,
            "Clock declaration cleared after receive target changed; no synchronization is "
            "established.");
  EXPECT_EQ(result.analysis->findings[1].message, "u");

  // Different clocks submitted with the new target are the operator's and stay.
  next.sources[0].analysis->media_clock = "direct=5";
  EXPECT_EQ(reconcile_editable_config(stored, next).sources[0].analysis->media_clock, "direct=5");
  EXPECT_TRUE(equal_analysis_clocks(std::nullopt, std::nullopt));
  EXPECT_FALSE(equal_analysis_clocks(std::nullopt, std::string()));
}

// ---------------------------------------------------------------------------------------
// Worker admission

TEST(ConfigCommitAdmission, PinsStopAndSourceFreePurpose) {
  const EditableConfig plain = doc(R"({"version":1,"sources":[]})");
  const EditableConfig input = doc(R"({"version":1,"node_purpose":"audio_input_v1","sources":[]})");
  const std::vector<std::string> gateway_input{"gateway", "audio_input"};
  const std::vector<std::string> recorder{"gateway", "recorder_logger"};
  struct Case {
    std::uint64_t pins;
    bool abandon;
    const EditableConfig* config;
    const std::vector<std::string>* roles;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1, false, &plain, &gateway_input, "configuration pinned by Recorder recovery"},
      {1, true, &plain, &gateway_input, "shutdown before configuration commit"},
      {0, true, &plain, &gateway_input, "shutdown before configuration commit"},
      {0, false, &input, &gateway_input, ""},
      {0, false, &input, &recorder,
       "source-free audio_input purpose conflicts with selected receive/output roles"},
      {0, false, &plain, &recorder, ""},
  };
  for (const Case& c : cases) {
    auto admitted = admit_config_commit({c.pins, c.abandon, *c.roles}, *c.config);
    EXPECT_EQ(admitted ? "" : message(admitted.error()), c.expected);
  }
  EXPECT_FALSE(is_config_commit_fault(ConfigStoreError::conflict(3)));
  EXPECT_FALSE(is_config_commit_fault(ConfigStoreError::invalid("x")));
}

// ---------------------------------------------------------------------------------------
// Node-role save

class NodeRoleSaveTest : public ConfigStoreTest {
 protected:
  NodeRoleSaveRequest request(std::vector<std::string> roles, std::string revision = "1") {
    return {.expected_revision = std::move(revision),
            .enabled_roles = std::move(roles),
            .confirm_restart_consequences = true};
  }
  std::string answer(const NodeRoleSaveRequest& r) {
    auto saved = save_node_roles(db(), r);
    return saved ? "revision " + saved->revision : node_roles::role_error_message(saved.error());
  }
};

TEST_F(NodeRoleSaveTest, ChecksAndRevisions) {
  EXPECT_EQ(answer(request({"monitor_analyzer"})),
            "Node-role persistence unavailable; reload before retrying");
  seed();
  EXPECT_EQ(answer(request({"monitor_analyzer", "recorder_logger", "gateway"})), "revision 1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node_roles"), 0);
  EXPECT_EQ(answer(request({"monitor_analyzer", "audio_input"})),
            "Host audio is unavailable in standalone Monitor");
  NodeRoleSaveRequest unconfirmed = request({"monitor_analyzer"});
  unconfirmed.confirm_restart_consequences = false;
  EXPECT_EQ(answer(unconfirmed), "Confirm restart consequences before saving node roles");
  NodeRoleSaveRequest threads = request({"monitor_analyzer"});
  threads.checker_threads = 65;
  EXPECT_EQ(answer(threads), "PCM checker threads must be 1..64");

  EXPECT_EQ(answer(request({"monitor_analyzer"})), "revision 2");
  EXPECT_EQ(answer(request({"monitor_analyzer"})), "Node roles changed; reload before saving");
  auto stored = node_roles::read_node_roles_json(text("SELECT payload FROM node_roles"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->enabled_roles, std::vector<std::string>{"monitor_analyzer"});

  // The last revision a JSON number holds exactly is stored once, then the row is full.
  node_roles::Saved high = *stored;
  high.revision = "9007199254740990";
  exec("UPDATE node_roles SET payload='" + node_roles::node_roles_json(high) + "'");
  EXPECT_EQ(answer(request({"gateway"}, "9007199254740990")), "revision 9007199254740991");
  EXPECT_EQ(answer(request({"monitor_analyzer"}, "9007199254740991")),
            "Node-role persistence unavailable; reload before retrying");
  EXPECT_FALSE(db().in_transaction());
}

// ---------------------------------------------------------------------------------------
// From outside, with the sqlite3 command line

TEST_F(ConfigStoreTest, RowsReadAndTamperedWithTheCommandLine) {
  if (!have_sqlite_cli()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  seed();
  const auto cli = [&](const std::string& sql) {
    auto [status, out] = run_command({"sqlite3", path_, sql});
    EXPECT_EQ(status, 0) << sql;
    return out;
  };
  // The stored form keeps every member of a source as held.
  const std::string seeded_payload =
      R"({"version":1,"sources":[{"source_id":"a","label":"Studio","channels":2,"format":"L16",)"
      R"("samples_per_packet":48,"sample_rate":48000,"enabled":true,"address":"239.1.2.3",)"
      R"("port":5004,"payload_type":96,"ssrc":1234,"source_ip":null,"media_interface":"eth0"}],)"
      R"("thresholds":[]})";
  EXPECT_EQ(cli("SELECT schema_version,revision,audit_sequence,payload FROM editable_config"),
            "1|1|0|" + seeded_payload + "\n");

  ASSERT_TRUE(commit_editable_config(*store_, 1, with_sources({}), 42));
  EXPECT_EQ(cli("SELECT schema_version,revision,audit_sequence,payload FROM editable_config"),
            R"(1|2|1|{"version":1,"sources":[],"thresholds":[]})"
            "\n");
  EXPECT_EQ(cli("SELECT json_extract(payload,'$.message') FROM events WHERE sequence=1"),
            "Configuration revision 1 replaced by 2 (0 sources, 0 threshold groups)\n");

  store_.reset();
  cli("UPDATE editable_config SET revision=1,audit_sequence=5");
  reopen();
  EXPECT_EQ(load_error(), "invalid stored editable configuration metadata");
}

}  // namespace
}  // namespace persistence
