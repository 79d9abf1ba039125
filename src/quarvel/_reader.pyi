from collections.abc import Sequence
from typing import SupportsIndex

from typing_extensions import Buffer

def plan(
    head: Buffer,
    chunk_size: SupportsIndex,
    shape: Sequence[SupportsIndex],
    level: SupportsIndex,
    planes: Sequence[SupportsIndex] | None = None,
) -> tuple[int, list[tuple[int, int]]]:
    """Plans a read of an `htj2k` chunk of `chunk_size` bytes from its first bytes,
    `head`: the planes wanted (ascending plane numbers; all when None) at
    `level` (0 is full resolution, k halves y and x k times). Returns
    `(head_needed, ranges)`: a non-zero `head_needed` asks to plan again with
    that many first bytes; otherwise `ranges` lists the [start, end) byte
    ranges the read needs, merged where they touch. Every range lies inside
    the chunk."""

def decode(
    head: Buffer,
    chunk_size: SupportsIndex,
    shape: Sequence[SupportsIndex],
    dtype: str,
    level: SupportsIndex,
    planes: Sequence[SupportsIndex] | None = None,
    parts: Sequence[Buffer] | None = None,
    out: Buffer | None = None,
) -> bytes | Buffer:
    """Decodes a planned read: the planes wanted at `level`, in order, as native-
    endian elements in C order, each plane ceil(y / 2**level) x ceil(x / 2**level).
    `parts` holds the bytes of the plan's ranges, in order (any buffers); without
    it `head` is the whole chunk. The result goes into `out`, a writable buffer
    of exactly its size, which is returned, or into a new bytes object. The
    interpreter lock is released while decoding."""
