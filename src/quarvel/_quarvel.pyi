from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

__all__: list[str]

def version() -> str:
    """Version string reported by `quarvel.__version__`."""

def htj2k_encode(
    chunk: bytes,
    shape: Sequence[SupportsIndex],
    dtype: str,
    *,
    xy_levels: SupportsIndex = 5,
    reversible: bool = True,
    progression: str = "RPCL",
    index: bool = True,
) -> bytes:
    """Encodes a chunk (native-endian elements, C order, trailing dims `(y, x)`)
    into the `htj2k` container `[header | plane index | codestreams…]`.

    The 32-bit HT datapath bounds the values: with D = 30, 29, 28 or 27 bits for
    xy_levels 0, 1, 2..5 or 6..32, int32 samples lie in [-2^(D-1), 2^(D-1) - 1]
    and uint32 samples in [0, 2^D - 1] ([-2^27, 2^27 - 1] and [0, 2^28 - 1] at
    the default 5); a plane beyond is refused with a ValueError naming them."""

def htj2k_decode(chunk: bytes, shape: Sequence[SupportsIndex], dtype: str) -> bytes:
    """Decodes an `htj2k` chunk back to native-endian elements in C order."""

def qv_zfp_encode(
    chunk: bytes,
    shape: Sequence[SupportsIndex],
    dtype: str,
    *,
    mode: str = "reversible",
    rate: SupportsFloat | SupportsIndex | None = None,
    tolerance: SupportsFloat | SupportsIndex | None = None,
    precision: SupportsIndex | None = None,
    dims: SupportsIndex | None = None,
) -> bytes:
    """Encodes a chunk (native-endian elements, C order) into a `zfp` ZFP
    stream (full ZFP header + payload). Without `dims` the chunk shape maps
    directly onto the 1-4D field (the registered `zfp` semantics); `dims`
    selects the legacy `qv_zfp` squeeze-and-pad mapping.

    u1, i1, u2 and i2 chunks are coded as int32 values scaled to the top
    bits, so a plain zfp reader returns the scaled values."""

def qv_zfp_decode(
    chunk: bytes,
    shape: Sequence[SupportsIndex],
    dtype: str,
    *,
    mode: str = "reversible",
    rate: SupportsFloat | SupportsIndex | None = None,
    tolerance: SupportsFloat | SupportsIndex | None = None,
    precision: SupportsIndex | None = None,
    dims: SupportsIndex | None = None,
) -> bytes:
    """Decodes a `zfp` chunk back to native-endian elements in C order.
    The stream's header must match the configuration."""
