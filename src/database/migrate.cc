/*
 * Brings a SQLite schema up to date by running numbered steps inside one transaction, and defines
 * the steps of the index database. The runner opens the transaction, and if the bookkeeping table
 * is missing it creates that table and tries once more; the transaction's body skips versions at
 * or below the recorded maximum, then runs and records the rest in order. Steps are mostly SQL
 * texts wrapped into a function, while two are written as functions of their own. Each step relies
 * on the schema left by those below it, and a changed step reaches only databases that have not
 * yet recorded its version.
 */
#include "database/migrate.h"

#include <ctime>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::database {

// ---- the generic runner ----

namespace sql {
namespace {

// Runs the pending steps on the transaction; the body of the runner's one transaction.
Status applyPending(const Context& ctx, Tx& tx, const MigrationRegistry& registry) {
  // An empty table gives -1, so even a version 0 would be pending. Only the maximum is read: once
  // 20 is recorded, a step registered later as 18 is never run, so new steps must take a number
  // above the highest one.
  auto current =
      tx.QueryRowxContext(ctx, "select coalesce(max(version), -1) from schema_migrations");
  if (!current.ok()) {
    // The missing table is recognised by SQLite's exact message text and turned into an error kind
    // of its own, the one failure that Migrate answers with a retry.
    if (current.error().message() == "no such table: schema_migrations") {
      return Fail(Error::of(kSchemaMigrationsNotFound));
    }
    return Fail(errorf("failed to select max applied sql version: %w", current.error()));
  }
  // The aggregate query returns a row even for an empty table; this start value stands only if no
  // row comes back.
  int64_t applied = -1;
  if (current->has_value()) {
    auto v = asInt64((*current)->at(0));
    if (!v.ok()) return Fail(errorf("failed to select max applied sql version: %w", v.error()));
    applied = *v;
  }
  // std::map keeps the versions in ascending order.
  for (const auto& [version, step] : registry) {
    if (version <= applied) continue;
    // The step and its row in schema_migrations go through the same transaction, and SQLite's
    // schema changes are transactional too, so a version is not recorded without its changes. A
    // failure returns at once and leaves the later steps unrun.
    Status st = step(ctx, tx);
    if (!st.ok()) return Fail(errorf("failed to apply migration %d: %w", version, st.error()));
    auto ins =
        tx.ExecContext(ctx, "insert into schema_migrations(version, applied) values ($1, $2)",
                       {version, localTimestamp(nowUTC())});
    if (!ins.ok()) return Fail(errorf("failed to update migrated schemas: %w", ins.error()));
    logging::Infof(ctx, "Applied migration %d", version);
  }
  return OkStatus();
}

}  // namespace

Status Migrate(const Context& ctx, Pool& db, const MigrationRegistry& registry) {
  // The first attempt may end with kSchemaMigrationsNotFound; the table is then created and the
  // second attempt's result is returned whatever it is, so the loop cannot run a third time. The
  // table is created through the pool, outside the steps' transaction, so it stays when a step
  // fails on the second attempt, and the next start finds it empty and begins again from the first
  // step.
  for (int attempt = 0;; ++attempt) {
    Status st = WithTransaction(db, [&](Tx& tx) { return applyPending(ctx, tx, registry); });
    if (st.ok() || !isKind(st.error(), kSchemaMigrationsNotFound) || attempt > 0) return st;
    auto created = db.ExecContext(
        ctx, "create table schema_migrations (version integer not null, applied text not null)");
    if (!created.ok())
      return Fail(errorf("failed to create migrations table: %w", created.error()));
  }
}

std::string localTimestamp(TimePoint t) {
  time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm local {};
  localtime_r(&secs, &local);
  // The offset is the one in force at t, not now, so a summer instant gets the summer offset even
  // when formatted in winter.
  long offset = local.tm_gmtoff;
  // Shifting the instant by the offset and formatting it as if it were UTC yields the local wall
  // clock. With an offset of 7200 seconds, 12:00:00Z becomes 14:00:00Z here, and the Z is then
  // replaced by +02:00.
  std::string text = formatTimestamp(t + std::chrono::seconds(offset));
  if (offset == 0) return text;
  text.pop_back();  // the Z
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing so that hours and minutes both come out positive: -12600
  // seconds give 210 minutes, printed as -03:30.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return text + zone;
}

}  // namespace sql

