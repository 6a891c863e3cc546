/*
 * Checks that the index's migrations bring a database from any version to the current schema
 * without losing rows, and that the runner applies, records and reports steps as expected. The
 * data tests run part of the registry with stepsUpTo, fill the tables with seed, then run the
 * remaining steps and compare the result with kSchemaLatest and the seed arrays. Seeding must come
 * between the two runs, because the rows have to exist in the old layout before the later steps
 * rewrite them. The runner tests use small registries or hand-made version tables instead, so they
 * don't depend on the real steps.
 */
#include "database/migrate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <set>

#include "db_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::database {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::TempDir;
using testing::execOK;
using testing::queryInt;

// Integers come back as decimal digits, which is why flags are compared with "1" and ids with
// std::to_string. Columns that may be null are tested with isNull before they are read through
// here.
std::string text(const sql::Row& row, const char* column) {
  std::string s;
  EXPECT_TRUE(sql::scanColumn(row, column, s).ok());
  return s;
}

// The schema as the engine reports it: tables with their columns (declared type, not null,
// default, key), foreign keys and indexes (unique, partial, columns).
std::string dumpSchema(sql::Pool& db) {
  Context ctx = Context::background();
  std::string out;
  // Sorting by name makes the dump independent of the order in which the steps created the tables.
  // The engine's own sqlite_sequence and the runner's schema_migrations are part of it too.
  auto tables = db.SelectContext(
      ctx, "select name, sql from sqlite_master where type = 'table' order by name");
  EXPECT_TRUE(tables.ok());
  for (const sql::Row& t : *tables) {
    std::string name = text(t, "name");
    out += "table " + name +
           (text(t, "sql").find("autoincrement") != std::string::npos ? " autoincrement\n" : "\n");
    // Ordered by cid, so the position of a column counts in the comparison. The pk value is the
    // column's place within the key, so the test for "1" below marks just the first column of a
    // composite key.
    auto cols = db.SelectContext(ctx, "select * from pragma_table_info(?) order by cid", {name});
    for (const sql::Row& c : *cols) {
      out += sprintf("  %s %s%s%s%s\n", text(c, "name"), text(c, "type"),
                     text(c, "notnull") == "1" ? " not null" : "",
                     c.find("dflt_value")->isNull() ? "" : " default " + text(c, "dflt_value"),
                     text(c, "pk") == "1" ? " pk" : "");
    }
    auto fks =
        db.SelectContext(ctx, "select * from pragma_foreign_key_list(?) order by id", {name});
    for (const sql::Row& f : *fks) {
      out += sprintf("  fk %s -> %s(%s) on delete %s\n", text(f, "from"), text(f, "table"),
                     text(f, "to"), text(f, "on_delete"));
    }
    // Includes the sqlite_autoindex entries that the engine makes for unique constraints, so
    // losing a unique constraint in a table rebuild shows up as a difference.
    auto idx = db.SelectContext(ctx, "select * from pragma_index_list(?) order by name", {name});
    for (const sql::Row& i : *idx) {
      std::string iname = text(i, "name");
      std::string cols;
      auto info =
          db.SelectContext(ctx, "select name from pragma_index_info(?) order by seqno", {iname});
      // Joined in seqno order because the order of columns is part of what an index is:
      // (ctime,bucket,path) serves other lookups than (path,bucket,ctime).
      for (const sql::Row& ic : *info)
        cols += (cols.empty() ? "" : ",") + text(ic, "name");
      out += sprintf("  index %s(%s)%s%s\n", iname, cols, text(i, "unique") == "1" ? " unique" : "",
                     text(i, "partial") == "1" ? " partial" : "");
    }
  }
  auto partial = db.SelectContext(ctx,
                                  "select name, sql from sqlite_master where type = 'index' and "
                                  "sql like '%where%' order by name");
  for (const sql::Row& p : *partial)
    out += "partial " + text(p, "name") + ": " + text(p, "sql") + "\n";
  return out;
}

