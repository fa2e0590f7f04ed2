// The node role set and its row: role names, revisions, the row checks with the derived schema,
// the payload's exact bytes, reading the row from the events database (the table as the state
// store creates it, and damaged tables it cannot create), the node purpose check, and recording
// the running roles once.
#include "node_roles/role_set.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "persistence/db.hpp"
#include "store/node_roles_table.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace node_roles {
namespace {

using common::SqliteConnection;

constexpr std::string_view kTableDdl = store::kNodeRolesTableStatement;
// A file this build did not make: no checks on the row.
constexpr std::string_view kLooseTableDdl = "CREATE TABLE node_roles(id INTEGER,payload);";

SqliteConnection memory_db(std::string_view ddl = kTableDdl) {
  auto db = SqliteConnection::open(":memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute(ddl).has_value());
  return std::move(*db);
}

void insert_row(SqliteConnection& db, std::int64_t id, std::string_view payload) {
  auto insert = db.prepare("INSERT INTO node_roles(id,payload) VALUES(?1,?2)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_int64(1, id).has_value());
  ASSERT_TRUE(insert->bind_text(2, payload).has_value());
  ASSERT_TRUE(insert->run().has_value());
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

std::string check_row(const Saved& row) {
  auto roles = validate_role_row(row);
  if (!roles) return roles.error();
  return fmt::format("{}", fmt::join(enabled_role_names(*roles), ","));
}

// ---------------------------------------------------------------------------------------
// Names and revisions

TEST(NodeRoleNames, ParsingAndCanonicalOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // canonical list, or the refusal
  };
  const std::string refused(kInvalidRoleNames);
  const Case cases[] = {
      {{}, ""},
      {names({"gateway", "monitor_analyzer"}), "monitor_analyzer,gateway"},
      {names({"audio_input", "audio_output_stagebox", "bridge_router", "gateway", "recorder_logger",
              "monitor_analyzer"}),
       "monitor_analyzer,recorder_logger,gateway,bridge_router,audio_output_stagebox,audio_input"},
      {names({"gateway", "gateway"}), refused},
      {names({"Gateway"}), refused},
      {names({"gateway "}), refused},
      {names({""}), refused},
      // Seven names are refused even though the first six are valid.
      {names({"monitor_analyzer", "recorder_logger", "gateway", "bridge_router",
              "audio_output_stagebox", "audio_input", "gateway"}),
       refused},
  };
  for (const Case& c : cases) {
    auto roles = parse_role_names(c.names);
    std::string got =
        roles ? fmt::format("{}", fmt::join(enabled_role_names(*roles), ",")) : roles.error();
    EXPECT_EQ(got, c.expected) << fmt::format("{}", fmt::join(c.names, "|"));
  }
}

TEST(NodeRoleNames, EnabledIsExactAndClosed) {
  NodeRoleSet roles;
  roles.gateway = true;
  roles.audio_input = true;
  EXPECT_TRUE(is_role_enabled(roles, "gateway"));
  EXPECT_TRUE(is_role_enabled(roles, "audio_input"));
  EXPECT_FALSE(is_role_enabled(roles, "monitor_analyzer"));
  EXPECT_FALSE(is_role_enabled(roles, "GATEWAY"));
  EXPECT_FALSE(is_role_enabled(roles, std::string_view("gateway\0", 8)));
  EXPECT_FALSE(is_role_enabled(roles, "operator"));
  EXPECT_TRUE(enabled_role_names(NodeRoleSet{}).empty());
}

TEST(NodeRoleRevision, CanonicalDecimalWithinExactJsonRange) {
  for (std::string_view text : {"1", "7", "9007199254740991"}) {
    auto value = parse_revision(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(std::to_string(*value), text);
  }
  for (std::string_view text : {"", "0", "9007199254740992", "18446744073709551616", "01", "+1",
                                "-1", "+", "-", "1 ", " 1", "1.0", "0x1", "１"}) {
    auto value = parse_revision(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), kInvalidRevision) << text;
  }
}

// ---------------------------------------------------------------------------------------
// The row

Saved row(std::uint32_t schema, std::uint16_t processing, std::uint8_t analysis,
          std::uint16_t checker, std::optional<ProcessingTransport> transport,
          std::vector<std::string> roles = {"gateway"}, std::string revision = "3") {
  Saved s;
  s.schema_version = schema;
  s.revision = std::move(revision);
  s.enabled_roles = std::move(roles);
  s.processing_workers = processing;
  s.analysis_workers = analysis;
  s.checker_threads = checker;
  s.processing_transport = transport;
  return s;
}

TEST(NodeRoleRow, ChecksInOrderWithDerivedSchema) {
  using enum ProcessingTransport;
  const std::string schema(kUnsupportedSchema);
  struct Case {
    Saved saved;
    std::string expected;
  };
  const Case cases[] = {
      {row(1, 0, 1, 1, std::nullopt), "gateway"},
      {row(2, 0, 1, 1, Udp), "gateway"},
      {row(1, 0, 1, 1, Udp), schema},  // udp alone already calls for schema 2
      {row(2, 1, 1, 1, Packet), "gateway"},
      {row(2, 0, 1, 1, Packet), schema},
      {row(2, 256, 1, 1, Packet), "gateway"},
      {row(2, 257, 1, 1, Packet), schema},
      {row(2, 8, 1, 1, std::nullopt), "gateway"},
      {row(3, 0, 4, 1, std::nullopt), "gateway"},
      {row(3, 0, 5, 1, std::nullopt), schema},
      {row(3, 0, 0, 1, std::nullopt), schema},
      {row(4, 0, 2, 64, std::nullopt), "gateway"},  // checker threads decide before analysis
      {row(3, 0, 2, 64, std::nullopt), schema},
      {row(4, 0, 1, 65, std::nullopt), schema},
      {row(4, 0, 1, 0, std::nullopt), schema},
      // The settings are checked before the revision, the revision before the names.
      {row(2, 0, 1, 1, Packet, {"Gateway"}, "01"), schema},
      {row(1, 0, 1, 1, std::nullopt, {"Gateway"}, "01"), std::string(kInvalidRevision)},
      {row(1, 0, 1, 1, std::nullopt, {"Gateway"}, "2"), std::string(kInvalidRoleNames)},
      {row(1, 0, 1, 1, std::nullopt, {}, "2"), ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(check_row(cases[i].saved), cases[i].expected) << "case " << i;
}

TEST(NodeRoleRow, PayloadBytes) {
  EXPECT_EQ(node_roles_json(default_role_row()),
            R"({"schema_version":1,"revision":"1","enabled_roles":["monitor_analyzer",)"
            R"("recorder_logger","gateway"]})");
  EXPECT_EQ(check_row(default_role_row()), "monitor_analyzer,recorder_logger,gateway");

  auto seed = seed_role_row();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->roles, NodeRoleSet{});
  EXPECT_EQ(node_roles_json(seed->row), R"({"schema_version":2,"revision":"1","enabled_roles":[],)"
                                        R"("processing_transport":"udp"})");

  // Every optional key, in declaration order.
  EXPECT_EQ(node_roles_json(row(4, 12, 2, 8, ProcessingTransport::Packet, {}, "9")),
            R"({"schema_version":4,"revision":"9","enabled_roles":[],"processing_workers":12,)"
            R"("analysis_workers":2,"checker_threads":8,"processing_transport":"packet"})");
}

TEST(NodeRoleRow, ReaderRoundTripAndRefusals) {
  const Saved full = row(4, 12, 2, 8, ProcessingTransport::Packet, {"gateway"}, "9");
  auto back = read_node_roles_json(node_roles_json(full));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);

  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"schema_version":1,"revision":"1","enabled_roles":[],"extra":1})",
       "unknown field `extra`"},
      {R"({"schema_version":1,"revision":"1","revision":"2","enabled_roles":[]})",
       "duplicate field `revision`"},
      {R"({"schema_version":1,"enabled_roles":[]})", "missing field `revision`"},
      {R"({"schema_version":1,"revision":1,"enabled_roles":[]})", "invalid type: integer `1`"},
      {R"({"schema_version":1,"revision":"1","enabled_roles":[],"processing_transport":"tcp"})",
       "unknown variant `tcp`"},
      {R"({"schema_version":1,"revision":"1","enabled_roles":[],"processing_workers":65536})",
       "invalid value: integer `65536`"},
  };
  for (const Case& c : cases) {
    auto r = read_node_roles_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

// ---------------------------------------------------------------------------------------
// Reading the row

TEST(NodeRoleLoad, EmptyTableGivesDefaultRowAndStoredRowIsReturned) {
  auto db = memory_db();
  auto none = load_node_roles_row(db);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto loaded = load_node_roles(db);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, default_role_row());

  const Saved stored = row(2, 0, 1, 1, ProcessingTransport::Udp, {"recorder_logger"}, "5");
  insert_row(db, 1, node_roles_json(stored));
  loaded = load_node_roles(db);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, stored);
}

