"""quarvel's codecs for zarr v3: array-to-bytes codecs (serializers) found by
name through the ``zarr.codecs`` entry points, so a store written with them
opens without importing quarvel.

    zarr.create_array(store, shape=..., chunks=..., dtype="uint16",
                      serializer=quarvel.zarr.Htj2kCodec())  # or {"name": "quarvel.htj2k"}

- ``quarvel.htj2k``: lossless HTJ2K of every (y, x) plane, in a container
  with a plane index; reading a few planes of a chunk fetches only the
  header, the index and those planes' bytes. ``Level(array, k)`` views such
  an array at a reduced resolution and ``multiscale(array)`` lists every
  level: each fetches only the prefixes of the codestreams its resolution
  needs.
- ``quarvel.zfp``: one zfp stream with full header per chunk.

Chunks reach the native codec in C order and native byte order, whatever
the array's memory order and dtype byte order; the native calls run in
worker threads and release the interpreter lock.
"""

from __future__ import annotations

import asyncio
import itertools
import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin
from zarr.abc.store import RangeByteRequest
from zarr.storage import StorePath

from quarvel import _checks, _chunk_reads
from quarvel._quarvel import htj2k_encode, qv_zfp_decode, qv_zfp_encode

if TYPE_CHECKING:
    from typing import Self

    from zarr.abc.store import ByteGetter
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.indexing import SelectorTuple

__all__ = ["Htj2kCodec", "Level", "ZfpCodec", "multiscale"]

HTJ2K_NAME = "quarvel.htj2k"
ZFP_NAME = "quarvel.zfp"


def _configuration(name: str, data: Any, *, required: bool) -> dict:
    if not isinstance(data, dict):
        raise ValueError(f"{name}: expected a dict with 'name' and 'configuration', got {data!r}")
    _checks.refuse_unknown_keys(name, data, ("name", "configuration"))
    if data.get("name") != name:
        raise ValueError(f"{name}: 'name' must be {name!r}, got {data.get('name')!r}")
    if "configuration" not in data:
        if required:
            raise ValueError(f"{name}: 'configuration' is required")
        return {}
    configuration = data["configuration"]
    if not isinstance(configuration, dict):
        raise ValueError(f"{name}: 'configuration' must be a dict, got {configuration!r}")
    return configuration


def _chunk_shape(shape: tuple[int, ...], chunk_grid: ChunkGrid) -> tuple[int, ...]:
    """The largest chunk of the grid, which the checks judge for all of them.
    A rectilinear grid (zarr 3.2 and later) lists each dimension's edges, or
    one step for all; its largest chunk takes the largest edge of each."""
    regular = getattr(chunk_grid, "chunk_shape", None)
    if regular is not None:
        return tuple(regular)
    edges = getattr(chunk_grid, "chunk_shapes", None)
    if edges is not None:
        return tuple(edge if isinstance(edge, int) else max(edge) for edge in edges)
    return tuple(shape)


