"""What the zarr and numcodecs codecs check before the native codec runs:
configurations (each refusal names its key) and the chunks each codec takes.
The native codec would refuse the same things, but later (after metadata is
written) and in its own terms."""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np

from quarvel._quarvel import qv_zfp_encode

PROGRESSIONS = ("LRCP", "RLCP", "RPCL", "PCRL", "CPRL")
MAX_XY_LEVELS = 32
MAX_PLANES = 1 << 24
MAX_EXTENT = (1 << 32) - 1

# Each zfp mode and the one parameter it takes.
ZFP_MODES = {"reversible": None, "fixed_rate": "rate", "fixed_precision": "precision", "fixed_accuracy": "tolerance"}
ZFP_PARAMETERS = ("rate", "precision", "tolerance")

HTJ2K_DTYPES = ("u1", "i1", "u2", "i2", "u4", "i4")
ZFP_DTYPES = ("u1", "i1", "u2", "i2", "i4", "i8", "f4", "f8")


def dtype_code(dtype: np.dtype) -> str:
    """The native codec's name of a dtype, whatever its byte order: "u2", "f8"."""
    return f"{dtype.kind}{dtype.itemsize}"


def _listing(names) -> str:
    return ", ".join(names)


def refuse_unknown_keys(owner: str, config: Mapping, known) -> None:
    for key in config:
        if key not in known:
            raise ValueError(f"{owner}: unknown configuration key {key!r} (known: {_listing(known)})")


def _integer(owner: str, key: str, value, low: int, high: int) -> int:
    # bool is an int to Python, never to a configuration.
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
        raise ValueError(f"{owner}: {key!r} must be an integer in {low}..{high}, got {value!r}")
    return int(value)


def _number(owner: str, key: str, value, *, positive: bool) -> float:
    valid = (
        not isinstance(value, bool)
        and isinstance(value, (int, float, np.integer, np.floating))
        and math.isfinite(value)
        and (value > 0 if positive else value >= 0)
    )
    if not valid:
        kind = "a positive" if positive else "a non-negative"
        raise ValueError(f"{owner}: {key!r} must be {kind} finite number, got {value!r}")
    return float(value)


def htj2k_options(owner: str, xy_levels, progression) -> dict:
    """{"xy_levels", "progression"}, checked."""
    if not isinstance(progression, str) or progression not in PROGRESSIONS:
        raise ValueError(f"{owner}: 'progression' must be one of {_listing(PROGRESSIONS)}, got {progression!r}")
    return {"xy_levels": _integer(owner, "xy_levels", xy_levels, 0, MAX_XY_LEVELS), "progression": progression}


def zfp_options(owner: str, config: Mapping) -> dict:
    """{"mode"} plus the mode's one parameter, checked; `config` holds only
    the mode and its parameters (None counts as absent)."""
    given = {key: value for key, value in config.items() if value is not None}
    if "mode" not in given:
        raise ValueError(f"{owner}: 'mode' is required, one of {_listing(ZFP_MODES)}")
    mode = given.pop("mode")
    if not isinstance(mode, str) or mode not in ZFP_MODES:
        raise ValueError(f"{owner}: 'mode' must be one of {_listing(ZFP_MODES)}, got {mode!r}")
    parameter = ZFP_MODES[mode]
    for key in given:
        if key != parameter:
            raise ValueError(f"{owner}: mode {mode!r} takes no {key!r}")
    if parameter is None:
        return {"mode": mode}
    if parameter not in given:
        raise ValueError(f"{owner}: mode {mode!r} needs {parameter!r}")
    value = given[parameter]
    if parameter == "precision":
        value = _integer(owner, parameter, value, 1, 64)
    else:
        value = _number(owner, parameter, value, positive=parameter == "rate")
    return {"mode": mode, parameter: value}


def zfp_settings(holder) -> dict:
    """The mode of a codec with mode/rate/precision/tolerance attributes and
    its one parameter, as the native codec and the configuration take them."""
    parameter = ZFP_MODES[holder.mode]
    return {"mode": holder.mode} if parameter is None else {"mode": holder.mode, parameter: getattr(holder, parameter)}


def check_htj2k_chunk(owner: str, dtype: np.dtype, shape: tuple[int, ...]) -> None:
    if dtype.kind not in "iu" or dtype_code(dtype) not in HTJ2K_DTYPES:
        raise ValueError(
            f"{owner} codes 8-, 16- and 32-bit integers only, not {dtype}; "
            "floating-point data can use quarvel.zfp"
        )
    if not 2 <= len(shape) <= 32:
        raise ValueError(
            f"{owner} codes the trailing (y, x) planes of chunks with 2 to 32 dimensions; "
            f"the chunk shape {tuple(shape)} has {len(shape)}"
        )
    planes = math.prod(shape[:-2])
    if planes > MAX_PLANES:
        raise ValueError(f"{owner}: a chunk holds at most {MAX_PLANES} planes; chunk shape {tuple(shape)} has {planes}")
    if max(shape) > MAX_EXTENT:
        raise ValueError(f"{owner}: chunk extents are at most {MAX_EXTENT}; chunk shape is {tuple(shape)}")


def check_zfp_chunk(owner: str, dtype: np.dtype, shape: tuple[int, ...]) -> None:
    if dtype.kind not in "iuf" or dtype_code(dtype) not in ZFP_DTYPES:
        names = _listing(str(np.dtype(code)) for code in ZFP_DTYPES)
        raise ValueError(f"{owner} codes {names} data, not {dtype}")
    if not 1 <= len(shape) <= 4:
        raise ValueError(
            f"{owner} codes fields of 1 to 4 dimensions; the chunk shape {tuple(shape)} has {len(shape)}. "
            "Merge dimensions ahead of it with a `reshape` array-to-array codec, "
            "or chunk the array with at most 4 dimensions"
        )


def zfp_fill_value_refusal(owner: str, mode: str, fill_value) -> str | None:
    """Why a zfp mode cannot keep the array's fill value, or None when it can:
    the lossy modes turn NaN and infinities into numbers, so a chunk padded
    with such a fill value would read back wrong wherever it was not written."""
    if mode != "reversible" and isinstance(fill_value, (float, np.floating)) and not math.isfinite(fill_value):
        return (
            f"{owner}: the fill value {float(fill_value)!r} cannot be stored in {mode} mode, which turns NaN and "
            "infinities into numbers; use mode=\"reversible\" or a finite fill value"
        )
    return None


def probe_zfp_options(owner: str, dtype: np.dtype, ndim: int, options: dict) -> None:
    """Runs the native encoder on one element of this dtype and rank: what it
    refuses there (a rate too high for the header, say) it refuses for every chunk."""
    try:
        qv_zfp_encode(bytes(dtype.itemsize), (1,) * ndim, dtype_code(dtype), **options)
    except ValueError as error:
        raise ValueError(f"{owner} cannot code {ndim}-dimensional {dtype} chunks with {options}: {error}") from None
