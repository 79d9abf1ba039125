"""Reduced resolutions of htj2k arrays in zarr: the bytes fetched and the wall
time of quarvel.zarr.Level at levels 0 to 4, against the two ways a viewer
gets an overview without it:

- reading full resolution and downsampling in numpy (2^k x 2^k block means);
- an OME-Zarr-style stored pyramid: each level written beside the array as
  an array of its own with the same codec and chunk shape, whose extra
  storage is shown;

and, for scale, OpenJPH (through imagecodecs) decoding the same planes at
full resolution from memory, then downsampling.

Data, each stored once in a LocalStore on disk (read back from the page
cache): a 4096 x 4096 uint16 CT image (the tiled slice of bench_htj2k.py) in
1024 x 1024 chunks, and a (64, 2048, 2048) uint16 stack in (8, 512, 512)
chunks, whose planes are shifted windows of that image, like neighbouring
slices of a volume.

Each level's bytes are checked against what its plan must fetch (header,
index and the planes' prefixes, read from the stored chunks), and its time
against the time of level 0 scaled by the fraction of bytes read, plus a
fixed cost per chunk measured on an array of many tiny chunks. The
alternatives take turns in several rounds; times are the best of each round,
shown with their range over the rounds.

Run: .venv/bin/python bench/bench_levels.py
"""

from __future__ import annotations

import math
import os
import struct
import sys
import tempfile
import time
import warnings
from pathlib import Path

# An idle BLAS thread pool spins on one of the machine's few cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import imagecodecs  # noqa: E402
import numpy as np  # noqa: E402
import zarr  # noqa: E402
from zarr.storage import LocalStore  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_htj2k import best_time, large_plane  # noqa: E402
from bench_zarr import CountingStore  # noqa: E402

import quarvel  # noqa: E402
from quarvel.zarr import Htj2kCodec, Level  # noqa: E402

LEVELS = range(5)
ROUNDS = 3


def ct_image() -> np.ndarray:
    import pydicom
    from pydicom.data import get_testdata_file

    warnings.simplefilter("ignore")
    ct = pydicom.dcmread(get_testdata_file("J2K_pixelrep_mismatch.dcm")).pixel_array.astype("<i2")
    return large_plane(ct)


def volume(image: np.ndarray, planes: int, side: int) -> np.ndarray:
    """Windows of the image shifted a little from plane to plane."""
    stack = np.empty((planes, side, side), dtype=image.dtype)
    for p in range(planes):
        y, x = (p * 37) % (image.shape[0] - side), (p * 53) % (image.shape[1] - side)
        stack[p] = image[y : y + side, x : x + side]
    return stack


def downsample(data: np.ndarray, level: int) -> np.ndarray:
    """2^level x 2^level block means over (y, x), rounded, odd edges padded
    by repetition: 2 x 2 sums level by level, in 32-bit integers."""
    if level == 0:
        return data
    sums = data.astype(np.uint32)
    for _ in range(level):
        *lead, y, x = sums.shape
        if y % 2 or x % 2:
            sums = np.pad(sums, [(0, 0)] * len(lead) + [(0, y % 2), (0, x % 2)], mode="edge")
        sums = sums[..., 0::2, 0::2] + sums[..., 1::2, 0::2] + sums[..., 0::2, 1::2] + sums[..., 1::2, 1::2]
    return ((sums + (1 << (2 * level - 1))) >> (2 * level)).astype(data.dtype)


def stored_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file() and f.name != "zarr.json")


def planned_bytes(path: Path, level: int) -> int:
    """What a read of the whole array at `level` must fetch: of each chunk,
    its header and index, and the prefix (level 0: the codestream) of each plane."""
    total = 0
    for file in (path / "c").rglob("*"):
        if not file.is_file():
            continue
        chunk = file.read_bytes()
        _, _, _, xy_levels, ndim = struct.unpack_from("<4sBBBB", chunk)
        extents = struct.unpack_from(f"<{ndim}I", chunk, 8)
        size = 16 + 4 * xy_levels
        head = 8 + 4 * ndim + math.prod(extents[:-2]) * size
        total += head
        for p in range(math.prod(extents[:-2])):
            at = 8 + 4 * ndim + p * size
            length = struct.unpack_from("<I", chunk, at + 8)[0]
            prefix = struct.unpack_from("<I", chunk, at + 12 + 4 * (xy_levels - level))[0]
            total += length if level == 0 else prefix
    return total