// ---- the index database's steps ----

std::string topicVersion(std::string_view schema) {
  return HexMD5(schema);
}

// The order of the parts is fixed by the keys already stored: changing it would make new keys
// differ from the rows in topics, and step 15, which rewrites old keys, does not run again on a
// database that has recorded it. An empty part still adds its underscore. Name /a, version v,
// schema name S and encodings m and e hash the text /a_v_S_m_e.
std::string topicKey(std::string_view name, std::string_view version, std::string_view schemaName,
                     std::string_view messageEncoding, std::string_view schemaEncoding) {
  std::string text(name);
  for (std::string_view part : {version, schemaName, messageEncoding, schemaEncoding}) {
    text += '_';
    text.append(part);
  }
  return HexMD5(text);
}

namespace {

using sql::Tx;

// A step made of statements without parameters, run in order.
sql::MigrationStep statements(std::vector<const char*> texts) {
  // The closure owns the vector but not the characters it points to, so the texts must outlive the
  // registry, as string literals do. One text may hold many statements, as kAutoIncrementPKs does,
  // and the step depends on ExecContext running them all.
  return [texts = std::move(texts)](const Context& ctx, Tx& tx) -> Status {
    for (const char* text : texts) {
      TW_RETURN_IF_ERROR(tx.ExecContext(ctx, text));
    }
    return OkStatus();
  };
}

// An integer primary key without autoincrement lets SQLite hand out the highest id again after its
// row is deleted; step 5 ends that. The message_count column lasts until step 16.
const char* const kInitialRecordings = R"(
create table recordings (
  id integer primary key,
  content_id text unique not null,
  bucket text not null,
  path text not null,
  filesize text not null,
  ctime text not null,
  data_start text not null,
  data_end text not null,
  device_name text not null,
  message_count integer not null
);)";

const char* const kInitialTopics = R"(
create table topics (
  id integer primary key,
  name text not null,
  version text not null,
  message_encoding text not null,
  schema blob not null,
  schema_name text not null,
  schema_encoding text not null,
  key text unique not null
);)";

// Deleting a recording takes its links along, while topic_id has no cascade, so a topic still
// linked cannot be deleted. SQLite applies both rules only on connections with foreign keys
// enabled.
const char* const kInitialRecordingTopics = R"(
create table recording_topics (
  recording_id integer not null references recordings(id) on delete cascade,
  topic_id integer not null references topics(id)
);)";

// The last reported id is a plain number without a references clause, so SQLite does not keep it
// in step with recordings; step 5 has to translate it with a join.
const char* const kInitialReports = R"(
create table recording_reports (
  id integer primary key,
  time text not null,
  last_reported_recording_id integer not null,
  submission_count integer not null
);)";

// In SQLite only the exact type integer makes a primary key an alias of the rowid. With int the id
// may be null, which is why step 5 reads coalesce(id, rowid) from this table.
const char* const kCreateSyncRequests = R"(
create table sync_requests (
  id int primary key,
  content_id text unique not null,
  device_name text not null,
  device_id text not null
);)";

// Rebuilds the tables so that their ids become autoincrement keys. Rows get new ids in the
// order of their old ones; links and reports are carried over through old_id.
const char* const kAutoIncrementPKs = R"(
create table recordings2 (
  id integer primary key autoincrement,
  old_id integer not null,
  content_id text unique not null,
  bucket text not null,
  path text not null,
  filesize text not null,
  ctime text not null,
  data_start text not null,
  data_end text not null,
  device_name text not null,
  message_count integer not null,
  deleted_at text
);
create table topics2 (
  id integer primary key autoincrement,
  old_id integer not null,
  name text not null,
  version text not null,
  message_encoding text not null,
  schema blob not null,
  schema_name text not null,
  schema_encoding text not null,
  key text unique not null
);
create table recording_topics2 (
  recording_id integer not null references recordings2(id) on delete cascade,
  topic_id integer not null references topics2(id)
);
create table recording_reports2 (
  id integer primary key autoincrement,
  old_id integer not null,
  time text not null,
  last_reported_recording_id integer not null,
  submission_count integer not null
);
create table import_requests2 (
  id integer primary key autoincrement,
  old_id integer not null,
  content_id text unique not null,
  device_name text not null,
  device_id text not null
);
insert into recordings2 (old_id, content_id, bucket, path, filesize, ctime, data_start, data_end,
                         device_name, message_count, deleted_at)
  select id, content_id, bucket, path, filesize, ctime, data_start, data_end, device_name,
         message_count, deleted_at
  from recordings order by id;
