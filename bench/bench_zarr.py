"""What the zarr layer costs: writing and reading an array through zarr with
quarvel's codecs against calling the native functions directly on the same
chunks; then a partial read of one plane of a large htj2k chunk against a
whole-chunk read.

The zarr side runs in a MemoryStore (no disk in the way) and pays for
everything zarr and the codec classes do: cutting the array into chunks,
dtype and order handling at the border, the event loop and its threads, and
assembling the array read back. The native side codes the same chunks, cut
beforehand, and keeps the results in a list. Both sides run on one thread
and on two (zarr's thread pool, a ThreadPoolExecutor for the native calls).
Runs are interleaved and repeated; each cell gives the median and range of
the per-round ratio zarr time / native time (1.00 = no cost).

The arrays are written with write_empty_chunks=True: by default zarr first
compares every chunk with the fill value to skip empty ones. That check and
zarr's own per-chunk cost with its plain bytes codec are shown on their own line.

The last table is the codecs' own cost in the zarr path: per round, the zarr
path's time less zarr's time for the same chunks with its plain bytes codec
(what zarr costs whatever the codec), over the native calls' time, minus 1:
0.00 means the codec classes add nothing to the native work; the aim is at
most 0.10. Wall time per round, the same from each side's minimum over the
rounds (the least disturbed by other work on a shared machine), CPU time
of all threads per round and its user part, for 256 and 16 chunks of
256 x 256 and 1024 x 1024 on one and two threads. On one thread the native
side is a plain loop of calls; on two, a ThreadPoolExecutor. The kernel's
part of the CPU time is printed on its own: it is mostly the clearing of
fresh pages at first touch, of the native results, of the arrays a codec
returns to zarr and of the array zarr assembles; on a virtual machine that
hands freed memory back to its host, the same pages cost from under a
millisecond to over ten milliseconds per MiB, depending on how long ago they
were freed, so the wall and CPU columns carry that noise and the user column
leaves it out. The table runs twice: with numpy's huge-page advice (its
default) and without it, where fresh arrays get small pages; the gap between
the two is the memory system's, not the codecs'.

Run: .venv/bin/python bench/bench_zarr.py  (the last table alone: ... bench_zarr.py costs)
"""

from __future__ import annotations

import concurrent.futures
import resource
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import zarr
from numpy._core.multiarray import _set_madvise_hugepage
import zarr.core.sync
from zarr.storage import LocalStore, MemoryStore, WrapperStore

import quarvel
from quarvel.zarr import Htj2kCodec, ZfpCodec

warnings.simplefilter("ignore")
ROUNDS = 5
COST_ROUNDS = 9


def image_stack(planes: int, size: int) -> np.ndarray:
    """Real photographs as 12-bit planes: retina fundus channels packed as
    (R << 4 | G >> 4) and (G << 4 | B >> 4), cut at several offsets."""
    import skimage.data

    retina = skimage.data.retina().astype(np.uint16)
    packed = [(retina[..., 0] << 4) | (retina[..., 1] >> 4), (retina[..., 1] << 4) | (retina[..., 2] >> 4)]
    room = retina.shape[0] - size
    out = np.empty((planes, size, size), dtype="<u2")
    for p in range(planes):
        at = (p * 97) % (room + 1)
        out[p] = np.roll(packed[p % 2], p * 131, axis=1)[at:at + size, at:at + size]
    return out


def set_threads(count: int) -> None:
    """zarr's worker pool is made once per process; it is shut down and made
    again with the new size."""
    zarr.config.set({"threading.max_workers": count, "async.concurrency": 64})
    zarr.core.sync.cleanup_resources()


def chunk_views(array: np.ndarray, chunk: tuple[int, ...]) -> list[np.ndarray]:
    grid = [range(0, extent, step) for extent, step in zip(array.shape, chunk)]
    return [np.ascontiguousarray(array[tuple(slice(g[i], g[i] + s) for g, i, s in zip(grid, corner, chunk))])
            for corner in np.ndindex(*[len(g) for g in grid])]


def timed(function) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def timed_both(function) -> tuple[float, float, float]:
    """Wall time, CPU time of the whole process (every thread) and the part of
    it spent in the kernel: on a shared machine the CPU time shows the work
    done, whatever the waiting; the kernel's part is mostly the clearing of
    fresh pages on first touch."""
    wall, cpu, kernel = time.perf_counter(), time.process_time(), kernel_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu, kernel_time() - kernel