def fetched(store: CountingStore, read) -> tuple[int, int]:
    store.requests = store.bytes = 0
    read()
    return store.bytes, store.requests


def fixed_cost_per_chunk(root: Path, planes: int) -> float:
    """Seconds per chunk of a Level read whose chunks hold almost nothing:
    the requests (one for the head, one per plane), the planning and the
    native call around `planes` planes of 16 x 16 samples."""
    data = volume(ct_image()[:1024, :1024], 128 * planes, 16)
    path = root / f"tiny-{planes}"
    z = zarr.create_array(path, data=data, chunks=(planes, 16, 16), serializer=Htj2kCodec(xy_levels=2), compressors=None)
    level = Level(zarr.open_array(LocalStore(path, read_only=True), mode="r"), 1)
    assert z.nchunks == 128
    return min(best_time(lambda: level[...]) for _ in range(ROUNDS)) / 128


# Runs in a fresh interpreter: decodes the chunk at argv[1] (one 4096 x 4096
# uint16 plane) at level argv[2] and prints the resident memory the call added
# at its peak and the output's size, in bytes.
PEAK_CHILD = """
import sys, quarvel
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
chunk = open(sys.argv[1], "rb").read()  # the caller holds the bytes before the call
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak restarts from here
before = status("VmRSS")
result = quarvel.htj2k_decode_level(chunk, (4096, 4096), "<u2", int(sys.argv[2]))
print(status("VmHWM") - before, len(result))
"""


def peak_memory(image: np.ndarray, root: Path) -> None:
    """Peak resident memory a level's decode adds, in a fresh process, against its output."""
    import subprocess

    path = root / "plane.qvht"
    path.write_bytes(quarvel.htj2k_encode(image.tobytes(), image.shape, "<u2"))
    mib = 1 << 20
    print(f"\npeak resident memory added by htj2k_decode_level of one {image.shape} uint16 chunk, "
          f"fresh process, min .. max of 3 (MiB):")
    for k in LEVELS:
        peaks = []
        for _ in range(3):
            out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(path), str(k)], check=True,
                                 capture_output=True, text=True).stdout.split()
            peaks.append(int(out[0]))
        output = int(out[1])
        print(f"  level {k}: {min(peaks) / mib:6.1f} .. {max(peaks) / mib:6.1f}   output {output / mib:6.1f}   "
              f"beyond the output {(min(peaks) - output) / mib:5.1f} .. {(max(peaks) - output) / mib:5.1f}")


def chunk_codestreams(data: np.ndarray, chunks: tuple[int, ...]) -> list[bytes]:
    """OpenJPH's codestream of every plane of every chunk (same wavelet, levels and block size)."""
    ny, nx = chunks[-2:]
    planes = data.reshape(-1, *data.shape[-2:])
    return [
        imagecodecs.htj2k_encode(np.ascontiguousarray(plane[y : y + ny, x : x + nx]), reversible=True)
        for plane in planes
        for y in range(0, plane.shape[0], ny)
        for x in range(0, plane.shape[1], nx)
    ]


def text_range(values: list[float], scale: float = 1e3) -> str:
    return f"{min(values) * scale:8.1f} ({min(values) * scale:.1f}-{max(values) * scale:.1f})"


