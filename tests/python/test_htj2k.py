"""The htj2k codec end to end: round trips, the container layout, errors as the
host sees them, and our codestreams read back by an independent HTJ2K decoder."""

import struct

import numpy as np
import pytest

from quarvel import _quarvel as q

from j2k_tools import run

DTYPES = {"u1": (0, 255), "i1": (-128, 127), "<u2": (0, 65535), "<i2": (-32768, 32767),
          # 32-bit values are kept to the depth the 5-level datapath takes (28 bits).
          "<u4": (0, 2**28 - 1), "<i4": (-(2**27), 2**27 - 1)}


def extremes(shape, dtype, seed=0):
    low, high = DTYPES[dtype]
    rng = np.random.default_rng(seed)
    values = rng.integers(low, high, size=shape, endpoint=True, dtype=np.int64)
    flat = values.reshape(-1)
    flat[::5] = low
    flat[1::7] = high
    return values.astype(np.dtype(dtype))


def round_trip(array, dtype, **options):
    coded = q.htj2k_encode(array.tobytes(), array.shape, dtype, **options)
    back = np.frombuffer(q.htj2k_decode(coded, array.shape, dtype), dtype=np.dtype(dtype))
    return coded, back.reshape(array.shape)


def plane_index(coded):
    """(xy_levels, extents, [(offset, length, prefixes)]) of an indexed container."""
    magic, version, flags, levels, ndim = struct.unpack_from("<4sBBBB", coded)
    assert (magic, version, flags) == (b"qvht", 1, 1)
    extents = struct.unpack_from(f"<{ndim}I", coded, 8)
    planes = int(np.prod(extents[:-2], dtype=np.int64))
    entries, at = [], 8 + 4 * ndim
    for _ in range(planes):
        offset, length = struct.unpack_from("<QI", coded, at)
        prefixes = struct.unpack_from(f"<{levels + 1}I", coded, at + 12)
        entries.append((offset, length, prefixes))
        at += 16 + 4 * levels
    return levels, extents, entries


@pytest.mark.parametrize("dtype", sorted(DTYPES))
@pytest.mark.parametrize("shape", [(3, 1, 1), (2, 3, 17, 9), (1, 1), (31, 64)])
def test_round_trip_every_dtype(dtype, shape):
    array = extremes(shape, dtype)
    for index in (True, False):
        _, back = round_trip(array, dtype, index=index)
        np.testing.assert_array_equal(back, array)


@pytest.mark.parametrize("progression", ["LRCP", "RLCP", "RPCL", "PCRL", "CPRL"])
@pytest.mark.parametrize("xy_levels", [0, 1, 6, 32])
def test_round_trip_every_progression_and_depth(progression, xy_levels):
    array = extremes((2, 40, 33), "<u2", seed=xy_levels)
    _, back = round_trip(array, "<u2", progression=progression, xy_levels=xy_levels)
    np.testing.assert_array_equal(back, array)


@pytest.mark.parametrize("shape", [(1, 40000), (40000, 2)])
def test_planes_wider_than_one_precinct(shape):
    array = extremes(shape, "<i2")
    for progression in ("RPCL", "CPRL"):
        coded, back = round_trip(array, "<i2", progression=progression, xy_levels=3)
        np.testing.assert_array_equal(back, array)
        _, _, [(offset, length, prefixes)] = plane_index(coded)
        assert offset + length == len(coded)
        assert list(prefixes) == sorted(prefixes) and prefixes[-1] <= length


def test_plane_index_locates_every_codestream():
    array = extremes((2, 3, 20, 30), "<u2")
    coded = q.htj2k_encode(array.tobytes(), array.shape, "<u2", xy_levels=2)
    levels, extents, entries = plane_index(coded)
    assert (levels, extents) == (2, (2, 3, 20, 30))
    expected_offset = 8 + 4 * 4 + 6 * (16 + 4 * 2)
    for offset, length, prefixes in entries:
        assert offset == expected_offset
        assert coded[offset:offset + 2] == b"\xff\x4f" and coded[offset + length - 2:offset + length] == b"\xff\xd9"
        assert prefixes[0] < prefixes[1] < prefixes[2] <= length - 2
        expected_offset += length
    assert expected_offset == len(coded)
    assert coded == q.htj2k_encode(array.tobytes(), array.shape, "<u2", xy_levels=2)


def test_errors_reach_the_host_as_value_errors():
    array = np.zeros((2, 8, 8), dtype="<u2")
    array[1, 3, 3] = 300
    coded = q.htj2k_encode(array.tobytes(), array.shape, "<u2")
    cases = [
        (lambda: q.htj2k_encode(b"\0" * 11, (2, 3), "<u2"),
         "invalid argument: chunk of shape [2, 3] and dtype U16 needs 12 bytes, got 11"),
        (lambda: q.htj2k_encode(array.tobytes(), array.shape, "<u2", progression="rpcl"),
         "unsupported: htj2k: unknown progression order rpcl"),
        (lambda: q.htj2k_encode(np.full((1, 1), 2**28, "<i4").tobytes(), (1, 1), "<i4"),
         "unsupported: htj2k plane 0: bit depth exceeds the 32-bit HT datapath (K_max > 30);"
         " at xy_levels 5, I32 samples must lie in [-134217728, 134217727]"),
        (lambda: q.htj2k_decode(coded, (4, 8, 8), "<u2"),
         "malformed codestream at byte 0: chunk header declares shape [2, 8, 8], decode expects [4, 8, 8]"),
        (lambda: q.htj2k_decode(coded, array.shape, "u1"),
         "malformed codestream at byte 0: decoded sample range [0, 300] does not fit dtype U8"
         " (corrupt or mismatched chunk)"),
        (lambda: q.htj2k_decode(coded[:7], array.shape, "<u2"),
         "malformed codestream at byte 0: chunk header prefix too short"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message
    # A wider type than encoded widens the values.
    wide = np.frombuffer(q.htj2k_decode(coded, array.shape, "<u4"), "<u4").reshape(array.shape)
    np.testing.assert_array_equal(wide, array)


@pytest.mark.parametrize("shape, dtype, xy_levels, index", [
    ((200, 300), "<u2", 5, True),
    ((57, 41), "u1", 0, False),
    ((3, 40000), "u1", 2, True),
])
def test_codestreams_decode_with_an_independent_decoder(tmp_path, shape, dtype, xy_levels, index):
    array = extremes(shape, dtype)
    if dtype == "<u2":
        array >>= 4  # 12-bit data: the declared depth follows the values
    coded = q.htj2k_encode(array.tobytes(), shape, dtype, xy_levels=xy_levels, index=index)
    start = plane_index(coded)[2][0][0] if index else 8 + 4 * len(shape)
    (tmp_path / "plane.j2c").write_bytes(coded[start:])
    run("ojph_expand", "-i", tmp_path / "plane.j2c", "-o", tmp_path / "plane.pgm")
    pgm = (tmp_path / "plane.pgm").read_bytes()
    pixels = pgm[len(pgm) - array.size * array.itemsize:]
    decoded = np.frombuffer(pixels, dtype=">u2" if array.itemsize == 2 else "u1").reshape(shape)
    np.testing.assert_array_equal(decoded, array)