// The schema after the last step.
constexpr int kLatest = 20;
// Compared with dumpSchema character by character, so a step that changes the schema needs this
// text and kLatest changed with it. The trailing blanks under sqlite_sequence belong there: its
// columns have no declared type, and the format "%s %s" still prints the blank between name and
// type.
const char* const kSchemaLatest =
    "table fs_paths\n"
    "  path string\n"
    "  index fs_paths_path_idx(path)\n"
    "table import_requests autoincrement\n"
    "  id INTEGER pk\n"
    "  content_id TEXT not null\n"
    "  device_name TEXT not null\n"
    "  device_id TEXT not null\n"
    "  uploaded bool\n"
    "  index sqlite_autoindex_import_requests_1(content_id) unique\n"
    "table recording_reports autoincrement\n"
    "  id INTEGER pk\n"
    "  time TEXT not null\n"
    "  last_reported_recording_id INTEGER not null\n"
    "  submission_count INTEGER not null\n"
    "  index recording_reports_last_reported_recording_id_idx(last_reported_recording_id)\n"
    "table recording_topics\n"
    "  recording_id INTEGER not null\n"
    "  topic_id INTEGER not null\n"
    "  fk topic_id -> topics(id) on delete NO ACTION\n"
    "  fk recording_id -> recordings(id) on delete CASCADE\n"
    "  index recording_topics_recording_id_idx(recording_id)\n"
    "table recordings autoincrement\n"
    "  id INTEGER pk\n"
    "  content_id TEXT not null\n"
    "  bucket TEXT not null\n"
    "  path TEXT not null\n"
    "  filesize TEXT not null\n"
    "  ctime TEXT not null\n"
    "  data_start TEXT not null\n"
    "  data_end TEXT not null\n"
    "  device_name TEXT not null\n"
    "  deleted_at TEXT\n"
    "  recording_id TEXT\n"
    "  auto_import bool not null default 'false'\n"
    "  deleted_by_other bool not null default 'false'\n"
    "  indexed_at TEXT\n"
    "  file_device INTEGER\n"
    "  file_inode INTEGER\n"
    "  mtime TEXT\n"
    "  imported_at TEXT\n"
    "  deletion_accepted_at TEXT\n"
    "  index recordings_controller_recorded_at_idx(ctime)\n"
    "  index recordings_deleted_at_idx(deleted_at) partial\n"
    "  index recordings_id_deleted_idx(id) partial\n"
    "  index recordings_path_idx(path)\n"
    "  index recordings_paths_unique(ctime,bucket,path) unique\n"
    "  index sqlite_autoindex_recordings_1(content_id) unique\n"
    "table schema_migrations\n"
    "  version INTEGER not null\n"
    "  applied TEXT not null\n"
    "table sqlite_sequence\n"
    "  name \n"
    "  seq \n"
    "table topics autoincrement\n"
    "  id INTEGER pk\n"
    "  name TEXT not null\n"
    "  version TEXT not null\n"
    "  message_encoding TEXT not null\n"
    "  schema BLOB not null\n"
    "  schema_name TEXT not null\n"
    "  schema_encoding TEXT not null\n"
    "  key TEXT not null\n"
    "  index sqlite_autoindex_topics_1(key) unique\n"
    "  index topics_uniq_idx2(name,version,schema_name,message_encoding,schema_encoding) unique\n"
    "partial recordings_deleted_at_idx: CREATE INDEX recordings_deleted_at_idx on "
    "recordings(deleted_at) where deleted_at is not null\n"
    "partial recordings_id_deleted_idx: CREATE INDEX recordings_id_deleted_idx on recordings(id) "
    "where deleted_at is not null\n";

// The registry's steps 1 to n.
sql::MigrationRegistry stepsUpTo(int n) {
  // Steps are chosen by version number, not by position, so a gap in the numbering would do no
  // harm. With n equal to kLatest the result is the full registry.
  sql::MigrationRegistry all = indexMigrations(), out;
  for (auto& [v, step] : all) {
    if (v <= n) out.emplace(v, step);
  }
  return out;
}

std::set<std::string> columnsOf(sql::Pool& db, const std::string& table) {
  std::set<std::string> out;
  auto cols =
      db.SelectContext(Context::background(), "select name from pragma_table_info(?)", {table});
  EXPECT_TRUE(cols.ok());
  for (const sql::Row& c : *cols)
    out.insert(text(c, "name"));
  return out;
}

