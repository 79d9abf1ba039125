"""HTJ2K codestreams exchanged with independent codecs: ours read by OpenJPH's
ojph_expand, OpenJPEG's opj_decompress and Grok's grk_decompress, theirs
(ojph_compress, grk_compress) read through htj2k_decode, and the codestreams
kept in tests/data (a vertically causal one, chunks of earlier releases)."""

from pathlib import Path

import numpy as np
import pytest

from quarvel import _quarvel as q

from j2k_tools import as_unsigned, main_header_markers, planes, read_pgm, read_raw, run, siz, wrap, write_pgm

FIXTURES = Path(__file__).resolve().parents[1] / "data" / "htj2k"


def samples(shape, dtype, seed):
    """Random values over the whole range of the type, both ends planted; each
    further plane is shifted right two more bits, so planes differ in depth."""
    info = np.iinfo(np.dtype(dtype))
    rng = np.random.default_rng(seed)
    values = rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=np.int64)
    planes_view = values.reshape(-1, shape[-2] * shape[-1])
    planes_view[:, ::5] = info.min
    planes_view[:, 1::7] = info.max
    planes_view >>= 2 * np.arange(len(planes_view))[:, None]
    return values.astype(np.dtype(dtype))


def decode_with(tool, codestream, shape, tmp_path):
    """Samples a peer decodes from a codestream: PGM for unsigned components,
    raw little-endian words for signed ones, which PGM cannot hold (OpenJPEG
    and Grok name that format RAWL; OpenJPH writes raw in the machine's order)."""
    _, _, depth, signed = siz(codestream)
    (tmp_path / "in.j2c").write_bytes(codestream)
    little_endian = tool in ("opj_decompress", "grk_decompress")
    out = tmp_path / ("out.pgm" if not signed else "out.rawl" if little_endian else "out.raw")
    run(tool, "-i", tmp_path / "in.j2c", "-o", out)
    return read_raw(out, shape, depth, signed=True) if signed else read_pgm(out)


class OpenJphReference:
    """OpenJPH's own codestream of the same unsigned samples with the same depth,
    level count and progression, made once when first needed: a peer that
    misreads it as well cannot judge ours."""

    def __init__(self, samples, depth, xy_levels, progression, tmp_path):
        self.args = samples, depth, xy_levels, progression
        self.tmp_path = tmp_path
        self.codestream = None

    def read_by(self, tool):
        samples, depth, xy_levels, progression = self.args
        if self.codestream is None:
            write_pgm(self.tmp_path / "ref.pgm", samples, 2**depth - 1)
            run("ojph_compress", "-i", self.tmp_path / "ref.pgm", "-o", self.tmp_path / "ref.j2c",
                "-reversible", "true", "-num_decomps", xy_levels, "-prog_order", progression)
            self.codestream = (self.tmp_path / "ref.j2c").read_bytes()
        return np.array_equal(decode_with(tool, self.codestream, samples.shape, self.tmp_path), samples)


def check_plane(codestream, expected, xy_levels, progression, tmp_path):
    """Every peer must decode the plane exactly, except a peer that also
    misreads OpenJPH's codestream of it; at least one peer must judge."""
    _, _, depth, signed = siz(codestream)
    # ojph_expand writes every sample unsigned, clipping negative ones to 0.
    # Declared unsigned, a signed codestream decodes 2^(depth-1) higher, which
    # puts every coefficient through the peer (only the DC level shift changes).
    shift = 2 ** (depth - 1) if signed else 0
    decoded = {
        "opj_decompress": decode_with("opj_decompress", codestream, expected.shape, tmp_path),
        "ojph_expand": decode_with("ojph_expand", as_unsigned(codestream), expected.shape, tmp_path) - shift,
        "grk_decompress": decode_with("grk_decompress", codestream, expected.shape, tmp_path),
    }
    reference = OpenJphReference(expected + shift, depth, xy_levels, progression, tmp_path)
    judges = []
    for tool, got in decoded.items():
        if np.array_equal(got, expected):
            judges.append(tool)
        else:
            assert not reference.read_by(tool), f"{tool} reads OpenJPH's codestream of these samples but not ours"
    assert judges, "neither peer can read this plane"
    if signed and "ojph_expand" in judges:
        # The signed codestream itself: the non-negative samples are comparable.
        got = decode_with("ojph_expand", codestream, expected.shape, tmp_path)
        kept = expected >= 0
        np.testing.assert_array_equal(got[kept], expected[kept], err_msg="ojph_expand, signed")


