"""OVIX27 measuring modules from Python, through the crate library
(libovixapi.so.1) and the module library (libovix27api.so.1).

    import ovix27

    for crate in ovix27.crates():
        print(crate.serial, crate.slots)

    with ovix27.Module() as module:              # first crate, lowest OVIX27 slot
        module.configure(channels=2, lch={1: "15:U:10V", 2: "16:U:10V"}, therm=True)
        for block in module.blocks(count=5):
            print(block.index, block.values.shape, block.mean, block.therm_mean)

The calls are those of the test window and ovix27-cli, in their order:
init, open, get config, fill in the settings, set ADC (configure); then
calibrate, start, and receive and process block after block (blocks); stop
(stop, or leaving the with block) and close (always, also after an
exception). A library error raises OvixError with the library's code and
text.
"""
import ctypes
import math
import time
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _abi
from ._abi import block_words

__all__ = ["OvixError", "Crate", "Block", "Module", "crates", "error_text", "block_words"]
__version__ = "1.0.0"

MODES = {"U": 0, "R+": 32, "R-": 40}
RANGES = {"10V": 0, "2V": 1, "0.4V": 2}
SYNC_MODES = {"internal": 1, "master": 2, "slave": 4}
AUTOCAL_MODES = {"init": 1, "auto": 2}
_VOLT_FULL_SCALE = (10.0, 2.0, 0.4)
_OHM_FULL_SCALE = (400.0, 1200.0, 4000.0)


class OvixError(Exception):
    """A failed operation: `operation` is the call that failed, `code` the
    library's status (None for a check of this module's own, such as a frame
    length it cannot handle) and `text` the library's text for it."""

    def __init__(self, operation: str, code: Optional[int], text: str):
        self.operation = operation
        self.code = code
        self.text = text
        super().__init__(f"{operation}: {text}" + (f" (code {code})" if code is not None else ""))


def error_text(code: int) -> str:
    """The libraries' text for a status of either library."""
    text = _abi.libraries().OVIX27_GetErrorString(int(code))
    if text:
        return text.decode("utf-8", "replace")
    return f"The module library reported error code {code} and gave no text for it."


def _check(operation: str, status: int) -> None:
    if status != 0:
        raise OvixError(operation, status, error_text(status))


@dataclass(frozen=True)
class Crate:
    serial: str
    slots: Tuple[int, ...]  # the slots (1 to 16) that hold an OVIX27


def _crate_serials(lib) -> List[str]:
    connection = _abi.CrateConnection()
    lib.OVIX_Init(ctypes.byref(connection))
    connection.Options = 0
    entries = (ctypes.c_uint8 * _abi.CRATE_LIST_SIZE)()
    status = lib.OVIX_Open(ctypes.byref(connection))
    if status == 0:
        status = lib.OVIX_GetCrates(ctypes.byref(connection), entries)
    lib.OVIX_Close(ctypes.byref(connection))
    _check("OVIX_GetCrates", status)
    raw = bytes(entries)
    serials = []
    for i in range(_abi.CRATE_COUNT):
        entry = raw[i * _abi.CRATE_ENTRY_SIZE:(i + 1) * _abi.CRATE_ENTRY_SIZE]
        if entry[:1] == b" ":
            continue  # no crate in this entry
        serials.append(entry[:_abi.SERIAL_SIZE - 1].split(b"\0", 1)[0].decode("latin-1"))
    return serials


def _crate_slots(lib, serial: str) -> Tuple[int, ...]:
    connection = _abi.CrateConnection()
    lib.OVIX_Init(ctypes.byref(connection))
    connection.Options = 0
    connection.Serial = serial.encode("latin-1")[:_abi.SERIAL_SIZE - 1]
    types = (ctypes.c_uint16 * _abi.SLOT_COUNT)()
    status = lib.OVIX_Open(ctypes.byref(connection))
    if status == 0:
        status = lib.OVIX_GetCrateModules(ctypes.byref(connection), types)
    lib.OVIX_Close(ctypes.byref(connection))
    _check("OVIX_GetCrateModules", status)
    return tuple(s + 1 for s in range(_abi.SLOT_COUNT) if types[s] == _abi.OVIX27_MODULE_CODE)


