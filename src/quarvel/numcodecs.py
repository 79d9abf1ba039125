"""quarvel's codecs for numcodecs and zarr v2, found by id through the
``numcodecs.codecs`` entry points:

    numcodecs.get_codec({"id": "quarvel_htj2k", "shape": [4, 256, 256], "dtype": "<u2"})

numcodecs hands a codec a buffer only, so the configuration records the
chunk's ``shape`` and ``dtype`` next to the codec options; ``encode`` refuses
an array of another shape or dtype, and a buffer of another size.

Chunks are coded as C-order arrays. zarr v2 hands the chunks of an
``order="F"`` array over in F order and reshapes what ``decode`` returns in F
order again, which a codec that cannot tell the two apart at decode time
would turn into wrong data; such chunks are refused at ``encode``.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_bytes, ensure_contiguous_ndarray_like, ensure_ndarray_like

from quarvel import _checks, _chunk_reads
from quarvel._quarvel import htj2k_encode, qv_zfp_decode, qv_zfp_encode

__all__ = ["Htj2k", "Zfp"]


def _shape(owner: str, shape: Any) -> tuple[int, ...]:
    try:
        extents = tuple(shape)
    except TypeError:
        extents = None
    if extents is None or isinstance(shape, (str, bytes)) or not all(
        isinstance(e, (int, np.integer)) and not isinstance(e, bool) and e > 0 for e in extents
    ):
        raise ValueError(f"{owner}: 'shape' must be a list of positive integers, got {shape!r}")
    return tuple(int(e) for e in extents)


def _dtype(owner: str, dtype: Any) -> np.dtype:
    try:
        return np.dtype(dtype)
    except TypeError:
        raise ValueError(f"{owner}: 'dtype' must name a NumPy dtype, got {dtype!r}") from None


def _refuse_objects(owner: str, array: Any) -> None:
    # A TypeError, as numcodecs' own codecs raise for object arrays.
    if array.dtype.hasobject:
        raise TypeError(f"{owner} codes arrays of numbers, not of Python objects")


class _ChunkCodec(Codec):
    """Shape and dtype bookkeeping shared by both codecs."""

    codec_id: str
    option_keys: tuple[str, ...]

    def __init__(self, shape: Any, dtype: Any) -> None:
        self.shape = _shape(self.codec_id, shape)
        self.dtype = _dtype(self.codec_id, dtype).str

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> _ChunkCodec:
        config = {key: value for key, value in config.items() if key != "id"}
        _checks.refuse_unknown_keys(cls.codec_id, config, ("shape", "dtype", *cls.option_keys))
        for key in ("shape", "dtype"):
            if key not in config:
                raise ValueError(f"{cls.codec_id}: {key!r} is required")
        for key, value in config.items():
            if value is None:
                raise ValueError(f"{cls.codec_id}: {key!r} must not be null")
        return cls(**config)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, "shape": list(self.shape), "dtype": self.dtype, **self.options}

    def __repr__(self) -> str:
        fields = ", ".join(f"{key}={value!r}" for key, value in self.get_config().items() if key != "id")
        return f"{type(self).__name__}({fields})"

    @property
    def options(self) -> dict[str, Any]:
        raise NotImplementedError

    @property
    def _code(self) -> str:
        return _checks.dtype_code(np.dtype(self.dtype))

    def _native_input(self, buf: Any) -> bytes:
        """The chunk's elements in C order and native byte order."""
        dtype = np.dtype(self.dtype)
        if isinstance(buf, np.ndarray):
            _refuse_objects(self.codec_id, buf)
            if buf.shape != self.shape or buf.dtype != dtype:
                raise ValueError(
                    f"{self.codec_id} is configured for shape {self.shape} and dtype {dtype.str}, "
                    f"got an array of shape {buf.shape} and dtype {buf.dtype.str}"
                )
            if buf.flags.f_contiguous and not buf.flags.c_contiguous:
                raise ValueError(
                    f"{self.codec_id} codes C-order chunks and cannot return F-order ones: "
                    "create the zarr v2 array with order='C' (or use zarr v3, where order is "
                    "only the memory layout)"
                )
            array = buf
        else:
            view = memoryview(buf)
            expected = math.prod(self.shape) * dtype.itemsize
            if view.nbytes != expected:
                raise ValueError(
                    f"{self.codec_id} is configured for shape {self.shape} and dtype {dtype.str} "
                    f"({expected} bytes), got a buffer of {view.nbytes} bytes"
                )
            array = np.frombuffer(view.cast("B"), dtype=dtype).reshape(self.shape)
        return array.astype(dtype.newbyteorder("="), copy=False).tobytes()

    def _output(self, raw: Any, out: Any) -> Any:
        """`raw`: the native-endian elements, as bytes or an array."""
        dtype = np.dtype(self.dtype)
        array = np.frombuffer(raw, dtype=dtype.newbyteorder("=")).reshape(self.shape)
        if not dtype.isnative:
            array = array.astype(dtype)
        if out is None:
            return array
        target = ensure_ndarray_like(out)
        _refuse_objects(self.codec_id, target)
        if target.shape == self.shape and target.dtype == dtype:
            target[...] = array  # any memory order: the copy follows the indices
            return out
        if target.nbytes != array.nbytes or not target.flags.c_contiguous:
            raise ValueError(
                f"{self.codec_id}: out= must be an array of shape {self.shape} and dtype {dtype.str}, "
                f"or a C-contiguous buffer of {array.nbytes} bytes"
            )
        target.reshape(-1).view(np.uint8)[:] = array.reshape(-1).view(np.uint8)
        return out

    @staticmethod
    def _call(owner: str, call, *args, **kwargs) -> bytes:
        try:
            return call(*args, **kwargs)
        except ValueError as error:
            raise ValueError(f"{owner}: {error}") from error


