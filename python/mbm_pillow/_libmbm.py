"""libmbm's C interface (mbm.h) through ctypes: the calls the plugin makes."""

import ctypes
import mmap
import os

try:
    # Written at installation: where libmbm.so.1 is, from this folder.
    from ._location import LIBRARY_FROM_PACKAGE
except ImportError:
    LIBRARY_FROM_PACKAGE = None

SONAME = "libmbm.so.1"

OK, EINVAL, EFORMAT, ELIMITS, ENOMEM, EIO = range(6)
GREY, COLOUR, COLOUR_ALPHA = range(3)
LAYOUT_RGBA, LAYOUT_RGB, LAYOUT_INDEX = range(3)


class Limits(ctypes.Structure):
    _fields_ = [
        ("max_width", ctypes.c_uint32),
        ("max_height", ctypes.c_uint32),
        ("max_pixels", ctypes.c_uint64),
        ("max_pictures", ctypes.c_uint32),
    ]


class BitmapInfo(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("bits", ctypes.c_uint32),
        ("colour", ctypes.c_int),
        ("width_twips", ctypes.c_uint32),
        ("height_twips", ctypes.c_uint32),
        ("compression", ctypes.c_uint32),
        ("bytes", ctypes.c_uint32),
    ]


class Picture(ctypes.Structure):
    _fields_ = [
        ("rgba", ctypes.c_void_p),
        ("stride", ctypes.c_size_t),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("alpha", ctypes.c_int),
        ("x_pixels_per_metre", ctypes.c_uint32),
        ("y_pixels_per_metre", ctypes.c_uint32),
    ]


WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


def _open_library():
    # The library installed beside the package first, then the system's.
    names = [SONAME]
    if LIBRARY_FROM_PACKAGE:
        here = os.path.dirname(os.path.abspath(__file__))
        names.insert(0, os.path.normpath(os.path.join(here, LIBRARY_FROM_PACKAGE)))
    failures = []
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("mbm_pillow needs libmbm: " + "; ".join(failures))


lib = _open_library()

_handle = ctypes.c_void_p
_status = ctypes.c_int
_signatures = {
    "mbm_reader_new": (_handle, []),
    "mbm_reader_free": (None, [_handle]),
    "mbm_reader_message": (ctypes.c_char_p, [_handle]),
    "mbm_reader_set_buffer": (_status, [_handle, ctypes.c_void_p, ctypes.c_size_t]),
    "mbm_reader_count": (_status, [_handle, ctypes.POINTER(ctypes.c_size_t)]),
    "mbm_reader_info": (_status, [_handle, ctypes.c_size_t, ctypes.POINTER(BitmapInfo)]),
    "mbm_reader_decode": (
        _status,
        [_handle, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t],
    ),
    "mbm_reader_decode_layout": (
        _status,
        [_handle, ctypes.c_size_t, ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32,
         ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t],
    ),
    "mbm_fixed_palette": (_status, [ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t]),
    "mbm_writer_new": (_handle, []),
    "mbm_writer_free": (None, [_handle]),
    "mbm_writer_message": (ctypes.c_char_p, [_handle]),
    "mbm_writer_set_compress": (_status, [_handle, ctypes.c_int]),
    "mbm_writer_set_mask": (_status, [_handle, ctypes.c_uint32]),
    "mbm_writer_set_dither": (_status, [_handle, ctypes.c_int]),
    "mbm_writer_add_rgba": (
        _status,
        [_handle, ctypes.POINTER(Picture), ctypes.c_uint32, ctypes.c_int],
    ),
    "mbm_writer_write": (_status, [_handle, WRITE_FN, ctypes.c_void_p]),
}
for _name, (_result, _arguments) in _signatures.items():
    _function = getattr(lib, _name)
    _function.restype = _result
    _function.argtypes = _arguments


class Error(OSError):
    """A failure of libmbm, with its reason."""


class Reader:
    """An MBM file in memory, read through an mbm_reader."""

    def __init__(self, data):
        # The reader keeps the address of these bytes: bytes, or a writable
        # buffer such as a private mapping of the file.
        self._data = data
        self._handle = lib.mbm_reader_new()
        if not self._handle:
            raise MemoryError("no memory for an MBM reader")
        if isinstance(data, bytes):
            status = lib.mbm_reader_set_buffer(self._handle, data, len(data))
        else:
            at = ctypes.c_char.from_buffer(data)
            status = lib.mbm_reader_set_buffer(self._handle, ctypes.addressof(at), len(data))
            del at
        self._check(status)
        count = ctypes.c_size_t()
        self._check(lib.mbm_reader_count(self._handle, ctypes.byref(count)))
        self.count = count.value

    def _check(self, status):
        if status != OK:
            raise Error(lib.mbm_reader_message(self._handle).decode("utf-8", "replace"))

    def info(self, index):
        info = BitmapInfo()
        self._check(lib.mbm_reader_info(self._handle, index, ctypes.byref(info)))
        return info

    def decode(self, index, width, height, layout=LAYOUT_RGBA):
        """Bitmap `index` in `layout` (bytes a pixel: RGBA 4, RGB 3,
        INDEX 1), rows from the top, in anonymous memory: its pages are
        first touched by the decoding threads, and Pillow can map it as
        its image memory (Image.core.map_buffer) without a copy."""
        pixel = {LAYOUT_RGBA: 4, LAYOUT_RGB: 3, LAYOUT_INDEX: 1}[layout]
        size = width * height * pixel
        out = mmap.mmap(-1, max(size, 1))
        at = ctypes.c_char.from_buffer(out)
        status = lib.mbm_reader_decode_layout(
            self._handle, index, layout, 0, height, ctypes.addressof(at), size, 0
        )
        del at
        self._check(status)
        return out

    def close(self):
        if self._handle:
            lib.mbm_reader_free(self._handle)
            self._handle = None

    __del__ = close


def fixed_palette(bits):
    """The fixed palette of 4- or 8-bit colour bitmaps, as RGB bytes."""
    out = (ctypes.c_ubyte * (3 * (1 << bits)))()
    if lib.mbm_fixed_palette(bits, out, len(out)) != OK:
        raise Error("no fixed palette of %d bits" % bits)
    return bytes(out)


def write_mbm(pictures, compress=False, mask=0, dither=False):
    """The bytes of an MBM file of pictures: (rgba bytes, width, height,
    alpha, x and y pixels per metre, bits, colour) each."""
    writer = lib.mbm_writer_new()
    if not writer:
        raise MemoryError("no memory for an MBM writer")

    def check(status):
        if status != OK:
            raise Error(lib.mbm_writer_message(writer).decode("utf-8", "replace"))

    pieces = []

    def take(_user, data, length):
        pieces.append(ctypes.string_at(data, length))
        return 0

    try:
        check(lib.mbm_writer_set_compress(writer, int(bool(compress))))
        check(lib.mbm_writer_set_mask(writer, mask))
        check(lib.mbm_writer_set_dither(writer, int(bool(dither))))
        kept = []  # the pixels must stay until the file is written
        for rgba, width, height, alpha, x_ppm, y_ppm, bits, colour in pictures:
            buffer = ctypes.create_string_buffer(rgba, len(rgba))
            kept.append(buffer)
            picture = Picture(
                ctypes.cast(buffer, ctypes.c_void_p), 0, width, height, int(alpha), x_ppm, y_ppm
            )
            check(lib.mbm_writer_add_rgba(writer, ctypes.byref(picture), bits, colour))
        check(lib.mbm_writer_write(writer, WRITE_FN(take), None))
    finally:
        lib.mbm_writer_free(writer)
    return b"".join(pieces)
