"""A test bench check: the crate server's first OVIX27 reads the DC levels
on inputs 1 to 15 (the simulator's: -3.5 V to +3.5 V in steps of 0.5 V;
input 16 carries a sine and is left out).

    pytest python/examples/test_dc_levels.py     # with a crate server running
"""
import pytest

import ovix27

LEVELS = {number: -3.5 + 0.5 * (number - 1) for number in range(1, 16)}


@pytest.fixture(scope="module")
def block():
    with ovix27.Module() as module:
        module.configure(channels=15, lch={k: f"{k}:U:10V" for k in LEVELS}, autocal="auto")
        blocks = list(module.blocks(count=3))
    return blocks[-1]  # the last: "Auto" calibration has settled


@pytest.mark.parametrize("number, level", LEVELS.items())
def test_dc_level(block, number, level):
    column = number - 1
    assert block.mean[column] == pytest.approx(level, abs=0.01)
    assert block.std[column] < 0.005
    assert block.over_range[column] == 0
