// A PostgreSQL cluster of its own for a test: made with initdb in a
// temporary folder, listening only on a Unix socket in that folder, run as
// the postgres user when the test runs as root (PostgreSQL refuses root).
// Stopped and removed by Stop or the destructor, also when a test fails.
#pragma once

#include <string>
#include <vector>

namespace ovixtest {

class PgCluster {
public:
    ~PgCluster();
    // false with *why when it cannot start; *missing when PostgreSQL is not installed.
    bool Start(std::string *why, bool *missing, bool durable = false);
    bool Stop();     // pg_ctl stop; the folder stays for a Restart
    bool Restart();  // pg_ctl start again
    void Remove();   // stop and remove the folder
    const std::string &Folder() const { return folder_; }
    // A libpq address of database name as user (trust for postgres, a
    // password for "line", see Start).
    std::string Address(const std::string &database, const std::string &user = "postgres") const;
    // A fresh database made by the postgres user.
    bool CreateDatabase(const std::string &name, std::string *why);

private:
    int Pg(const std::vector<std::string> &args);
    std::string bin_;
    std::string folder_;
    bool running_ = false;
};

// Runs argv, waits; its exit code (-1 when it could not run).
int RunCommand(const std::vector<std::string> &argv);
// A folder of its own under TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempFolder(const char *prefix);
void RemoveTree(const std::string &path);

}  // namespace ovixtest
