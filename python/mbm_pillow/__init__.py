"""MBM multi-bitmap files in Pillow, through libmbm.

``import mbm_pillow`` registers the format: ``Image.open`` reads MBM files
(each bitmap a frame: ``n_frames``, ``seek``), ``save`` writes them with
BMCONV's options, and ``save_all`` with ``append_images`` writes several
pictures into one file. A bitmap opens as mode ``1`` (1-bit grey), ``L``
(2-, 4- and 8-bit grey), ``P`` (the 16- and 256-colour bitmaps: the pixels
are the stored indexes, the palette the format's fixed one), ``RGB`` (12- to
32-bit colour without alpha) or ``RGBA`` (32-bit colour with alpha); its
resolution, when it has one, is ``info["dpi"]``.

Saving takes:

- ``depth``: BMCONV's depth switch, ``"1"``, ``"2"``, ``"4"``, ``"8"``,
  ``"c4"``, ``"c8"``, ``"c12"``, ``"c16"``, ``"c24"`` or ``"c32"`` (a leading
  ``/`` may be given), or a list of them, one a picture, for ``save_all``.
  Without one, 24-bit colour, or 32-bit with alpha for a picture with alpha,
  as BMCONV packs it.
- ``compress``, ``dither``: BMCONV's ``--compress`` and ``--dither``.
- ``mask``: ``True`` or ``1`` for ``--mask``, ``8`` for ``--mask=8``.
- ``dpi``: the resolution written, as BMP files give it to BMCONV.

The bytes written are those BMCONV writes for the same pictures.
"""

import io
import mmap

from PIL import Image, ImageFile, ImagePalette

from . import _libmbm

__all__ = ["MbmImageFile", "DEPTHS"]

FORMAT = "MBM"
# The first identifier of an MBM file, little-endian.
_SIGNATURE = b"\x37\x00\x00\x10"

# BMCONV's depth switches: bits and colour kind.
DEPTHS = {
    "1": (1, _libmbm.GREY),
    "2": (2, _libmbm.GREY),
    "4": (4, _libmbm.GREY),
    "8": (8, _libmbm.GREY),
    "c4": (4, _libmbm.COLOUR),
    "c8": (8, _libmbm.COLOUR),
    "c12": (12, _libmbm.COLOUR),
    "c16": (16, _libmbm.COLOUR),
    "c24": (24, _libmbm.COLOUR),
    "c32": (32, _libmbm.COLOUR_ALPHA),
}

_TWIPS_PER_INCH = 1440
_METRES_PER_INCH = 0.0254


def _accept(prefix):
    return prefix[:4] == _SIGNATURE


def _mode_of(info):
    if info.colour == _libmbm.GREY:
        return "1" if info.bits == 1 else "L"
    if info.bits in (4, 8):
        return "P"
    return "RGBA" if info.colour == _libmbm.COLOUR_ALPHA else "RGB"


_palettes = {}


def _palette_of(bits):
    if bits not in _palettes:
        _palettes[bits] = _libmbm.fixed_palette(bits)
    return _palettes[bits]


class MbmImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "MBM multi-bitmap"
    _close_exclusive_fp_after_loading = False

    def _open(self):
        head = self.fp.read(4)
        if not _accept(head):
            raise SyntaxError("not an MBM file")
        data = _mapped(self.fp) or head + self.fp.read()
        # From here on the file is taken for an MBM file: what is wrong
        # with it is an OSError with the reason.
        try:
            self._reader = _libmbm.Reader(data)
        except _libmbm.Error as e:
            raise OSError("broken MBM file: %s" % e) from None
        self.n_frames = self._reader.count
        self.is_animated = self.n_frames > 1
        self._frame = -1
        self._select(0)

    def _select(self, frame):
        info = self._reader.info(frame)
        self._frame = frame
        self._bitmap = info
        mode = _mode_of(info)
        # Pillow 10 keeps the mode in _mode behind a property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode
        self._size = (info.width, info.height)
        if mode == "P":
            self.palette = ImagePalette.raw("RGB", _palette_of(info.bits))
        else:
            self.palette = None
        self.info.pop("dpi", None)
        if info.width_twips and info.height_twips:
            self.info["dpi"] = (
                info.width * _TWIPS_PER_INCH / info.width_twips,
                info.height * _TWIPS_PER_INCH / info.height_twips,
            )
        self.info["compression"] = info.compression
        # One tile: the whole bitmap, which load() decodes through libmbm.
        self.tile = [("mbm", (0, 0) + self._size, 0, (frame,))]
        self.im = None

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._select(frame)

    def tell(self):
        return self._frame

    def load(self):
        if self.tile:
            info = self._bitmap
            # Rows as Pillow keeps them in memory, which it maps without a
            # copy: four bytes a pixel for colour (alpha opaque without
            # alpha), one for grey (its level) and the palettes (the index).
            layout = _libmbm.LAYOUT_RGBA if self.mode in ("RGB", "RGBA") else _libmbm.LAYOUT_INDEX
            try:
                rows = self._reader.decode(self._frame, info.width, info.height, layout)
            except _libmbm.Error as e:
                raise OSError("broken MBM file: %s" % e) from None
            if self.mode == "1":
                self.load_prepare()
                self.frombytes(rows[:], "raw", "1;8")
                self.readonly = 0
            else:
                self.im = Image.core.map_buffer(rows, self.size, "raw", 0, (self.mode, 0, 1))
                # As Pillow's own mapped files: a change copies the pixels first.
                self.readonly = 1
                if self.palette:
                    self.palette.dirty = 1
            self.tile = []
        return Image.Image.load(self)


def _mapped(fp):
    """The file under fp, mapped privately (copy on write, so that ctypes
    takes its address), or None for a stream that is no file."""
    try:
        return mmap.mmap(fp.fileno(), 0, access=mmap.ACCESS_COPY)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def _depth_of(depth):
    if depth is None:
        return 0, _libmbm.COLOUR
    name = str(depth).lower().lstrip("/")
    if name not in DEPTHS:
        raise ValueError(
            "MBM depth %r is none of %s" % (depth, ", ".join(sorted(DEPTHS, key=len)))
        )
    return DEPTHS[name]


def _has_alpha(im):
    return im.mode in ("RGBA", "LA", "PA", "La", "RGBa") or (
        im.mode in ("P", "L", "RGB") and "transparency" in im.info
    )


def _picture_of(im, depth, dpi):
    alpha = _has_alpha(im)
    rgba = im.convert("RGBA").tobytes() if alpha else im.convert("RGB").tobytes("raw", "RGBX")
    x_ppm = y_ppm = 0
    if dpi:
        x_ppm, y_ppm = (int(round(d / _METRES_PER_INCH)) for d in dpi)
    bits, colour = _depth_of(depth)
    return (rgba, im.width, im.height, alpha, x_ppm, y_ppm, bits, colour)


def _mask_of(mask):
    if mask in (None, False, 0):
        return 0
    if mask is True or mask == 1:
        return 1
    if mask == 8:
        return 8
    raise ValueError("MBM mask %r is none of True, 1 or 8" % (mask,))


def _save_all(im, fp, filename, save_all=True):
    options = im.encoderinfo
    frames = []
    images = [im] + list(options.get("append_images", [])) if save_all else [im]
    for image in images:
        # A picture of several frames gives every frame, and is left at its own.
        count = getattr(image, "n_frames", 1) if save_all else 1
        if count == 1:
            frames.append(image)
            continue
        current = image.tell()
        for index in range(count):
            image.seek(index)
            frames.append(image.copy())
        image.seek(current)
    depth = options.get("depth")
    depths = list(depth) if isinstance(depth, (list, tuple)) else [depth] * len(frames)
    if len(depths) != len(frames):
        raise ValueError("%d depths given for %d pictures" % (len(depths), len(frames)))
    dpi = options.get("dpi")
    pictures = [
        _picture_of(frame, d, dpi or frame.info.get("dpi")) for frame, d in zip(frames, depths)
    ]
    try:
        data = _libmbm.write_mbm(
            pictures,
            compress=options.get("compress", False),
            mask=_mask_of(options.get("mask")),
            dither=options.get("dither", False),
        )
    except _libmbm.Error as e:
        raise OSError("cannot write MBM file: %s" % e) from None
    fp.write(data)


def _save(im, fp, filename):
    _save_all(im, fp, filename, save_all=False)


Image.register_open(FORMAT, MbmImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_save_all(FORMAT, _save_all)
Image.register_extension(FORMAT, ".mbm")
Image.register_mime(FORMAT, "image/x-mbm")