def kernel_time() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_stime


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):4.2f} [{min(values):4.2f}-{max(values):4.2f}]"


def compare(label: str, data: np.ndarray, chunk: tuple[int, ...], codec, native_encode, native_decode) -> None:
    chunks = [(c.tobytes(), c.shape) for c in chunk_views(data, chunk)]
    coded = [native_encode(raw, shape) for raw, shape in chunks]
    mb = data.nbytes / 1e6
    cells = []
    for threads in (1, 2):
        set_threads(threads)
        z = zarr.create_array(MemoryStore(), shape=data.shape, chunks=chunk, dtype=data.dtype, serializer=codec,
                              compressors=None, fill_value=0, config={"write_empty_chunks": True})
        z[...] = data
        if isinstance(codec, Htj2kCodec):
            np.testing.assert_array_equal(z[...], data)
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            if threads == 1:
                native_write = lambda: [native_encode(*c) for c in chunks]
                native_read = lambda: [native_decode(b, c[1]) for b, c in zip(coded, chunks)]
            else:
                native_write = lambda: list(pool.map(lambda c: native_encode(*c), chunks))
                native_read = lambda: list(pool.map(lambda i: native_decode(coded[i], chunks[i][1]), range(len(chunks))))

            def zarr_write():
                z[...] = data

            zarr_read = lambda: z[...]
            wall = {"write": [], "read": []}
            cpu = {"write": [], "read": []}
            speed = {"write": [], "read": []}
            for _ in range(ROUNDS):
                for kind, ours, native in (("write", zarr_write, native_write), ("read", zarr_read, native_read)):
                    native_wall, native_cpu, _ = timed_both(native)
                    zarr_wall, zarr_cpu, _ = timed_both(ours)
                    wall[kind].append(zarr_wall / native_wall)
                    cpu[kind].append(zarr_cpu / native_cpu)
                    speed[kind].append(mb / zarr_wall)
        for kind in ("write", "read"):
            if threads == 1:
                cells.append(f"{spread(wall[kind])} {spread(cpu[kind])}")
            else:
                cells.append(f"{spread(wall[kind])} {statistics.median(speed[kind]):5.0f}")
    print(f"  {label:27s} {str(chunk):15s} " + " | ".join(cells))


def zarr_floor(data: np.ndarray, chunk: tuple[int, ...]) -> None:
    """What zarr costs per chunk whatever the codec, one thread: its pipeline
    with the plain bytes codec, and its empty-chunk check (write_empty_chunks=False,
    the default), which compares every chunk with the fill value before coding it."""
    set_threads(1)
    arrays = {flag: zarr.create_array(MemoryStore(), shape=data.shape, chunks=chunk, dtype=data.dtype, compressors=None,
                                      fill_value=0, config={"write_empty_chunks": flag}) for flag in (False, True)}
    writes = {False: [], True: []}
    reads = []
    for _ in range(ROUNDS):
        for flag, z in arrays.items():
            writes[flag].append(timed_both(lambda: z.__setitem__(Ellipsis, data)))
        reads.append(timed_both(lambda: arrays[True][...]))
    chunks = data.size // int(np.prod(chunk))

    def per_chunk(values, which):
        return statistics.median(v[which] for v in values) / chunks * 1e6

    print(f"\nzarr alone, bytes codec, one thread, {chunks} chunks {chunk} of {data.dtype}, us per chunk (wall / CPU): "
          f"write {per_chunk(writes[True], 0):.0f} / {per_chunk(writes[True], 1):.0f}, "
          f"read {per_chunk(reads, 0):.0f} / {per_chunk(reads, 1):.0f}; the empty-chunk check adds "
          f"{per_chunk(writes[False], 0) - per_chunk(writes[True], 0):.0f} / "
          f"{per_chunk(writes[False], 1) - per_chunk(writes[True], 1):.0f} per chunk written")


