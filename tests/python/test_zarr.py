"""The zarr v3 codecs against real zarr: found by name in a fresh interpreter,
round trips through stores on disk, refusals, and partial reads through the
htj2k plane index."""

import json
import pickle
import struct
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import numpy as np
import pytest

from conftest import require_module

zarr = require_module("zarr")
from zarr.abc.codec import ArrayArrayCodec
from zarr.abc.store import RangeByteRequest
from zarr.core.buffer import cpu
from zarr.codecs.numcodecs import AsType, BitRound, Delta, FixedScaleOffset
from zarr.storage import LocalStore

from quarvel import _quarvel as q
from recording_store import RecordingStore
from quarvel.zarr import Htj2kCodec, ZfpCodec

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def integers(shape, dtype, seed=0):
    """Smooth-ish samples over most of the type's range, both ends planted."""
    info = np.iinfo(np.dtype(dtype))
    rng = np.random.default_rng(seed)
    values = rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=np.int64)
    values = np.cumsum(values % 64 - 32, axis=-1) + (int(info.min) + int(info.max)) // 2
    flat = values.reshape(-1)
    flat[::11], flat[3::13] = info.min, info.max
    return np.clip(values, info.min, info.max).astype(dtype)


def field(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    return (np.cumsum(rng.standard_normal(shape), axis=-1) * 10).astype(dtype)


def test_codecs_are_found_by_name_without_importing_quarvel(tmp_path):
    stacks = {"htj2k": integers((3, 20, 30), "<u2"), "zfp": field((20, 30), "<f8")}
    zarr.create_array(tmp_path / "htj2k", data=stacks["htj2k"], chunks=(2, 16, 16),
                      serializer={"name": "quarvel.htj2k"}, compressors=None)
    zarr.create_array(tmp_path / "zfp", data=stacks["zfp"], chunks=(16, 16),
                      serializer={"name": "quarvel.zfp", "configuration": {"mode": "reversible"}}, compressors=None)
    script = textwrap.dedent(f"""
        import sys, hashlib, numcodecs, zarr
        from zarr.registry import get_codec_class
        assert not any(name.startswith("quarvel") for name in sys.modules)
        for name in ("htj2k", "zfp"):
            print(name, hashlib.sha256(zarr.open_array({str(tmp_path)!r} + "/" + name)[...].tobytes()).hexdigest())
        print(get_codec_class("quarvel.htj2k").__name__, get_codec_class("quarvel.zfp").__name__)
        print(numcodecs.get_codec({{"id": "quarvel_htj2k", "shape": [2, 2], "dtype": "u1"}}).codec_id,
              numcodecs.get_codec({{"id": "quarvel_zfp", "shape": [4], "dtype": "<f4", "mode": "reversible"}}).codec_id)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    import hashlib
    expected = [f"{name} {hashlib.sha256(stack.tobytes()).hexdigest()}" for name, stack in stacks.items()]
    assert result.stdout.splitlines() == [*expected, "Htj2kCodec ZfpCodec", "quarvel_htj2k quarvel_zfp"]

    # The other way round: the core package loads neither zarr nor numcodecs until asked.
    script = textwrap.dedent("""
        import sys, quarvel
        assert "zarr" not in sys.modules and "numcodecs" not in sys.modules
        print(quarvel.zarr.Htj2kCodec().to_dict()["name"], quarvel.numcodecs.Zfp((4,), "<f4").codec_id)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "quarvel.htj2k quarvel_zfp\n"), result.stderr


HTJ2K_ENTRY = {"name": "quarvel.htj2k", "configuration": {"xy_levels": 5, "progression": "RPCL"}}

# (id, data, create_array arguments, a selection to read after reopening,
#  the codecs entry of zarr.json, largest error allowed)
ROUND_TRIPS = [
    ("u2 3-D, edge chunks", integers((5, 37, 50), "<u2"), dict(chunks=(2, 16, 32), serializer=Htj2kCodec()),
     np.s_[3:5, 10:37, 31:], [HTJ2K_ENTRY], 0),
    ("i2 in sharding_indexed", integers((4, 64, 64), "<i2", seed=1),
     dict(chunks=(2, 32, 32), shards=(4, 64, 64), serializer=Htj2kCodec(xy_levels=2, progression="LRCP")),
     np.s_[1, 10:40, 5:60],
     [{"name": "sharding_indexed", "configuration": {
         "chunk_shape": [2, 32, 32],
         "codecs": [{"name": "quarvel.htj2k", "configuration": {"xy_levels": 2, "progression": "LRCP"}}],
         "index_codecs": [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "crc32c"}],
         "index_location": "end"}}], 0),
    (">u2", integers((3, 24, 40), ">u2", seed=2), dict(chunks=(2, 24, 16), serializer=Htj2kCodec(xy_levels=0)),
     np.s_[2, :, 7], [{"name": "quarvel.htj2k", "configuration": {"xy_levels": 0, "progression": "RPCL"}}], 0),
    ("F order", np.asfortranarray(integers((6, 20, 28), "<u2", seed=3)),
     dict(chunks=(4, 16, 16), serializer=Htj2kCodec(progression="CPRL"), config={"order": "F"}),
     np.s_[5, 3:19, ::3], [{"name": "quarvel.htj2k", "configuration": {"xy_levels": 5, "progression": "CPRL"}}], 0),
    ("u1 5-D", integers((2, 3, 2, 9, 11), "u1", seed=4), dict(chunks=(1, 2, 2, 9, 8), serializer=Htj2kCodec()),
     np.s_[1, 2, 0], [HTJ2K_ENTRY], 0),
    ("i4 5-D", integers((2, 2, 3, 10, 7), "<i4", seed=5) // 64, dict(chunks=(2, 1, 2, 10, 7), serializer=Htj2kCodec()),
     np.s_[:, 1, 2, 4:], [HTJ2K_ENTRY], 0),
    ("zfp reversible f8 4-D", field((3, 5, 9, 10), "<f8", seed=6), dict(chunks=(2, 5, 8, 8), serializer=ZfpCodec()),
     np.s_[2, :, 3], [{"name": "quarvel.zfp", "configuration": {"mode": "reversible"}}], 0),
    ("zfp reversible >f4, size-1 dimension", field((1, 30, 20), ">f4", seed=9), dict(chunks=(1, 16, 16), serializer=ZfpCodec()),
     np.s_[0, 3:20, 19], [{"name": "quarvel.zfp", "configuration": {"mode": "reversible"}}], 0),
    ("zfp fixed_accuracy f4", field((40, 70), "<f4", seed=7),
     dict(chunks=(32, 32), serializer={"name": "quarvel.zfp", "configuration": {"mode": "fixed_accuracy", "tolerance": 0.01}}),
     np.s_[5:39, 60:], [{"name": "quarvel.zfp", "configuration": {"mode": "fixed_accuracy", "tolerance": 0.01}}], 0.01),
]