def crates() -> List[Crate]:
    """The crates the crate server on 127.0.0.1:11111 knows, each with its
    OVIX27 slots, in the server's order. Raises OvixError when the server
    cannot be asked."""
    lib = _abi.libraries()
    return [Crate(serial, _crate_slots(lib, serial)) for serial in _crate_serials(lib)]


@dataclass
class Block:
    """One block: `values` (frames x channels, volts or ohms by the
    channel's mode) and `therm` (the thermometer values, degrees Celsius;
    empty without the thermometer) with their statistics per channel, NaN
    values left out. np.asarray(block) is `values`."""

    index: int             # 0 for the first block of the run
    seconds: float         # since the module started
    words: int             # words received
    values: np.ndarray
    therm: np.ndarray
    first: np.ndarray = field(init=False)
    mean: np.ndarray = field(init=False)
    min: np.ndarray = field(init=False)
    max: np.ndarray = field(init=False)
    std: np.ndarray = field(init=False)        # population standard deviation
    over_range: np.ndarray = field(init=False)  # values at the range's full scale
    full_scale: np.ndarray = field(default=None, repr=False)

    def __post_init__(self):
        channels = self.values.shape[1]
        scale = self.full_scale if self.full_scale is not None else np.full(channels, np.inf)
        stats = np.full((5, channels), np.nan)
        over = np.zeros(channels, dtype=np.int64)
        for j in range(channels):
            column = self.values[:, j]
            if column.size:
                stats[0, j] = column[0]
            finite = column[~np.isnan(column)]
            if finite.size:
                stats[1:, j] = finite.mean(), finite.min(), finite.max(), finite.std()
                over[j] = int(np.count_nonzero(np.abs(finite) >= scale[j] * (1.0 - 1e-9)))
        self.first, self.mean, self.min, self.max, self.std = stats
        self.over_range = over

    @property
    def therm_first(self) -> float:
        return float(self.therm[0]) if self.therm.size else math.nan

    @property
    def therm_mean(self) -> float:
        return float(self.therm.mean()) if self.therm.size else math.nan

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)


ChannelSetting = Union[str, Tuple[int, str, str]]


def _channel(k: int, setting: ChannelSetting) -> Tuple[int, int, int]:
    """(input index, mode code, range code) of "INPUT:MODE:RANGE" or
    (INPUT, MODE, RANGE), as ovix27-cli's --lch."""
    if isinstance(setting, str):
        parts = setting.split(":")
        if len(parts) != 3:
            raise ValueError(f"lch {k} {setting!r}: INPUT:MODE:RANGE, e.g. '3:U:10V'")
        setting = (parts[0], parts[1], parts[2])
    try:
        number, mode, rng = setting
        number = int(number)
    except (TypeError, ValueError):
        raise ValueError(f"lch {k} {setting!r}: (INPUT, MODE, RANGE), e.g. (3, 'U', '10V')") from None
    if not 1 <= number <= 16:
        raise ValueError(f"lch {k}: input {number}: 1-16")
    if mode not in MODES:
        raise ValueError(f"lch {k}: mode {mode!r}: U, R+ or R-")
    if rng not in RANGES:
        raise ValueError(f"lch {k}: range {rng!r}: 10V, 2V or 0.4V")
    return number - 1, MODES[mode], RANGES[rng]


def _integer(name: str, value, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} {value!r}: an integer {low}-{high}")
    return value


