// The results schema and its numbered, forward-only migrations, the same SQL
// on SQLite and PostgreSQL. The version a database holds is the highest row
// of its schema_migrations table. No Qt.
#pragma once

#include "OVIX27_Database.h"

#include <string>

namespace ovix::results {

// The schema version this program writes and reads.
constexpr int kSchemaVersion = 2;

// The SQL that takes a database from version - 1 to version (1 to
// kSchemaVersion); null for any other number.
const char *MigrationSql(int version);

// The schema version the database holds: 0 for an empty database.
bool ReadSchemaVersion(Database &db, int *version, std::string *error);

// Brings the database to kSchemaVersion, each missing migration with its
// schema_migrations row in a transaction of its own: a migration that fails
// leaves the version before it whole, and *error names both. Refuses a
// database whose schema is newer, naming both versions. *applied (may be
// null): how many ran.
bool Migrate(Database &db, std::string *error, int *applied = nullptr);

// The same up to version target only (0 to kSchemaVersion); a database at
// target or beyond it (up to kSchemaVersion) is left as it is.
bool MigrateTo(Database &db, int target, std::string *error, int *applied = nullptr);

// The schema is the program's; else *error says why: newer (both versions
// named) or older (naming the migrate command).
bool CheckSchema(Database &db, std::string *error);

}  // namespace ovix::results