class Htj2k(_ChunkCodec):
    """Lossless HTJ2K per (y, x) plane of an integer chunk, with plane index.

    8- and 16-bit chunks always fit. A 32-bit chunk must hold no value beyond
    what the HT datapath leaves at xy_levels (30 bits at 0, 29 at 1, 28 at 2
    to 5, 27 from 6): at the default 5, int32 values in [-2^27, 2^27 - 1] and
    uint32 values up to 2^28 - 1. encode refuses others, naming the range."""

    codec_id = "quarvel_htj2k"
    option_keys = ("xy_levels", "progression")

    def __init__(self, shape: Any, dtype: Any, xy_levels: int = 5, progression: str = "RPCL") -> None:
        super().__init__(shape, dtype)
        _checks.check_htj2k_chunk(self.codec_id, np.dtype(self.dtype), self.shape)
        options = _checks.htj2k_options(self.codec_id, xy_levels, progression)
        self.xy_levels = options["xy_levels"]
        self.progression = options["progression"]

    @property
    def options(self) -> dict[str, Any]:
        return {"xy_levels": self.xy_levels, "progression": self.progression}

    def encode(self, buf: Any) -> bytes:
        raw = self._native_input(buf)
        return self._call(self.codec_id, htj2k_encode, raw, self.shape, self._code, **self.options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        dtype = np.dtype(self.dtype)
        chunk = ensure_contiguous_ndarray_like(buf)
        # Straight into `out` when it is the chunk's own array, else through one of ours.
        target = None
        if out is not None and dtype.isnative:
            candidate = ensure_ndarray_like(out)
            if candidate.shape == self.shape and candidate.dtype == dtype and candidate.flags.c_contiguous:
                target = candidate
        decoded = self._call(self.codec_id, _chunk_reads.decode_whole, chunk, self.shape, dtype, target)
        if target is not None:
            return out
        return self._output(decoded, out)


class Zfp(_ChunkCodec):
    """One zfp stream with full header per chunk of 1 to 4 dimensions; uint8,
    int8, uint16 and int16 chunks are coded as scaled int32 values, which is
    what a plain zfp reader returns for them."""

    codec_id = "quarvel_zfp"
    option_keys = ("mode", *_checks.ZFP_PARAMETERS)

    def __init__(
        self,
        shape: Any,
        dtype: Any,
        mode: str = "reversible",
        rate: float | None = None,
        precision: int | None = None,
        tolerance: float | None = None,
    ) -> None:
        super().__init__(shape, dtype)
        native = np.dtype(self.dtype)
        _checks.check_zfp_chunk(self.codec_id, native, self.shape)
        options = _checks.zfp_options(self.codec_id, {"mode": mode, "rate": rate, "precision": precision, "tolerance": tolerance})
        _checks.probe_zfp_options(self.codec_id, native, len(self.shape), options)
        self.mode = options["mode"]
        for key in _checks.ZFP_PARAMETERS:
            setattr(self, key, options.get(key))

    @property
    def options(self) -> dict[str, Any]:
        """The mode and its parameter, as the native codec takes them."""
        return _checks.zfp_settings(self)

    def encode(self, buf: Any) -> bytes:
        raw = self._native_input(buf)
        return self._call(self.codec_id, qv_zfp_encode, raw, self.shape, self._code, **self.options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        raw = self._call(self.codec_id, qv_zfp_decode, ensure_bytes(buf), self.shape, self._code, **self.options)
        return self._output(raw, out)
