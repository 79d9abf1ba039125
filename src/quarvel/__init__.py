"""Lossless HTJ2K and ZFP chunk codecs for chunked N-dimensional array stores."""

from quarvel import _reader
from quarvel._quarvel import htj2k_decode, htj2k_encode, qv_zfp_decode, qv_zfp_encode, version

__version__ = version()

__all__ = ["__version__", "htj2k_encode", "htj2k_decode", "htj2k_decode_level", "qv_zfp_encode", "qv_zfp_decode"]


def htj2k_decode_level(chunk, shape, dtype, level):
    """Decodes an `htj2k` chunk at a reduced resolution.

    Level 0 is full resolution (the same bytes as `htj2k_decode`); level k
    halves y and x k times, up to the level count the planes were coded
    with, and decodes only resolutions 0 to NL - k of each plane. `shape` is
    the chunk's full shape and `dtype` one of the dtype strings
    `htj2k_decode` takes. Returns native-endian elements in C order, of shape
    ``(*shape[:-2], ceil(y / 2**k), ceil(x / 2**k))``: the reversible 5/3
    low-pass samples with the DC level shift, clamped to each plane's
    declared depth, as a JPEG 2000 decoder gives that resolution.
    """
    if not isinstance(chunk, bytes):
        raise TypeError(f"argument 'chunk': expected bytes, got {type(chunk).__name__}")
    return _reader.decode(chunk, len(chunk), shape, dtype, level)


def __getattr__(name: str):
    # quarvel.zarr and quarvel.numcodecs import zarr and numcodecs, which the
    # core package does not depend on: they load on first use.
    if name in ("zarr", "numcodecs"):
        import importlib

        return importlib.import_module(f"quarvel.{name}")
    raise AttributeError(f"module 'quarvel' has no attribute {name!r}")
