"""The C interface of the crate library (libovixapi.so.1) and the module
library (libovix27api.so.1): their records at the offsets the headers
OVIXAPI.h and OVIX27API.h fix, and the operations with their argument types.

The libraries are loaded by SONAME, so whichever build the dynamic linker
finds first (LD_LIBRARY_PATH, then the system's library path) is used, as
for the programs.
"""
import ctypes

CRATE_LIBRARY = "libovixapi.so.1"
MODULE_LIBRARY = "libovix27api.so.1"

CRATE_COUNT = 16
CRATE_ENTRY_SIZE = 16
CRATE_LIST_SIZE = CRATE_COUNT * CRATE_ENTRY_SIZE
SLOT_COUNT = 16
SERIAL_SIZE = 16
MAX_LCHANNELS = 128
FEATURE_THERM = 2
OVIX27_MODULE_CODE = 0x5D3A
SERVER_ADDRESS = 0x7F000001  # 127.0.0.1
SERVER_PORT = 11111
RECV_TIMEOUT_MS = 2000
RECEIVE_BUFFER_WORDS = 16000
MAX_BLOCK_VALUES = 8000
MAX_FRAME_LENGTH = 8000


class CrateConnection(ctypes.Structure):
    _fields_ = [
        ("LibraryHead", ctypes.c_uint8 * 6),
        ("Serial", ctypes.c_char * SERIAL_SIZE),
        ("Options", ctypes.c_uint16),
        ("LibraryTail", ctypes.c_uint8 * 12),
    ]


class LogicalChannel(ctypes.Structure):
    _fields_ = [("Data", ctypes.c_uint8 * 3)]


class ModuleDescriptor(ctypes.Structure):
    _fields_ = [
        ("LibraryHead", ctypes.c_uint8 * 340),
        ("LChCount", ctypes.c_int32),
        ("LChannels", LogicalChannel * MAX_LCHANNELS),
        ("Interval", ctypes.c_uint16),
        ("Features", ctypes.c_uint8),
        ("AdcOptions", ctypes.c_uint8),
        ("SyncMode", ctypes.c_uint8),
        ("LibraryMid", ctypes.c_uint8 * 3),
        ("FreqDivider", ctypes.c_int32),
        ("FrameLength", ctypes.c_int32),
        ("LibraryTail", ctypes.c_uint8 * 88),
    ]


# The layout the libraries were built with; a mismatch here would have every
# call write over the wrong bytes.
_LAYOUT = {
    CrateConnection: (36, {"Serial": 6, "Options": 22}),
    LogicalChannel: (3, {}),
    ModuleDescriptor: (832, {"LChCount": 340, "LChannels": 344, "Interval": 728, "Features": 730,
                             "AdcOptions": 731, "SyncMode": 732, "FreqDivider": 736, "FrameLength": 740}),
}
for _record, (_size, _offsets) in _LAYOUT.items():
    assert ctypes.sizeof(_record) == _size, (_record.__name__, ctypes.sizeof(_record))
    for _field, _offset in _offsets.items():
        assert getattr(_record, _field).offset == _offset, (_record.__name__, _field)

_i32 = ctypes.c_int32
_conn_p = ctypes.POINTER(CrateConnection)
_module_p = ctypes.POINTER(ModuleDescriptor)
_u32_p = ctypes.POINTER(ctypes.c_uint32)
_f64_p = ctypes.POINTER(ctypes.c_double)
_i32_p = ctypes.POINTER(ctypes.c_int32)

_CRATE_OPERATIONS = {
    "OVIX_Init": (_i32, [_conn_p]),
    "OVIX_Open": (_i32, [_conn_p]),
    "OVIX_GetCrates": (_i32, [_conn_p, ctypes.POINTER(ctypes.c_uint8)]),
    "OVIX_GetCrateModules": (_i32, [_conn_p, ctypes.POINTER(ctypes.c_uint16)]),
    "OVIX_Close": (_i32, [_conn_p]),
}
_MODULE_OPERATIONS = {
    "OVIX27_Init": (_i32, [_module_p]),
    "OVIX27_Open": (_i32, [_module_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_char_p, _i32]),
    "OVIX27_GetConfig": (_i32, [_module_p]),
    "OVIX27_CreateLChannel": (LogicalChannel, [_i32, _i32, _i32]),
    "OVIX27_SetADC": (_i32, [_module_p]),
    "OVIX27_Calibrate": (_i32, [_module_p]),
    "OVIX27_Start": (_i32, [_module_p]),
    "OVIX27_Recv": (_i32, [_module_p, _u32_p, _u32_p, ctypes.c_uint32, ctypes.c_uint32]),
    "OVIX27_ProcessData": (_i32, [_module_p, _u32_p, _f64_p, _i32_p, _i32, _i32]),
    "OVIX27_ProcessDataTherm": (_i32, [_module_p, _u32_p, _f64_p, _f64_p, _i32_p, _i32_p, _i32, _i32]),
    "OVIX27_Stop": (_i32, [_module_p]),
    "OVIX27_Close": (_i32, [_module_p]),
    "OVIX27_GetErrorString": (ctypes.c_char_p, [_i32]),
}


class Libraries:
    """Both libraries, loaded once, with every operation typed."""

    def __init__(self, crate_library=CRATE_LIBRARY, module_library=MODULE_LIBRARY):
        self.crate = ctypes.CDLL(crate_library)
        self.module = ctypes.CDLL(module_library)
        for library, operations in ((self.crate, _CRATE_OPERATIONS), (self.module, _MODULE_OPERATIONS)):
            for name, (restype, argtypes) in operations.items():
                function = getattr(library, name)
                function.restype = restype
                function.argtypes = argtypes
                setattr(self, name, function)


_libraries = None


def libraries():
    """The loaded libraries; loads them on first use (OSError when the
    dynamic linker finds either not)."""
    global _libraries
    if _libraries is None:
        _libraries = Libraries()
    return _libraries


def block_words(divider, frame_length):
    """Words asked for in one receive: trunc(15 000 000 / (divider x frame
    length x 1875)) frames, at least one; a divider of 0 or less gives one
    frame. As the programs' measurement loop."""
    product = int(divider) * int(frame_length) * 1875
    frames = int(15000000.0 / float(product)) if product > 0 else 1
    return int(frame_length) * max(frames, 1)
