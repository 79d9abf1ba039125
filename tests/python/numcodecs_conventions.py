"""numcodecs' conventions for codecs, as its own test helpers check them:
numcodecs 0.16 ships those helpers (numcodecs.tests.common), 0.17 no longer
does, so the same checks are written here for the releases without them.

- encode takes any buffer-protocol object, decode any too, and decodes into
  a NumPy array or a bytearray given as out=;
- the configuration survives JSON and numcodecs.get_codec;
- object arrays are refused with TypeError, to encode or as out=."""

import array
import json

import numpy as np
from numcodecs import get_codec


def _same(expected, result, precision):
    result = np.frombuffer(memoryview(result).cast("B"), dtype=expected.dtype).reshape(
        expected.shape, order="F" if expected.flags.f_contiguous and not expected.flags.c_contiguous else "C")
    if precision is None:
        np.testing.assert_array_equal(result, expected)
    else:
        np.testing.assert_array_almost_equal(result, expected, decimal=precision)


def check_encode_decode(arr, codec, precision=None):
    raw = arr.tobytes(order="A")
    for source in (arr, raw, bytearray(raw), array.array("b", raw)):
        _same(arr, np.asarray(codec.decode(codec.encode(source))), precision)
    coded = bytes(codec.encode(arr))
    for source in (coded, bytearray(coded), array.array("b", coded), np.frombuffer(coded, dtype="u1")):
        _same(arr, np.asarray(codec.decode(source)), precision)
    for out in (np.empty_like(arr), bytearray(arr.nbytes)):
        codec.decode(coded, out=out)
        _same(arr, out, precision)


def check_config(codec):
    assert codec == get_codec(json.loads(json.dumps(codec.get_config())))


def check_err_encode_object_buffer(codec):
    import pytest

    with pytest.raises(TypeError):
        codec.encode(np.array(["foo", "bar", "baz"], dtype=object))


def check_err_decode_object_buffer(codec):
    import pytest

    coded = codec.encode(np.arange(10))
    with pytest.raises(TypeError):
        codec.decode(coded, out=np.empty(10, dtype=object))