@pytest.mark.parametrize("data, arguments, selection, codecs, tolerance",
                         [case[1:] for case in ROUND_TRIPS], ids=[case[0] for case in ROUND_TRIPS])
def test_round_trips_through_a_store_on_disk(tmp_path, data, arguments, selection, codecs, tolerance):
    path = tmp_path / "array.zarr"
    written = zarr.create_array(path, shape=data.shape, dtype=data.dtype, compressors=None, **arguments)
    written[...] = data
    assert json.loads((path / "zarr.json").read_text())["codecs"] == codecs

    reopened = zarr.open_array(path, mode="r")
    # The array written keeps its dtype (>u2 stays big-endian); the one reopened has zarr's native one.
    for read, expected in [(written[selection], data[selection]), (reopened[...], data), (reopened[selection], data[selection])]:
        assert read.shape == expected.shape
        if tolerance == 0:
            np.testing.assert_array_equal(read, expected)
        else:
            error = np.abs(read.astype(np.float64) - expected.astype(np.float64)).max()
            assert 0 < error <= tolerance


def test_zfp_chunks_are_standard_streams_of_the_chunk_shape(tmp_path):
    """zfpy, reading the stored chunk alone, finds the chunk's shape, size-1 dimensions included."""
    zfpy = require_module("zfpy", "zfpy==1.0.1")
    data = field((3, 1, 16, 16), "<f8", seed=10)
    zarr.create_array(tmp_path, data=data, chunks=(2, 1, 16, 16), serializer=ZfpCodec(), compressors=None)
    first = zfpy.decompress_numpy((tmp_path / "c" / "0" / "0" / "0" / "0").read_bytes())
    np.testing.assert_array_equal(first, data[:2])


