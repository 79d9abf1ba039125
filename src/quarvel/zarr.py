"""quarvel's codecs for zarr v3: array-to-bytes codecs (serializers) found by
name through the ``zarr.codecs`` entry points, so a store written with them
opens without importing quarvel.

    zarr.create_array(store, shape=..., chunks=..., dtype="uint16",
                      serializer=quarvel.zarr.Htj2kCodec())  # or {"name": "quarvel.htj2k"}

- ``quarvel.htj2k``: lossless HTJ2K of every (y, x) plane, in a container
  with a plane index; reading a few planes of a chunk fetches only the
  header, the index and those planes' bytes.
- ``quarvel.zfp``: one zfp stream with full header per chunk.

Chunks reach the native codec in C order and native byte order, whatever
the array's memory order and dtype byte order; the native calls run in
worker threads and release the interpreter lock.
"""

from __future__ import annotations

import asyncio
import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin
from zarr.abc.store import RangeByteRequest

from quarvel import _checks, _container
from quarvel._quarvel import htj2k_decode, htj2k_encode, qv_zfp_decode, qv_zfp_encode

if TYPE_CHECKING:
    from typing import Self

    from zarr.abc.store import ByteGetter
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.indexing import SelectorTuple

__all__ = ["Htj2kCodec", "ZfpCodec"]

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
        raw = _native_call(HTJ2K_NAME, htj2k_decode, chunk_bytes.to_bytes(), chunk_spec.shape, _checks.dtype_code(dtype))
        return chunk_spec.prototype.nd_buffer.from_numpy_array(_output(raw, chunk_spec))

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
        if planes is None:
            return await self._read_whole(byte_getter, selection, chunk_spec)

        count = int(np.prod(shape[:-2], dtype=np.int64))
        prototype = chunk_spec.prototype
        # Header and index in one request, sized for this codec's xy_levels;
        # a chunk that declares more levels costs a second one.
        head = await byte_getter.get(
            prototype=prototype, byte_range=RangeByteRequest(0, _container.index_end(len(shape), count, self.xy_levels))
        )
        if head is None:
            return None
        head_bytes = head.to_bytes()
        indexed, xy_levels = _native_call(HTJ2K_NAME, _container.read_header, head_bytes, shape)
        if not indexed:
            return await self._read_whole(byte_getter, selection, chunk_spec)
        end = _container.index_end(len(shape), count, xy_levels)
        if len(head_bytes) < end:
            head = await byte_getter.get(prototype=prototype, byte_range=RangeByteRequest(0, end))
            head_bytes = b"" if head is None else head.to_bytes()
        ranges = _native_call(HTJ2K_NAME, _container.plane_ranges, head_bytes, shape, xy_levels, planes)

        spans = _container.merged(ranges)
        parts = await asyncio.gather(
            *(byte_getter.get(prototype=prototype, byte_range=RangeByteRequest(start, end)) for start, end in spans)
        )
        for (start, end), part in zip(spans, parts):
            if part is None or len(part) != end - start:
                got = 0 if part is None else len(part)
                raise ValueError(f"{HTJ2K_NAME}: the chunk ends inside bytes {start}..{end} its plane index names ({got} read)")
        codestreams = b"".join(part.to_bytes() for part in parts)
        height, width = shape[-2:]
        container = _container.indexless_container(xy_levels, len(planes), height, width, codestreams)
        return await asyncio.to_thread(self._place_planes, container, planes, selection, chunk_spec)

    def _place_planes(
        self, container: bytes, planes: np.ndarray, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer:
        shape = chunk_spec.shape
        dtype = chunk_spec.dtype.to_native_dtype()
        native = dtype.newbyteorder("=")
        sub_shape = (len(planes), *shape[-2:])
        raw = _native_call(HTJ2K_NAME, htj2k_decode, container, sub_shape, _checks.dtype_code(dtype))
        # A chunk-sized array of zeros costs no memory until written, so the
        # planes go to their places and the selection applies as to a whole
        # chunk; the planes left out are never looked at.
        chunk = np.zeros(shape, dtype=native)
        chunk.reshape(-1, *shape[-2:])[planes] = np.frombuffer(raw, dtype=native).reshape(sub_shape)
        picked = np.asarray(chunk[selection])
        if not dtype.isnative:
            picked = picked.astype(dtype)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(picked)

    async def _read_whole(
        self, byte_getter: ByteGetter, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer | None:
        chunk_bytes = await byte_getter.get(prototype=chunk_spec.prototype)
        if chunk_bytes is None:
            return None
        chunk = await self._decode_single(chunk_bytes, chunk_spec)
        return chunk[selection]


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