// Inserts a row with the columns of values that the table has at its current version.
void insertRow(sql::Pool& db, const std::string& table,
               const std::map<std::string, sql::Value>& values) {
  // Filtering by the table's actual columns lets one map of values serve every version. At version
  // 10, for example, recordings has no deleted_by_other yet, and the value is dropped. A misspelt
  // column name would be dropped just as silently.
  std::set<std::string> have = columnsOf(db, table);
  std::string names, marks;
  sql::Args args;
  for (const auto& [name, value] : values) {
    if (have.count(name) == 0) continue;
    // Names, marks and arguments grow together, so the nth mark is bound to the nth name. Table
    // and column names can't be bound and go into the statement as text.
    names += (names.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(value);
  }
  execOK(db, "insert into " + table + " (" + names + ") values (" + marks + ")", args);
}

// The query does not filter on the type, so it finds indexes by name as well as tables; the tests
// use it for both.
bool hasTable(sql::Pool& db, const std::string& name) {
  return queryInt(db, "select count(*) from sqlite_master where name = ?", {name}) == 1;
}

// The id is the row's id only in databases older than version 5. Later the engine picks the id,
// and contentID is what identifies the row.
struct SeedRecording {
  int64_t id;
  const char* contentID;
  const char* path;
  const char* deletedAt;  // nullptr: live
};
// Listed by ascending id, the order in which the rows are checked after migrating. The gaps
// matter: ids 1, 3 and 7 become 1, 2 and 3, so a reference left at the old 3 would silently point
// to c7 instead of c3.
const SeedRecording kSeedRecordings[] = {{1, "c1", "a/one.mcap", nullptr},
                                         {3, "c3", "b/three.mcap", "2024-01-01T00:00:00Z"},
                                         {7, "c7", "seven.bag", nullptr}};
struct SeedTopic {
  int64_t id;
  const char* name;
  const char* schema;
  const char* schemaName;
};
// The second topic has an empty schema and an empty schema name, to show that empty values survive
// the table rebuilds.
const SeedTopic kSeedTopics[] = {{2, "/imu", "imu-schema", "sensor/Imu"}, {5, "/camera", "", ""}};
// (recording id, topic id)
const std::pair<int64_t, int64_t> kSeedLinks[] = {{1, 2}, {3, 2}, {3, 5}, {7, 5}};

// Fills a database at version n with rows of every table it has; ids have gaps and topic
// keys are stale before version 15.
void seed(sql::Pool& db, int n) {
  for (const SeedRecording& r : kSeedRecordings) {
    // Holds the columns of all versions together; insertRow takes those that exist. The creation
    // time is built by appending the id to a zero, so id 7 gives 07:08:07Z and a seed id has to
    // stay a single digit.
    std::map<std::string, sql::Value> v{
        {"content_id", r.contentID},
        {"bucket", "bkt"},
        {"path", r.path},
        {"filesize", 100 + r.id},
        {"ctime", "2024-03-05T07:08:0" + std::to_string(r.id) + "Z"},
        {"data_start", "2024-03-05T07:00:00Z"},
        {"data_end", "2024-03-05T07:05:00Z"},
        {"device_name", "robot"},
        {"message_count", 42},
        {"deleted_at", r.deletedAt ? sql::Value(r.deletedAt) : sql::Value()},
        {"recording_id", sql::Value("rec-" + std::to_string(r.id))},
        {"auto_import", r.id == 7},
        {"deleted_by_other", r.deletedAt != nullptr}};
    if (n < 5) v["id"] = r.id;  // before the rebuild ids are plain row ids, gaps and all
    insertRow(db, "recordings", v);
  }
  for (const SeedTopic& t : kSeedTopics) {
    std::string version = topicVersion(t.schema);
    // From version 15 on, the step that recomputes keys has already run and nothing would correct
    // a wrong one, so the right key is stored. Before that, the stale key shows that the step does
    // its work. It contains the name because keys must be unique.
    std::string key = n >= 15 ? topicKey(t.name, version, t.schemaName, "cdr", "ros2msg")
                              : std::string("stale-") + t.name;
    // The schema is bound as a blob, so an empty one is stored as an empty blob and not as empty
    // text.
    std::map<std::string, sql::Value> v{{"name", t.name},
                                        {"version", version},
                                        {"message_encoding", "cdr"},
                                        {"schema", sql::Blob{t.schema}},
                                        {"schema_name", t.schemaName},
                                        {"schema_encoding", "ros2msg"},
                                        {"key", key}};
    if (n < 5) v["id"] = t.id;
    insertRow(db, "topics", v);
  }
  // After the rebuild the engine numbers rows itself: map the seed ids onto the real ones.
  auto idOf = [&](const char* table, const char* column, const std::string& value) {
    // Only the value is bound; the table and column names come from the calls below. Looking the
    // id up works both for ids set by hand and for those the engine assigned.
    return queryInt(db, sprintf("select id from %s where %s = ?", table, column), {value});
  };
  for (auto [rec, top] : kSeedLinks) {
    std::string contentID = "c" + std::to_string(rec);
    // Repeats the ids and names of kSeedTopics, so another seed topic has to be added here too;
    // any id other than 2 is taken for /camera.
    std::string topicName = top == 2 ? "/imu" : "/camera";
    insertRow(db, "recording_topics",
              {{"recording_id", idOf("recordings", "content_id", contentID)},
               {"topic_id", idOf("topics", "name", topicName)}});
  }
  // One report names a live recording, one a recording that no longer exists.
  insertRow(db, "recording_reports",
            {{"time", "2024-03-05T08:00:00Z"},
             {"last_reported_recording_id", idOf("recordings", "content_id", "c3")},
             {"submission_count", 2}});
  // No seed recording has the id 99, under either the old or the new numbering.
  insertRow(db, "recording_reports",
            {{"time", "2024-03-05T09:00:00Z"},
             {"last_reported_recording_id", 99},
             {"submission_count", 1}});
  // The requests table exists from version 3 and has its later name from version 4. Starting at 3
  // therefore also checks that the rename keeps the row.
  if (n >= 3) {
    // The request is inserted the way requests are inserted: without an id.
    insertRow(db, n == 3 ? "sync_requests" : "import_requests",
              {{"content_id", "c7"},
               {"device_name", "robot"},
               {"device_id", "dev-1"},
               {"uploaded", "t"}});
  }
}

// Content IDs and topic names stay the same when rows are renumbered, so links can be compared
// across a migration. The inner joins leave out a link whose recording or topic is gone, and the
// sets merge duplicates; callers count the raw rows to notice either.
std::map<std::string, std::set<std::string>> linksByContentID(sql::Pool& db) {
  std::map<std::string, std::set<std::string>> out;
  auto rows = db.SelectContext(Context::background(),
                               "select r.content_id, t.name from recording_topics rt join "
                               "recordings r on r.id = rt.recording_id join topics t on t.id = "
                               "rt.topic_id");
  EXPECT_TRUE(rows.ok());
  for (const sql::Row& row : *rows)
    out[text(row, "content_id")].insert(text(row, "name"));
  return out;
}

// The log capture starts after the pool is open, so only the migration's own lines are compared:
// one for each step, in ascending order.
TEST(MigrateTest, NewFileReachesTheCurrentSchema) {
  TempDir dir;
  auto db = testing::openPool(dir.file("controller.db"));
  LogCapture logs;
  Status st = Migrate(Context::background(), *db);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(dumpSchema(*db), kSchemaLatest);

  std::vector<std::string> messages;
  for (const auto& l : logs.lines())
    messages.push_back(l["message"]);
  std::vector<std::string> want;
  for (int v = 1; v <= kLatest; ++v)
    want.push_back(sprintf("Applied migration %d", v));
  EXPECT_EQ(messages, want);

  // Row id order is the order of insertion, so this also checks that the versions were recorded
  // from 1 upwards without a gap.
  auto rows = db->SelectContext(Context::background(),
                                "select version, applied from schema_migrations order by rowid");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), static_cast<size_t>(kLatest));
  // Accepts a time with an optional fraction of up to nine digits, then Z or a numeric offset,
  // because the result depends on the time zone of the machine running the test.
  RE2 local(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(text((*rows)[i], "version"), std::to_string(i + 1));
    EXPECT_TRUE(RE2::FullMatch(text((*rows)[i], "applied"), local)) << text((*rows)[i], "applied");
  }

  // A second run applies nothing and logs nothing.
  LogCapture again;
  ASSERT_TRUE(Migrate(Context::background(), *db).ok());
  EXPECT_TRUE(again.lines().empty());
  EXPECT_EQ(queryInt(*db, "select count(*) from schema_migrations"), kLatest);
}

