"""The crate server simulator for the ovix27 tests: `sim(*flags)` starts
ovix-crate-sim (OVIX_SIM) on 127.0.0.1:11111 with the flags given and ends
it when the test is over. OVIX_CLI names ovix27-cli for the tests that
compare with it. The simulator is run by tests/support/ovixtest.py, which
conftest puts on the path for the tests here too (its CSV reader)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ovixtest  # noqa: E402


@pytest.fixture
def sim():
    started = []

    def start(*flags):
        try:
            started.append(ovixtest.Simulator(os.environ["OVIX_SIM"], *flags))
        except SystemExit as error:
            pytest.fail(str(error))
        return started[-1].proc

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def cli_path():
    return os.environ["OVIX_CLI"]
