"""Reduced resolutions of htj2k arrays: quarvel.htj2k_decode_level and
quarvel.zarr.Level / multiscale over real zarr stores, with OpenJPEG's
decoder of reduced resolutions (opj_decompress -r) as the oracle on the
stored codestreams; the bytes each read fetches; what is refused."""

import math
import struct

import numpy as np
import pytest
import zarr
import zarr.abc.store
from zarr.abc.store import RangeByteRequest, SuffixByteRequest
from zarr.codecs import ZstdCodec
from zarr.storage import LocalStore

import quarvel
from j2k_tools import planes, read_pgm, read_raw, run, siz
from quarvel.zarr import Htj2kCodec, Level, ZfpCodec, multiscale
from recording_store import RecordingStore

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def stack(shape, dtype, low, high, seed=0):
    """Smooth rows with both ends of [low, high] planted next to each
    other, so that the low-pass of the lower resolutions overshoots."""
    rng = np.random.default_rng(seed)
    values = np.cumsum(rng.integers(-(high - low) // 20, (high - low) // 20, size=shape), axis=-1) + (low + high) // 2
    values[..., ::5, ::3] = high
    values[..., 1::7, 1::2] = low
    return np.clip(values, low, high).astype(dtype)


def opj_level(codestream, level, tmp_path):
    """One plane's codestream decoded at `level` by OpenJPEG."""
    height, width, depth, signed = siz(codestream)
    (tmp_path / "plane.j2k").write_bytes(codestream)
    out = tmp_path / ("plane.rawl" if signed else "plane.pgm")
    run("opj_decompress", "-i", tmp_path / "plane.j2k", "-o", out, "-r", level)
    shape = (math.ceil(height / 2**level), math.ceil(width / 2**level))
    return read_raw(out, shape, depth, signed=True) if signed else read_pgm(out)


def shard_entries(shard, per_shard):
    """(offset, length) of the inner chunks of a shard, by their coordinates
    in it, from its index (at the end: both per chunk, then a checksum)."""
    count = math.prod(per_shard)
    entries = struct.unpack_from(f"<{2 * count}Q", shard, len(shard) - 4 - 16 * count)
    return {coords: (entries[2 * i], entries[2 * i + 1]) for i, coords in enumerate(np.ndindex(*per_shard))
            if entries[2 * i] != 2**64 - 1}


def shard_chunks(shard, per_shard):
    return {coords: shard[offset:offset + length] for coords, (offset, length) in shard_entries(shard, per_shard).items()}


def stored_chunks(path, z):
    """Every stored chunk container of a plain or sharded array, by its
    coordinates in the grid of (inner) chunks."""
    chunks = {}
    if z.shards is None:
        for file in (path / "c").rglob("*"):
            if file.is_file():
                chunks[tuple(int(p) for p in file.relative_to(path / "c").parts)] = file.read_bytes()
        return chunks
    per_shard = tuple(s // c for s, c in zip(z.shards, z.chunks))
    for file in (path / "c").rglob("*"):
        if file.is_file():
            shard = tuple(int(p) for p in file.relative_to(path / "c").parts)
            for inner, chunk in shard_chunks(file.read_bytes(), per_shard).items():
                chunks[tuple(s * n + i for s, n, i in zip(shard, per_shard, inner))] = chunk
    return chunks


def oracle(path, z, level, tmp_path):
    """The array at `level`, assembled from OpenJPEG's decodes of every
    stored plane codestream, cut to the level's shape."""
    *lead, cy, cx = z.chunks
    grid = [math.ceil(s / c) for s, c in zip(z.shape, z.chunks)]
    full = np.zeros([g * c for g, c in zip(grid, (*lead, cy >> level, cx >> level))], dtype=np.int64)
    for coords, chunk in stored_chunks(path, z).items():
        leading = [slice(c * n, (c + 1) * n) for c, n in zip(coords, lead)]
        decoded = np.stack([opj_level(codestream, level, tmp_path) for codestream in planes(chunk)])
        where = (*leading, slice(coords[-2] * (cy >> level), (coords[-2] + 1) * (cy >> level)),
                 slice(coords[-1] * (cx >> level), (coords[-1] + 1) * (cx >> level)))
        full[where] = decoded.reshape(*lead, cy >> level, cx >> level)
    *shape_lead, y, x = z.shape
    return full[tuple(slice(0, s) for s in (*shape_lead, math.ceil(y / 2**level), math.ceil(x / 2**level)))]


DTYPES = [("u1", 0, 255), ("u2", 0, 65535), ("i2", -32768, 32767), ("i4", -20000, 20000)]
LAYOUTS = {"plain": {}, "sharded": {"shards": (2, 64, 64)}}


# A ragged array: no dimension is a whole number of chunks.
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype, low, high", DTYPES, ids=[d[0] for d in DTYPES])
def test_levels_match_openjpeg_on_the_stored_codestreams(tmp_path, dtype, low, high, layout):
    data = stack((3, 40, 60), dtype, low, high)
    path = tmp_path / "array.zarr"
    z = zarr.create_array(path, data=data, chunks=(2, 32, 32), serializer=Htj2kCodec(xy_levels=3),
                          compressors=None, **LAYOUTS[layout])
    levels = multiscale(z)
    assert [level.level for level in levels] == [0, 1, 2, 3]
    np.testing.assert_array_equal(levels[0][...], z[...])
    np.testing.assert_array_equal(levels[0][...], data)
    for level in levels[1:]:
        k = level.level
        expected = oracle(path, z, k, tmp_path)
        assert (level.shape, level.chunks, level.dtype, level.ndim) == (expected.shape, (2, 32 >> k, 32 >> k), data.dtype, 3)
        np.testing.assert_array_equal(level[...], expected, err_msg=f"level {k}")
        np.testing.assert_array_equal(np.asarray(level), expected)
        for key in [np.s_[1:, 3:, ::2], np.s_[2, ::-1], np.s_[..., -1], np.s_[0:0]]:
            np.testing.assert_array_equal(level[key], expected[key], err_msg=f"level {k}, {key}")

    # The same samples from one chunk through the package's function.
    chunk = stored_chunks(path, z)[(0, 0, 0)]
    for k in (0, 2):
        got = np.frombuffer(quarvel.htj2k_decode_level(chunk, (2, 32, 32), dtype, k), dtype)
        want = data[:2, :32, :32] if k == 0 else np.stack([opj_level(c, k, tmp_path) for c in planes(chunk)])
        np.testing.assert_array_equal(got.reshape(want.shape), want)


def test_the_reader_takes_any_buffer_and_writes_into_the_callers():
    from quarvel import _reader

    data = stack((3, 20, 30), "u2", 0, 65535, seed=7)
    chunk = quarvel.htj2k_encode(data.tobytes(), data.shape, "u2", xy_levels=2)
    expected = np.frombuffer(quarvel.htj2k_decode_level(chunk, data.shape, "u2", 1), "u2").reshape(3, 10, 15)
    head = chunk[:8 + 12 + 3 * 24]
    needed, ranges = _reader.plan(memoryview(head), len(chunk), data.shape, 1, planes=np.array([0, 2]))
    assert needed == 0 and len(ranges) == 2
    parts = [bytearray(chunk[ranges[0][0]:ranges[0][1]]), np.frombuffer(chunk, np.uint8)[ranges[1][0]:ranges[1][1]]]
    out = np.empty((2, 10, 15), "u2")
    assert _reader.decode(np.frombuffer(head, np.uint8), len(chunk), data.shape, "u2", 1, [0, 2], parts, out) is out
    np.testing.assert_array_equal(out, expected[[0, 2]])
    with pytest.raises(ValueError, match=r"^invalid argument: out holds 298 bytes, the result is 300$"):
        _reader.decode(chunk, len(chunk), data.shape, "u2", 1, planes=[1], out=bytearray(298))
    with pytest.raises(TypeError, match=r"^argument 'out': expected a writable C-contiguous buffer, got bytes$"):
        _reader.decode(chunk, len(chunk), data.shape, "u2", 1, planes=[1], out=bytes(300))
    with pytest.raises(ValueError, match=r"^invalid argument: without parts the head must be the whole chunk"):
        _reader.decode(head, len(chunk), data.shape, "u2", 1)
    with pytest.raises(TypeError, match=r"^argument 'chunk': expected bytes, got bytearray$"):
        quarvel.htj2k_decode_level(bytearray(chunk), data.shape, "u2", 1)


def index_of(chunk):
    """(end of header and index, [(offset, length, prefix lengths)] per plane)."""
    _, _, _, xy_levels, ndim = struct.unpack_from("<4sBBBB", chunk)
    extents = struct.unpack_from(f"<{ndim}I", chunk, 8)
    size = 16 + 4 * xy_levels
    at = 8 + 4 * ndim
    entries = []
    for p in range(math.prod(extents[:-2])):
        offset, length = struct.unpack_from("<QI", chunk, at + p * size)
        prefixes = struct.unpack_from(f"<{xy_levels + 1}I", chunk, at + p * size + 12)
        entries.append((offset, length, prefixes))
    return at + len(entries) * size, entries


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_level_fetches_the_header_index_and_prefixes_only(tmp_path, layout):
    data = stack((4, 64, 64), "u2", 0, 4095, seed=3)
    sharded = layout == "sharded"
    z = zarr.create_array(tmp_path, data=data, chunks=(2, 32, 32), serializer=Htj2kCodec(xy_levels=4),
                          compressors=None, **LAYOUTS[layout])
    chunks = stored_chunks(tmp_path, z)
    # Where each chunk lies: its own key, or its offset in shard c/0/0/0.
    where = {coords: (f"c/{'/'.join(map(str, coords))}", 0) for coords in chunks}
    if sharded:
        shard = (tmp_path / "c" / "0" / "0" / "0").read_bytes()
        where = {coords: ("c/0/0/0", offset) for coords, (offset, _) in shard_entries(shard, (1, 2, 2)).items()}
    store = RecordingStore(LocalStore(tmp_path, read_only=True))
    reopened = zarr.open_array(store, mode="r")
    for k in range(5):
        store.requests.clear()
        np.testing.assert_array_equal(Level(reopened, k)[1, :, :17], Level(z, k)[1, :, :17])
        # Plane 1 of the chunks the first 17 columns touch: header and index,
        # then the prefix of resolutions 0 to 4 - k (at level 0 the codestream).
        wanted = []
        for coords in [(0, cy, cx) for cy in range(2) for cx in range(math.ceil(min(17, 64 >> k) / (32 >> k)))]:
            head_end, entries = index_of(chunks[coords])
            offset, length, prefixes = entries[1]
            key, base = where[coords]
            wanted += [(key, base, base + head_end), (key, base + offset, base + offset + (prefixes[4 - k] if k else length))]
        got = [(key, r.start, r.end) for key, r in store.requests if isinstance(r, RangeByteRequest)]
        assert sorted(got) == sorted(wanted), f"level {k}"
        # Besides: the shard's index, once.
        others = [r for _, r in store.requests if not isinstance(r, RangeByteRequest)]
        assert others == ([SuffixByteRequest(4 * 16 + 4)] if sharded else []), f"level {k}"


def rewritten(chunk, planes_bytes, entries, xy_levels):
    """The chunk with other codestreams and index entries (offset follows from the lengths)."""
    head_end, _ = index_of(chunk)
    ndim = chunk[7]
    head = bytearray(chunk[:8 + 4 * ndim])
    offset = head_end
    for codestream, prefixes in zip(planes_bytes, entries):
        head += struct.pack("<QI", offset, len(codestream)) + struct.pack(f"<{xy_levels + 1}I", *prefixes)
        offset += len(codestream)
    return bytes(head) + b"".join(planes_bytes)


def one_chunk_array(tmp_path, data, xy_levels=2):
    z = zarr.create_array(tmp_path, data=data, chunks=data.shape, serializer=Htj2kCodec(xy_levels=xy_levels),
                          compressors=None)
    key = tmp_path / "c" / "0" / "0" / "0"
    return z, key, key.read_bytes()


def test_decreasing_prefix_lengths_are_refused_by_every_read(tmp_path):
    data = stack((3, 16, 16), "u1", 0, 255, seed=4)
    _, key, chunk = one_chunk_array(tmp_path, data)
    _, entries = index_of(chunk)
    prefixes = list(entries[1][2])
    prefixes[0], prefixes[1] = prefixes[1], prefixes[0]  # of plane 1, whose entry is at byte 8 + 12 + 24
    key.write_bytes(rewritten(chunk, planes(chunk), [entries[0][2], prefixes, entries[2][2]], 2))
    z = zarr.open_array(tmp_path, mode="r")
    for read in (lambda: z[1], lambda: z[...], lambda: z[0:2], lambda: Level(z, 1)[...], lambda: Level(z, 0)[2]):
        with pytest.raises(ValueError, match=r"^quarvel\.htj2k: malformed codestream at byte 44: plane prefix lengths are inconsistent$"):
            read()


def test_bytes_after_a_codestream_inside_its_entry_read_alike_by_every_read(tmp_path):
    data = stack((3, 16, 16), "i2", -32768, 32767, seed=5)
    z, key, chunk = one_chunk_array(tmp_path, data)
    level1 = Level(z, 1)[...]
    _, entries = index_of(chunk)
    padded = [codestream + b"\xff\xd9 trailing bytes" for codestream in planes(chunk)]
    key.write_bytes(rewritten(chunk, padded, [entry[2] for entry in entries], 2))
    z = zarr.open_array(tmp_path, mode="r")
    for got, expected in [(z[...], data), (z[0:2], data[0:2]), (z[1], data[1]), (Level(z, 0)[0:2], data[0:2]),
                          (Level(z, 1)[...], level1)]:
        np.testing.assert_array_equal(got, expected)


def test_lengths_beyond_the_chunk_are_refused_before_they_are_asked_for(tmp_path):
    data = stack((3, 16, 16), "u1", 0, 255, seed=6)
    _, key, chunk = one_chunk_array(tmp_path, data)
    head_end, entries = index_of(chunk)
    # Plane 2's length becomes 2^32 - 1.
    at = head_end - (16 + 4 * 2) + 8
    key.write_bytes(chunk[:at] + struct.pack("<I", 2**32 - 1) + chunk[at + 4:])
    store = RecordingStore(LocalStore(tmp_path, read_only=True))
    z = zarr.open_array(store, mode="r")
    message = rf"^quarvel\.htj2k: malformed codestream at byte {entries[2][0]}: plane byte range exceeds the chunk$"
    for read in (lambda: z[2], lambda: Level(z, 1)[0]):
        store.requests.clear()
        with pytest.raises(ValueError, match=message):
            read()
        assert store.ranges == [RangeByteRequest(0, head_end)]


class UnsizedStore(RecordingStore):
    """A store that, like zarr's Store base class, reads a value to tell its size."""

    getsize = zarr.abc.store.Store.getsize


def test_a_store_that_reads_values_to_size_them_is_read_whole(tmp_path):
    data = stack((3, 16, 16), "u2", 0, 4095, seed=8)
    one_chunk_array(tmp_path, data)
    store = UnsizedStore(LocalStore(tmp_path, read_only=True))
    z = zarr.open_array(store, mode="r")
    for read, expected in [(lambda: z[1], data[1]), (lambda: Level(z, 0)[1], data[1]),
                           (lambda: Level(z, 2)[1], Level(zarr.open_array(tmp_path, mode="r"), 2)[1])]:
        store.requests.clear()
        np.testing.assert_array_equal(read(), expected)
        assert store.requests == [("c/0/0/0", None)]


def sharded_with_zstd(store):
    return zarr.create_array(store, shape=(2, 32, 32), chunks=(2, 16, 16), shards=(2, 32, 32), dtype="u2",
                             serializer=Htj2kCodec(), compressors=ZstdCodec())


# (id, array maker, level, error pattern)
REFUSALS = [
    ("level below 0", lambda s: zarr.create_array(s, shape=(2, 32, 32), dtype="u2", serializer=Htj2kCodec(), compressors=None),
     -1, ValueError, r"^quarvel\.zarr\.Level: level -1 is below 0$"),
    ("level beyond xy_levels", lambda s: zarr.create_array(s, shape=(2, 64, 64), dtype="u2", serializer=Htj2kCodec(xy_levels=2),
                                                           compressors=None),
     3, ValueError, r"^quarvel\.zarr\.Level: level 3 is beyond the array's 2 xy_levels"),
    ("chunks that do not tile the level", lambda s: zarr.create_array(s, shape=(2, 64, 64), chunks=(1, 24, 32), dtype="u2",
                                                                      serializer=Htj2kCodec(), compressors=None),
     4, ValueError, r"^quarvel\.zarr\.Level: level 4 needs chunk \(y, x\) extents divisible by 16 .* 24 x 32$"),
    ("zfp serializer", lambda s: zarr.create_array(s, shape=(32, 32), dtype="f4", serializer=ZfpCodec(), compressors=None),
     1, ValueError, r"^quarvel\.zarr\.Level reads arrays whose chunks are quarvel\.htj2k containers .* through quarvel\.zfp$"),
    ("a compressor after htj2k", lambda s: zarr.create_array(s, shape=(2, 32, 32), dtype="u2", serializer=Htj2kCodec()),
     1, ValueError, r"compressors=None.* through quarvel\.htj2k, zstd$"),
    ("a compressor inside shards", sharded_with_zstd, 1, ValueError, r"through quarvel\.htj2k, zstd$"),
    ("the default serializer", lambda s: zarr.create_array(s, shape=(32, 32), dtype="u2", compressors=None),
     0, ValueError, r"through bytes$"),
    ("a level that is no integer", lambda s: zarr.create_array(s, shape=(2, 32, 32), dtype="u2", serializer=Htj2kCodec(),
                                                               compressors=None),
     1.0, TypeError, r"^quarvel\.zarr\.Level: the level must be an integer, got 1\.0$"),
]


@pytest.mark.parametrize("make, level, exception, pattern", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(make, level, exception, pattern):
    array = make({})
    with pytest.raises(exception, match=pattern):
        Level(array, level)


def test_multiscale_goes_as_deep_as_every_chunk_allows():
    # xy_levels 5, but 48 is divisible by 16 and not by 32.
    z = zarr.create_array({}, shape=(3, 100, 130), chunks=(1, 48, 64), dtype="u1", serializer=Htj2kCodec(),
                          compressors=None)
    z[...] = 9
    levels = multiscale(z)
    assert [level.shape for level in levels] == [(3, 100, 130), (3, 50, 65), (3, 25, 33), (3, 13, 17), (3, 7, 9)]
    assert [level.chunks for level in levels][-1] == (1, 3, 4)
    # Chunks are coded on their own: the edge chunks' padding (the fill
    # value, 0) takes part in their lower resolutions, the whole chunks' do not.
    assert all((level[..., : 96 >> level.level, : 128 >> level.level] == 9).all() for level in levels)
    # Missing chunks read as the fill value at every level.
    empty = zarr.create_array({}, shape=(2, 32, 32), dtype="i2", serializer=Htj2kCodec(), compressors=None, fill_value=-3)
    assert (Level(empty, 2)[...] == -3).all()


def test_the_readme_snippet_runs(tmp_path, monkeypatch):
    import re
    from pathlib import Path

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("## Multiscale from one store"):]
    snippet = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(snippet, "README.md", "exec"), names)
    assert names["mean_plane"].shape == (128, 128)
    assert [level.shape[-1] for level in names["pyramid"]] == [1024, 512, 256, 128, 64, 32]
    np.testing.assert_array_equal(names["pyramid"][3][...], names["overview"][...])


@pytest.mark.parametrize("shape, progression", [((5, 70000), "PCRL"), ((70000, 3), "CPRL")])
def test_levels_of_position_first_planes_match_openjpeg(tmp_path, shape, progression):
    """Past 32768 samples along a side PCRL and CPRL interleave resolutions
    along the canvas, so a resolution's prefix ends after its last packet,
    not after a run of its own."""
    data = stack(shape, "u1", 0, 255, seed=3)
    chunk = quarvel.htj2k_encode(data.tobytes(), shape, "u1", xy_levels=3, progression=progression)
    codestream = planes(chunk)[0]
    for level in (1, 2, 3):
        got = np.frombuffer(quarvel.htj2k_decode_level(chunk, shape, "u1", level), "u1")
        expected = opj_level(codestream, level, tmp_path)
        np.testing.assert_array_equal(got.reshape(expected.shape), expected, err_msg=f"level {level}")