class CountingStore(WrapperStore):
    """Counts the requests and bytes a read asks of the store."""

    def __init__(self, store):
        super().__init__(store)
        self.requests = 0
        self.bytes = 0

    async def get(self, key, prototype, byte_range=None):
        value = await self._store.get(key, prototype, byte_range)
        if key.startswith("c/") and value is not None:
            self.requests += 1
            self.bytes += len(value)
        return value

    async def getsize(self, key):
        # As the store beneath answers it, without reading the value (a
        # partial read asks the chunk's size before its byte ranges).
        return await self._store.getsize(key)


def partial_read() -> None:
    print("\npartial read: z[5, :, :] of one (64, 1024, 1024) uint16 htj2k chunk in a LocalStore (page cache)")
    stack = np.concatenate([image_stack(16, 1024)] * 4)  # 64 planes, 128 MiB
    with tempfile.TemporaryDirectory() as folder:
        set_threads(2)
        zarr.create_array(LocalStore(folder), data=stack, chunks=stack.shape, serializer=Htj2kCodec(), compressors=None)
        store = CountingStore(LocalStore(folder, read_only=True))
        z = zarr.open_array(store, mode="r")
        chunk_size = sum(f.stat().st_size for f in Path(folder, "c").rglob("*") if f.is_file())
        reads = {"one plane, z[5]": lambda: z[5], "whole chunk, z[...]": lambda: z[...]}
        results = {label: ([], 0, 0) for label in reads}
        for _ in range(5):
            for label, read in reads.items():
                store.requests = store.bytes = 0
                t = timed(read)
                results[label][0].append(t)
                results[label] = (results[label][0], store.requests, store.bytes)
        np.testing.assert_array_equal(z[5], stack[5])
        print(f"  chunk on disk: {chunk_size} bytes")
        for label, (times, requests, fetched) in results.items():
            print(f"  {label:22s} {requests} requests, {fetched:10d} bytes fetched, "
                  f"{statistics.median(times) * 1e3:8.1f} ms [{min(times) * 1e3:.1f}-{max(times) * 1e3:.1f}]")
        one, whole = (statistics.median(results[k][0]) for k in reads)
        print(f"  one plane: {results['one plane, z[5]'][2] / results['whole chunk, z[...]'][2]:.4f} of the bytes, "
              f"{whole / one:.0f}x faster")


def codec_cost(label: str, data: np.ndarray, size: int, threads: int, codec, native_encode, native_decode) -> None:
    chunk = (1, size, size)
    chunks = [(c.tobytes(), c.shape) for c in chunk_views(data, chunk)]
    coded = [native_encode(raw, shape) for raw, shape in chunks]
    set_threads(threads)
    arrays = {kind: zarr.create_array(MemoryStore(), shape=data.shape, chunks=chunk, dtype=data.dtype, compressors=None,
                                      fill_value=0, config={"write_empty_chunks": True}, **extra)
              for kind, extra in (("codec", {"serializer": codec}), ("bytes", {}))}
    for z in arrays.values():
        z[...] = data
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        if threads == 1:  # plain calls: no hop to a worker thread in the baseline
            native = {"write": lambda: [native_encode(*c) for c in chunks],
                      "read": lambda: [native_decode(b, c[1]) for b, c in zip(coded, chunks)]}
        else:
            native = {"write": lambda: list(pool.map(lambda c: native_encode(*c), chunks)),
                      "read": lambda: list(pool.map(lambda b, c: native_decode(b, c[1]), coded, chunks))}
        through = {kind: {"write": lambda z=z: z.__setitem__(Ellipsis, data), "read": lambda z=z: z[...]}
                   for kind, z in arrays.items()}
        # per round: (native, codec, bytes) as (wall, CPU, kernel CPU)
        times = {op: [] for op in ("write", "read")}
        for _ in range(COST_ROUNDS):
            for op in ("write", "read"):
                times[op].append([timed_both(run) for run in (native[op], through["codec"][op], through["bytes"][op])])
    cells = []
    kernel = []
    for op in ("write", "read"):
        user = [tuple(t[1] - t[2] for t in paths) for paths in times[op]]
        per_round = [[(ours[clock] - plain[clock]) / own[clock] - 1 for own, ours, plain in times[op]] for clock in (0, 1)]
        per_round.append([(ours - plain) / own - 1 for own, ours, plain in user])
        own, ours, plain = (min(t[i][0] for t in times[op]) for i in range(3))
        cells.append(f"{spread(per_round[0])} {(ours - plain) / own - 1:5.2f}  {spread(per_round[1])}  "
                     f"{spread(per_round[2])}")
        kernel.append("/".join(f"{statistics.median(t[i][2] for t in times[op]) * 1e3:.0f}" for i in range(3)))
    print(f"  {label:27s} {str(chunk):15s} {threads}  " + " | ".join(cells) + "   kernel ms " + "  ".join(kernel))


