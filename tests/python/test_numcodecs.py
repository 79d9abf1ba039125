"""The numcodecs codecs: round trips with out=, configurations, refusals, and
zarr v2 arrays in C and F order."""

import json

import numpy as np
import pytest

from conftest import require_module

numcodecs = require_module("numcodecs")
zarr = require_module("zarr")

try:  # numcodecs' own checks; releases from 0.17 no longer ship them
    from numcodecs.tests.common import (
        check_config,
        check_encode_decode,
        check_err_decode_object_buffer,
        check_err_encode_object_buffer,
    )
except ImportError:
    from numcodecs_conventions import (
        check_config,
        check_encode_decode,
        check_err_decode_object_buffer,
        check_err_encode_object_buffer,
    )

from quarvel.numcodecs import Htj2k, Zfp

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def samples(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    values = np.cumsum(rng.standard_normal(shape), axis=-1) * 40
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(np.dtype(dtype))
        values = np.clip(values + (int(info.min) + int(info.max)) / 2, info.min, info.max)
    return values.astype(dtype)


# (codec, array, largest error allowed)
ROUND_TRIPS = [
    (Htj2k(shape=(3, 16, 24), dtype="<u2"), samples((3, 16, 24), "<u2"), 0),
    (Htj2k(shape=[2, 1, 9, 5], dtype=">i2", xy_levels=1, progression="PCRL"), samples((2, 1, 9, 5), ">i2", 1), 0),
    (Htj2k(shape=(7, 30), dtype="uint8"), samples((7, 30), "u1", 2), 0),
    (Zfp(shape=(6, 20), dtype="<i8"), samples((6, 20), "<i8", 3), 0),
    (Zfp(shape=(4, 5, 6), dtype="<f4", mode="fixed_accuracy", tolerance=0.05), samples((4, 5, 6), "<f4", 4), 0.05),
    (Zfp(shape=(64,), dtype=">f8", mode="fixed_precision", precision=30), samples((64,), ">f8", 5), 1e-3),
]


@pytest.mark.parametrize("codec, array, tolerance", ROUND_TRIPS, ids=lambda v: repr(v) if isinstance(v, (Htj2k, Zfp)) else "")
def test_round_trip_with_and_without_out(codec, array, tolerance):
    coded = codec.encode(array)
    assert codec.encode(array.tobytes()) == coded
    assert numcodecs.get_codec(json.loads(json.dumps(codec.get_config()))) == codec

    c_out, f_out, flat_out = np.empty_like(array), np.empty(array.shape, array.dtype, order="F"), bytearray(array.nbytes)
    decoded = [codec.decode(coded), codec.decode(coded, out=c_out), codec.decode(coded, out=f_out),
               np.frombuffer(codec.decode(coded, out=flat_out), array.dtype).reshape(array.shape)]
    assert decoded[1] is c_out and decoded[2] is f_out
    for got in decoded:
        assert got.dtype == array.dtype and got.shape == array.shape
        error = np.abs(got.astype(np.float64) - array.astype(np.float64)).max()
        assert error <= tolerance
    assert (tolerance == 0) == (error == 0)


REFUSALS = [
    (lambda: Htj2k(shape=(4, 4), dtype="<u2").encode(np.zeros((4, 5), "<u2")),
     r"quarvel_htj2k is configured for shape \(4, 4\) and dtype <u2, got an array of shape \(4, 5\) and dtype <u2"),
    (lambda: Htj2k(shape=(4, 4), dtype="<u2").encode(np.zeros((4, 4), ">u2")), r"got an array of shape \(4, 4\) and dtype >u2"),
    (lambda: Zfp(shape=(4, 4), dtype="<f4").encode(b"\0" * 60), r"\(64 bytes\), got a buffer of 60 bytes"),
    (lambda: Htj2k(shape=(4, 6), dtype="<u2").encode(np.zeros((6, 4), "<u2").T), r"codes C-order chunks.*order='C'"),
    (lambda: Htj2k(shape=(4, 4), dtype="<f4"), r"quarvel_htj2k codes 8-, 16- and 32-bit integers only, not float32"),
    (lambda: Zfp(shape=(1, 2, 3, 4, 5), dtype="<f4"), r"quarvel_zfp codes fields of 1 to 4 dimensions"),
    (lambda: Zfp(shape=(4,), dtype="<f4", mode="fixed_rate"), r"quarvel_zfp: mode 'fixed_rate' needs 'rate'"),
    (lambda: Htj2k(shape=(4, 4), dtype="<u2").decode(b"qvht"), r"quarvel_htj2k: malformed codestream at byte 0"),
    (lambda: Htj2k(shape=(4, 4), dtype="<u2").decode(Htj2k(shape=(4, 4), dtype="<u2").encode(bytes(32)), out=bytearray(30)),
     r"out= must be an array of shape \(4, 4\) and dtype <u2, or a C-contiguous buffer of 32 bytes"),
    (lambda: numcodecs.get_codec({"id": "quarvel_htj2k", "shape": [4, 4], "dtype": "u1", "levels": 2}),
     r"quarvel_htj2k: unknown configuration key 'levels'"),
    (lambda: numcodecs.get_codec({"id": "quarvel_zfp", "dtype": "<f4", "mode": "reversible"}), r"quarvel_zfp: 'shape' is required"),
    (lambda: numcodecs.get_codec({"id": "quarvel_zfp", "shape": [0, 4], "dtype": "<f4"}), r"'shape' must be a list of positive integers"),
    (lambda: numcodecs.get_codec({"id": "quarvel_zfp", "shape": [4], "dtype": "<f4", "mode": "reversible", "rate": None}),
     r"'rate' must not be null"),
    (lambda: Zfp(shape=(2, 2), dtype="<f8", mode="fixed_rate", rate=8).encode(np.array([[0, 1], [np.inf, 2]])),
     r"quarvel_zfp: invalid argument: qv_zfp: fixed_rate mode cannot code the non-finite value inf at \[1, 0\]"),
]


@pytest.mark.parametrize("action, pattern", REFUSALS)
def test_refusals(action, pattern):
    with pytest.raises(ValueError, match=pattern):
        action()


# numcodecs' own checks, those that apply to codecs made for one chunk shape.
@pytest.mark.parametrize("codec, array", [
    (Htj2k(shape=(2, 10, 12), dtype="<i2"), samples((2, 10, 12), "<i2", 7)),
    (Zfp(shape=(10,), dtype=np.arange(10).dtype), np.arange(10)),
    (Zfp(shape=(9, 11), dtype="<f4", mode="fixed_accuracy", tolerance=1e-3), samples((9, 11), "<f4", 8)),
], ids=["htj2k", "zfp", "zfp lossy"])
def test_numcodecs_checks(codec, array):
    check_encode_decode(array, codec, precision=3 if codec.options.get("mode") == "fixed_accuracy" else None)
    check_config(codec)
    check_err_encode_object_buffer(codec)
    if codec.shape == (10,):  # the check encodes np.arange(10)
        check_err_decode_object_buffer(codec)
    else:
        with pytest.raises(TypeError):
            codec.decode(codec.encode(array), out=np.empty(array.shape, dtype=object))


@pytest.mark.parametrize("order", ["C", "F"])
def test_zarr_v2_arrays(tmp_path, order):
    data = samples((5, 40, 30), "<u2", seed=6)
    chunks = (2, 32, 16)
    z = zarr.create_array(tmp_path, shape=data.shape, chunks=chunks, dtype=data.dtype, zarr_format=2, order=order,
                          filters=None, compressors=Htj2k(shape=chunks, dtype="<u2"))
    if order == "F":
        with pytest.raises(ValueError, match=r"quarvel_htj2k codes C-order chunks"):
            z[...] = data
        assert not list((tmp_path).glob("[0-9]*"))  # no chunk was stored
        return
    z[...] = data
    reopened = zarr.open_array(tmp_path, mode="r")
    assert reopened.metadata.compressor == Htj2k(shape=chunks, dtype="<u2")
    np.testing.assert_array_equal(reopened[...], data)
    np.testing.assert_array_equal(reopened[4, 3:35, 29], data[4, 3:35, 29])