insert into topics2 (old_id, name, version, message_encoding, schema, schema_name,
                     schema_encoding, key)
  select id, name, version, message_encoding, schema, schema_name, schema_encoding, key
  from topics order by id;
insert into import_requests2 (old_id, content_id, device_name, device_id)
  select coalesce(id, rowid), content_id, device_name, device_id
  from import_requests order by rowid;
insert into recording_topics2 (recording_id, topic_id)
  select r.id, t.id
  from recording_topics rt
  join recordings2 r on r.old_id = rt.recording_id
  join topics2 t on t.old_id = rt.topic_id
  order by rt.rowid;
insert into recording_reports2 (old_id, time, last_reported_recording_id, submission_count)
  select rr.id, rr.time, r.id, rr.submission_count
  from recording_reports rr
  join recordings2 r on r.old_id = rr.last_reported_recording_id
  order by rr.id;
drop table recording_topics;
drop table recording_reports;
drop table recordings;
drop table import_requests;
drop table topics;
alter table recording_topics2 rename to recording_topics;
alter table recording_reports2 rename to recording_reports;
alter table recordings2 rename to recordings;
alter table import_requests2 rename to import_requests;
alter table topics2 rename to topics;
create unique index topics_uniq_idx on topics(name, version, message_encoding, schema_encoding);
create index recordings_controller_recorded_at_idx on recordings(ctime);
create unique index recordings_paths_unique on recordings(ctime, bucket, path);
create index recording_reports_last_reported_recording_id_idx
  on recording_reports(last_reported_recording_id);
create index recordings_deleted_at_idx on recordings(deleted_at) where deleted_at is not null;
alter table recording_reports drop column old_id;
alter table import_requests drop column old_id;
alter table topics drop column old_id;
alter table recordings drop column old_id;
)";

// Recomputes each topic's key with topicKey and writes only those that differ. It runs after step
// 14, which adds the schema name to the unique index, so that the index and the key cover the same
// five columns.
Status updateOldTopicKeys(const Context& ctx, Tx& tx) {
  std::vector<std::pair<int64_t, std::string>> changes;
  {
    // The inner block ends the read before the updates start, so no open cursor walks topics while
    // its rows change.
    auto rows = tx.QueryContext(ctx,
                                "select id, key, name, version, schema_name, message_encoding, "
                                "schema_encoding from topics");
    if (!rows.ok()) return Fail(errorf("failed to get all topics: %w", rows.error()));
    for (;;) {
      auto has = rows->next();
      if (!has.ok()) return Fail(errorf("failed to scan row: %w", has.error()));
      if (!*has) break;
      const sql::Row& row = rows->row();
      int64_t id = 0;
      std::string key, name, version, schemaName, messageEncoding, schemaEncoding;
      // All seven scans run, in list order, before the first status is checked; the error returned
      // is that of the first failed column in the list.
      for (Status st :
           {sql::scanColumn(row, "id", id), sql::scanColumn(row, "key", key),
            sql::scanColumn(row, "name", name), sql::scanColumn(row, "version", version),
            sql::scanColumn(row, "schema_name", schemaName),
            sql::scanColumn(row, "message_encoding", messageEncoding),
            sql::scanColumn(row, "schema_encoding", schemaEncoding)}) {
        if (!st.ok()) return Fail(errorf("failed to scan row: %w", st.error()));
      }
      std::string want = topicKey(name, version, schemaName, messageEncoding, schemaEncoding);
      if (want != key) changes.emplace_back(id, std::move(want));
    }
  }
  for (const auto& [id, key] : changes) {
    auto r = tx.ExecContext(ctx, "update topics set key = ? where id = ?", {key, id});
    if (!r.ok()) {
      return Fail(sprintf("could not update key to %s for topic with ID %d", key, id));
    }
  }
  return OkStatus();
}

