"""The ovix27 module against the crate server simulator, through the built
libraries the dynamic linker finds (LD_LIBRARY_PATH)."""
import ctypes
import os
import re
import subprocess

import numpy as np
import pytest

import ovix27
from ovixtest import read_csv  # tests/support, put on the path by conftest

QUIET = ("--noise", "0", "--drift", "0")


@pytest.mark.parametrize("header, record", [
    ("OVIXAPI.h", ovix27._abi.CrateConnection),
    ("OVIX27API.h", ovix27._abi.ModuleDescriptor),
    ("OVIX27API.h", ovix27._abi.LogicalChannel),
])
def test_records_match_the_headers(header, record):
    """The sizes and offsets the C headers assert are the ctypes records'."""
    with open(os.path.join(os.environ["OVIX_HEADERS"], header)) as f:
        text = f.read()
    name = record.__name__
    sizes = re.findall(r"sizeof\(%s\) == (\d+)" % name, text)
    offsets = re.findall(r"offsetof\(%s, (\w+)\) == (\d+)" % name, text)
    assert sizes, f"{header} asserts no size of {name}"
    assert {int(size) for size in sizes} == {ctypes.sizeof(record)}
    assert offsets or name == "LogicalChannel"
    for field, offset in offsets:
        assert getattr(record, field).offset == int(offset), field


def dc_level(number):
    """Input N's DC level in the simulator's default set-up (inputs 1-15)."""
    return -3.5 + 0.5 * (number - 1)


@pytest.mark.parametrize("flags, expected", [
    ((), [("OVX-0001", (3, 7))]),
    (("--crate", "C1:1=ovix27,2=ovix27", "--crate", "C2:4=0x1234"), [("C1", (1, 2)), ("C2", ())]),
    (("--no-crates",), []),
])
def test_crates(sim, flags, expected):
    sim(*flags)
    assert [(c.serial, c.slots) for c in ovix27.crates()] == expected


# A table of settings: each run's block has one column a channel, the
# receive size of the block rule, and the levels the simulator puts on the
# inputs (clipped at the range, ohms for the R modes).
SETTINGS = [
    pytest.param(dict(), [dc_level(1)], id="defaults"),
    pytest.param(dict(channels=4, lch={1: "15:U:10V", 2: "3:U:2V", 3: "1:U:0.4V", 4: (5, "U", "10V")}),
                 [3.5, -2.0, -0.4, dc_level(5)], id="ranges-clip"),
    pytest.param(dict(channels=3, lch={1: "2:R+:10V", 2: "7:R-:2V", 3: "12:R+:0.4V"}, divider=8),
                 [200.0, 700.0, 1200.0], id="ohms-divider-8"),
    pytest.param(dict(channels=16, lch={k: f"{k}:U:10V" for k in range(1, 16)}, therm=True, interval=4,
                      autocal="auto", sync="master", divider=40),
                 [dc_level(k) for k in range(1, 16)] + [None], id="sixteen-therm-master-auto"),
]


