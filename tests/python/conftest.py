"""The crate server simulator for the ovix27 tests: `sim(*flags)` starts
ovix-crate-sim (OVIX_SIM) on 127.0.0.1:11111 with the flags given and ends
it when the test is over. OVIX_CLI names ovix27-cli for the tests that
compare with it."""
import os
import signal
import subprocess

import pytest


@pytest.fixture
def sim():
    started = []

    def start(*flags):
        proc = subprocess.Popen([os.environ["OVIX_SIM"], *flags], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        started.append(proc)
        line = proc.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:11111"):
            proc.kill()
            pytest.fail(f"the simulator did not start: {line!r} {proc.stderr.read()}")
        return proc

    yield start
    for proc in started:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def cli_path():
    return os.environ["OVIX_CLI"]
