// Schema migrations. The generic runner (sql::Migrate) applies, in one transaction, every
// registered step above the highest version recorded in schema_migrations, creating that
// table first when the database has none. database::Migrate runs it with the twenty steps
// of the index database. Called once at start-up, before any other use of the database;
// it takes no lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "database/sqlite.h"
#include "util/time_text.h"

namespace tarnwick::database {

namespace sql {

// A migration step: runs its statements on the open transaction.
using MigrationStep = std::function<Status(const Context& ctx, Tx& tx)>;
using MigrationRegistry = std::map<int, MigrationStep>;

// Raised inside the runner's transaction when the bookkeeping table does not exist yet.
inline constexpr ErrorKind kSchemaMigrationsNotFound{"schema_migrations not found"};

// Brings db up to the highest registered version. ctx serves the log lines.
Status Migrate(const Context& ctx, Pool& db, const MigrationRegistry& registry);

// The local time as timestamp text with the local offset in place of Z (Z when it is zero).
std::string localTimestamp(TimePoint t);

}  // namespace sql

// The steps of the index database, by version.
sql::MigrationRegistry indexMigrations();

// Brings the index database up to the current version.
Status Migrate(const Context& ctx, sql::Pool& db);

// The topic version: hex MD5 of the schema bytes.
std::string topicVersion(std::string_view schema);
// The topic key: hex MD5 of name, version, schema name, message encoding and schema
// encoding joined by underscores.
std::string topicKey(std::string_view name, std::string_view version, std::string_view schemaName,
                     std::string_view messageEncoding, std::string_view schemaEncoding);

}  // namespace tarnwick::database
