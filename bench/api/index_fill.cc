// Fills an agent's index database with COUNT recordings named PREFIX<i>.mcap, each linked to
// the same 10 topics, in one transaction: a large index in seconds instead of COUNT
// registrations over the API. The database is created and migrated when it does not exist.
// Usage: index_fill DB_FILE COUNT PREFIX
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/migrate.h"
#include "database/sqlite.h"
#include "util/hash.h"
#include "util/time_text.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: index_fill DB_FILE COUNT PREFIX\n");
    return 2;
  }
  const std::string file = argv[1];
  const long count = std::atol(argv[2]);
  const std::string prefix = argv[3];
  Context ctx = Context::background();
  auto fail = [](const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    return 1;
  };

  auto pool = database::sql::Pool::Open(file);
  if (!pool.ok()) return fail("open", pool.error());
  if (Status st = database::Migrate(ctx, **pool); !st.ok()) return fail("migrate", st.error());
  auto db = database::NewDB(ctx, *pool);
  if (!db.ok()) return fail("handle", db.error());

  summary::Summary s;
  s.MessageStartTime = 1709622489500000000ULL;
  s.MessageEndTime = 1709622490000000000ULL;
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    s.Topics.push_back({"/sensor/" + n, "cdr", "ros2msg", "pkg/Msg" + n, std::string(400, 'a')});
  }
  s.ChannelCount = 10;
  const TimePoint base = UTCTimeFromUnixNanos(1709622489000000000LL);
  auto info = [&](long i) {
    database::RecordingInfo r;
    r.Path = prefix;
    r.Path += std::to_string(i);
    r.Path += ".mcap";
    r.Ctime = base + std::chrono::seconds(i);
    r.DeviceName = "robot-1";
    r.Filesize = 4096;
    r.Summary = &s;
    return r;
  };
  // The first one through the ordinary path stores the topics; the rest link to them.
  if (count > 0) {
    if (Status st = (*db)->IndexRecording(ctx, info(0), false); !st.ok()) {
      return fail("index", st.error());
    }
  }
  Status st = (*db)->WithTransaction([&](database::sql::Tx& tx) -> Status {
    for (long i = 1; i < count; ++i) {
      database::RecordingInfo r = info(i);
      auto row = tx.QueryRowxContext(
          ctx,
          "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, "
          "data_end, device_name) values ($1, $2, $3, $4, $5, $6, $7, $8) returning id",
          {r.ContentID(), r.Bucket, r.Path, static_cast<long long>(r.Filesize),
           formatTimestamp(r.Ctime), formatTimestamp(UTCTimeFromUnixNanos(1709622489500000000LL)),
           formatTimestamp(UTCTimeFromUnixNanos(1709622490000000000LL)), r.DeviceName});
      if (!row.ok()) return Fail(row.error());
      if (!row->has_value()) return Fail("no id returned");
      auto id = database::sql::asInt64((*row)->at(0));
      if (!id.ok()) return Fail(id.error());
      auto linked = tx.ExecContext(
          ctx, "insert into recording_topics (recording_id, topic_id) select $1, id from topics",
          {static_cast<long long>(*id)});
      if (!linked.ok()) return Fail(linked.error());
    }
    return OkStatus();
  });
  if (!st.ok()) return fail("fill", st.error());
  std::printf("indexed %ld recordings\n", count);
  return 0;
}
