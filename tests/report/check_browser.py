#!/usr/bin/env python3
"""Loads every sample's report.html in a real headless Chromium from a file
URL: the rendered page must show the verdict and a row for every check, must
make no request (Chromium's own net log, checked against a page that does
make some), must keep hostile text as text, and prints on A4. Takes a
screenshot. Exits 77 (skipped) only when no Chromium is installed.

  check_browser.py [--screenshot PNG] SAMPLES_DIR
"""
import argparse
import html.parser
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SAMPLES = ["pass", "fail", "error_start", "error_no_data", "aborted", "incomplete", "hostile", "long"]


def chromium_command():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def run_chromium(browser, profile, url, *extra):
    command = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", *extra, url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to start as root
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=True).stdout


class Page(html.parser.HTMLParser):
    """The verdict banner, the check rows (the text of each cell) and every
    element that could load something."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.verdict = None
        self.rows = []
        self.loaders = []
        self._in_verdict = False
        self._row = None
        self._cell = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("script", "img", "iframe", "object", "embed", "video", "audio", "source", "base") or (
                tag == "link" and attrs.get("rel") != "icon") or any(
                    value and re.match(r"\s*(https?|ftp|ws|wss):", value, re.I) for value in attrs.values()):
            self.loaders.append((tag, attrs))
        if attrs.get("id") == "verdict":
            self._in_verdict = True
            self.verdict = ""
        if tag == "tr" and "check" in (attrs.get("class") or "").split():
            self._row = []
        if tag == "td" and self._row is not None:
            self._cell = ""

    def handle_endtag(self, tag):
        if tag == "div" and self._in_verdict:
            self._in_verdict = False
        if tag == "td" and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        if tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._in_verdict:
            self.verdict += data
        if self._cell is not None:
            self._cell += data


def page_requests(net_log_path):
    """The URLs the page asked for: requests whose network isolation key or
    site for cookies is the file's. Chromium's own background requests (its
    updater, its account check) carry neither and are left out."""
    log = json.loads(pathlib.Path(net_log_path).read_text(encoding="utf-8"))
    names = {value: key for key, value in log["constants"]["logEventTypes"].items()}
    urls = []
    for event in log["events"]:
        params = event.get("params") or {}
        if names.get(event["type"]) != "URL_REQUEST_START_JOB":
            continue
        if "file://" in params.get("network_isolation_key", "") or "file://" in params.get("site_for_cookies", ""):
            urls.append(params.get("url"))
    return urls


def expected_cell(text):
    """A record text as the page shows it: bytes that are not UTF-8 and
    control characters as \\xHH."""
    raw = text.replace("\\\\", "\0back").encode("utf-8", "surrogateescape")
    out = re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(0xDC00 + int(m.group(1), 16)), raw.decode("utf-8"))
    shown = ""
    for ch in out.replace("\0back", "\\"):
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            shown += "\\x%02X" % (code - 0xDC00)
        elif (code < 0x20 and ch not in "\t\n") or 0x7F <= code < 0xA0:
            shown += "\\x%02X" % code
        else:
            shown += ch
    return shown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot")
    parser.add_argument("samples")
    args = parser.parse_args()
    browser = chromium_command()
    if not browser:
        print("skipped: no chromium on PATH (Debian's package \"chromium\")")
        return 77
    samples = pathlib.Path(args.samples).resolve()
    problems = []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)

        # The net log check must see a page that does make requests.
        canary = work / "canary.html"
        canary.write_text('<!DOCTYPE html><html><body><img src="http://127.0.0.1:9/canary.png"></body></html>')
        run_chromium(browser, work / "profile-canary", canary.as_uri(), f"--log-net-log={work / 'canary.json'}",
                     "--dump-dom")
        if "http://127.0.0.1:9/canary.png" not in page_requests(work / "canary.json"):
            problems.append("the net log shows no request of a page that makes one: the check sees nothing")

        for name in SAMPLES:
            page_path = samples / name / "report.html"
            record = json.loads((samples / name / "result.json").read_text(encoding="utf-8"))
            net_log = work / f"{name}.json"
            dom = run_chromium(browser, work / f"profile-{name}", page_path.as_uri(), f"--log-net-log={net_log}",
                               "--dump-dom").decode("utf-8")
            page = Page()
            page.feed(dom)
            if page.verdict is None or page.verdict.split()[0] != record["verdict"]:
                problems.append(f"{name}: the page's verdict reads {page.verdict!r}, the record's {record['verdict']}")
            checks = [check for step in record["steps"] for check in step["checks"]]
            if len(page.rows) != len(checks):
                problems.append(f"{name}: {len(page.rows)} check rows on the page, {len(checks)} checks")
            for row, check in zip(page.rows, checks):
                if len(row) != 7 or row[0] != expected_cell(check["check"]) or row[6] != check["verdict"]:
                    problems.append(f"{name}: row {row!r} for check {check['check']!r} {check['verdict']}")
            requests = page_requests(net_log)
            if requests:
                problems.append(f"{name}: the page made requests: {requests}")
            if page.loaders:
                problems.append(f"{name}: elements that load something: {page.loaders}")
            size = page_path.stat().st_size
            if size >= 1_000_000:
                problems.append(f"{name}: report.html is {size} bytes")

        hostile = Page()
        hostile.feed((samples / "hostile" / "report.html").read_text(encoding="utf-8"))
        if not any("<script>" in cell for row in hostile.rows for cell in row):
            problems.append("hostile: the markup in a check name is not shown as text")

        # Printed: every page A4 (595.3 x 841.9 pt, as Chromium rounds it).
        pdf = work / "fail.pdf"
        run_chromium(browser, work / "profile-pdf", (samples / "fail" / "report.html").as_uri(),
                     f"--print-to-pdf={pdf}", "--no-pdf-header-footer")
        boxes = re.findall(rb"/MediaBox\s*\[\s*0\s+0\s+([0-9.]+)\s+([0-9.]+)\s*\]", pdf.read_bytes())
        if not boxes or any(abs(float(w) - 595.3) > 1.5 or abs(float(h) - 841.9) > 1.5 for w, h in boxes):
            problems.append(f"printed pages are not A4: {boxes}")

        if args.screenshot:
            run_chromium(browser, work / "profile-shot", (samples / "fail" / "report.html").as_uri(),
                         f"--screenshot={pathlib.Path(args.screenshot).resolve()}", "--window-size=1040,1500",
                         "--hide-scrollbars")
            if not pathlib.Path(args.screenshot).is_file():
                problems.append("no screenshot was written")

    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(SAMPLES)} pages rendered, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
