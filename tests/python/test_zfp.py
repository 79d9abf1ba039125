"""The zfp chunk codec against zfpy (the zfp library with 64-bit stream words)."""

import itertools
import re

import numpy as np
import pytest

from conftest import require_module

zfpy = require_module("zfpy", "zfpy==1.0.1")
from quarvel import _quarvel as q

DTYPES = [np.int32, np.int64, np.float32, np.float64]
# Both sides take the same parameter names.
MODES = {
    "reversible": {},
    "fixed_rate": {"rate": 6.5},
    "fixed_accuracy": {"tolerance": 1e-2},
    "fixed_precision": {"precision": 13},
}
SHAPES = [(11,), (5, 6), (3, 5, 6), (2, 3, 5, 6),
          # whole blocks inside and partial ones at the ends; the last codes
          # to more than the decoder reads in one piece
          (13, 9, 10), (5, 4, 6, 7), (150, 170)]
# Narrow integers are coded as int32 scaled to the top bits, unsigned ones centred.
NARROW = {"u1": (128, 23), "i1": (0, 23), "<u2": (32768, 15), "<i2": (0, 15)}


def field(shape, dtype, seed=0):
    """A random walk along the last axis: smooth enough to compress, never trivial."""
    rng = np.random.default_rng(seed)
    values = np.cumsum(rng.standard_normal(shape), axis=-1) * 100
    return values.astype(dtype)


def decode(stream, shape, dtype, **options):
    raw = q.qv_zfp_decode(stream, shape, np.dtype(dtype).str, **options)
    return np.frombuffer(raw, dtype=dtype).reshape(shape)


@pytest.mark.parametrize("dtype, mode", list(itertools.product(DTYPES, MODES)))
def test_streams_match_zfpy_both_ways(dtype, mode):
    params = MODES[mode]
    for shape in SHAPES:
        array = field(shape, dtype)
        ours = q.qv_zfp_encode(array.tobytes(), shape, np.dtype(dtype).str, mode=mode, **params)
        theirs = zfpy.compress_numpy(array, write_header=True, **params)
        assert ours == theirs, shape

        # Each side decodes the other's stream to what it decodes from its own.
        reference = zfpy.decompress_numpy(theirs)
        assert np.array_equal(zfpy.decompress_numpy(ours), reference), shape
        back = decode(theirs, shape, dtype, mode=mode, **params)
        assert np.array_equal(back, reference), shape
        if mode == "reversible":
            assert np.array_equal(back, array), shape


@pytest.mark.parametrize("dtype, mode", list(itertools.product(NARROW, MODES)))
def test_narrow_streams_match_zfpy_on_the_scaled_int32_values(dtype, mode):
    params = MODES[mode]
    offset, shift = NARROW[dtype]
    info = np.iinfo(dtype)
    for shape in SHAPES:
        walk = field(shape, np.float64, seed=1) / 100
        array = np.clip((info.min + info.max) / 2 + walk * (info.max - info.min) / 40,
                        info.min, info.max).astype(dtype)
        scaled = (array.astype(np.int32) - offset) << shift
        ours = q.qv_zfp_encode(array.tobytes(), shape, dtype, mode=mode, **params)
        theirs = zfpy.compress_numpy(scaled, write_header=True, **params)
        assert ours == theirs, shape

        wide = zfpy.decompress_numpy(theirs)
        expected = (np.clip(wide >> shift, -(1 << (info.bits - 1)), (1 << (info.bits - 1)) - 1) + offset).astype(dtype)
        assert np.array_equal(decode(theirs, shape, dtype, mode=mode, **params), expected), shape