@pytest.mark.parametrize("shape, dtype, xy_levels, progression", [
    ((17, 23), "u1", 5, "RPCL"),
    ((1, 37), "u1", 1, "LRCP"),
    ((29, 1), "<u2", 0, "RLCP"),
    ((3, 12, 19), "<u2", 5, "PCRL"),
    ((2, 2, 24, 19), "u1", 3, "PCRL"),
    ((1, 4100), "<u2", 12, "RPCL"),
    ((2, 33, 31), "i1", 1, "CPRL"),
    ((40, 27), "<i2", 5, "LRCP"),
    ((2, 1, 9), "i1", 0, "RLCP"),
    ((2, 70, 1), "<i2", 15, "CPRL"),
])
def test_our_codestreams_decode_with_other_decoders(tmp_path, shape, dtype, xy_levels, progression):
    array = samples(shape, dtype, seed=sum(shape) + xy_levels)
    container = q.htj2k_encode(array.tobytes(), shape, dtype, xy_levels=xy_levels, progression=progression)
    streams = planes(container)
    flat = array.reshape(-1, *shape[-2:]).astype(np.int64)
    assert len(streams) == len(flat)
    for p, (codestream, expected) in enumerate(zip(streams, flat)):
        assert siz(codestream)[:2] == shape[-2:], f"plane {p}"
        check_plane(codestream, expected, xy_levels, progression, tmp_path)


@pytest.mark.parametrize("shape, progression, xy_levels", [
    ((4, 70000), "PCRL", 5),
    ((70000, 4), "CPRL", 3),
    ((3, 70000), "CPRL", 1),
    ((70000, 3), "PCRL", 2),
])
def test_position_first_progressions_over_several_precincts(tmp_path, shape, progression, xy_levels):
    """Past 32768 samples along a side a resolution holds several precincts,
    and PCRL and CPRL interleave them with the resolutions: every peer must
    read such planes exactly. The container flags them, so that releases
    up to 0.2.5, which would walk them resolution first, refuse them."""
    array = samples(shape, "u1", seed=shape[0] + xy_levels)
    container = q.htj2k_encode(array.tobytes(), shape, "u1", xy_levels=xy_levels, progression=progression)
    assert container[5] == 3, "plane index and position-first precincts"
    codestream = planes(container)[0]
    for tool in ("opj_decompress", "ojph_expand", "grk_decompress"):
        np.testing.assert_array_equal(decode_with(tool, codestream, shape, tmp_path), array, err_msg=tool)


