"""mbm_pillow: MBM files opened and saved through Pillow, with the bytes
BMCONV writes for the same pictures. BMCONV_PATH names the built BMCONV."""

import io
import os
import subprocess

import pytest
from PIL import Image

import mbm_pillow

BMCONV = os.environ.get("BMCONV_PATH", "BMCONV")


def gradient(mode, width=37, height=23):
    """A picture with every channel varying, alpha too."""
    im = Image.new("RGBA", (width, height))
    im.putdata(
        [
            (x * 255 // width, y * 255 // height, (x * 7 + y * 3) % 256, 255 if (x + y) % 3 == 0 else x * 31 % 256)
            for y in range(height)
            for x in range(width)
        ]
    )
    return im.convert(mode)


def bmconv(tmp_path, options, sources):
    """BMCONV's MBM file of sources: (depth switch, picture) each."""
    args = [BMCONV] + options + [str(tmp_path / "bmconv.mbm")]
    for n, (switch, picture) in enumerate(sources):
        path = tmp_path / ("source%d.png" % n)
        picture.save(path, dpi=picture.info.get("dpi"))
        args.append(switch + str(path))
    subprocess.run(args, check=True, capture_output=True)
    return (tmp_path / "bmconv.mbm").read_bytes()


def saved(im, **options):
    out = io.BytesIO()
    im.save(out, "MBM", **options)
    return out.getvalue()


# (the depth switch, the mode it opens as)
DEPTH_MODES = [("/1", "1"), ("/2", "L"), ("/4", "L"), ("/8", "L"), ("/c4", "P"), ("/c8", "P"),
               ("/c12", "RGB"), ("/c16", "RGB"), ("/c24", "RGB"), ("/c32", "RGBA")]


# (BMCONV's options, the depth switch, the same as save() options)
SAVE_CASES = [
    ([], "", {}),
    ([], "/1", {"depth": "1"}),
    (["--dither"], "/2", {"depth": "2", "dither": True}),
    (["--compress"], "/4", {"depth": "/4", "compress": True}),
    (["--mask"], "/8", {"depth": "8", "mask": True}),
    (["--dither", "--compress"], "/c4", {"depth": "c4", "dither": True, "compress": True}),
    (["--mask=8"], "/c8", {"depth": "c8", "mask": 8}),
    (["--dither"], "/c12", {"depth": "c12", "dither": True}),
    (["--compress", "--mask"], "/c16", {"depth": "c16", "compress": True, "mask": 1}),
    (["--compress"], "/c24", {"depth": "C24", "compress": True}),
    (["--compress", "--mask=8"], "/c32", {"depth": "c32", "compress": True, "mask": 8}),
]


@pytest.mark.parametrize("mode", ["RGBA", "RGB", "L"])
@pytest.mark.parametrize("options,switch,save_options", SAVE_CASES)
def test_save_writes_bmconvs_bytes(tmp_path, mode, options, switch, save_options):
    im = gradient(mode)
    expected = bmconv(tmp_path, options, [(switch, im)])
    # The picture as Pillow opens the PNG file BMCONV read, and as it was made.
    assert saved(Image.open(tmp_path / "source0.png"), **save_options) == expected
    assert saved(im, **save_options) == expected


def test_save_all_writes_every_picture_and_frame(tmp_path):
    first, second = gradient("RGBA"), gradient("RGB", 20, 30)
    expected = bmconv(tmp_path, ["--compress"], [("/c12", first), ("/8", second), ("/8", second)])
    out = io.BytesIO()
    first.save(out, "MBM", save_all=True, append_images=[second, second], depth=["c12", "8", "8"],
               compress=True)
    assert out.getvalue() == expected
    # An MBM file of several bitmaps saved again whole: the same file.
    again = io.BytesIO()
    Image.open(io.BytesIO(expected)).save(again, "MBM", save_all=True, depth=["c12", "8", "8"],
                                          compress=True)
    assert again.getvalue() == expected


@pytest.mark.parametrize(
    "switch,mode",
    DEPTH_MODES,
)
def test_open_gives_each_depth_its_mode(tmp_path, switch, mode):
    im = gradient("RGBA")
    data = bmconv(tmp_path, [], [(switch, im), ("/c24", gradient("RGB", 5, 6))])
    mbm = Image.open(io.BytesIO(data))
    assert (mbm.format, mbm.n_frames, mbm.is_animated) == ("MBM", 2, True)
    assert (mbm.mode, mbm.size) == (mode, im.size)
    assert mbm.info["dpi"] == pytest.approx((96, 96), abs=0.1)
    if switch == "/c32":
        assert mbm.tobytes() == im.tobytes()
    mbm.seek(1)
    assert (mbm.tell(), mbm.mode, mbm.size) == (1, "RGB", (5, 6))
    assert mbm.tobytes() == gradient("RGB", 5, 6).tobytes()
    with pytest.raises(EOFError):
        mbm.seek(2)


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("switch,mode", DEPTH_MODES)
def test_open_gives_the_pixels_bmconv_unpacks(tmp_path, switch, mode, compress):
    data = bmconv(tmp_path, ["--compress"] if compress else [], [(switch, gradient("RGBA"))])
    subprocess.run([BMCONV, "/u", str(tmp_path / "bmconv.mbm"), str(tmp_path / "u.bmp")],
                   check=True, capture_output=True)
    unpacked = Image.open(tmp_path / "u.bmp")
    # From the file (mapped) and from a stream: the same picture.
    mbm = Image.open(tmp_path / "bmconv.mbm")
    assert mbm.mode == mode
    assert mbm.tobytes() == Image.open(io.BytesIO(data)).tobytes()
    if switch == "/c16":
        # Pillow widens the BMP's 5- and 6-bit channels by a shift alone,
        # the library by repeating their top bits: the stored bits agree.
        top = [v & 0xF8 for v in range(256)] + [v & 0xFC for v in range(256)]
        top += top[:256] + list(range(256))
        mbm, unpacked = (im.convert("RGBA").point(top) for im in (mbm, unpacked))
    assert mbm.convert("RGBA").tobytes() == unpacked.convert("RGBA").tobytes()
    if mode == "P":
        # The stored indexes, over the format's fixed palette: the BMP's.
        colours = 16 if switch == "/c4" else 256
        assert len(mbm.getpalette()) >= 3 * colours
        assert mbm.getpalette()[: 3 * colours] == unpacked.getpalette()[: 3 * colours]
        assert unpacked.mode == "P" and mbm.tobytes() == unpacked.tobytes()


@pytest.mark.parametrize("depth", ["c4", "c8", "c24"])
def test_a_palette_picture_saves_as_its_colours(tmp_path, depth):
    # A "P" picture, as one opened from a 16- or 256-colour bitmap, saves as
    # the RGB picture of its colours does, and opens again with its indexes.
    im = Image.open(io.BytesIO(saved(gradient("RGB"), depth="c8")))
    assert im.mode == "P"
    again = Image.open(io.BytesIO(saved(im, depth=depth)))
    assert saved(im, depth=depth) == saved(im.convert("RGB"), depth=depth)
    if depth == "c8":
        assert again.tobytes() == im.tobytes()
    # Its pixels can be changed, as those of any picture Pillow opened.
    im.putpixel((0, 0), 7)
    assert im.getpixel((0, 0)) == 7


def test_dpi_is_kept_both_ways(tmp_path):
    im = gradient("RGB")
    data = saved(im, dpi=(300, 150))
    assert Image.open(io.BytesIO(data)).info["dpi"] == pytest.approx((300, 150), rel=0.01)
    path = tmp_path / "dpi.png"
    im.save(path, dpi=(300, 150))
    assert data == bmconv(tmp_path, [], [("", Image.open(path))])


def test_broken_files_raise_oserror_with_the_reason(tmp_path):
    data = saved(gradient("RGB"), compress=True)
    cases = [
        data[:-8],                       # the trailer cut short
        data[:20],                       # the headers alone
        data[:4] + b"\xff" * 40,         # the identifiers wrong
    ]
    for broken in cases:
        with pytest.raises(OSError) as failure:
            Image.open(io.BytesIO(broken)).load()
        assert "MBM" in str(failure.value) and len(str(failure.value)) > len("broken MBM file: ")
    # Runs that say more pixels than the bitmap has are found when it is decoded.
    flat = bytearray(saved(Image.new("RGB", (40, 30), (10, 20, 30)), compress=True))
    trailer = int.from_bytes(flat[16:20], "little")
    flat[60:trailer] = b"\x7f" * (trailer - 60)
    opened = Image.open(io.BytesIO(bytes(flat)))
    with pytest.raises(OSError) as failure:
        opened.load()
    assert str(failure.value).startswith("broken MBM file: ")
    # Not an MBM file at all: Pillow's own refusal.
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(b"no picture at all"))


@pytest.mark.parametrize("options", [{"depth": "c5"}, {"depth": "16"}, {"mask": 4}])
def test_wrong_options_are_refused(options):
    with pytest.raises(ValueError):
        saved(gradient("RGB"), **options)


def test_registered():
    assert Image.registered_extensions()[".mbm"] == "MBM"
    assert Image.MIME["MBM"] == "image/x-mbm"
    assert mbm_pillow.DEPTHS["c32"][0] == 32