def codec_costs(stack: np.ndarray) -> None:
    print("\nthe codecs' cost in the zarr path: (zarr - zarr with its bytes codec) / native - 1, wall time per round "
          f"(median [range] of {COST_ROUNDS} interleaved rounds), from the minimum wall times, CPU time per round, "
          "user CPU time per round (CPU less the kernel's part); aim at most 0.10. Last, the kernel's CPU time per "
          "round (median ms) of native / zarr / zarr with its bytes codec, write and read")
    print(f"  {'codec':27s} {'chunk':15s} threads  {'write: wall':21s} {'min':5s}  {'CPU':21s}  {'user':21s} | "
          f"{'read: wall':21s} {'min':5s}  {'CPU':21s}  user")
    for huge_pages in (True, False):
        # numpy asks the kernel to back arrays of 4 MiB and more with huge
        # pages, among them the array zarr assembles a read in. Where the
        # kernel compacts memory for them, or the host of a virtual machine
        # backs them anew, their first touch costs far more than small pages.
        previous = _set_madvise_hugepage(huge_pages)
        print(f"  numpy's huge-page advice {'on (its default)' if huge_pages else 'off'}:")
        try:
            for size in (256, 1024):
                data = np.concatenate([stack] * 4)  # 256 or 16 chunks
                for threads in (1, 2):
                    codec_cost("htj2k uint16", data, size, threads, Htj2kCodec(),
                               lambda raw, shape: quarvel.htj2k_encode(raw, shape, "u2"),
                               lambda coded, shape: quarvel.htj2k_decode(coded, shape, "u2"))
                    codec_cost("zfp float32 tolerance 1e-3", data.astype("<f4") / 4095.0, size, threads,
                               ZfpCodec(mode="fixed_accuracy", tolerance=1e-3),
                               lambda raw, shape: quarvel.qv_zfp_encode(raw, shape, "f4", mode="fixed_accuracy",
                                                                        tolerance=1e-3),
                               lambda coded, shape: quarvel.qv_zfp_decode(coded, shape, "f4", mode="fixed_accuracy",
                                                                          tolerance=1e-3))
        finally:
            _set_madvise_hugepage(previous)


def main() -> None:
    print(f"quarvel {quarvel.__version__}, zarr {zarr.__version__}")
    stack = image_stack(4, 1024)
    field = stack.astype("<f4") / 4095.0
    if sys.argv[1:] == ["costs"]:
        codec_costs(stack)
        return
    print(f"zarr / native, median [range] of {ROUNDS} interleaved rounds: one thread wall and CPU time,")
    print("two threads wall time and zarr MB/s of raw samples")
    print(f"  {'codec':27s} {'chunk':15s} {'1 thread write: wall':21s} {'CPU':16s} | {'read: wall':21s} {'CPU':16s} | "
          f"{'2 threads write: wall':21s} {'MB/s':5s} | {'read: wall':21s} MB/s")
    for size in (64, 128, 256, 512, 1024):
        chunk = (1, size, size)
        compare("htj2k uint16", stack, chunk, Htj2kCodec(),
                lambda raw, shape: quarvel.htj2k_encode(raw, shape, "u2"),
                lambda coded, shape: quarvel.htj2k_decode(coded, shape, "u2"))
    for size in (64, 256, 1024):
        chunk = (1, size, size)
        compare("zfp float32 tolerance 1e-3", field, chunk, ZfpCodec(mode="fixed_accuracy", tolerance=1e-3),
                lambda raw, shape: quarvel.qv_zfp_encode(raw, shape, "f4", mode="fixed_accuracy", tolerance=1e-3),
                lambda coded, shape: quarvel.qv_zfp_decode(coded, shape, "f4", mode="fixed_accuracy", tolerance=1e-3))
    zarr_floor(stack, (1, 256, 256))
    codec_costs(stack)
    partial_read()


if __name__ == "__main__":
    main()