@pytest.mark.parametrize("settings, levels", SETTINGS)
def test_settings(sim, settings, levels):
    sim(*QUIET)
    with ovix27.Module() as module:
        assert (module.crate, module.slot) == ("OVX-0001", 3)
        module.configure(**settings)
        blocks = list(module.blocks(count=2))
        module.stop()
    channels = settings.get("channels", 1)
    divider = settings.get("divider", 2)
    assert [b.index for b in blocks] == [0, 1]
    for block in blocks:
        assert block.words == ovix27.block_words(divider, module.frame_length)
        assert block.values.shape == (block.words // module.frame_length, channels)
        assert np.asarray(block) is block.values
        for j, level in enumerate(levels):
            if level is not None:
                assert block.mean[j] == pytest.approx(level, abs=2e-3), j
                assert block.std[j] < 1e-3
        assert block.first.tolist() == block.values[0].tolist()
        if settings.get("therm"):
            assert block.therm.size > 0 and 22.0 < block.therm_mean < 25.0
        else:
            assert block.therm.size == 0


def test_ranges_clip_count_over_range(sim):
    sim(*QUIET)
    with ovix27.Module() as module:
        module.configure(channels=3, lch={1: "15:U:2V", 2: "1:U:0.4V", 3: "10:U:10V"})
        block = next(module.blocks())
    frames = block.values.shape[0]
    assert block.mean.tolist() == pytest.approx([2.0, -0.4, dc_level(10)], abs=2e-3)
    assert block.over_range.tolist() == [frames, frames, 0]


@pytest.mark.parametrize("settings, message", [
    (dict(channels=0), "channels 0"),
    (dict(channels=17), "channels 17"),
    (dict(channels=2, lch={3: "1:U:10V"}), "lch 3"),
    (dict(lch={1: "17:U:10V"}), "input 17"),
    (dict(lch={1: "1:I:10V"}), "mode 'I'"),
    (dict(lch={1: "1:U"}), "INPUT:MODE:RANGE"),
    (dict(lch={1: "2:R+:400"}), "range '400'"),
    (dict(sync="external"), "sync 'external'"),
    (dict(autocal="none"), "autocal 'none'"),
    (dict(interval=65536), "interval 65536"),
    (dict(divider=1), "divider 1"),
    (dict(divider=2.5), "divider 2.5"),
])
def test_bad_settings_are_refused_before_sending(sim, settings, message):
    sim(*QUIET)
    with ovix27.Module() as module:
        with pytest.raises(ValueError, match=message.replace("(", r"\(")):
            module.configure(**settings)
        # Nothing was sent: the module takes good settings and runs.
        module.configure()
        assert next(module.blocks()).values.shape[1] == 1


@pytest.mark.parametrize("flags, step, operation, code", [
    (("--fail", "open=-2011"), "open", "OVIX27_Open", -2011),
    (("--fail", "getconfig=-2029"), "configure", "OVIX27_GetConfig", -2029),
    (("--fail", "setadc=-2014"), "configure", "OVIX27_SetADC", -2014),
    (("--fail", "calibrate=-2029"), "blocks", "OVIX27_Calibrate", -2029),
    (("--fail", "start=-2029"), "blocks", "OVIX27_Start", -2029),
    (("--fail", "stop=-2029"), "stop", "OVIX27_Stop", -2029),
    (("--drop-after", "3"), "blocks", "OVIX27_Recv", -2005),
    (("--fail", "start=-2077"), "blocks", "OVIX27_Start", -2077),
])
def test_errors_carry_the_library_code_and_text(sim, flags, step, operation, code):
    sim(*QUIET, *flags)
    module = ovix27.Module()
    with pytest.raises(ovix27.OvixError) as caught:
        with module:
            module.configure()
            for _ in module.blocks(count=None if step in ("blocks",) else 1):
                pass
            module.stop()
    error = caught.value
    assert (error.operation, error.code) == (operation, code)
    assert error.text == ovix27.error_text(code)
    assert error.text and str(code) in str(error)
    if code == -2011:
        assert "in use by another client" in error.text
    if code == -2077:
        assert error.text == "unknown error code -2077"


def test_no_crate_server():
    with pytest.raises(ovix27.OvixError) as caught:
        ovix27.crates()
    assert caught.value.operation == "OVIX_GetCrates"
    assert caught.value.code == -1003 and "refused" in caught.value.text


@pytest.mark.parametrize("crate, slot, text", [
    ("NOPE", None, "knows no crate NOPE"),
    (None, 5, "slot 5 of crate OVX-0001 holds no OVIX27"),
    (None, 4, "slot 4 of crate OVX-0001 holds no OVIX27"),
])
def test_missing_crate_or_slot(sim, crate, slot, text):
    sim()
    with pytest.raises(ovix27.OvixError, match=text) as caught:
        with ovix27.Module(crate, slot):
            pass
    assert caught.value.code is None


@pytest.mark.parametrize("where", ["configured", "running", "stopped"])
def test_module_is_free_after_an_exception_in_the_with_block(sim, where):
    sim(*QUIET)
    with pytest.raises(KeyError):
        with ovix27.Module(slot=3) as module:
            module.configure(channels=2)
            if where != "configured":
                next(module.blocks())
            if where == "stopped":
                module.stop()
            raise KeyError("the bench's own fault")
    # Closed: another client (ovix27-cli would be the same) opens it at once.
    with ovix27.Module(slot=3) as again:
        again.configure()
        assert next(again.blocks()).values.shape[1] == 1


def test_a_second_client_meets_the_open_module_busy(sim):
    sim(*QUIET)
    with ovix27.Module(slot=7):
        with pytest.raises(ovix27.OvixError) as caught:
            with ovix27.Module(slot=7):
                pass
        assert caught.value.code == -2011
        with ovix27.Module(slot=3) as other:  # the crate's other module is free
            assert other.slot == 3


def test_a_slave_without_master_brings_no_block(sim):
    sim(*QUIET)
    with ovix27.Module() as module:
        module.configure(sync="slave")
        assert list(module.blocks(seconds=2.5)) == []


def test_blocks_after_stop_refused(sim):
    sim(*QUIET)
    with ovix27.Module() as module:
        module.configure()
        next(module.blocks())
        module.stop()
        module.stop()  # again: nothing
        with pytest.raises(RuntimeError, match="stopped"):
            next(module.blocks())


def read_raw(path, channels):
    """The CLI's raw file: per block, the frames x channels values and the
    thermometer column."""
    blocks = {}
    with open(path, newline="") as f:
        rows = read_csv(f.read())[1]
    names = [f"ch{i}" for i in range(1, channels + 1)]
    assert rows and list(rows[0]) == ["block", "frame"] + names + ["therm"]
    for row in rows:
        values, therm = blocks.setdefault(int(row["block"]), ([], []))
        if row["ch1"]:
            values.append([float(row[name]) for name in names])
        if row["therm"]:
            therm.append(float(row["therm"]))
    return {k: (np.array(v), np.array(t)) for k, (v, t) in blocks.items()}


@pytest.mark.parametrize("cli_flags, settings", [
    (["--channels", "4", "--lch", "1=15:U:10V", "--lch", "2=2:R+:10V", "--lch", "3=1:U:0.4V",
      "--lch", "4=9:U:2V", "--divider", "4", "--therm"],
     dict(channels=4, lch={1: "15:U:10V", 2: "2:R+:10V", 3: "1:U:0.4V", 4: "9:U:2V"}, divider=4, therm=True)),
    (["--channels", "2", "--lch", "1=5:R-:2V", "--lch", "2=11:U:10V", "--autocal", "auto", "--interval", "8"],
     dict(channels=2, lch={1: "5:R-:2V", 2: "11:U:10V"}, autocal="auto", interval=8)),
])
def test_block_equals_the_cli_raw_values(sim, cli_path, tmp_path, cli_flags, settings):
    """With the simulator's noise and drift off, the same settings give the
    same block sizes and converted values in ovix27-cli's recording and raw
    file and in the numpy blocks.
    The thermometer wanders on the simulator's clock, so it is compared to
    a tenth of a degree."""
    sim(*QUIET)
    raw = tmp_path / "raw.csv"
    run = subprocess.run([cli_path, "run", "--blocks", "2", "--output", str(tmp_path / "rows.csv"),
                          "--raw", str(raw), *cli_flags], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    expected = read_raw(raw, settings["channels"])
    with open(tmp_path / "rows.csv", newline="") as f:
        rows = read_csv(f.read())[1]
    words = {int(row["block"]): int(row["words"]) for row in rows}
    with ovix27.Module() as module:
        module.configure(**settings)
        blocks = list(module.blocks(count=2))
    assert sorted(expected) == [0, 1]
    for block in blocks:
        values, therm = expected[block.index]
        assert block.words == words[block.index]  # the same block size rule
        assert block.values.shape == values.shape
        assert np.array_equal(block.values, values)
        assert block.therm.size == therm.size
        if therm.size:
            assert np.allclose(block.therm, therm, atol=0.1)