// The parameter is the version that the database has before the full migration.
class MigrateFromVersionTest : public ::testing::TestWithParam<int> {};

// Builds a database at version n, seeds it, migrates it to the end, then checks the schema first
// and the rows after it. Rows are found by content ID, name or time, since ids may change on the
// way.
TEST_P(MigrateFromVersionTest, KeepsDataAndLinks) {
  const int n = GetParam();
  TempDir dir;
  auto db = testing::openPool(dir.file("controller.db"));
  ASSERT_TRUE(sql::Migrate(Context::background(), *db, stepsUpTo(n)).ok());
  ASSERT_EQ(queryInt(*db, "select max(version) from schema_migrations"), n);
  seed(*db, n);

  LogCapture logs;
  Status st = Migrate(Context::background(), *db);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // One line is logged for each step applied: starting from 14 gives 6 lines, and starting from 20
  // gives none.
  EXPECT_EQ(logs.lines().size(), static_cast<size_t>(kLatest - n));
  EXPECT_EQ(queryInt(*db, "select max(version) from schema_migrations"), kLatest);
  EXPECT_EQ(dumpSchema(*db), kSchemaLatest);

  // Every recording kept, in the order of its old id, with its values.
  auto recs = db->SelectContext(Context::background(), "select * from recordings order by id");
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SeedRecording& want = kSeedRecordings[i];
    const sql::Row& got = (*recs)[i];
    EXPECT_EQ(text(got, "content_id"), want.contentID);
    EXPECT_EQ(text(got, "path"), want.path);
    EXPECT_EQ(text(got, "filesize"), std::to_string(100 + want.id));
    // Rows indexed before the file identities were kept have none: their content IDs and
    // creation times stay as they were.
    for (const char* column : {"file_device", "file_inode", "mtime"})
      EXPECT_TRUE(got.find(column)->isNull()) << column;
    // Version 1 has no deleted_at column, so the seeded deletion was never stored there and can't
    // be expected back.
    if (n >= 2) {
      EXPECT_EQ(got.find("deleted_at")->isNull(), want.deletedAt == nullptr);
    }
    // The old ids 1, 3 and 7 have to come out as 1, 2 and 3.
    if (n < 5) {
      EXPECT_EQ(text(got, "id"), std::to_string(i + 1)) << "renumbered";
    }
  }
  std::map<std::string, std::set<std::string>> wantLinks{
      {"c1", {"/imu"}}, {"c3", {"/imu", "/camera"}}, {"c7", {"/camera"}}};
  EXPECT_EQ(linksByContentID(*db), wantLinks);
  // Counts the links without the joins, so duplicates and links to missing rows are noticed too.
  EXPECT_EQ(queryInt(*db, "select count(*) from recording_topics"), 4);

  // Keys follow the derivation.
  auto topics = db->SelectContext(Context::background(), "select * from topics order by name");
  ASSERT_TRUE(topics.ok());
  ASSERT_EQ(topics->size(), 2u);
  for (const sql::Row& t : *topics) {
    EXPECT_EQ(text(t, "key"), topicKey(text(t, "name"), text(t, "version"), text(t, "schema_name"),
                                       text(t, "message_encoding"), text(t, "schema_encoding")));
  }
  // Sorted by name, /camera comes before /imu, so the first row is the topic with the empty
  // schema.
  EXPECT_EQ(*topics->at(0).find("schema"), sql::Value(sql::Blob{""}));

  // The report of a live recording points at its (new) id; before the rebuild, a report
  // naming a recording that no longer exists is dropped.
  EXPECT_EQ(queryInt(*db,
                     "select last_reported_recording_id from recording_reports where "
                     "time = '2024-03-05T08:00:00Z'"),
            queryInt(*db, "select id from recordings where content_id = 'c3'"));
  // Starting below 5, the report on recording 99 passes through the rebuild and is dropped, which
  // leaves one. Starting at 5 or later, the rebuild is already over when the rows are inserted,
  // and both reports stay.
  EXPECT_EQ(queryInt(*db, "select count(*) from recording_reports"), n < 5 ? 1 : 2);

  if (n >= 3) {
    EXPECT_EQ(queryInt(*db,
                       "select count(*) from import_requests where content_id = 'c7' and "
                       "device_id = 'dev-1' and device_name = 'robot'"),
              1);
  }
}

