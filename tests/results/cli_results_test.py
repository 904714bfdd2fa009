#!/usr/bin/env python3
"""ovix27-cli results against a station file and a PostgreSQL cluster of the
test's own (initdb in a temporary folder, a Unix socket there only, run as
the postgres user when the test runs as root). The runs are made up by
results_writer through the store's interface."""
import argparse
import csv
import glob
import hashlib
import io
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

CLI = WRITER = SIM = PLAN = None
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "results.md")
WITH_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "ovixtest.py")
HOSTILE = "'; DROP TABLE run; --\n\x1b[31mred\x1b[0m \"q\" \u202eevil, Ω測"


def pg_bin():
    try:
        out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True).stdout.strip()
        if out and os.path.exists(os.path.join(out, "initdb")):
            return out
    except OSError:
        pass
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class Cluster:
    def __init__(self):
        self.bin = pg_bin()
        self.dir = None

    def as_pg(self, *argv, **kw):
        prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        return subprocess.run(prefix + list(argv), capture_output=True, text=True, **kw)

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="ovix27-pg-")
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        data = os.path.join(self.dir, "data")
        r = self.as_pg(os.path.join(self.bin, "initdb"), "-D", data, "-U", "postgres", "-A", "trust",
                       "-E", "UTF8", "--locale=C", "--no-sync", "-N")
        assert r.returncode == 0, r.stderr
        conf = (f"listen_addresses = ''\nunix_socket_directories = '{self.dir}'\nport = 5432\n"
                "fsync = off\n")
        self.as_pg("sh", "-c", f"printf '%s' \"$0\" >> '{data}/postgresql.conf' && "
                   f"printf 'local all postgres trust\\nlocal all all scram-sha-256\\n' > '{data}/pg_hba.conf'", conf)
        r = self.as_pg(os.path.join(self.bin, "pg_ctl"), "-D", data, "-l", os.path.join(self.dir, "log"),
                       "-w", "-s", "start")
        assert r.returncode == 0, r.stderr
        for sql in ["CREATE ROLE line LOGIN PASSWORD 'line-secret'", "CREATE DATABASE line OWNER line"]:
            r = self.as_pg(os.path.join(self.bin, "psql"), "-h", self.dir, "-U", "postgres", "-d", "postgres",
                           "-q", "-c", sql)
            assert r.returncode == 0, r.stderr

    def stop(self):
        if self.dir:
            self.as_pg(os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-m", "fast",
                       "-w", "-s", "stop")
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def address(self, user="postgres", db="line"):
        return f"host={self.dir} port=5432 dbname={db} user={user}"


def cli(*argv, env=None):
    return subprocess.run([CLI, "results", *argv], capture_output=True, env=env, timeout=120)


def note(folder):
    """A report folder's stored.txt, key by key."""
    with open(os.path.join(folder, "stored.txt"), encoding="utf-8") as f:
        return dict(line.split(": ", 1) for line in f.read().splitlines())


def rows_csv(out):
    return list(csv.DictReader(io.StringIO(out.decode("utf-8"), newline="")))


def rows_jsonl(out):
    return [json.loads(line) for line in out.decode("utf-8").splitlines()]