@dataclass(frozen=True)
class FirstHalf(ArrayArrayCodec):
    """A filter that keeps half the chunk and does not declare it."""

    is_fixed_size = True

    def to_dict(self):
        return {"name": "first_half"}

    def compute_encoded_size(self, input_byte_length, chunk_spec):
        return input_byte_length // 2

    async def _encode_single(self, chunk_array, chunk_spec):
        return chunk_array[: chunk_array.shape[0] // 2]

    async def _decode_single(self, chunk_array, chunk_spec):
        raise AssertionError("nothing of it is ever stored")


RAMP = np.linspace(0, 10, 320).reshape(20, 16)
NOT_READABLE = r"the filters ahead of this codec hand over {} data of shape {}, but zarr reads the chunk back as {} " \
               r"of shape {} \(the chunk spec\); refused, as the stored chunk could not be read back"

# zarr's filters hand the serializer what they make (Delta a flattened chunk,
# FixedScaleOffset and AsType their `astype`), while reads pass the chunk spec.
# (id, data, filter, serializer, largest error allowed or the refusal at write)
FILTERED = [
    ("delta", RAMP.astype("f4"), Delta(dtype="f4"), ZfpCodec(), 0),
    ("delta astype", (RAMP * 100).astype("i8"), Delta(dtype="i8", astype="i2"), ZfpCodec(), 0),
    ("fixedscaleoffset", RAMP.astype("f4"), FixedScaleOffset(offset=0, scale=25.5, dtype="f4"),
     ZfpCodec(mode="fixed_precision", precision=24), 1 / 51 + 1e-5),
    ("fixedscaleoffset to u2", RAMP.astype("f8"), FixedScaleOffset(offset=0, scale=51, dtype="f8", astype="u2"),
     ZfpCodec(), 1 / 102 + 1e-9),
    ("astype", RAMP, AsType(encode_dtype="f4", decode_dtype="f8"), ZfpCodec(), 1e-6),
    ("bitround", RAMP.astype("f4"), BitRound(keepbits=3), ZfpCodec(),
     NOT_READABLE.format("int32", r"\(16, 16\)", "float32", r"\(16, 16\)")),
    ("htj2k delta", integers((3, 20, 16), "u2"), Delta(dtype="u2"), Htj2kCodec(), 0),
    ("htj2k fixedscaleoffset to u1", (RAMP * 20).astype("i4") - 70, FixedScaleOffset(offset=-70, scale=1, dtype="i4", astype="u1"),
     Htj2kCodec(xy_levels=2), 0),
    ("htj2k astype", integers((2, 20, 16), "i1"), AsType(encode_dtype="i2", decode_dtype="i1"), Htj2kCodec(), 0),
    ("htj2k undeclared", integers((3, 20, 16), "u2"), FirstHalf(), Htj2kCodec(),
     NOT_READABLE.format("uint16", r"\(1, 16, 16\)", "uint16", r"\(3, 16, 16\)")),
]


@pytest.mark.parametrize("data, filter, serializer, outcome", [case[1:] for case in FILTERED], ids=[case[0] for case in FILTERED])
def test_filters_ahead_of_the_codecs_write_what_reads_back_or_nothing(data, filter, serializer, outcome):
    store = {}
    chunks = (*data.shape[:-2], 16, 16)
    z = zarr.create_array(store, shape=data.shape, chunks=chunks, dtype=data.dtype, filters=[filter],
                          serializer=serializer, compressors=None)
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=f"{serializer.to_dict()['name']}: {outcome}"):
            z[...] = data
        assert set(store) == {"zarr.json"}
        return
    z[...] = data
    read = zarr.open_array(store, mode="r")[...]
    assert read.dtype == data.dtype
    np.testing.assert_allclose(read, data, rtol=0, atol=outcome)


# (zfp configuration, fill value, a value planted in the data, where it is refused)
LOSSY_NON_FINITE = "use mode=\"reversible\" or a finite fill value"
NON_FINITE = [
    ({"mode": "reversible"}, np.nan, np.nan, None),
    ({"mode": "reversible"}, -np.inf, np.inf, None),
    ({"mode": "fixed_rate", "rate": 16}, np.nan, None,
     f"the fill value nan cannot be stored in fixed_rate mode, which turns NaN and infinities into numbers; {LOSSY_NON_FINITE}"),
    ({"mode": "fixed_precision", "precision": 20}, np.inf, None, f"fill value inf cannot be stored in fixed_precision mode"),
    ({"mode": "fixed_accuracy", "tolerance": 1e-3}, -np.inf, None, f"fill value -inf cannot be stored in fixed_accuracy mode"),
    ({"mode": "fixed_accuracy", "tolerance": 1e-3}, 0.0, np.nan,
     rf"invalid argument: qv_zfp: fixed_accuracy mode cannot code the non-finite value NaN at \[2, 3\]; {LOSSY_NON_FINITE}"),
]


