/*
 * Runs a throwaway PostgreSQL server through its own command-line tools. Start finds the tools,
 * makes the folder, runs initdb, writes the configuration, starts the server, spawns a watcher and
 * makes the role line; a step that fails sets *why and leaves what was made to Remove. The
 * server's tools are run through Pg, which switches to the postgres user when the test is root.
 * Start sets bin_ and folder_, which the other methods build their commands and addresses from, so
 * it comes first.
 */
#include "pg_cluster.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ovixtest {

int RunCommand(const std::vector<std::string> &argv)
{
    // The pointers lead into argv's own strings, and no shell is involved, so an argument needs no
    // quoting. argv must hold at least the program's name.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    // A command ended by a signal also gives -1, so comparing with 0 is enough to see a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeTempFolder(const char *prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the path of the folder, open to its
    // owner only.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        RunCommand({"rm", "-rf", path});
}

namespace {

bool IsFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FindBin()
{
    if (FILE *p = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        std::string dir = got ? line : "";
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' '))
            dir.pop_back();
        // pg_config can be installed without the server's programs, so its folder counts only when
        // initdb and pg_ctl are in it.
        if (!dir.empty() && IsFile(dir + "/initdb") && IsFile(dir + "/pg_ctl"))
            return dir;
    }
    glob_t found{};
    std::string bin;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        // glob sorts by name, so the last match is taken: of 14 and 16 it is 16.
        bin = found.gl_pathv[found.gl_pathc - 1];
        bin.resize(bin.size() - std::strlen("/initdb"));
    }
    globfree(&found);
    return bin;
}

}  // namespace

int PgCluster::Pg(const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    if (::geteuid() == 0)
        argv = {"runuser", "-u", "postgres", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

bool PgCluster::Start(std::string *why, bool *missing, bool durable)
{
    *missing = false;
    bin_ = FindBin();
    if (bin_.empty()) {
        *missing = true;
        *why = "PostgreSQL is not installed (no initdb from pg_config --bindir or /usr/lib/postgresql/*/bin)";
        return false;
    }
    folder_ = MakeTempFolder("ovix27-pg");
    if (folder_.empty()) {
        *why = "cannot make a temporary folder";
        return false;
    }
    // The folder belongs to root with mode 0700 here; without the change of owner the postgres
    // user could not enter it.
    if (::geteuid() == 0) {
        const passwd *pw = getpwnam("postgres");
        if (!pw || ::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = "no postgres user to run the server as";
            return false;
        }
    }
    const std::string data = folder_ + "/data";
    const std::string pwfile = folder_ + "/pw";
    if (Pg({"sh", "-c", "printf 'postgres-only\\n' > '" + pwfile + "'"}) != 0 ||
        Pg({bin_ + "/initdb", "-D", data, "-U", "postgres", "--pwfile=" + pwfile, "-A", "trust", "-E", "UTF8",
            "--locale=C", "--no-sync", "-N"}) != 0) {
        *why = "initdb failed in " + folder_;
        return false;
    }
    // The postgres user without a password; every other role with one.
    std::string conf = "listen_addresses = ''\nunix_socket_directories = '" + folder_ +
                       "'\nport = 5432\nmax_connections = 60\n";
    // Without durable the server does not wait for the disk, which suits data thrown away at the
    // end.
    if (!durable)
        conf += "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    // The first line that matches a login decides, so the one for postgres has to stand before the
    // one for all.
    const std::string hba =
        "local all postgres trust\nlocal all all scram-sha-256\n";
    // The shell gets conf and hba as $0 and $1, so their quotes are not parsed. conf is appended,
    // since the last setting of a name wins; hba replaces what initdb wrote.
    if (Pg({"sh", "-c", "printf '%s' \"$0\" >> '" + data + "/postgresql.conf' && printf '%s' \"$1\" > '" + data +
                            "/pg_hba.conf'",
            conf, hba}) != 0) {
        *why = "cannot write the cluster's configuration";
        return false;
    }
    if (!Restart()) {
        *why = "the server did not start; see " + folder_ + "/log";
        return false;
    }
    // Should the test die without its destructors, this stops the server
    // and removes the folder once the test's process is gone.
    const std::string watch = "while kill -0 " + std::to_string(::getpid()) +
                              " 2>/dev/null; do sleep 1; done; [ -d '" + data + "' ] && { runuser -u postgres -- '" +
                              bin_ + "/pg_ctl' -D '" + data + "' -m immediate -w -s stop 2>/dev/null || '" + bin_ +
                              "/pg_ctl' -D '" + data + "' -m immediate -w -s stop; rm -rf '" + folder_ +
                              "'; }; exit 0";
    std::vector<char *> args{const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(watch.c_str()),
                             nullptr};
    pid_t watcher = 0;
    // Not waited for, because the watcher has to outlive this process. After a normal Remove it
    // finds no data folder and just exits.
    posix_spawnp(&watcher, "sh", nullptr, nullptr, args.data(), environ);
    if (Pg({bin_ + "/psql", "-h", folder_, "-U", "postgres", "-d", "postgres", "-q", "-c",
            "CREATE ROLE line LOGIN PASSWORD 'line-secret'"}) != 0) {
        *why = "cannot make the role line";
        return false;
    }
    return true;
}

bool PgCluster::Restart()
{
    // -w returns once the server takes connections, so callers can connect right away.
    running_ = Pg({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/log", "-w", "-s", "start"}) == 0;
    return running_;
}

bool PgCluster::Stop()
{
    if (!running_)
        return true;
    // fast disconnects the clients instead of waiting for them. When the stop fails running_ stays
    // true, so a later Stop tries again.
    running_ = Pg({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "fast", "-w", "-s", "stop"}) != 0;
    return !running_;
}

void PgCluster::Remove()
{
    // The server has to stop before its files go. A second call does nothing, as running_ is false
    // and folder_ empty by then.
    Stop();
    RemoveTree(folder_);
    folder_.clear();
}

PgCluster::~PgCluster() { Remove(); }

std::string PgCluster::Address(const std::string &database, const std::string &user) const
{
    // libpq takes a host that is a path as the folder of the Unix socket. The port is only part of
    // the socket's name there, so clusters in different folders do not collide.
    return "host=" + folder_ + " port=5432 dbname=" + database + " user=" + user;
}

bool PgCluster::CreateDatabase(const std::string &name, std::string *why)
{
    // The database belongs to line, so that role can make tables in it.
    if (Pg({bin_ + "/psql", "-h", folder_, "-U", "postgres", "-d", "postgres", "-q", "-c",
            "CREATE DATABASE \"" + name + "\" OWNER line"}) != 0) {
        *why = "cannot make the database " + name;
        return false;
    }
    return true;
}

}  // namespace ovixtest