class Results(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="ovix27-results-cli-")
        os.environ["XDG_DATA_HOME"] = os.path.join(cls.home, "data")
        os.environ["HOME"] = cls.home
        os.environ.pop("OVIX27_DB", None)
        cls.station = os.path.join(cls.home, "data", "ovix27", "results.sqlite")
        cls.cluster = None
        if pg_bin():
            cls.cluster = Cluster()
            try:
                cls.cluster.start()
            except BaseException:
                cls.cluster.stop()
                raise
        # Two stations, 20 runs each: 10 units, units 0, 4 and 8 failing first.
        for n in ("1", "2"):
            r = subprocess.run([WRITER, "load", cls.station, "-", n, "20"], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
        r = subprocess.run([WRITER, "hostile", cls.station, HOSTILE], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        cls.hostile_uuid = r.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        if cls.cluster:
            cls.cluster.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def need_cluster(self):
        if not self.cluster:
            self.skipTest("PostgreSQL is not installed")

    def test_list_filters_and_formats(self):
        every = rows_csv(cli("list", "--format", "csv").stdout)
        self.assertEqual(len(every), 41)
        for args, n in [(["--verdict", "FAIL"], 6), (["--station", "load-1"], 20), (["--serial", "load-2-4"], 2),
                        (["--since", "2026-12-01T08:01:00"], 2 * 14), (["--until", "2026-12-01T08:01"], 2 * 6 + 1),
                        (["--limit", "3"], 3), (["--plan", "nothing"], 0)]:
            with self.subTest(args=args):
                r = cli("list", "--format", "jsonl", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(rows_jsonl(r.stdout)), n)
        retest = rows_jsonl(cli("list", "--format", "jsonl", "--serial", "load-1-4").stdout)
        self.assertEqual(sorted((row["attempt"], row["verdict"]) for row in retest), [(1, "FAIL"), (2, "PASS")])
        table = cli("list").stdout.decode()
        self.assertIn("load-2-9", table)
        self.assertEqual(len(table.splitlines()), 2 + 41)

    def test_yield_by_station_first_pass_and_final(self):
        for args, expect in [([], {"acceptance": (10 * 2, 7 * 2)}),
                             (["--by", "station", "--first-pass"], {"load-1": (10, 7), "load-2": (10, 7)}),
                             (["--by", "station", "--final"], {"load-1": (10, 10), "load-2": (10, 10)}),
                             (["--by", "day", "--final", "--station", "load-1"], {"2026-12-01": (10, 10)})]:
            with self.subTest(args=args):
                r = cli("yield", "--format", "jsonl", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = {list(row.values())[0]: (row["units"], row["passed"]) for row in rows_jsonl(r.stdout)}
                got.pop(HOSTILE, None)
                self.assertEqual(got, expect)
                for row in rows_jsonl(r.stdout):
                    self.assertAlmostEqual(row["yield"], row["passed"] / row["units"])

    def test_stats_match_the_exported_values(self):
        exported = rows_csv(cli("export").stdout)
        values = [float(row["value"]) for row in exported
                  if row["check_name"] == "dc1" and row["step"] == "2" and row["plan_name"] == "acceptance"]
        self.assertEqual(len(values), 40)
        mean, sd = statistics.mean(values), statistics.stdev(values)
        r = cli("stats", "dc1", "--plan", "acceptance", "--format", "jsonl")
        self.assertEqual(r.returncode, 0, r.stderr)
        row = [s for s in rows_jsonl(r.stdout) if s["step_name"] == "step 2"][0]
        self.assertEqual(row["n"], 40)
        self.assertAlmostEqual(row["mean"], mean, places=12)
        self.assertAlmostEqual(row["stddev"], sd, places=12)
        self.assertAlmostEqual(row["cpk"], min(10.1 - mean, mean - 9.9) / (3 * sd), places=9)
        self.assertEqual((row["min_value"], row["max_value"]), (min(values), max(values)))

    def test_hostile_text_is_safe_in_every_output(self):
        table = cli("list").stdout.decode()
        self.assertNotIn("\x1b", table)
        self.assertNotIn("\u202e", table)
        self.assertIn("\\x1b[31mred", table)
        self.assertTrue(all(len(line.split("  ")) > 1 for line in table.splitlines()[2:]))
        found = rows_csv(cli("list", "--format", "csv", "--serial", HOSTILE).stdout)
        self.assertEqual([(row["serial"], row["operator"], row["plan_name"]) for row in found],
                         [(HOSTILE, HOSTILE, HOSTILE)])
        found = rows_jsonl(cli("list", "--format", "jsonl", "--plan", HOSTILE).stdout)
        self.assertEqual([row["serial"] for row in found], [HOSTILE])
        shown = cli("show", self.hostile_uuid[:8])
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertNotIn(b"\x1b", shown.stdout)
        whole = json.loads(cli("show", self.hostile_uuid, "--format", "jsonl").stdout)
        self.assertEqual(whole["run"]["serial"], HOSTILE)
        self.assertEqual(whole["checks"][0]["check_name"], HOSTILE)
        self.assertEqual(len(rows_csv(cli("list", "--format", "csv").stdout)), 41)  # the table is still there

    def test_a_killed_run_is_aborted_by_its_station_and_said_safely(self):
        held = subprocess.Popen([WRITER, "hold", self.station, "-", "K\x1b]0;title\x07-1"], stdout=subprocess.PIPE)
        try:
            uuid = held.stdout.readline().decode().split()[1]
            r = cli("show", uuid, "--format", "jsonl")
            self.assertEqual(json.loads(r.stdout)["run"]["verdict"], "INCOMPLETE")  # its writer still runs
            self.assertEqual(r.stderr, b"")
        finally:
            held.kill()
            held.wait()
            held.stdout.close()
        r = cli("show", uuid, "--format", "jsonl")
        self.assertEqual(r.returncode, 0, r.stderr)
        run = json.loads(r.stdout)
        self.assertEqual(run["run"]["verdict"], "ABORTED")
        self.assertEqual(run["run"]["ended_at"], run["steps"][0]["ended_at"])
        self.assertEqual(len(run["steps"]), 1)
        self.assertIn(b"marked ABORTED", r.stderr)
        self.assertNotIn(b"\x1b", r.stderr)
        self.assertNotIn(b"\x07", r.stderr)
        self.assertEqual(cli("show", uuid).stderr, b"")  # said once
        # Gone from the counts of the other tests: a unit of its own, ABORTED.
        subprocess.run(["sqlite3", self.station, f"PRAGMA foreign_keys=ON; DELETE FROM run WHERE uuid = '{uuid}'"], check=True)

    def report_folders(self, *names):
        """Report folders of made-up runs, and their runs' UUIDs."""
        folders, uuids = [os.path.join(self.home, name) for name in names], []
        for k, folder in enumerate(folders):
            os.makedirs(folder)
            r = subprocess.run([WRITER, "report", folder, f"IMP-{k}"], capture_output=True, text=True)
            if r.returncode == 77:
                self.skipTest("this build has no report writer")
            self.assertEqual(r.returncode, 0, r.stderr)
            uuids.append(r.stdout.strip())
        return folders, uuids

    def test_import_report_folders_twice(self):
        folders, uuids = self.report_folders("report-0", "report-1", "report-2")
        # A folder whose note cannot be written (a folder of that name): its
        # run is stored all the same, and one line says so.
        os.mkdir(os.path.join(folders[2], "stored.txt"))
        target = os.path.join(self.home, "imported.sqlite")
        r = cli("import", *folders, "--db", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"3 runs stored, 0 already in", r.stderr)
        self.assertEqual(r.stderr.count(b"is not noted in its report folder"), 1, r.stderr)
        self.assertIn(uuids[2].encode(), r.stderr)
        notes = [note(folder) for folder in folders[:2]]
        for folder, uuid, written in zip(folders, uuids, notes):
            self.assertEqual(written, {"run": uuid, "station store": os.path.realpath(target),
                                       "line server": "none named"})
        # Again: nothing new in the store; a note that is there is left as
        # it says (here one a push would write), one that is gone comes back.
        sent = "run: %s\nstation store: /elsewhere.sqlite\nline server: dbname=line\nline server copy: sent " \
               "2026-12-01T08:00:00.000000Z\n" % uuids[1]
        with open(os.path.join(folders[1], "stored.txt"), "w", encoding="utf-8") as f:
            f.write(sent)
        os.remove(os.path.join(folders[0], "stored.txt"))
        before = cli("export", "--db", target).stdout
        r = cli("import", *folders[:2], "--db", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"0 runs stored, 2 already in", r.stderr)
        self.assertEqual(cli("export", "--db", target).stdout, before)
        self.assertEqual(note(folders[0]), notes[0])
        with open(os.path.join(folders[1], "stored.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), sent)
        runs = rows_jsonl(cli("list", "--format", "jsonl", "--db", target).stdout)
        self.assertEqual(sorted(row["uuid"] for row in runs), sorted(uuids))
        whole = json.loads(cli("show", uuids[0], "--format", "jsonl", "--db", target).stdout)
        self.assertEqual(whole["run"]["serial"], "IMP-0")
        self.assertEqual(whole["run"]["verdict"], "FAIL")
        self.assertEqual([c["verdict"] for c in whole["checks"]], ["PASS", "FAIL", "PASS"])
        self.assertEqual(whole["run"]["report_dir"], os.path.realpath(folders[0]))
        self.assertIn("result.json", [a["path"] for a in whole["files"]])
        self.assertNotIn("stored.txt", [a["path"] for a in whole["files"]])
        r = cli("import", os.path.join(self.home, "no-such-folder"), "--db", target)
        self.assertEqual(r.returncode, 3)
        self.assertIn(b"cannot read", r.stderr)

    def test_import_into_the_server_notes_it_there(self):
        self.need_cluster()
        psql = [os.path.join(self.cluster.bin, "psql"), "-h", self.cluster.dir, "-U", "postgres", "-q",
                "-d", "postgres", "-c", "CREATE DATABASE imports"]
        r = self.cluster.as_pg(*psql)
        self.assertEqual(r.returncode, 0, r.stderr)
        address = self.cluster.address(db="imports")
        self.assertEqual(cli("migrate", "--db", address).returncode, 0)
        (folder,), (uuid,) = self.report_folders("report-to-the-server")
        r = cli("import", folder, "--db", address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1 run stored", r.stderr)
        written = note(folder)
        self.assertEqual(written["run"], uuid)
        self.assertEqual(written["station store"], "none")
        self.assertEqual(set(written["line server"].split()), set(address.split()))
        self.assertRegex(written["line server copy"], r"^sent 20\d\d-\d\d-\d\dT[0-9:.]+Z$")

    def test_show_a_run(self):
        uuid = rows_jsonl(cli("list", "--format", "jsonl", "--serial", "load-1-4", "--verdict", "PASS").stdout)[0]
        r = cli("show", uuid["uuid"][:13])
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        for part in ("steps:", "checks:", "unit:", "libraries:", "libovix27api.so.1", "Operator A"):
            self.assertIn(part, text)
        whole = json.loads(cli("show", uuid["uuid"], "--format", "jsonl").stdout)
        self.assertEqual(whole["attempt"][0]["attempt"], 2)
        self.assertEqual(len(whole["steps"]), 2)
        self.assertEqual(len(whole["checks"]), 4)
        self.assertEqual(cli("show", "ffffffff-no").returncode, 1)

    def test_bad_usage_is_refused_before_anything_is_opened(self):
        for args in [[], ["frobnicate"], ["list", "--limit", "0"], ["list", "--since", "yesterday"],
                     ["list", "--verdict", "pass"], ["show"], ["show", ""], ["stats"], ["export", "--format", "table"],
                     ["yield", "--by", "week"], ["yield", "--final", "--first-pass"], ["list", "--final"],
                     ["import"], ["push", "--serial", "x"], ["list", "--db"], ["push"]]:
            with self.subTest(args=args):
                r = cli(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.startswith(b"ovix27-cli: "), r.stderr)

    def test_pandas_reads_the_store_as_docs_results_md_shows(self):
        try:
            import pandas  # noqa: F401
        except ImportError:
            self.skipTest("pandas is not installed")
        with open(DOC, encoding="utf-8") as f:
            doc = f.read()
        code = doc.split("```python\n", 1)[1].split("```", 1)[0]
        code = code.replace('os.path.expanduser("~/.local/share/ovix27/results.sqlite")', repr(self.station))
        scope = {}
        exec(compile(code, "docs/results.md", "exec"), scope)
        daily = scope["daily"]
        self.assertEqual(list(daily.columns), ["station", "day", "units", "passed", "yield"])
        self.assertEqual(int(daily["units"].sum()), 20)
        self.assertEqual(len(scope["values"]), 80)  # dc1 of both steps of 40 runs
        self.assertEqual(str(scope["values"]["started_at"].dtype), "datetime64[ns, UTC]")

    def test_newer_station_file_is_refused(self):
        newer = os.path.join(self.home, "newer.sqlite")
        shutil.copy(self.station, newer)
        subprocess.run(["sqlite3", newer, "INSERT INTO schema_migrations VALUES (99, 'later', 'x')"], check=True)
        r = cli("list", "--db", newer)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"schema version 99, newer than this program's 2", r.stderr)

    def test_server_migrate_push_and_refusals(self):
        self.need_cluster()
        # The stations' own role, its password from PGPASSWORD.
        address = self.cluster.address("line")
        os.environ["PGPASSWORD"] = "line-secret"
        try:
            self.server_cases(address)
        finally:
            os.environ.pop("PGPASSWORD")
        for args, code, says in [(["list", "--db", address + " password=line-secret"], 2, b"pgpass"),
                                 (["list", "--db", address], 2, b"refused"),
                                 (["list", "--db", "postgresql://%zz"], 2, b"address"),
                                 (["list", "--db", f"host={self.home} dbname=line"], 3, b"cannot reach")]:
            with self.subTest(args=args):
                r = cli(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn(b"line-secret", r.stderr + r.stdout)

    def test_push_to_a_server_that_never_answers_tries_once(self):
        # It takes the connection and says nothing: one wait, then the
        # runs stay where they are.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            r = cli("push", "--db", f"host=127.0.0.1 port={port} dbname=line connect_timeout=2")
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual(r.stderr.count(b"cannot reach"), 1, r.stderr)
            self.assertIn(b"timeout expired", r.stderr)
            listener.setblocking(False)
            seen = 0
            while True:
                try:
                    listener.accept()[0].close()
                except BlockingIOError:
                    break
                seen += 1
            self.assertEqual(seen, 1)

    def test_server_of_the_previous_version_is_refused_until_migrated(self):
        self.need_cluster()
        with open(DOC, encoding="utf-8") as f:
            version1 = f.read().split("```sql\n", 1)[1].split("```", 1)[0]  # as docs/results.md shows it
        psql = [os.path.join(self.cluster.bin, "psql"), "-h", self.cluster.dir, "-U", "postgres", "-q",
                "-v", "ON_ERROR_STOP=1"]
        r = self.cluster.as_pg(*psql, "-d", "postgres", "-c", "CREATE DATABASE previous")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.cluster.as_pg(*psql, "-d", "previous", input=version1 +
                               "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, "
                               "description TEXT NOT NULL, applied_at TEXT NOT NULL);\n"
                               "INSERT INTO schema_migrations VALUES (1, 'version 1', '2026-12-01T00:00:00Z');\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        address = self.cluster.address(db="previous")
        for args in (["list"], ["push"]):
            with self.subTest(args=args):
                r = cli(*args, "--db", address)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"schema version 1, this program needs 2", r.stderr)
                self.assertIn(b"ovix27-cli results migrate", r.stderr)
        r = cli("migrate", "--db", address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"schema version 2 (1 migration applied)", r.stderr)
        r = cli("list", "--db", address)
        self.assertEqual(r.returncode, 0, r.stderr)

    def server_cases(self, address):
        r = cli("list", "--db", address)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"results migrate", r.stderr)
        r = cli("migrate", "--db", address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"schema version 2 (2 migrations applied)", r.stderr)
        self.assertIn(b"(0 migrations applied)", cli("migrate", "--db", address).stderr)

        # Runs of a station that names the server while it cannot be reached.
        station = os.path.join(self.home, "away.sqlite")
        away = f"host={self.home} port=5432 dbname=line user=postgres"
        r = subprocess.run([WRITER, "load", station, away, "3", "6"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cannot reach the results server", r.stderr)
        away_env = dict(os.environ, OVIX27_DB=away, XDG_DATA_HOME=os.path.join(self.home, "away-data"))
        os.makedirs(os.path.join(self.home, "away-data", "ovix27"))
        shutil.copy(station, os.path.join(self.home, "away-data", "ovix27", "results.sqlite"))
        r = cli("push", env=away_env)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"cannot reach", r.stderr)
        up_env = dict(away_env, OVIX27_DB=address)
        r = cli("push", env=up_env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"6 runs sent", r.stderr)
        r = cli("push", env=up_env)
        self.assertIn(b"no run waits", r.stderr)
        there = cli("list", "--format", "csv", env=up_env).stdout
        here = cli("list", "--format", "csv", "--db", os.path.join(self.home, "away-data", "ovix27", "results.sqlite")).stdout
        self.assertEqual(there, here)
        self.assertEqual(len(rows_csv(there)), 6)



class PlanRuns(unittest.TestCase):
    """ovix27-cli test keeping its runs, against the simulator in a network
    namespace of its own and the test's own PostgreSQL cluster."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="ovix27-results-test-")
        cls.env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.home, "data"), HOME=cls.home)
        cls.env.pop("OVIX27_DB", None)
        cls.cluster = None
        if SIM and PLAN and pg_bin():
            cls.cluster = Cluster()
            try:
                cls.cluster.start()
            except BaseException:
                cls.cluster.stop()
                raise
            env = dict(cls.env, PGPASSWORD="line-secret")
            r = cli("migrate", "--db", cls.cluster.address("line"), env=env)
            assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        if cls.cluster:
            cls.cluster.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        if not (SIM and PLAN):
            self.skipTest("no simulator or plan given")
        if b"ovix27-cli test" not in subprocess.run([CLI, "--help"], capture_output=True).stdout:
            self.skipTest("this ovix27-cli has no test command")
        if not self.cluster:
            self.skipTest("PostgreSQL is not installed")

    def plan_run(self, serial, report, *extra, password=True):
        """ovix27-cli test in a network namespace of its own, with the simulator
        listening there for as long as it runs (tests/support/ovixtest.py)."""
        env = dict(self.env, PGPASSWORD="line-secret") if password else self.env
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up || exit 99; exec "$0" "$@"',
                               sys.executable, WITH_SIM, "with-sim", SIM, "--",
                               CLI, "test", PLAN, "--serial", serial, "--operator", "op", "--yes",
                               "--report", os.path.join(self.home, report), *extra],
                              capture_output=True, env=env, timeout=120)

    def note(self, report):
        with open(os.path.join(self.home, report, "stored.txt"), encoding="utf-8") as f:
            return dict(line.split(": ", 1) for line in f.read().splitlines())

    def test_runs_are_kept_on_the_station_and_sent_to_the_server(self):
        address = self.cluster.address("line")
        server = dict(self.env, PGPASSWORD="line-secret")
        r = self.plan_run("T-1", "r1", "--db", address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"kept in", r.stderr)
        here = rows_jsonl(cli("list", "--format", "jsonl", env=self.env).stdout)
        there = rows_jsonl(cli("list", "--format", "jsonl", "--db", address, env=server).stdout)
        self.assertEqual([(row["serial"], row["verdict"], row["to_send"]) for row in here], [("T-1", "PASS", 0)])
        self.assertEqual(here, there)
        steps = json.loads(cli("show", here[0]["uuid"], "--format", "jsonl", env=self.env).stdout)
        self.assertTrue(steps["checks"] and all(c["verdict"] == "PASS" for c in steps["checks"]))
        # Every file of the report folder, with its SHA-256, but the note of where the run went.
        folder = os.path.join(self.home, "r1")
        self.assertEqual(sorted(a["path"] for a in steps["files"]) + ["stored.txt"], sorted(os.listdir(folder)))
        for a in steps["files"]:
            with open(os.path.join(folder, a["path"]), "rb") as f:
                self.assertEqual(a["sha256"], hashlib.sha256(f.read()).hexdigest())
        note = self.note("r1")
        self.assertEqual(note["run"], here[0]["uuid"])
        self.assertEqual(note["station store"], os.path.join(self.home, "data", "ovix27", "results.sqlite"))
        self.assertEqual(set(note["line server"].split()), set(address.split()))  # its settings, in libpq's order
        self.assertRegex(note["line server copy"], r"^sent 20\d\d-\d\d-\d\dT[0-9:.]+Z$")

        # The server away: the run passes, waits on the station, and goes with push.
        away = f"host={self.home} dbname=line user=line"
        r = self.plan_run("T-2", "r2", "--db", away)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count(b"cannot reach"), 1, r.stderr)
        self.assertEqual(self.note("r2")["line server copy"], "waiting to be sent (ovix27-cli results push)")
        self.assertEqual(set(self.note("r2")["line server"].split()), set(away.split()))
        r = cli("push", "--db", address, env=server)
        self.assertIn(b"1 run sent", r.stderr)
        self.assertTrue(self.note("r2")["line server copy"].startswith("sent "), self.note("r2"))
        self.assertEqual(set(self.note("r2")["line server"].split()), set(address.split()))
        there = rows_jsonl(cli("list", "--format", "jsonl", "--db", address, env=server).stdout)
        self.assertEqual(sorted(row["serial"] for row in there), ["T-1", "T-2"])

        # A malformed address, a password in it, a refused login: nothing is opened.
        for args, password in [(["--db", "postgresql://%zz"], True),
                               (["--db", address + " password=line-secret"], True),
                               (["--db", address], False)]:
            with self.subTest(args=args):
                r = self.plan_run("T-3", "r3", *args, password=password)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.home, "r3")))
                self.assertNotIn(b"line-secret", r.stderr + r.stdout)


def main():
    global CLI, WRITER, SIM, PLAN
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--plan")
    args, rest = parser.parse_known_args()
    CLI, WRITER, SIM, PLAN = args.cli, args.writer, args.sim, args.plan
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