class Module:
    """One OVIX27 module, opened on entering the with block (crate: its
    serial, default the first crate; slot 1 to 16, default the crate's
    lowest OVIX27 slot) and always closed on leaving it."""

    def __init__(self, crate: Optional[str] = None, slot: Optional[int] = None):
        self.crate = crate
        self.slot = slot
        self._lib = None
        self._module = None
        self._open = False
        self._started = False
        self._stopped = False
        self._settings = None
        self._calibration = 1
        self._blocks = 0

    # -- opening and closing -------------------------------------------
    def __enter__(self) -> "Module":
        self.open()
        return self

    def __exit__(self, exc_type, exc, traceback) -> None:
        try:
            self.close()
        except OvixError:
            if exc_type is None:
                raise  # else the exception from inside the with block goes on

    def open(self) -> None:
        """Finds the crate and slot (as ovix27-cli run), then OVIX27_Init and
        OVIX27_Open."""
        if self._open:
            return
        lib = _abi.libraries()
        serials = _crate_serials(lib)
        if self.crate is not None:
            serials = [s for s in serials if s == self.crate]
        if not serials:
            known = "no crate" + ("" if self.crate is None else f" {self.crate}")
            raise OvixError("OVIX_GetCrates", None, f"the crate server knows {known}")
        serial = serials[0]
        slots = _crate_slots(lib, serial)
        if self.slot is None:
            if not slots:
                raise OvixError("OVIX_GetCrateModules", None, f"crate {serial} has no OVIX27")
            slot = slots[0]
        else:
            slot = _integer("slot", self.slot, 1, 16)
            if slot not in slots:
                raise OvixError("OVIX_GetCrateModules", None, f"slot {slot} of crate {serial} holds no OVIX27")
        module = _abi.ModuleDescriptor()
        lib.OVIX27_Init(ctypes.byref(module))
        _check("OVIX27_Open", lib.OVIX27_Open(ctypes.byref(module), _abi.SERVER_ADDRESS, _abi.SERVER_PORT,
                                              serial.encode("latin-1"), slot))
        self._lib, self._module = lib, module
        self.crate, self.slot = serial, slot
        self._open = True
        self._started = self._stopped = False

    def close(self) -> None:
        """Stops the acquisition when it runs, then OVIX27_Close. Raises the
        stop's error, if any, after closing (unless an exception is already
        on its way out of the with block)."""
        if not self._open:
            return
        error = None
        try:
            if self._started and not self._stopped:
                try:
                    self.stop()
                except OvixError as e:
                    error = e
        finally:
            self._lib.OVIX27_Close(ctypes.byref(self._module))
            self._open = False
            self._started = False
        if error is not None:
            raise error

    @property
    def frame_length(self) -> int:
        """32-bit words per frame, as OVIX27_Start reported it."""
        return int(self._module.FrameLength) if self._module is not None else 0

    # -- settings --------------------------------------------------------
    def configure(self, channels: int = 1, lch: Optional[Dict[int, ChannelSetting]] = None,
                  sync: str = "internal", autocal: str = "init", interval: int = 0, divider: int = 2,
                  therm: bool = False) -> None:
        """The settings of ovix27-cli run, with its defaults: channels 1-16;
        lch {K: "INPUT:MODE:RANGE" or (INPUT, MODE, RANGE)} for K up to
        channels (MODE U, R+, R-; RANGE 10V, 2V, 0.4V; others input 1, U,
        10V); sync internal, master or slave; autocal init or auto; interval
        0-65535; divider 2-8000; therm. ValueError names a bad setting before
        anything is sent. Then OVIX27_GetConfig, the settings into the
        record, and OVIX27_SetADC."""
        if not self._open:
            raise RuntimeError("configure() needs the module open (use it inside the with block)")
        if self._started:
            raise RuntimeError("configure() before the first blocks(), not during a run")
        channels = _integer("channels", channels, 1, 16)
        table = [(0, 0, 0)] * channels
        for k, setting in (lch or {}).items():
            k = _integer("lch", k, 1, channels)
            table[k - 1] = _channel(k, setting)
        if sync not in SYNC_MODES:
            raise ValueError(f"sync {sync!r}: internal, master or slave")
        if autocal not in AUTOCAL_MODES:
            raise ValueError(f"autocal {autocal!r}: init or auto")
        interval = _integer("interval", interval, 0, 65535)
        divider = _integer("divider", divider, 2, 8000)

        lib, module = self._lib, self._module
        _check("OVIX27_GetConfig", lib.OVIX27_GetConfig(ctypes.byref(module)))
        module.LChCount = channels
        for i, (number, mode, rng) in enumerate(table):
            module.LChannels[i] = lib.OVIX27_CreateLChannel(mode, number, rng)
        module.Interval = interval
        module.Features = _abi.FEATURE_THERM if therm else 0
        module.AdcOptions = 0
        module.FreqDivider = divider
        module.SyncMode = SYNC_MODES[sync]
        _check("OVIX27_SetADC", lib.OVIX27_SetADC(ctypes.byref(module)))
        self._settings = table
        self._calibration = AUTOCAL_MODES[autocal]

    # -- the run ---------------------------------------------------------
    def blocks(self, count: Optional[int] = None, seconds: Optional[float] = None) -> Iterator[Block]:
        """Calibrates and starts (on the first call), then yields block after
        block until `count` blocks or `seconds` have passed (both None: until
        the caller stops iterating or calls stop()). A receive that brings
        no words within 2 s passes again; a failed receive or processing
        raises OvixError (the module stays open until the with block ends)."""
        if not self._open:
            raise RuntimeError("blocks() needs the module open (use it inside the with block)")
        if self._stopped:
            raise RuntimeError("the run was stopped; open the module again for another")
        lib, module = self._lib, self._module
        if self._settings is None:
            self.configure()
        if not self._started:
            _check("OVIX27_Calibrate", lib.OVIX27_Calibrate(ctypes.byref(module)))
            _check("OVIX27_Start", lib.OVIX27_Start(ctypes.byref(module)))
            self._started = True
            self._t0 = time.monotonic()
        raw = (ctypes.c_uint32 * _abi.RECEIVE_BUFFER_WORDS)()
        aux = (ctypes.c_uint32 * _abi.RECEIVE_BUFFER_WORDS)()
        values = np.zeros(_abi.MAX_BLOCK_VALUES, dtype=np.float64)
        therm_values = np.zeros(_abi.MAX_BLOCK_VALUES, dtype=np.float64)
        values_p = values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        therm_p = therm_values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        scale = np.array([(_OHM_FULL_SCALE if mode in (32, 40) else _VOLT_FULL_SCALE)[rng]
                          for _, mode, rng in self._settings])
        started = time.monotonic()
        yielded = 0
        while not self._stopped:
            if count is not None and yielded >= count:
                return
            if seconds is not None and time.monotonic() - started >= seconds:
                return
            frame_length = int(module.FrameLength)
            if not 1 <= frame_length <= _abi.MAX_FRAME_LENGTH:
                raise OvixError("OVIX27_Start", None,
                                f"The module reports a frame length of {frame_length} words; this module "
                                f"handles 1 to {_abi.MAX_FRAME_LENGTH} words per frame.")
            asked = block_words(module.FreqDivider, frame_length)
            received = lib.OVIX27_Recv(ctypes.byref(module), raw, aux, asked, _abi.RECV_TIMEOUT_MS)
            if received == 0:
                continue
            _check("OVIX27_Recv", min(received, 0))
            if received > asked:
                raise OvixError("OVIX27_Recv", None, f"The module library reports {received} words received "
                                                     f"for a request of {asked} words.")
            arrived = time.monotonic() - self._t0
            n = ctypes.c_int32(received)
            therm_n = ctypes.c_int32(0)
            therm_on = (module.Features & _abi.FEATURE_THERM) != 0
            if therm_on:
                status = lib.OVIX27_ProcessDataTherm(ctypes.byref(module), raw, values_p, therm_p, ctypes.byref(n),
                                                     ctypes.byref(therm_n), self._calibration, 1)
            else:
                status = lib.OVIX27_ProcessData(ctypes.byref(module), raw, values_p, ctypes.byref(n),
                                                self._calibration, 1)
            _check("OVIX27_ProcessData" + ("Therm" if therm_on else ""), status)
            channels = len(self._settings)
            converted = min(max(n.value, 0), _abi.MAX_BLOCK_VALUES)
            frames = -(-converted // channels)
            if frames * channels > converted:  # a partial last frame: its missing values are NaN
                values[converted:frames * channels] = np.nan
            therm_count = min(max(therm_n.value, 0), _abi.MAX_BLOCK_VALUES) if therm_on else 0
            block = Block(index=self._blocks, seconds=arrived, words=received,
                          values=values[:frames * channels].reshape(frames, channels).copy(),
                          therm=therm_values[:therm_count].copy(), full_scale=scale)
            self._blocks += 1
            yielded += 1
            yield block

    def stop(self) -> None:
        """Ends the acquisition (OVIX27_Stop); the module stays open until
        the with block ends. Calling it again does nothing."""
        if not self._started or self._stopped:
            return
        self._stopped = True
        _check("OVIX27_Stop", self._lib.OVIX27_Stop(ctypes.byref(self._module)))