// The upper bound of Range is exclusive, so the versions are 1 to 20. The last one is a database
// that is already current, where migrating must change nothing.
INSTANTIATE_TEST_SUITE_P(EveryEarlierVersion, MigrateFromVersionTest,
                         ::testing::Range(1, kLatest + 1));

// Steps 11 to 14 succeed before step 15 fails, and the database must still be at version 10
// afterwards. A run is therefore all or nothing: the steps before the failing one are undone as
// well.
TEST(MigrateTest, FailedStepLeavesTheEarlierVersion) {
  TempDir dir;
  auto db = testing::openPool(dir.file("controller.db"));
  ASSERT_TRUE(sql::Migrate(Context::background(), *db, stepsUpTo(10)).ok());
  seed(*db, 10);
  std::string before = dumpSchema(*db);

  sql::MigrationRegistry registry = indexMigrations();
  // Only this step is replaced; the real ones around it stay, so there is genuine work to undo.
  registry[15] = [](const Context&, sql::Tx&) -> Status { return Fail("no keys today"); };
  LogCapture logs;
  Status st = sql::Migrate(Context::background(), *db, registry);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to apply migration 15: no keys today");
  EXPECT_EQ(queryInt(*db, "select max(version) from schema_migrations"), 10);
  EXPECT_EQ(dumpSchema(*db), before);
  EXPECT_FALSE(hasTable(*db, "fs_paths"));
  EXPECT_FALSE(hasTable(*db, "recordings_path_idx"));
  EXPECT_FALSE(hasTable(*db, "topics_uniq_idx2"));
  EXPECT_EQ(columnsOf(*db, "recordings").count("deleted_by_other"), 0u);
  EXPECT_EQ(queryInt(*db, "select count(*) from recordings"), 3);
}