def _native_input(owner: str, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> tuple[bytes, tuple[int, ...], str]:
    """The chunk's elements in C order and native byte order, its shape and dtype
    code, taken as zarr's decode will ask for it back: in the chunk spec's shape
    and dtype. zarr's numcodecs filters hand over what they make (Delta a
    flattened chunk, BitRound integers for floats), while reads pass the spec;
    a chunk stored in any other terms could never be read back."""
    array = chunk_array.as_numpy_array()
    dtype = chunk_spec.dtype.to_native_dtype()
    if array.dtype.newbyteorder("=") != dtype.newbyteorder("=") or array.size != math.prod(chunk_spec.shape):
        raise ValueError(
            f"{owner}: the filters ahead of this codec hand over {array.dtype} data of shape {array.shape}, "
            f"but zarr reads the chunk back as {dtype} of shape {tuple(chunk_spec.shape)} (the chunk spec); "
            "refused, as the stored chunk could not be read back"
        )
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    # tobytes() writes C order from any layout: one copy for a view of the
    # array being stored, an F-order chunk or a contiguous one alike. Only the
    # shape of a filter's output may differ from the spec's; the C-order
    # elements are what a read in the spec's shape gives back.
    return array.tobytes(), tuple(chunk_spec.shape), _checks.dtype_code(array.dtype)


def _output(raw: bytes, chunk_spec: ArraySpec) -> np.ndarray:
    dtype = chunk_spec.dtype.to_native_dtype()
    array = np.frombuffer(raw, dtype=dtype.newbyteorder("=")).reshape(chunk_spec.shape)
    return array if dtype.isnative else array.astype(dtype)


def _native_call(owner: str, call, *args, **kwargs):
    """The call, its ValueError prefixed with the codec's name."""
    try:
        return call(*args, **kwargs)
    except ValueError as error:
        raise ValueError(f"{owner}: {error}") from error


@dataclass(frozen=True)
class Htj2kCodec(ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin):
    """Lossless HTJ2K per (y, x) plane for 8-, 16- and 32-bit integer chunks
    of 2 to 32 dimensions, with a plane index for partial reads.

    Values of 32-bit chunks must fit the 32-bit HT datapath, from which the
    wavelet takes a few bits: int32 chunks take values in [-2^(D-1), 2^(D-1) - 1]
    and uint32 chunks values in [0, 2^D - 1], D being 30 at xy_levels 0, 29 at 1,
    28 at 2 to 5 and 27 at 6 and more. At the default xy_levels 5 that is
    [-2^27, 2^27 - 1] for int32 and [0, 2^28 - 1] for uint32. A chunk with a
    value outside is refused at write with a ValueError that names the range;
    8- and 16-bit chunks always fit.

    The stored format: docs/quarvel.htj2k/README.md."""

    is_fixed_size = False

    xy_levels: int = 5
    progression: str = "RPCL"

    def __init__(self, *, xy_levels: int = 5, progression: str = "RPCL") -> None:
        options = _checks.htj2k_options(HTJ2K_NAME, xy_levels, progression)
        object.__setattr__(self, "xy_levels", options["xy_levels"])
        object.__setattr__(self, "progression", options["progression"])

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        configuration = _configuration(HTJ2K_NAME, data, required=False)
        _checks.refuse_unknown_keys(HTJ2K_NAME, configuration, ("xy_levels", "progression"))
        return cls(**configuration)

    def to_dict(self) -> dict[str, Any]:
        return {"name": HTJ2K_NAME, "configuration": {"xy_levels": self.xy_levels, "progression": self.progression}}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: ChunkGrid) -> None:
        _checks.check_htj2k_chunk(HTJ2K_NAME, dtype.to_native_dtype(), _chunk_shape(shape, chunk_grid))

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        # Checked here too: inside sharding_indexed zarr never calls validate.
        _checks.check_htj2k_chunk(HTJ2K_NAME, chunk_spec.dtype.to_native_dtype(), chunk_spec.shape)
        raw, shape, code = _native_input(HTJ2K_NAME, chunk_array, chunk_spec)
        coded = _native_call(
            HTJ2K_NAME, htj2k_encode, raw, shape, code, xy_levels=self.xy_levels, progression=self.progression
        )
        return chunk_spec.prototype.buffer.from_bytes(coded)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        dtype = chunk_spec.dtype.to_native_dtype()
        _checks.check_htj2k_chunk(HTJ2K_NAME, dtype, chunk_spec.shape)
        chunk = _native_call(HTJ2K_NAME, _chunk_reads.decode_whole, chunk_bytes.as_numpy_array(), chunk_spec.shape, dtype)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(_in_dtype(chunk, dtype))

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _decode_partial_single(
        self, byte_getter: ByteGetter, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer | None:
        """zarr reads through here whenever this codec is the whole pipeline.
        A selection that needs every plane reads the chunk whole; one that
        needs fewer reads header and index, then only its planes' bytes."""
        shape = chunk_spec.shape
        planes = _planes_touched(selection, shape)
        # Inside a shard zarr hands over the chunk's bytes, already in memory;
        # a store that learns a size by reading the value is read whole.
        if planes is None or not isinstance(byte_getter, StorePath) or not _sizes_without_reading(byte_getter.store):
            return await self._read_whole(byte_getter, selection, chunk_spec)
        dtype = chunk_spec.dtype.to_native_dtype()
        _checks.check_htj2k_chunk(HTJ2K_NAME, dtype, shape)
        read = _chunk_reads.read_planes(
            _store_fetch(byte_getter, chunk_spec.prototype), _store_size(byte_getter), shape, dtype, 0, planes, self.xy_levels
        )
        stack = await _native_call_async(HTJ2K_NAME, read)
        if stack is None:
            return None
        # A chunk-sized array of zeros costs no memory until written, so the
        # planes go to their places and the selection applies as to a whole
        # chunk; the planes left out are never looked at.
        chunk = np.zeros(shape, dtype=stack.dtype)
        chunk.reshape(-1, *shape[-2:])[planes] = stack
        picked = _in_dtype(np.asarray(chunk[selection]), dtype)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(picked)

    async def _read_whole(
        self, byte_getter: ByteGetter, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer | None:
        chunk_bytes = await byte_getter.get(prototype=chunk_spec.prototype)
        if chunk_bytes is None:
            return None
        chunk = await self._decode_single(chunk_bytes, chunk_spec)
        return chunk[selection]


def _in_dtype(array: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """A native-endian array decoded for `dtype`, in that dtype's byte order."""
    return array if dtype.isnative else array.astype(dtype)


async def _native_call_async(owner: str, call):
    """The awaited call, its ValueError prefixed with the codec's name."""
    try:
        return await call
    except ValueError as error:
        raise ValueError(f"{owner}: {error}") from error


def _store_fetch(store_path: StorePath, prototype: Any, offset: int = 0):
    """Fetches bytes [start, end) of the object at `store_path` (of the part
    of it that starts at `offset`) as a uint8 array, or None."""

    async def fetch(start: int, end: int) -> np.ndarray | None:
        part = await store_path.get(prototype=prototype, byte_range=RangeByteRequest(offset + start, offset + end))
        return None if part is None else part.as_numpy_array()

    return fetch


async def _store_size(store_path: StorePath) -> int | None:
    """The size of the object at `store_path`, asked of the store without
    reading it; None when there is none."""
    try:
        return await store_path.store.getsize(store_path.path)
    except FileNotFoundError:
        return None


def _sizes_without_reading(store: Any) -> bool:
    """Whether the store tells an object's size without reading it: the
    fallback of zarr's Store base class reads the whole value."""
    from zarr.abc.store import Store

    return type(store).getsize is not Store.getsize


def _whole_object(store_path: StorePath, prototype: Any) -> tuple:
    """A fetch and a size served from one read of the whole object."""
    read: list[asyncio.Task] = []

    async def whole() -> np.ndarray | None:
        if not read:
            read.append(asyncio.ensure_future(store_path.get(prototype=prototype)))
        value = await read[0]
        return None if value is None else value.as_numpy_array()

    async def fetch(start: int, end: int) -> np.ndarray | None:
        value = await whole()
        return None if value is None else value[start:end]

    async def size() -> int | None:
        value = await whole()
        return None if value is None else len(value)

    return fetch, size()


def _planes_touched(selection: SelectorTuple, shape: tuple[int, ...]) -> np.ndarray | None:
    """Ascending numbers of the (y, x) planes a chunk selection reads, or None
    when it reads them all (or is of a form not worth taking apart)."""
    count = int(np.prod(shape[:-2], dtype=np.int64))
    if count == 1 or not isinstance(selection, tuple) or len(selection) != len(shape):
        return None
    # Indexing the plane numbers with the leading selectors marks the planes
    # read, for basic, orthogonal (broadcast) and coordinate (pointwise) forms.
    read = np.zeros(count, dtype=bool)
    try:
        read[np.arange(count).reshape(shape[:-2])[selection[:-2]]] = True
    except (IndexError, TypeError, ValueError):
        return None
    return None if read.all() else np.flatnonzero(read)


LEVEL_OWNER = "quarvel.zarr.Level"


@dataclass(frozen=True)
class _Htj2kLayout:
    """Where the htj2k chunks of a zarr v3 array lie: each under its own key,
    or inside shards, under the sharding codec."""

    codec: Htj2kCodec
    chunk_shape: tuple[int, ...]
    sharding: Any  # zarr's ShardingCodec, or None

    @classmethod
    def of(cls, array: Any) -> _Htj2kLayout:
        from zarr.codecs.sharding import ShardingCodec

        metadata = getattr(array, "metadata", None)
        if getattr(metadata, "zarr_format", None) != 3:
            raise ValueError(f"{LEVEL_OWNER} reads zarr v3 arrays whose serializer is {HTJ2K_NAME}, not {array!r}")
        codecs = tuple(metadata.codecs)
        sharding = None
        if len(codecs) == 1 and isinstance(codecs[0], ShardingCodec):
            sharding = codecs[0]
            codecs = tuple(sharding.codecs)
        # Only a chunk stored as the container itself can be read by prefixes:
        # no filter before the serializer, no compressor after it.
        if len(codecs) != 1 or not isinstance(codecs[0], Htj2kCodec):
            names = ", ".join(codec.to_dict()["name"] for codec in codecs)
            raise ValueError(
                f"{LEVEL_OWNER} reads arrays whose chunks are {HTJ2K_NAME} containers as they are stored: "
                f"the serializer {HTJ2K_NAME} alone (create the array with compressors=None), "
                f"directly or inside sharding_indexed; this array's chunks go through {names}"
            )
        chunk_shape = tuple(sharding.chunk_shape) if sharding is not None else tuple(metadata.chunk_grid.chunk_shape)
        return cls(codecs[0], chunk_shape, sharding)


def _check_level(layout: _Htj2kLayout, level: Any) -> int:
    if isinstance(level, bool) or not isinstance(level, (int, np.integer)):
        raise TypeError(f"{LEVEL_OWNER}: the level must be an integer, got {level!r}")
    level = int(level)
    if level < 0:
        raise ValueError(f"{LEVEL_OWNER}: level {level} is below 0")
    if level > layout.codec.xy_levels:
        raise ValueError(
            f"{LEVEL_OWNER}: level {level} is beyond the array's {layout.codec.xy_levels} "
            f"xy_levels ({HTJ2K_NAME} codes that many levels)"
        )
    y, x = layout.chunk_shape[-2:]
    if y % (1 << level) or x % (1 << level):
        raise ValueError(
            f"{LEVEL_OWNER}: level {level} needs chunk (y, x) extents divisible by {1 << level} so that its "
            f"chunks tile it; the array's chunks are {y} x {x}"
        )
    return level


class Level:
    """A lazy, read-only view of a zarr v3 array stored with ``quarvel.htj2k``
    at a reduced resolution: level 0 is the array itself, level k halves y
    and x k times (rounding up). Each chunk read fetches its header, plane
    index and the prefixes of the planes needed, with the store's own byte
    range requests, and decodes only the resolutions the level needs.

        level = Level(array, 2)
        overview = level[0, ::2]                                 # numpy
        stack = dask.array.from_array(level, chunks=level.chunks)

    Indexing takes integers, slices and Ellipsis, as numpy's basic indexing.
    """

    def __init__(self, array: Any, level: int) -> None:
        layout = _Htj2kLayout.of(array)
        self.level = _check_level(layout, level)
        self.array = array
        self._layout = layout
        *leading, y, x = array.shape
        self.shape = (*leading, _chunk_reads.reduced(y, self.level), _chunk_reads.reduced(x, self.level))
        self.dtype = np.dtype(array.dtype)
        self.ndim = len(self.shape)
        *chunk_leading, chunk_y, chunk_x = layout.chunk_shape
        self.chunks = (*chunk_leading, chunk_y >> self.level, chunk_x >> self.level)

    def __repr__(self) -> str:
        return f"<{LEVEL_OWNER} {self.level} of {self.array.store_path}: shape {self.shape}, dtype {self.dtype}>"

    def __dask_tokenize__(self) -> tuple:
        return (LEVEL_OWNER, str(self.array.store_path), self.shape, self.dtype.str, self.level)

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        data = self[...]
        return data if dtype is None else data.astype(dtype, copy=False)

    def __getitem__(self, key: Any) -> np.ndarray:
        picks = _basic_index(key, self.shape)
        box = [(low, high) for low, high, _ in picks]
        if any(low >= high for low, high in box):
            block = np.empty([high - low for low, high in box], dtype=self.dtype)
        else:
            from zarr.core.sync import sync

            block = sync(self._read_box(box))
        return block[tuple(pick for _, _, pick in picks)]

    async def _read_box(self, box: list[tuple[int, int]]) -> np.ndarray:
        """The elements of [low, high) in every dimension."""
        import zarr

        native = self.dtype.newbyteorder("=")
        block = np.empty([high - low for low, high in box], dtype=native)
        limit = asyncio.Semaphore(zarr.config.get("async.concurrency") or 10)
        shard_indexes: dict[tuple[int, ...], asyncio.Task] = {}

        async def place(coords: tuple[int, ...]) -> None:
            # This chunk's part of the box, in the chunk and in the block.
            inside, target = [], []
            for (low, high), extent, c in zip(box, self.chunks, coords):
                origin = c * extent
                start, stop = max(low, origin), min(high, origin + extent)
                inside.append(slice(start - origin, stop - origin))
                target.append(slice(start - low, stop - low))
            async with limit:
                stack = await self._read_chunk(coords, inside[:-2], shard_indexes)
            if stack is None:
                block[tuple(target)] = self.array.fill_value
                return
            picked = stack.reshape(*[s.stop - s.start for s in inside[:-2]], *stack.shape[-2:])
            block[tuple(target)] = picked[(..., inside[-2], inside[-1])]

        ranges = [range(low // extent, (high - 1) // extent + 1) for (low, high), extent in zip(box, self.chunks)]
        await asyncio.gather(*(place(coords) for coords in itertools.product(*ranges)))
        return block if self.dtype.isnative else block.astype(self.dtype)

    async def _read_chunk(
        self, coords: tuple[int, ...], leading: list[slice], shard_indexes: dict
    ) -> np.ndarray | None:
        """The chunk's planes that `leading` selects, at this level."""
        chunk_shape = self._layout.chunk_shape
        counts = chunk_shape[:-2]
        planes = None
        if any(s.start != 0 or s.stop != count for s, count in zip(leading, counts)):
            planes = np.arange(math.prod(counts), dtype=np.int64).reshape(counts)[tuple(leading)].ravel()
        source = await self._source(coords, shard_indexes)
        if source is None:
            return None
        fetch, size = source
        read = _chunk_reads.read_planes(
            fetch, size, chunk_shape, self.dtype, self.level, planes, self._layout.codec.xy_levels
        )
        return await _native_call_async(HTJ2K_NAME, read)

    async def _source(self, coords: tuple[int, ...], shard_indexes: dict) -> tuple | None:
        """How to fetch the chunk's bytes and learn its size: from its own key,
        or as a slice of its shard, whose index is read once per read."""
        from zarr.core.buffer import default_buffer_prototype

        array, sharding = self.array, self._layout.sharding
        prototype = default_buffer_prototype()
        if sharding is None:
            path = array.store_path / array.metadata.encode_chunk_key(coords)
            if not _sizes_without_reading(path.store):
                return _whole_object(path, prototype)
            return _store_fetch(path, prototype), _store_size(path)
        per_shard = tuple(s // c for s, c in zip(array.metadata.chunk_grid.chunk_shape, self._layout.chunk_shape))
        shard = tuple(c // n for c, n in zip(coords, per_shard))
        path = array.store_path / array.metadata.encode_chunk_key(shard)
        if shard not in shard_indexes:
            shard_indexes[shard] = asyncio.ensure_future(sharding._load_shard_index_maybe(path, per_shard))
        index = await shard_indexes[shard]
        found = None if index is None else index.get_chunk_slice(coords)
        if found is None:
            return None
        start, end = found
        return _store_fetch(path, prototype, offset=start), _known(end - start)


async def _known(value: int) -> int:
    return value


def _basic_index(key: Any, shape: tuple[int, ...]) -> list[tuple[int, int, Any]]:
    """Per dimension: the bounding [low, high) of what `key` (integers,
    slices, Ellipsis) selects, and the selection relative to low."""
    key = key if isinstance(key, tuple) else (key,)
    if sum(k is Ellipsis for k in key) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if Ellipsis in key:
        at = key.index(Ellipsis)
        key = key[:at] + (slice(None),) * (len(shape) - len(key) + 1) + key[at + 1 :]
    if len(key) > len(shape):
        raise IndexError(f"too many indices: the level is {len(shape)}-dimensional, {len(key)} were indexed")
    key = key + (slice(None),) * (len(shape) - len(key))
    picks = []
    for k, extent in zip(key, shape):
        if isinstance(k, slice):
            chosen = range(*k.indices(extent))
            if len(chosen) == 0:
                picks.append((0, 0, slice(0, 0)))
                continue
            low = min(chosen[0], chosen[-1])
            end = chosen[-1] - low + (1 if chosen.step > 0 else -1)
            picks.append((low, max(chosen[0], chosen[-1]) + 1, slice(chosen[0] - low, None if end < 0 else end, chosen.step)))
        elif isinstance(k, (int, np.integer)) and not isinstance(k, bool):
            i = int(k) + extent if k < 0 else int(k)
            if not 0 <= i < extent:
                raise IndexError(f"index {int(k)} is out of bounds for an axis of size {extent}")
            picks.append((i, i + 1, 0))
        else:
            raise IndexError(f"{LEVEL_OWNER} takes integers, slices and Ellipsis, not {k!r}")
    return picks


def multiscale(array: Any) -> list[Level]:
    """Every level of a zarr v3 array stored with ``quarvel.htj2k``, from full
    resolution down to the deepest level all its chunks allow (its
    xy_levels, and chunk (y, x) extents divisible by 2**level): the list
    napari's ``add_image(..., multiscale=True)`` takes."""
    layout = _Htj2kLayout.of(array)
    y, x = layout.chunk_shape[-2:]
    deepest = 0
    while deepest < layout.codec.xy_levels and y % (2 << deepest) == 0 and x % (2 << deepest) == 0:
        deepest += 1
    return [Level(array, level) for level in range(deepest + 1)]


@dataclass(frozen=True)
class ZfpCodec(ArrayBytesCodec):
    """One zfp stream with full header per chunk of 1 to 4 dimensions:
    reversible, fixed_rate, fixed_precision or fixed_accuracy.

    The streams are in the zfp library's own format. uint8, int8, uint16 and
    int16 chunks are coded as int32 values scaled to the top bits (uint8 v as
    (v - 128) * 2^23, int16 v as v * 2^15), so a plain zfp reader returns
    those scaled values. The stored format: docs/quarvel.zfp/README.md."""

    is_fixed_size = False

    mode: str = "reversible"
    rate: float | None = None
    precision: int | None = None
    tolerance: float | None = None

    def __init__(
        self,
        *,
        mode: str = "reversible",
        rate: float | None = None,
        precision: int | None = None,
        tolerance: float | None = None,
    ) -> None:
        options = _checks.zfp_options(ZFP_NAME, {"mode": mode, "rate": rate, "precision": precision, "tolerance": tolerance})
        object.__setattr__(self, "mode", options["mode"])
        for key in _checks.ZFP_PARAMETERS:
            object.__setattr__(self, key, options.get(key))

    @property
    def options(self) -> dict[str, Any]:
        """The mode and its parameter, as the native codec takes them."""
        return _checks.zfp_settings(self)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        configuration = _configuration(ZFP_NAME, data, required=True)
        _checks.refuse_unknown_keys(ZFP_NAME, configuration, ("mode", *_checks.ZFP_PARAMETERS))
        if "mode" not in configuration:
            raise ValueError(f"{ZFP_NAME}: 'mode' is required, one of {', '.join(_checks.ZFP_MODES)}")
        if any(value is None for value in configuration.values()):
            key = next(key for key, value in configuration.items() if value is None)
            raise ValueError(f"{ZFP_NAME}: {key!r} must not be null")
        codec = cls(**configuration)
        # Marks a codec read from stored metadata (see evolve_from_array_spec).
        object.__setattr__(codec, "_from_metadata", True)
        return codec

    def to_dict(self) -> dict[str, Any]:
        return {"name": ZFP_NAME, "configuration": self.options}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: ChunkGrid) -> None:
        native = dtype.to_native_dtype()
        chunk_shape = _chunk_shape(shape, chunk_grid)
        _checks.check_zfp_chunk(ZFP_NAME, native, chunk_shape)
        _checks.probe_zfp_options(ZFP_NAME, native, len(chunk_shape), self.options)

    def evolve_from_array_spec(self, array_spec: ArraySpec) -> Self:
        # The one place the array's fill value reaches a codec before anything
        # is stored: validate does not get it. zarr comes here when it opens an
        # array too, so an array stored before this check existed still opens
        # (with a warning) and its chunks read; writes of chunks holding
        # non-finite values are refused by the native encoder either way.
        refusal = _checks.zfp_fill_value_refusal(ZFP_NAME, self.mode, array_spec.fill_value)
        if refusal is not None:
            if not getattr(self, "_from_metadata", False):
                raise ValueError(refusal)
            warnings.warn(f"{refusal}; chunks padded with it are refused at write", UserWarning, stacklevel=2)
        return self

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        _checks.check_zfp_chunk(ZFP_NAME, chunk_spec.dtype.to_native_dtype(), chunk_spec.shape)
        coded = _native_call(ZFP_NAME, qv_zfp_encode, *_native_input(ZFP_NAME, chunk_array, chunk_spec), **self.options)
        return chunk_spec.prototype.buffer.from_bytes(coded)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        dtype = chunk_spec.dtype.to_native_dtype()
        _checks.check_zfp_chunk(ZFP_NAME, dtype, chunk_spec.shape)
        raw = _native_call(
            ZFP_NAME, qv_zfp_decode, chunk_bytes.to_bytes(), chunk_spec.shape, _checks.dtype_code(dtype), **self.options
        )
        return chunk_spec.prototype.nd_buffer.from_numpy_array(_output(raw, chunk_spec))

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)