TEST(NodeRoleLoad, RowInTheEventsDatabase) {
  auto store = persistence::open_event_store(":memory:");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(load_node_roles(store->connection), default_role_row());
  insert_row(store->connection, 1, node_roles_json(seed_role_row()->row));
  EXPECT_EQ(load_store_node_roles(*store), seed_role_row()->row);
}

TEST(NodeRoleLoad, BoundaryOfThePayloadLength) {
  // Pads a valid payload with blanks after its last member to exactly n bytes.
  auto padded = [](std::size_t n) {
    std::string text = node_roles_json(default_role_row());
    text.insert(text.size() - 1, n - text.size(), ' ');
    return text;
  };
  {
    auto db = memory_db();
    insert_row(db, 1, padded(2048));
    EXPECT_EQ(load_node_roles(db), default_role_row());
  }
  {
    auto db = memory_db(kLooseTableDdl);
    insert_row(db, 1, padded(2049));
    EXPECT_EQ(load_node_roles(db), std::unexpected(NodeRoleError::unavailable()));
  }
}

TEST(NodeRoleLoad, UntrustedRowsAreUnavailableNeverTheDefault) {
  const std::string good = node_roles_json(default_role_row());
  struct Case {
    std::string name;
    std::string setup;  // SQL run on a loose table
  };
  const Case cases[] = {
      {"second row", fmt::format("INSERT INTO node_roles VALUES(1,'{0}'),(1,'{0}');", good)},
      {"rows 1 and 2, both valid",
       fmt::format("INSERT INTO node_roles VALUES(1,'{0}'),(2,'{0}');", good)},
      {"rows 2 and 1, both valid",
       fmt::format("INSERT INTO node_roles VALUES(2,'{0}'),(1,'{0}');", good)},
      {"blob payload of a valid row",
       fmt::format("INSERT INTO node_roles VALUES(1,CAST('{}' AS BLOB));", good)},
      {"id other than 1", fmt::format("INSERT INTO node_roles VALUES(2,'{}');", good)},
      {"blob payload", "INSERT INTO node_roles VALUES(1,CAST('{}' AS BLOB));"},
      {"integer payload", "INSERT INTO node_roles VALUES(1,7);"},
      {"null payload", "INSERT INTO node_roles VALUES(1,NULL);"},
      {"unreadable json", "INSERT INTO node_roles VALUES(1,'{\"schema_version\":');"},
      {"refused row",
       "INSERT INTO node_roles VALUES(1,'{\"schema_version\":1,\"revision\":\"0\","
       "\"enabled_roles\":[]}');"},
      {"trailing text", fmt::format("INSERT INTO node_roles VALUES(1,'{} x');", good)},
  };
  for (const Case& c : cases) {
    auto db = memory_db(kLooseTableDdl);
    ASSERT_TRUE(db.execute(c.setup).has_value()) << c.name;
    EXPECT_EQ(load_node_roles(db), std::unexpected(NodeRoleError::unavailable())) << c.name;
  }
  // No table at all is a database failure, not an empty table.
  auto bare = SqliteConnection::open(":memory:");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(load_node_roles(*bare), std::unexpected(NodeRoleError::unavailable()));
}