def earlier_plane(height, width):
    """The samples of the earlier releases' chunks in tests/data/htj2k."""
    y, x = np.mgrid[0:height, 0:width]
    return (((x // 600) * 5 + (y // 600) * 7) % 256).astype("u1")


@pytest.mark.parametrize("name, shape, progression, xy_levels", [
    ("earlier_wide_pcrl.qvht", (1, 3, 70000), "PCRL", 5),
    ("earlier_tall_cprl.qvht", (1, 70000, 2), "CPRL", 4),
])
def test_chunks_of_earlier_releases_with_several_precincts_still_decode(name, shape, progression, xy_levels):
    """Releases up to 0.2.5 wrote PCRL and CPRL resolution first; their
    comment tells those codestreams apart from today's."""
    stored = (FIXTURES / name).read_bytes()
    expected = earlier_plane(*shape[1:]).reshape(shape).tobytes()
    # The earlier main header: CAP after QCD, and no container flag but the index.
    assert main_header_markers(planes(stored)[0])[:5] == [0xFF4F, 0xFF51, 0xFF52, 0xFF5C, 0xFF50]
    assert stored[5] == 1
    assert q.htj2k_decode(stored, shape, "u1") == expected
    # The container flag does not decide the walk: the comment does.
    flagged = stored[:5] + bytes([3]) + stored[6:]
    assert q.htj2k_decode(flagged, shape, "u1") == expected
    # Without the earlier comment (same length, so every offset holds) the
    # packets are walked position first, which these are not.
    renamed = stored.replace(b"quarvel quarvel-codestream", b"quarvel QUARVEL-codestream")
    assert renamed != stored
    try:
        misread = q.htj2k_decode(renamed, shape, "u1")
    except ValueError:
        misread = None
    assert misread != expected
    # Today's writer orders the same plane position first, and says so.
    current = q.htj2k_encode(expected, shape, "u1", xy_levels=xy_levels, progression=progression)
    assert b"quarvel quarvel-codestream, position-first precincts" in current
    assert current[5] == 3
    assert q.htj2k_decode(current, shape, "u1") == expected


def image(shape, depth, seed):
    """Unsigned samples of the given depth: a gradient with noise, both ends planted."""
    rng = np.random.default_rng(seed)
    height, width = shape
    top = 2**depth - 1
    gradient = (np.add.outer(np.arange(height) * 2, np.arange(width)) * top) // (2 * height + width)
    values = (gradient + rng.integers(0, top // 8 + 1, size=shape)) % (top + 1)
    values.reshape(-1)[::13] = 0
    values.reshape(-1)[5::17] = top
    return values


OJPH = ["ojph_compress", "-reversible", "true"]
GRK = ["grk_compress", "-M", "64"]
MARKERS = {"SOP": b"\xff\x91", "EPH": b"\xff\x92", "PLT": b"\xff\x58", "TLM": b"\xff\x55", "SOT": b"\xff\x90"}


@pytest.mark.parametrize("command, shape, depth, markers", [
    (OJPH + ["-num_decomps", "3", "-block_size", "{32,32}"], (37, 23), 8, {}),
    (OJPH + ["-num_decomps", "2", "-block_size", "{16,64}", "-prog_order", "LRCP"], (65, 33), 12, {}),
    (OJPH + ["-num_decomps", "4", "-precincts", "{64,64},{32,32}"], (90, 150), 16, {}),
    (OJPH + ["-num_decomps", "0", "-prog_order", "RLCP"], (9, 13), 8, {}),
    (OJPH + ["-num_decomps", "5", "-prog_order", "PCRL"], (17, 41), 12, {}),
    (OJPH + ["-num_decomps", "1", "-prog_order", "CPRL"], (30, 20), 16, {}),
    (GRK + ["-S", "-E", "-L", "-p", "RPCL", "-n", "4", "-c", "[32,32],[16,16]"], (70, 100), 8,
     {"SOP": 1, "EPH": 1, "PLT": 1}),
    # -X (TLM) is missing from grk_compress's help text but honoured.
    (GRK + ["-L", "-X", "-u", "R", "-p", "RLCP", "-n", "4"], (48, 61), 12, {"PLT": 1, "TLM": 1, "SOT": 2}),
    (GRK + ["-S", "-E", "-X", "-n", "6"], (33, 45), 16, {"SOP": 1, "EPH": 1, "TLM": 1}),
    (GRK + ["-S", "-E", "-u", "R", "-p", "CPRL", "-b", "16,16", "-n", "3"], (30, 50), 8,
     {"SOP": 1, "EPH": 1, "SOT": 2}),
    (GRK + ["-L", "-n", "3"], (9, 1), 8, {"PLT": 1}),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_other_encoders_codestreams_decode_through_the_chunk_api(tmp_path, command, shape, depth, markers):
    pixels = image(shape, depth, seed=depth + shape[0])
    write_pgm(tmp_path / "in.pgm", pixels, 2**depth - 1)
    run(*command[:1], "-i", tmp_path / "in.pgm", "-o", tmp_path / "out.j2k", *command[1:])
    codestream = (tmp_path / "out.j2k").read_bytes()
    for name, count in markers.items():
        assert codestream.count(MARKERS[name]) >= count, f"the encoder wrote fewer than {count} {name}"
    dtype = "u1" if depth <= 8 else "<u2"
    decoded = q.htj2k_decode(wrap(codestream), shape, dtype)
    np.testing.assert_array_equal(np.frombuffer(decoded, dtype).reshape(shape), pixels)


@pytest.mark.parametrize("command, message", [
    (["ojph_compress", "-num_decomps", "3"], "irreversible (9/7) codestreams"),
    (GRK + ["-I", "-n", "3"], "irreversible (9/7) codestreams"),
    (OJPH + ["-tile_size", "{32,32}"], "multi-tile or offset-canvas codestreams"),
    (GRK + ["-t", "32,24"], "multi-tile or offset-canvas codestreams"),
    (OJPH + ["-image_offset", "{3,2}"], "multi-tile or offset-canvas codestreams"),
    (OJPH + ["-dims", "{50,40}", "-num_comps", "1", "-signed", "false", "-bit_depth", "8", "-downsamp", "{2,2}"],
     "component subsampling"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_codestreams_outside_the_profile_are_refused(tmp_path, command, message):
    if "-downsamp" in command:
        source = tmp_path / "in.yuv"  # the component is stored subsampled
        image((20, 25), 8, seed=1).astype("u1").tofile(source)
    else:
        source = tmp_path / "in.pgm"
        write_pgm(source, image((40, 50), 8, seed=1), 255)
    run(*command[:1], "-i", source, "-o", tmp_path / "out.j2k", *command[1:])
    codestream = (tmp_path / "out.j2k").read_bytes()
    shape = siz(codestream)[:2]
    assert shape == (40, 50)
    with pytest.raises(ValueError) as error:
        q.htj2k_decode(wrap(codestream), shape, "u1")
    assert str(error.value) == "unsupported: " + message


def test_causal_foreign_codestream_decodes_through_the_chunk_api():
    codestream = (FIXTURES / "byte_causal.jhc").read_bytes()
    expected = (FIXTURES / "byte_20x20.u8").read_bytes()
    assert siz(codestream)[:2] == (20, 20)
    assert q.htj2k_decode(wrap(codestream), (20, 20), "u1") == expected