@pytest.mark.parametrize("configuration, fill_value, planted, refusal", NON_FINITE)
@pytest.mark.parametrize("shards", [None, (8, 8)])
def test_non_finite_values_are_kept_or_refused_never_made_numbers(configuration, fill_value, planted, refusal, shards):
    """A chunk written in part is padded with the fill value; lossy zfp modes
    would read NaN and infinities back as numbers, so they refuse them: a fill
    value when the array is created, a value in the data when it is written."""
    store = {}
    data = np.full((8, 8), fill_value, dtype="f4")
    data[:6, :7] = field((6, 7), "f4")
    if planted is not None:
        data[2, 3] = planted
    create = lambda: zarr.create_array(store, shape=(8, 8), chunks=(4, 4), shards=shards, dtype="f4", fill_value=fill_value,
                                       serializer=ZfpCodec(**configuration), compressors=None)
    if refusal is not None and planted is None:
        with pytest.raises(ValueError, match=f"quarvel.zfp: .*{refusal}"):
            create()
        assert not store
        return
    z = create()
    if refusal is not None:
        with pytest.raises(ValueError, match=f"quarvel.zfp: {refusal}"):
            z[:6, :7] = data[:6, :7]
        assert "c/0/0" not in store  # the chunk (or shard) holding the NaN
        return
    z[:6, :7] = data[:6, :7]
    np.testing.assert_array_equal(zarr.open_array(store, mode="r")[...], data)


def test_stored_lossy_array_with_non_finite_fill_still_opens():
    """An array an earlier release stored with a NaN fill value and a lossy
    mode must stay readable: opening it warns instead of refusing, and only
    a write of a chunk padded with NaN is refused."""
    store = {}
    z = zarr.create_array(store, shape=(8, 8), chunks=(4, 4), dtype="f4", fill_value=np.nan,
                          serializer=ZfpCodec(mode="reversible"), compressors=None)
    z[:4, :4] = field((4, 4), "f4")
    metadata = json.loads(store["zarr.json"].to_bytes())
    lossy = {"mode": "fixed_rate", "rate": 32.0}
    metadata["codecs"] = [{"name": "quarvel.zfp", "configuration": lossy}]
    store["zarr.json"] = cpu.Buffer.from_bytes(json.dumps(metadata).encode())
    del store["c/0/0"]  # its stream is reversible; the rest of the array is unwritten
    with pytest.warns(UserWarning, match="the fill value nan cannot be stored in fixed_rate mode"):
        stored = zarr.open_array(store, mode="r+")
    assert np.isnan(stored[...]).all()
    stored[4:, 4:] = field((4, 4), "f4")
    np.testing.assert_allclose(stored[4:, 4:], field((4, 4), "f4"), rtol=1e-5)
    with pytest.raises(ValueError, match="cannot code the non-finite value NaN"):
        stored[:2, :2] = field((2, 2), "f4")


def sharded_float(store):
    z = zarr.create_array(store, shape=(4, 8, 8), chunks=(4, 8, 8), shards=(4, 8, 8), dtype="f4",
                          serializer=Htj2kCodec(), compressors=None)
    z[...] = 1.5