@pytest.mark.parametrize("mode", MODES)
def test_cut_streams_are_refused_and_trailing_bytes_accepted(mode):
    params = MODES[mode]
    shape = (150, 170)
    array = field(shape, np.float64, seed=2)
    stream = zfpy.compress_numpy(array, write_header=True, **params)
    whole = decode(stream, shape, np.float64, mode=mode, **params)
    for cut in (len(stream) // 2, len(stream) // 10, 24, len(stream) - 8):
        with pytest.raises(ValueError) as caught:
            q.qv_zfp_decode(stream[:cut], shape, "f8", mode=mode, **params)
        if mode == "fixed_rate":
            assert str(caught.value).startswith(
                f"malformed codestream at byte 0: qv_zfp: fixed-rate stream is {cut} bytes, computed size is ")
        else:
            assert re.fullmatch(
                rf"malformed codestream at byte 0: qv_zfp: stream is {cut} bytes but block \d+ of 1634 "
                r"reads past its end", str(caught.value)), str(caught.value)
    if mode != "fixed_rate":
        padded = decode(stream + bytes(40), shape, np.float64, mode=mode, **params)
        assert np.array_equal(padded, whole)


def test_legacy_dims_squeeze_matches_zfpy_on_the_squeezed_array():
    array = field((6, 7), np.float32, seed=3)
    chunk_shape = (1, 6, 1, 7)
    ours = q.qv_zfp_encode(array.tobytes(), chunk_shape, "f4", dims=3)
    assert ours == zfpy.compress_numpy(array.reshape(1, 6, 7), write_header=True)
    assert np.array_equal(decode(ours, chunk_shape, np.float32, dims=3).reshape(6, 7), array)
    with pytest.raises(ValueError, match=r"declares dimensions \[7, 6, 1, 0\], expected \[7, 1, 6, 1\]"):
        q.qv_zfp_decode(ours, chunk_shape, "f4")


@pytest.mark.parametrize(
    "dtype, extremes",
    [("u1", [0, 255]), ("|i1", [-128, 127]), ("<u2", [0, 65535]), ("int16", [-32768, 32767])],
)
def test_narrow_integers_round_trip_and_saturate(dtype, extremes):
    low, high = extremes
    board = np.where(np.indices((8, 8)).sum(axis=0) % 2 == 1, high, low).astype(dtype)
    stream = q.qv_zfp_encode(board.tobytes(), board.shape, dtype)
    assert np.array_equal(decode(stream, board.shape, board.dtype), board)

    # Few bit planes overshoot both ends; the values clamp instead of wrapping.
    lossy = q.qv_zfp_encode(board.tobytes(), board.shape, dtype, mode="fixed_precision", precision=3)
    back = decode(lossy, board.shape, board.dtype, mode="fixed_precision", precision=3)
    span = high - low
    assert np.abs(back.astype(np.int64) - board.astype(np.int64)).max() < span // 4


def test_codec_errors_reach_python_as_value_errors():
    array = field((8, 4), np.float32)
    stream = q.qv_zfp_encode(array.tobytes(), array.shape, "f4")
    cases = [
        (lambda: q.qv_zfp_decode(stream, (8, 4), "i4"),
         "malformed codestream at byte 0: qv_zfp: stream holds float samples, expected int32"),
        (lambda: q.qv_zfp_encode(array.tobytes(), (8, 4), "f4", mode="fixed_rate", rate=float("nan")),
         "invalid argument: qv_zfp: fixed-rate mode needs a positive finite rate, got NaN"),
        (lambda: q.qv_zfp_encode(array.tobytes(), (8, 4), "f4", mode="fixed_rate", rate=1e20),
         "invalid argument: qv_zfp: fixed-rate mode with rate 100000000000000000000 gives "
         "4294967295 bits per block; a stream header records 1..=32768"),
        (lambda: q.qv_zfp_decode(b"", (8, 4), "f4"),
         "malformed codestream at byte 0: qv_zfp: invalid ZFP header magic"),
        (lambda: q.qv_zfp_encode(array.tobytes(), (8, 4), "f4", mode="lossless"),
         "unsupported: zfp: unknown mode lossless"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == text