def bench(name: str, data: np.ndarray, chunks: tuple[int, ...], root: Path) -> None:
    path = root / name.split()[0]
    zarr.create_array(path, data=data, chunks=chunks, serializer=Htj2kCodec(), compressors=None)
    pyramid_paths = {}
    for k in LEVELS:
        if k:
            reduced = downsample(data, k)
            pyramid_paths[k] = root / f"{path.name}-pyramid-{k}"
            zarr.create_array(pyramid_paths[k], data=reduced, chunks=tuple(min(c, s) for c, s in zip(chunks, reduced.shape)),
                              serializer=Htj2kCodec(), compressors=None)
    store = CountingStore(LocalStore(path, read_only=True))
    z = zarr.open_array(store, mode="r")
    pyramid_stores = {k: CountingStore(LocalStore(p, read_only=True)) for k, p in pyramid_paths.items()}
    pyramid = {0: z, **{k: zarr.open_array(s, mode="r") for k, s in pyramid_stores.items()}}
    ojph = chunk_codestreams(data, chunks)
    n_chunks = math.prod(math.ceil(s / c) for s, c in zip(data.shape, chunks))
    planes_per_chunk = math.prod(chunks[:-2])
    fixed = fixed_cost_per_chunk(root, planes_per_chunk)
    stored = stored_bytes(path)
    extra = sum(stored_bytes(p) for p in pyramid_paths.values())
    print(f"\n{name}: {data.nbytes / 2**20:.0f} MiB raw, {stored / 2**20:.1f} MiB stored in {n_chunks} chunks; "
          f"a stored pyramid of levels 1-4 adds {extra / 2**20:.1f} MiB ({100 * extra / stored:.0f}%)")
    print(f"fixed cost per chunk of a Level read (128 chunks of {planes_per_chunk} planes of 16 x 16 at level 1): "
          f"{fixed * 1e3:.2f} ms")

    # Every reader gives the level's samples; the stored pyramid and the
    # downsample are block means, not the wavelet's low-pass.
    for k in LEVELS:
        assert Level(z, k)[...].shape == downsample(data, k).shape == pyramid[k].shape
    assert np.array_equal(Level(z, 0)[...], data)

    reads = {}
    for k in LEVELS:
        reads[k] = {
            "Level": lambda k=k: Level(z, k)[...],
            "full + downsample": lambda k=k: downsample(z[...], k),
            "stored pyramid": lambda k=k: pyramid[k][...],
            "OpenJPH full + downsample": lambda k=k: [downsample(imagecodecs.htj2k_decode(c), k) for c in ojph],
        }
    rounds = []
    for _ in range(ROUNDS):
        rounds.append({(k, key): best_time(read) for k in LEVELS for key, read in reads[k].items()})
    times = {key: [r[key] for r in rounds] for key in rounds[0]}

    level_bytes = {k: fetched(store, reads[k]["Level"]) for k in LEVELS}
    full_bytes = fetched(store, lambda: z[...])
    pyramid_bytes = {k: fetched(pyramid_stores[k] if k else store, reads[k]["stored pyramid"]) for k in LEVELS}
    t0 = min(times[(0, "Level")])
    print(f"{'level':>5} {'Level MiB (req)':>16} {'planned':>8} {'Level ms':>24} {'full+ds MiB':>12} {'full+ds ms':>24}"
          f" {'pyramid MiB':>12} {'pyramid ms':>24} {'OpenJPH+ds ms':>24} {'vs full+ds':>10}")
    for k in LEVELS:
        got, requests = level_bytes[k]
        plan = planned_bytes(path, k)
        speedup = [f / l for f, l in zip(times[(k, "full + downsample")], times[(k, "Level")])]
        print(f"{k:>5} {got / 2**20:10.2f} ({requests:>3}) {got / plan:8.4f} {text_range(times[(k, 'Level')])} "
              f"{full_bytes[0] / 2**20:12.2f} {text_range(times[(k, 'full + downsample')])} "
              f"{pyramid_bytes[k][0] / 2**20:12.2f} {text_range(times[(k, 'stored pyramid')])} "
              f"{text_range(times[(k, 'OpenJPH full + downsample')])} {min(speedup):5.1f}-{max(speedup):4.1f}x")

    print("aims:")
    for k in LEVELS:
        got, _ = level_bytes[k]
        plan = planned_bytes(path, k)
        bytes_ok = abs(got - plan) <= 0.02 * plan + 4096 * n_chunks
        bound = 1.25 * t0 * got / level_bytes[0][0] + fixed * n_chunks
        tk = min(times[(k, "Level")])
        print(f"  level {k}: bytes {got} against {plan} planned: {'ok' if bytes_ok else 'MISSED'}; "
              f"time {tk * 1e3:.1f} ms against the bound {bound * 1e3:.1f} ms "
              f"(1.25 x {t0 * 1e3:.1f} ms x {got / level_bytes[0][0]:.3f} + {n_chunks} x {fixed * 1e3:.2f} ms): "
              f"{'ok' if tk <= bound else 'MISSED'}")
    speedup = min(times[(2, "full + downsample")]) / min(times[(2, "Level")])
    print(f"  level 2 against full + downsample: {speedup:.1f}x faster: {'ok' if speedup >= 5 else 'MISSED'} (aim 5x)")


def main() -> None:
    image = ct_image()
    with tempfile.TemporaryDirectory(prefix="quarvel-levels-") as folder:
        root = Path(folder)
        bench("CT 4096^2 uint16, 1024^2 chunks", image, (1024, 1024), root)
        bench("stack (64, 2048, 2048) uint16, (8, 512, 512) chunks", volume(image, 64, 2048), (8, 512, 512), root)
        peak_memory(image, root)


if __name__ == "__main__":
    main()