# (id, action on a store, exception, message pattern); nothing may reach the
# store but, inside sharding_indexed (where zarr skips validation), zarr.json.
REFUSALS = [
    ("float with htj2k", lambda store: zarr.create_array(store, shape=(4, 4), dtype="f4", serializer=Htj2kCodec()),
     ValueError, r"quarvel\.htj2k codes 8-, 16- and 32-bit integers only, not float32"),
    ("float with htj2k inside sharding", sharded_float,
     ValueError, r"quarvel\.htj2k codes 8-, 16- and 32-bit integers only, not float32"),
    ("1-D with htj2k", lambda store: zarr.create_array(store, shape=(40,), dtype="u2", serializer=Htj2kCodec()),
     ValueError, r"2 to 32 dimensions; the chunk shape \(40,\) has 1"),
    ("5-D with zfp", lambda store: zarr.create_array(store, shape=(2,) * 5, dtype="f4", serializer=ZfpCodec()),
     ValueError, r"quarvel\.zfp codes fields of 1 to 4 dimensions; .* has 5\. .*`reshape`"),
    ("uint32 with zfp", lambda store: zarr.create_array(store, shape=(4, 4), dtype="u4", serializer=ZfpCodec()),
     ValueError, r"quarvel\.zfp codes uint8, int8, .*float64 data, not uint32"),
    ("a rate no zfp header records", lambda store: zarr.create_array(
        store, shape=(8, 8), dtype="f8", serializer=ZfpCodec(mode="fixed_rate", rate=1e6)),
     ValueError, r"quarvel\.zfp cannot code 2-dimensional float64 chunks .* a stream header records 1\.\.=32768"),
    ("htj2k as a compressor", lambda store: zarr.create_array(store, shape=(4, 4), dtype="u2", compressors=Htj2kCodec()),
     TypeError, r"Expected a BytesBytesCodec"),
    ("an unknown codec name", lambda store: zarr.create_array(
        store, shape=(4, 4), dtype="u2", serializer={"name": "quarvel.htj2c"}),
     # a KeyError in zarr 3.1; later releases raise UnknownCodecError, a ValueError
     (KeyError, ValueError), r"quarvel\.htj2c"),
    ("bad configuration through zarr", lambda store: zarr.create_array(
        store, shape=(4, 4), dtype="u2", serializer={"name": "quarvel.htj2k", "configuration": {"levels": 3}}),
     ValueError, r"quarvel\.htj2k: unknown configuration key 'levels'"),
]
BAD_CONFIGURATIONS = [
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {"xy_levels": 33}}, r"'xy_levels' must be an integer in 0\.\.32, got 33"),
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {"xy_levels": "5"}}, r"'xy_levels' must be an integer"),
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {"xy_levels": True}}, r"'xy_levels' must be an integer"),
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {"progression": "rpcl"}}, r"'progression' must be one of"),
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {"reversible": False}}, r"unknown configuration key 'reversible'"),
    (Htj2kCodec, {"name": "quarvel.htj2k", "configuration": {}, "extra": 1}, r"unknown configuration key 'extra'"),
    (Htj2kCodec, {"name": "quarvel.zfp"}, r"'name' must be 'quarvel\.htj2k'"),
    (ZfpCodec, {"name": "quarvel.zfp"}, r"'configuration' is required"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {}}, r"'mode' is required"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "lossless"}}, r"'mode' must be one of"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_rate"}}, r"mode 'fixed_rate' needs 'rate'"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "reversible", "rate": 8}}, r"mode 'reversible' takes no 'rate'"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_rate", "rate": 8, "tolerance": 1}},
     r"mode 'fixed_rate' takes no 'tolerance'"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_precision", "precision": 2.5}},
     r"'precision' must be an integer in 1\.\.64"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_accuracy", "tolerance": "0.1"}},
     r"'tolerance' must be a non-negative finite number"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_rate", "rate": 0}}, r"'rate' must be a positive"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "fixed_rate", "rate": None}}, r"'rate' must not be null"),
    (ZfpCodec, {"name": "quarvel.zfp", "configuration": {"mode": "reversible", "dims": 3}}, r"unknown configuration key 'dims'"),
]