TEST(MigrateTest, StepFailuresCarryTheirOwnMessages) {
  TempDir dir;
  auto db = testing::openPool(dir.file("controller.db"));
  // Stops at 15, the last version at which recordings still has the message_count column that step
  // 16 removes.
  ASSERT_TRUE(sql::Migrate(Context::background(), *db, stepsUpTo(15)).ok());
  // Without the column, step 16 cannot drop it.
  execOK(*db, "alter table recordings drop column message_count");
  Status st = Migrate(Context::background(), *db);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to apply migration 16: could not drop message_count column: no such column: "
            "\"message_count\"");

  // A key update that collides names the key and the topic.
  TempDir dir2;
  auto db2 = testing::openPool(dir2.file("controller.db"));
  ASSERT_TRUE(sql::Migrate(Context::background(), *db2, stepsUpTo(14)).ok());
  // The key that step 15 will derive for the topic /a inserted below. Storing it on /other
  // beforehand makes the update of /a break the unique constraint on key.
  std::string key = topicKey("/a", topicVersion(""), "", "json", "");
  // The topic /a goes in first and so gets the lower id. The expected message depends on /a being
  // updated while /other still holds the key; once /other had its own derived key, there would be
  // no collision.
  execOK(*db2,
         "insert into topics (name, version, message_encoding, schema, schema_name, "
         "schema_encoding, key) values ('/a', ?, 'json', x'', '', '', 'stale'), "
         "('/other', 'v', 'json', x'', '', '', ?)",
         {topicVersion(""), key});
  // Read before migrating because the expected message contains the id.
  int64_t id = queryInt(*db2, "select id from topics where name = '/a'");
  Status collide = Migrate(Context::background(), *db2);
  ASSERT_FALSE(collide.ok());
  EXPECT_EQ(collide.error().message(),
            sprintf("failed to apply migration 15: could not update key to %s for topic with ID %d",
                    key, id));
}

// One topic already has the derived key and the other does not. Their versions, 'v1' and 'v2', are
// not hashes of their schemas, so the expected keys also show that the step uses the stored
// version and does not compute it again.
TEST(MigrateTest, TopicKeysThatMatchAreLeftAlone) {
  TempDir dir;
  auto db = testing::openPool(dir.file("controller.db"));
  ASSERT_TRUE(sql::Migrate(Context::background(), *db, stepsUpTo(14)).ok());
  std::string good = topicKey("/a", "v1", "S", "json", "js");
  execOK(*db,
         "insert into topics (name, version, message_encoding, schema, schema_name, "
         "schema_encoding, key) values ('/a', 'v1', 'json', x'', 'S', 'js', ?), "
         "('/b', 'v2', 'cdr', x'00', '', '', 'old')",
         {good});
  ASSERT_TRUE(Migrate(Context::background(), *db).ok());
  EXPECT_EQ(queryInt(*db, "select count(*) from topics where key = ?", {good}), 1);
  EXPECT_EQ(queryInt(*db, "select count(*) from topics where name = '/b' and key = ?",
                     {topicKey("/b", "v2", "", "cdr", "")}),
            1);
}

