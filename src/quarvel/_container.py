"""The htj2k container as seen from a partial read: where the header and the
plane index end, where each plane's codestream lies, and an index-less
container of a few planes for htj2k_decode.

Layout (little-endian): "qvht", version 1, flags (bit 0: index present),
xy_levels, ndim; ndim u32 extents; if indexed, one entry per (y, x) plane:
u64 offset, u32 length, (xy_levels + 1) u32 resolution prefix lengths; then
the codestreams back to back, in plane order."""

from __future__ import annotations

import struct

import numpy as np

MAGIC = b"qvht"
VERSION = 1
PREFIX = struct.Struct("<4sBBBB")


def header_size(ndim: int) -> int:
    return PREFIX.size + 4 * ndim


def entry_size(xy_levels: int) -> int:
    return 16 + 4 * xy_levels


def index_end(ndim: int, planes: int, xy_levels: int) -> int:
    return header_size(ndim) + planes * entry_size(xy_levels)


def read_header(data: bytes, shape: tuple[int, ...]) -> tuple[bool, int]:
    """(indexed, xy_levels) of a chunk that must hold `shape`; ValueError on
    anything else."""
    if len(data) < PREFIX.size:
        raise ValueError(f"htj2k chunk is {len(data)} bytes, shorter than the {PREFIX.size}-byte header prefix")
    magic, version, flags, xy_levels, ndim = PREFIX.unpack_from(data)
    if magic != MAGIC:
        raise ValueError(f"not an htj2k chunk: it starts with {magic!r}, not {MAGIC!r}")
    if version != VERSION:
        raise ValueError(f"htj2k chunk container version {version} is not {VERSION}")
    if flags > 1:
        raise ValueError(f"htj2k chunk header has unknown flags {flags:#04x}")
    if xy_levels > 32:
        raise ValueError(f"htj2k chunk header declares {xy_levels} xy_levels, more than 32")
    if ndim != len(shape):
        raise ValueError(f"htj2k chunk header declares {ndim} dimensions, the array's chunks have {len(shape)}")
    if len(data) < header_size(ndim):
        raise ValueError(f"htj2k chunk header is truncated: {len(data)} of {header_size(ndim)} bytes")
    extents = struct.unpack_from(f"<{ndim}I", data, PREFIX.size)
    if extents != tuple(shape):
        raise ValueError(f"htj2k chunk header declares shape {extents}, the array's chunks are {tuple(shape)}")
    return bool(flags & 1), xy_levels


def plane_ranges(data: bytes, shape: tuple[int, ...], xy_levels: int, planes: np.ndarray) -> list[tuple[int, int]]:
    """[start, end) byte ranges of the codestreams of `planes` (ascending plane
    numbers), read from the index in `data` (which holds at least header and
    index). The whole index is checked as the native reader checks it."""
    count = int(np.prod(shape[:-2], dtype=np.int64))
    start, end = header_size(len(shape)), index_end(len(shape), count, xy_levels)
    if len(data) < end:
        raise ValueError(f"htj2k plane index is truncated: the chunk holds {len(data)} of its {end} bytes")
    layout = np.dtype([("offset", "<u8"), ("length", "<u4"), ("prefix", "<u4", (xy_levels + 1,))])
    table = np.frombuffer(data, dtype=layout, count=count, offset=start)
    offsets = table["offset"].astype(np.uint64)
    lengths = table["length"].astype(np.uint64)
    if np.any(offsets > np.uint64(2**64 - 1) - lengths):
        raise ValueError("htj2k plane index holds a byte range past 2^64")
    ends = offsets + lengths
    previous_ends = np.concatenate([np.array([end], dtype=np.uint64), ends[:-1]])
    overlapping = np.flatnonzero(offsets < previous_ends)
    if overlapping.size:
        raise ValueError(f"htj2k plane index: plane {overlapping[0]} overlaps the index or the plane before it")
    return [(int(offsets[p]), int(ends[p])) for p in planes]


def merged(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Ranges that touch joined into one, so neighbouring planes cost one request."""
    joined: list[tuple[int, int]] = []
    for start, end in ranges:
        if joined and joined[-1][1] == start:
            joined[-1] = (joined[-1][0], end)
        else:
            joined.append((start, end))
    return joined


def indexless_container(xy_levels: int, planes: int, height: int, width: int, codestreams: bytes) -> bytes:
    """A (planes, height, width) container without index around codestreams
    laid back to back; htj2k_decode finds each one by its own end marker."""
    return PREFIX.pack(MAGIC, VERSION, 0, xy_levels, 3) + struct.pack("<3I", planes, height, width) + codestreams