@pytest.mark.parametrize("action, exception, pattern", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_refusals(action, exception, pattern):
    store = {}
    with pytest.raises(exception, match=pattern):
        action(store)
    assert set(store) <= {"zarr.json"}


def test_rectilinear_grids_are_judged_by_their_largest_chunk(tmp_path):
    """zarr 3.2 and later hand validate() a grid of per-dimension edges, which
    has no one chunk shape: the checks must see its largest chunk, not the
    array's shape."""
    if not hasattr(zarr.core.metadata.v3, "RectilinearChunkGridMetadata"):
        pytest.skip(f"zarr {zarr.__version__} has no rectilinear chunk grids (3.2 and later have)")
    data = integers((5, 40, 30), "<u2", seed=11)
    with zarr.config.set({"array.rectilinear_chunks": True}):
        z = zarr.create_array(tmp_path, shape=data.shape, dtype=data.dtype, chunks=[[2, 3], [10, 30], [30]],
                              serializer=Htj2kCodec(), compressors=None)
        z[...] = data
        reopened = zarr.open_array(tmp_path, mode="r")
        np.testing.assert_array_equal(reopened[...], data)
        np.testing.assert_array_equal(reopened[3, 5:20], data[3, 5:20])
        # 2^25 planes in all, eight to a chunk: within what one chunk may hold.
        zarr.create_array({}, shape=(1 << 25, 4, 4), chunks=[8, [4], [4]], dtype="u2",
                          serializer=Htj2kCodec(), compressors=None)
        with pytest.raises(ValueError, match=r"the chunk shape \(2, 3, 3, 3, 3\) has 5"):
            zarr.create_array({}, shape=(3,) * 5, chunks=[[1, 2], 3, 3, 3, 3], dtype="f4", serializer=ZfpCodec())


@pytest.mark.parametrize("codec_class, data, pattern", BAD_CONFIGURATIONS)
def test_bad_configurations_name_the_key(codec_class, data, pattern):
    with pytest.raises(ValueError, match=pattern):
        codec_class.from_dict(data)


@pytest.mark.parametrize("codec, entry", [
    (Htj2kCodec(), HTJ2K_ENTRY),
    (Htj2kCodec(xy_levels=0, progression="PCRL"), {"name": "quarvel.htj2k", "configuration": {"xy_levels": 0, "progression": "PCRL"}}),
    (ZfpCodec(), {"name": "quarvel.zfp", "configuration": {"mode": "reversible"}}),
    (ZfpCodec(mode="fixed_rate", rate=8), {"name": "quarvel.zfp", "configuration": {"mode": "fixed_rate", "rate": 8.0}}),
    (ZfpCodec(mode="fixed_precision", precision=20), {"name": "quarvel.zfp", "configuration": {"mode": "fixed_precision", "precision": 20}}),
    (ZfpCodec(mode="fixed_accuracy", tolerance=0), {"name": "quarvel.zfp", "configuration": {"mode": "fixed_accuracy", "tolerance": 0.0}}),
])
def test_configuration_round_trips_and_pickles(codec, entry):
    assert json.loads(json.dumps(codec.to_dict())) == entry
    assert type(codec).from_dict(entry) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec


def index_ranges(chunk):
    """Where header and index end, and each plane's [start, end), read from the chunk itself."""
    _, _, flags, levels, ndim = struct.unpack_from("<4sBBBB", chunk)
    extents = struct.unpack_from(f"<{ndim}I", chunk, 8)
    planes = int(np.prod(extents[:-2]))
    at = 8 + 4 * ndim
    ranges = []
    for p in range(planes):
        offset, length = struct.unpack_from("<QI", chunk, at + p * (16 + 4 * levels))
        ranges.append((offset, offset + length))
    return at + planes * (16 + 4 * levels), ranges


STACK = integers((3, 4, 16, 24), "<u2", seed=8)

# (id, read from zarr, the same from NumPy, planes read: None for the whole chunk)
PARTIAL_READS = [
    ("one plane", lambda z: z[1, 2], lambda a: a[1, 2], [6]),
    ("part of two planes", lambda z: z[1:3, 1, 4:9], lambda a: a[1:3, 1, 4:9], [5, 9]),
    ("orthogonal, neighbours joined", lambda z: z.oindex[[0, 2], [1, 2], :, [0, 5]],
     lambda a: a[np.ix_([0, 2], [1, 2], range(16), [0, 5])], [1, 2, 9, 10]),
    ("coordinates", lambda z: z.vindex[[2, 0], [0, 3], [5, 6], [7, 8]], lambda a: a[[2, 0], [0, 3], [5, 6], [7, 8]], [3, 8]),
    ("every plane", lambda z: z[:, :, 3], lambda a: a[:, :, 3], None),
]


@pytest.mark.parametrize("read, expected, planes", [case[1:] for case in PARTIAL_READS],
                         ids=[case[0] for case in PARTIAL_READS])
def test_partial_reads_fetch_header_index_and_the_planes_asked_for(tmp_path, read, expected, planes):
    zarr.create_array(tmp_path, data=STACK, chunks=STACK.shape, serializer=Htj2kCodec(xy_levels=3), compressors=None)
    chunk = (tmp_path / "c" / "0" / "0" / "0" / "0").read_bytes()
    head_end, ranges = index_ranges(chunk)
    store = RecordingStore(LocalStore(tmp_path, read_only=True))
    got = read(zarr.open_array(store, mode="r"))

    np.testing.assert_array_equal(got, expected(STACK))
    if planes is None:
        assert store.ranges == [None]
        return
    wanted = [RangeByteRequest(0, head_end)]
    for p in planes:
        start, end = ranges[p]
        if p - 1 in planes:  # codestreams lie back to back: one request for both
            wanted[-1] = RangeByteRequest(wanted[-1].start, end)
        else:
            wanted.append(RangeByteRequest(start, end))
    assert store.ranges == wanted

    # The planes' bytes behind a header without index are a container of their own.
    container = b"qvht" + bytes([1, 0, 3, 3]) + struct.pack("<3I", len(planes), 16, 24)
    container += b"".join(chunk[slice(*ranges[p])] for p in planes)
    decoded = np.frombuffer(q.htj2k_decode(container, (len(planes), 16, 24), "<u2"), "<u2")
    np.testing.assert_array_equal(decoded.reshape(-1, 16, 24), STACK.reshape(-1, 16, 24)[planes])


HEAD_AND_INDEX = RangeByteRequest(0, 8 + 16 + 12 * 36)  # of STACK's chunk, xy_levels 5


def overwritten(chunk, at, offset):
    """The chunk with one plane offset of its index replaced."""
    return chunk[:at] + struct.pack("<Q", offset) + chunk[at + 8:]


def plane_11(chunk):
    return RangeByteRequest(*index_ranges(chunk)[1][11])


# (id, what the chunk file holds (None: no file), requests expected, error expected)
OTHER_CHUNKS = [
    ("without index: one whole read", lambda: q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2", index=False),
     lambda chunk: [HEAD_AND_INDEX, RangeByteRequest(0, len(chunk))], None),
    ("fewer levels: the first request holds the index",
     lambda: q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2", xy_levels=2),
     lambda chunk: [HEAD_AND_INDEX, plane_11(chunk)], None),
    ("more levels: the index is read again",
     lambda: q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2", xy_levels=9),
     lambda chunk: [HEAD_AND_INDEX, RangeByteRequest(0, 24 + 12 * 52), plane_11(chunk)], None),
    ("missing: the fill value", None, lambda chunk: [HEAD_AND_INDEX], None),
    ("damaged magic", lambda: b"qvhx" + q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2")[4:],
     lambda chunk: [HEAD_AND_INDEX], r"^quarvel\.htj2k: malformed codestream at byte 0: not an htj2k chunk \(bad magic\)$"),
    ("an index entry pointing into the index", lambda: overwritten(q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2"), 24 + 36 * 4, 100),
     lambda chunk: [HEAD_AND_INDEX], r"^quarvel\.htj2k: malformed codestream at byte 168: plane offsets overlap or precede the index$"),
    # Refused before plane 11's bytes are asked for.
    ("cut short", lambda: q.htj2k_encode(STACK.tobytes(), STACK.shape, "<u2")[:500],
     lambda chunk: [HEAD_AND_INDEX], r"^quarvel\.htj2k: malformed codestream at byte 456: plane byte range exceeds the chunk$"),
]


@pytest.mark.parametrize("content, requests, error", [case[1:] for case in OTHER_CHUNKS],
                         ids=[case[0] for case in OTHER_CHUNKS])
def test_partial_reads_of_other_chunks(tmp_path, content, requests, error):
    zarr.create_array(tmp_path, data=STACK, chunks=STACK.shape, serializer=Htj2kCodec(), compressors=None, fill_value=7)
    key = tmp_path / "c" / "0" / "0" / "0" / "0"
    chunk = b""
    if content is None:
        key.unlink()
    else:
        chunk = content()
        key.write_bytes(chunk)
    store = RecordingStore(LocalStore(tmp_path, read_only=True))
    z = zarr.open_array(store, mode="r")
    if error:
        with pytest.raises(ValueError, match=error):
            z[2, 3]
    else:
        np.testing.assert_array_equal(z[2, 3], STACK[2, 3] if content else np.full((16, 24), 7))
    assert store.ranges == requests(chunk)


def test_the_readme_snippet_runs(tmp_path, monkeypatch):
    import re
    from pathlib import Path

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Use with zarr"):]
    snippet = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(snippet, "README.md", "exec"), {})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["field.zarr", "stack.zarr"]
