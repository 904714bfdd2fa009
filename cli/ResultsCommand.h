// ovix27-cli results: asks the results store (the station's SQLite file, or
// a PostgreSQL server with --db / OVIX27_DB) and looks after it: list, show,
// yield, stats, import, export, migrate, push. Its own command line, apart
// from the measuring commands' flags.
#pragma once

#include "OVIX27_Store.h"

#include <memory>
#include <string>
#include <vector>

namespace ovixcli {

// The store a plan run of "ovix27-cli test" keeps its run in: the station's
// file, and the server that db (--db, else OVIX27_DB when db is empty)
// names. null when it cannot be used, its message said and *exit 2 (a
// malformed address, a refused login, a schema that does not fit: refused
// before any module is opened) or 3 (the station's file cannot be opened).
// A server that cannot be reached is no failure: its one line is said.
std::unique_ptr<ovix::results::Store> OpenRunStore(const std::string &db, int *exit);
// Says each line the store has to say (a server lost, runs marked ABORTED).
void SayStoreNotice(ovix::results::Store &store);

// args: what follows "results". The exit status.
int ResultsCommand(const std::vector<std::string> &args);

extern const char *const kResultsUsage;

}  // namespace ovixcli