// The sqlite3 program writes the rows (its own text and blob encodings) into a file database;
// the loader reads them back.
TEST(NodeRoleLoad, RowsWrittenByTheSqliteProgram) {
  if (test_support::run_program({"sh", "-c", "command -v sqlite3 >/dev/null"}).status != 0)
    GTEST_SKIP() << "the sqlite3 program is not installed";
  const std::string good = node_roles_json(seed_role_row()->row);
  struct Case {
    std::string name;
    std::string insert;
    bool loads;
  };
  const Case cases[] = {
      {"text row", fmt::format("INSERT INTO node_roles VALUES(1,'{}');", good), true},
      {"blob of the same bytes",
       fmt::format("INSERT INTO node_roles VALUES(1,CAST('{}' AS BLOB));", good), false},
      {"two valid rows", fmt::format("INSERT INTO node_roles VALUES(1,'{0}'),(2,'{0}');", good),
       false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir("node-roles-sqlite");
    const std::string path = dir.path() + "/events.db";
    const auto out = test_support::run_program(
        {"sqlite3", path, std::string(kLooseTableDdl) + c.insert});
    ASSERT_EQ(out.status, 0) << c.name;
    auto db = SqliteConnection::open(path);
    ASSERT_TRUE(db.has_value()) << c.name;
    auto loaded = load_node_roles_row(*db);
    EXPECT_EQ(loaded.has_value() && loaded->has_value(), c.loads) << c.name;
    if (c.loads) {
      EXPECT_EQ(**loaded, seed_role_row()->row) << c.name;
    }
  }
}

TEST(NodeRoleError, Messages) {
  EXPECT_EQ(role_error_message(NodeRoleError::invalid("PCM checker threads must be 1..64")),
            "PCM checker threads must be 1..64");
  EXPECT_EQ(role_error_message(NodeRoleError::changed()),
            "Node roles changed; reload before saving");
  EXPECT_EQ(to_message(NodeRoleError::unavailable()),
            "Node-role persistence unavailable; reload before retrying");
}

// ---------------------------------------------------------------------------------------
// Node purpose

config::EditableConfig editable(std::string_view text) {
  auto parsed = config::editable_config_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed ? *parsed : config::EditableConfig{};
}

constexpr std::string_view kSourceFreeInput = R"({"node_purpose":"audio_input_v1","version":1,)"
                                              R"("sources":[]})";
constexpr std::string_view kInputWithHttpSource =
    R"({"node_purpose":"audio_input_v1","version":1,"sources":[],"http_audio_sources":[)"
    R"({"source_id":"00000000000000000000000000000001","label":"Radio","kind":"http_ogg_opus",)"
    R"("profile":"stereo_48k_20ms_v1","url":"https://radio.example/live",)"
    R"("transport_policy":"verified_https"}]})";
constexpr std::string_view kPlain = R"({"version":1,"sources":[]})";

std::string purpose(SqliteConnection& db, std::string_view config_text) {
  auto r = check_purpose_against_roles(db, editable(config_text));
  if (r) return "ok";
  return (r.error().kind == PurposeFailureKind::RoleRow ? "row: " : "config: ") + r.error().message;
}

TEST(NodePurposeCheck, SourceFreeInputAgainstTheRow) {
  {
    auto db = memory_db();
    EXPECT_EQ(purpose(db, kPlain), "ok");  // the default row
    EXPECT_EQ(purpose(db, kSourceFreeInput), "row: " + std::string(kPurposeNeedsRow));
  }
  struct Case {
    std::vector<std::string> roles;
    std::string_view config;
    std::string expected;
  };
  const std::string conflict = "config: " + std::string(kPurposeConflict);
  const Case cases[] = {
      {names({"gateway", "audio_input"}), kSourceFreeInput, "ok"},
      {names({"gateway", "audio_input", "recorder_logger"}), kSourceFreeInput, conflict},
      {names({"monitor_analyzer"}), kSourceFreeInput, conflict},
      {names({"bridge_router"}), kSourceFreeInput, conflict},
      {names({"audio_output_stagebox"}), kSourceFreeInput, conflict},
      {names({"gateway", "audio_input", "recorder_logger"}), kInputWithHttpSource, "ok"},
      {names({"monitor_analyzer", "recorder_logger"}), kPlain, "ok"},
  };
  for (const Case& c : cases) {
    auto db = memory_db();
    insert_row(db, 1, node_roles_json(row(1, 0, 1, 1, std::nullopt, c.roles)));
    EXPECT_EQ(purpose(db, c.config), c.expected) << fmt::format("{}", fmt::join(c.roles, ","));
  }
}

TEST(NodePurposeCheck, RowFailuresComeBeforeTheConfiguration) {
  constexpr std::string_view kBadVersion = R"({"version":2,"sources":[]})";
  auto damaged = memory_db(kLooseTableDdl);
  insert_row(damaged, 2, node_roles_json(default_role_row()));
  EXPECT_EQ(purpose(damaged, kBadVersion), "row: " + std::string(kRolesUnavailable));

  auto sound = memory_db();
  EXPECT_EQ(purpose(sound, kBadVersion), "config: unsupported configuration version");
}

// ---------------------------------------------------------------------------------------
// Running roles

TEST(SessionRoles, RecordedOnceThenFixedForTheRun) {
  PublishedNodeRoles published;
  SessionRoles session;
  auto db = memory_db();
  insert_row(db, 1, node_roles_json(row(1, 0, 1, 1, std::nullopt, names({"gateway"}))));

  auto state = establish_running_roles(db, session, published);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(state->running_roles.gateway);
  EXPECT_FALSE(state->running_roles.monitor_analyzer);
  ASSERT_TRUE(published.published());
  EXPECT_EQ(published.get()->running_roles, state->running_roles);

  // A later attempt changes nothing and asks for a restart.
  NodeRoleSet all;
  all.monitor_analyzer = all.recorder_logger = all.gateway = true;
  EXPECT_EQ(session.set(all, published), std::unexpected(std::string(kRestartRequired)));
  EXPECT_EQ(session.snapshot().running_roles, state->running_roles);
  EXPECT_FALSE(published.publish(NodeRoleState{all, nullptr, nullptr}));
  EXPECT_EQ(published.get()->running_roles, state->running_roles);
}

TEST(SessionRoles, UntrustedRowEndsTheStart) {
  PublishedNodeRoles published;
  SessionRoles session;
  auto db = memory_db(kLooseTableDdl);
  ASSERT_TRUE(db.execute("INSERT INTO node_roles VALUES(1,'not json');").has_value());
  EXPECT_EQ(establish_running_roles(db, session, published),
            std::unexpected(std::string(kRolesUnavailable)));
  EXPECT_FALSE(published.published());
}

TEST(RoleAdmission, AudioInputNeverAdmitted) {
  NodeRoleState state;
  state.running_roles = *parse_role_names(names({"audio_input", "gateway"}));
  EXPECT_FALSE(is_role_admitted(state, "audio_input"));
  EXPECT_TRUE(is_role_admitted(state, "gateway"));
  EXPECT_FALSE(is_role_admitted(state, "monitor_analyzer"));
  EXPECT_FALSE(is_role_admitted(state, "administrator"));
}

}  // namespace
}  // namespace node_roles