TEST(MigrateRunnerTest, OnlyVersionsAboveTheHighestAreApplied) {
  TempDir dir;
  auto db = testing::openPool(dir.file("x.db"));
  execOK(*db, "create table schema_migrations (version integer not null, applied text not null)");
  // Version 4 is left out on purpose. The highest recorded version is 5, so of the registry below
  // only 6 and 9 may run.
  for (int v : {1, 2, 3, 5}) {
    execOK(*db, "insert into schema_migrations values (?, 'then')", {v});
  }
  sql::MigrationRegistry registry;
  for (int v : {1, 2, 3, 4, 5, 6, 9}) {
    // The version is captured by value because the step runs after the loop variable is gone. Each
    // step leaves a table named after its version as evidence that it ran.
    registry[v] = [v](const Context& ctx, sql::Tx& tx) -> Status {
      auto r = tx.ExecContext(ctx, sprintf("create table t%d (x)", v));
      return r.ok() ? OkStatus() : Fail(r.error());
    };
  }
  ASSERT_TRUE(sql::Migrate(Context::background(), *db, registry).ok());
  EXPECT_FALSE(hasTable(*db, "t4")) << "a gap below the highest version is never filled";
  EXPECT_TRUE(hasTable(*db, "t6"));
  EXPECT_TRUE(hasTable(*db, "t9"));
  EXPECT_EQ(queryInt(*db, "select max(version) from schema_migrations"), 9);
}

TEST(MigrateRunnerTest, OtherVersionQueryFailuresAreReported) {
  TempDir dir;
  auto db = testing::openPool(dir.file("x.db"));
  // The version table exists but lacks the column. The runner has to report that, and not treat
  // the file as a new database without a version table. The empty registry shows that the error
  // comes before any step is considered.
  execOK(*db, "create table schema_migrations (other text)");
  Status st = sql::Migrate(Context::background(), *db, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to select max applied sql version: no such column: version");

  TempDir dir2;
  auto db2 = testing::openPool(dir2.file("x.db"));
  // Here the version can be read and the step succeeds, but recording it fails because there is no
  // applied column.
  execOK(*db2, "create table schema_migrations (version integer not null)");
  Status st2 = sql::Migrate(Context::background(), *db2,
                            {{1, [](const Context&, sql::Tx&) { return OkStatus(); }}});
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(),
            "failed to update migrated schemas: table schema_migrations has no column named "
            "applied");
}

TEST(MigrateRunnerTest, AppliedIsLocalTimeWithItsOffset) {
  const char* old = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    // In the TZ variable the sign counts westwards, the reverse of a written offset. "IST-5:30" is
    // thus +05:30 and turns 07:08:09.5 into 12:38:09.5, while "XYZ+3" is -03:00 and gives
    // 04:08:09.5. A zero offset is written as Z.
    const char* want;
  } cases[] = {{"UTC0", "2024-03-05T07:08:09.5Z"},
               {"IST-5:30", "2024-03-05T12:38:09.5+05:30"},
               {"XYZ+3", "2024-03-05T04:08:09.5-03:00"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed variable before the time is formatted.
    tzset();
    EXPECT_EQ(sql::localTimestamp(UTCTimeFromUnixNanos(1709622489500000000LL)), c.want) << c.tz;
  }
  // A variable that was unset is removed again and not set to an empty string. The loop uses
  // EXPECT_EQ, which does not return early, so this restoring code is reached after a mismatch
  // too.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A key is the hash of name, version, schema name, message encoding and schema encoding, joined by
// underscores. Empty fields keep their separators: with no schema name and no schema encoding the
// text ends in "__json_". Changing the order or the separators would change the stored keys.
TEST(TopicKeyTest, Derivation) {
  EXPECT_EQ(topicVersion(""), "d41d8cd98f00b204e9800998ecf8427e");
  std::string v = topicVersion("schema");
  EXPECT_EQ(topicKey("/a", v, "", "json", ""), HexMD5("/a_" + v + "__json_"));
  EXPECT_EQ(topicKey("/a", v, "S", "cdr", "ros2msg"), HexMD5("/a_" + v + "_S_cdr_ros2msg"));
}

}  // namespace
}  // namespace tarnwick::database
