"""Lossless HTJ2K and ZFP chunk codecs for chunked N-dimensional array stores."""

from quarvel._quarvel import htj2k_decode, htj2k_encode, qv_zfp_decode, qv_zfp_encode, version

__version__ = version()

__all__ = ["__version__", "htj2k_encode", "htj2k_decode", "qv_zfp_encode", "qv_zfp_decode"]


def __getattr__(name: str):
    # quarvel.zarr and quarvel.numcodecs import zarr and numcodecs, which the
    # core package does not depend on: they load on first use.
    if name in ("zarr", "numcodecs"):
        import importlib

        return importlib.import_module(f"quarvel.{name}")
    raise AttributeError(f"module 'quarvel' has no attribute {name!r}")
