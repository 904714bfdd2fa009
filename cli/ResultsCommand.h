// ovix27-cli results: asks the results store (the station's SQLite file, or
// a PostgreSQL server with --db / OVIX27_DB) and looks after it: list, show,
// yield, stats, import, export, migrate, push. Its own command line, apart
// from the measuring commands' flags.
#pragma once

#include <string>
#include <vector>

namespace ovixcli {

// args: what follows "results". The exit status.
int ResultsCommand(const std::vector<std::string> &args);

extern const char *const kResultsUsage;

}  // namespace ovixcli