// No index covers message_count, so SQLite can drop it directly without a rebuild of the table.
// Afterwards inserts need no longer supply this not-null value.
Status dropRecordingsMessageCount(const Context& ctx, Tx& tx) {
  auto r = tx.ExecContext(ctx, "alter table recordings drop column message_count");
  if (!r.ok()) return Fail(errorf("could not drop message_count column: %w", r.error()));
  return OkStatus();
}

}  // namespace

// Step 5 renumbers rows: recordings 3 and 7 become 1 and 2, and a link to 7 becomes a link to 2.
// Its inner joins leave out links and reports whose recording no longer exists. It drops
// recording_topics before the tables it refers to, and recreates the earlier indexes because
// dropping a table drops its indexes too.
sql::MigrationRegistry indexMigrations() {
  // Columns added as not null carry a default because SQLite requires one when adding them; the
  // other added columns read null in older rows. Step 14 creates the wider unique index before
  // dropping the narrower one.
  return {
      {1, statements({kInitialRecordings, kInitialTopics,
                      "create unique index topics_uniq_idx on topics(name, version, "
                      "message_encoding, schema_encoding);",
                      kInitialRecordingTopics,
                      "create index recordings_controller_recorded_at_idx on recordings(ctime);",
                      "create unique index recordings_paths_unique on recordings(ctime, bucket, "
                      "path);",
                      kInitialReports,
                      "create index recording_reports_last_reported_recording_id_idx on "
                      "recording_reports(last_reported_recording_id);"})},
      {2, statements({"alter table recordings add column deleted_at text;",
                      "create index recordings_deleted_at_idx on recordings(deleted_at) where "
                      "deleted_at is not null;"})},
      {3, statements({kCreateSyncRequests})},
      {4, statements({"alter table sync_requests rename to import_requests;"})},
      {5, statements({kAutoIncrementPKs})},
      {6, statements({"create index recording_topics_recording_id_idx on "
                      "recording_topics(recording_id)"})},
      {7, statements({"create index recordings_id_deleted_idx on recordings(id) where deleted_at "
                      "is not null"})},
      {8, statements({"alter table recordings add column recording_id text"})},
      {9, statements({"alter table import_requests add column uploaded bool"})},
      {10, statements({"alter table recordings add column auto_import bool default 'false' not "
                       "null"})},
      {11, statements({"create index recordings_path_idx on recordings(path);"})},
      {12, statements({"create table fs_paths(path string);",
                       "create index fs_paths_path_idx on fs_paths(path);"})},
      {13, statements({"alter table recordings add column deleted_by_other bool default 'false' "
                       "not null;"})},
      {14, statements({"create unique index topics_uniq_idx2 on topics(name, version, "
                       "schema_name, message_encoding, schema_encoding);",
                       "drop index topics_uniq_idx;"})},
      {15, updateOldTopicKeys},
      {16, dropRecordingsMessageCount},
      // When the agent itself first knew the recording (its own clock, not the file's):
      // retention deletes nothing the agent has not known for the whole period.
      {17, statements({"alter table recordings add column indexed_at text"})},
      // Which file a recording is, beyond its size and change time: the change time moves
      // with chmod and the like. Null in the rows indexed before.
      {18, statements({"alter table recordings add column file_device integer;",
                       "alter table recordings add column file_inode integer;",
                       "alter table recordings add column mtime text;"})},
      // When the platform accepted the recording's import: it is safe elsewhere, and the
      // free-disk floor may delete it.
      {19, statements({"alter table recordings add column imported_at text"})},
      // When the platform accepted a marked recording's deletion: only then are its file and
      // row deleted, also by an agent started after the report.
      {20, statements({"alter table recordings add column deletion_accepted_at text"})},
  };
}

// On a database that already records version 20 this reads the maximum and changes nothing.
Status Migrate(const Context& ctx, sql::Pool& db) {
  return sql::Migrate(ctx, db, indexMigrations());
}

}  // namespace tarnwick::database
