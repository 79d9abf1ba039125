"""Reading planes of an htj2k chunk at a resolution level from a store: the
chunk's header and plane index first, then only the byte ranges the native
planner names (the planes' codestreams, or their prefixes below full
resolution), fetched concurrently, then one native decode in a worker thread
with the interpreter lock released."""

from __future__ import annotations

import asyncio
import math
from collections.abc import Awaitable, Callable
from typing import Any

import numpy as np

from quarvel import _checks, _reader

# fetch(start, end): bytes [start, end) of the chunk as a buffer, or None when the chunk is missing.
Fetch = Callable[[int, int], Awaitable[Any]]


def index_end(shape: tuple[int, ...], xy_levels: int) -> int:
    """Where the header and plane index of a chunk of `shape` end."""
    planes = math.prod(shape[:-2])
    return 8 + 4 * len(shape) + planes * (16 + 4 * xy_levels)


def reduced(extent: int, level: int) -> int:
    """ceil(extent / 2**level)"""
    return (extent + (1 << level) - 1) >> level


def level_plane_shape(shape: tuple[int, ...], level: int) -> tuple[int, int]:
    return reduced(shape[-2], level), reduced(shape[-1], level)


async def read_planes(
    fetch: Fetch,
    size: Awaitable[int | None],
    shape: tuple[int, ...],
    dtype: np.dtype,
    level: int,
    planes: np.ndarray | None,
    xy_levels: int,
) -> np.ndarray | None:
    """Planes of a chunk of `shape` (all when `planes` is None) at `level`,
    as a native-endian array of shape (planes, y', x'); None when the chunk is
    missing. `size` gives the chunk's byte size (None: missing); the first
    request, sized for `xy_levels`, goes out with it, and a chunk that
    declares more levels costs one more."""
    guess = index_end(shape, xy_levels)
    chunk_size, head = await asyncio.gather(size, fetch(0, guess))
    if chunk_size is None or head is None:
        return None
    head = np.asarray(head)[:chunk_size]
    while True:
        needed, ranges = _reader.plan(head, chunk_size, shape, level, planes)
        if not needed:
            break
        head = await fetch(0, needed)
        if head is None:
            return None
        head = np.asarray(head)
        if len(head) < needed:
            # The store's object shrank since its size was asked.
            raise ValueError(f"the chunk of {chunk_size} bytes ends after {len(head)} of the {needed} bytes of its header and index")
    # Ranges the head already holds (all of a small chunk) are not fetched again.
    parts = await asyncio.gather(*(_held_or_fetched(head, fetch, start, end) for start, end in ranges))
    count = math.prod(shape[:-2]) if planes is None else len(planes)
    out = np.empty((count, *level_plane_shape(shape, level)), dtype=dtype.newbyteorder("="))
    code = _checks.dtype_code(dtype)
    await asyncio.to_thread(_reader.decode, head, chunk_size, shape, code, level, planes, parts, out)
    return out


async def _held_or_fetched(head: np.ndarray, fetch: Fetch, start: int, end: int) -> Any:
    if end <= len(head):
        return head[start:end]
    part = await fetch(start, end)
    # The planner checked the range against the chunk's size; a store that
    # has less now lost bytes since, which the decoder refuses by size.
    return b"" if part is None else np.asarray(part)


def decode_whole(chunk: Any, shape: tuple[int, ...], dtype: np.dtype, out: np.ndarray | None = None) -> np.ndarray:
    """A whole chunk (any buffer) decoded at full resolution into `out` (a
    C-contiguous native-endian array of the chunk's size) or a new array."""
    if out is None:
        out = np.empty(shape, dtype=dtype.newbyteorder("="))
    view = memoryview(chunk).cast("B")
    _reader.decode(view, view.nbytes, shape, _checks.dtype_code(dtype), 0, out=out)
    return out
