"""Lossless HTJ2K and ZFP chunk codecs for chunked N-dimensional array stores."""

from quarvel._quarvel import htj2k_decode, htj2k_encode, qv_zfp_decode, qv_zfp_encode, version

__version__ = version()

__all__ = ["__version__", "htj2k_encode", "htj2k_decode", "qv_zfp_encode", "qv_zfp_decode"]
