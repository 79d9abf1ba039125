"""quarvel's htj2k against OpenJPH (through imagecodecs) on real 8- and 16-bit images.

Both sides code each image losslessly as one tile with the reversible 5/3
wavelet, 5 levels, 64 x 64 code-blocks, RPCL and one quality layer (imagecodecs'
defaults, which it does not let us change, and quarvel's defaults). quarvel is
timed without its PLT/TLM index (index=False), the closest match to what
OpenJPH writes; the indexed size is shown too. A stack of planes is one
quarvel chunk against one OpenJPH codestream per plane.

The machine may be shared, so each call is timed by the calling thread's CPU
time (the two-thread table alone by the clock), the codecs take turns in
several rounds, and each ratio comes with its range over the rounds. Then:
what the index adds to encoding, one thread against two on different chunks
(with where the calls' time goes: on a core, waiting for one, blocked, and
the page faults per call; decoding also into buffers the caller keeps, as the
zarr codecs do, where no call touches fresh pages),
the peak resident memory that coding one 4096 x 4096 uint16 plane adds to a
fresh process, against the sizes of its input and output, and last the plane
shapes both ways: ns per sample for one row, one column, 16 rows and a square
plane of the same samples against OpenJPH, and the memory their encodes and
decodes add (with chunks of empty packets that declare large planes).

Run: .venv/bin/python bench/bench_htj2k.py [shapes]   (shapes: the plane shapes section alone)
"""

from __future__ import annotations

import concurrent.futures
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import warnings

# An idle BLAS thread pool spins on one of the machine's few cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import imagecodecs  # noqa: E402
import numpy as np  # noqa: E402

import quarvel  # noqa: E402
from quarvel import _reader  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from j2k_tools import empty_plane_chunk  # noqa: E402

ROUNDS = 5  # interleaved rounds per image; the machine is shared, so ratios come with their range


def load_images() -> dict[str, np.ndarray]:
    import pydicom
    import skimage.data
    from pydicom.data import get_testdata_file

    warnings.simplefilter("ignore")
    retina = skimage.data.retina()
    images = {
        "camera 8-bit": skimage.data.camera(),
        "retina green 8-bit": np.ascontiguousarray(retina[:, :, 1]),
        "hubble red 8-bit": np.ascontiguousarray(skimage.data.hubble_deep_field()[:, :, 0]),
        "CT 512 int16": pydicom.dcmread(get_testdata_file("J2K_pixelrep_mismatch.dcm")).pixel_array.astype("<i2"),
        "MR overlay uint16": pydicom.dcmread(get_testdata_file("examples_overlay.dcm")).pixel_array.astype("<u2"),
    }
    # A larger 16-bit plane: the 8-bit photo's three channels packed as 12-bit (R << 4 | G >> 4).
    images["retina 12-bit in uint16"] = (retina[:, :, 0].astype("<u2") << 4) | (retina[:, :, 1] >> 4)
    images["CT 4096 uint16 (tiled)"] = large_plane(images["CT 512 int16"])
    camera = images["camera 8-bit"]
    # Sparse masks and label maps are common chunk contents with very few values.
    images["mask 8-bit, 1% set"] = np.tile((camera > 230).astype("u1"), (4, 4))
    labels = np.array([0, 3, 17, 250, 1000], dtype="<u2")
    images["labels uint16, 5 values"] = np.tile(labels[np.digitize(camera, [50, 100, 150, 200])], (4, 4))
    for side in (32, 64, 128):
        images[f"camera {side}x{side} 8-bit"] = np.ascontiguousarray(camera[200 : 200 + side, 200 : 200 + side])
    large = images["CT 4096 uint16 (tiled)"]
    images["stack 64^3 uint16"] = np.ascontiguousarray(large[1024:1088, : 64 * 64].reshape(64, 64, 64).transpose(1, 0, 2))
    return images


def large_plane(ct: np.ndarray) -> np.ndarray:
    """A 4096 x 4096 uint16 plane of 8 x 8 tiles of a CT slice, mirrored so that neighbours join smoothly."""
    unsigned = (ct.astype(np.int32) - int(ct.min())).astype("<u2")
    tile = np.block([[unsigned, unsigned[:, ::-1]], [unsigned[::-1, :], unsigned[::-1, ::-1]]])
    return np.ascontiguousarray(np.tile(tile, (4, 4)))


def best_time(function, seconds: float = 0.12, least: int = 2, clock=time.thread_time) -> float:
    """Best time of repeated calls. Single-threaded calls are timed by the CPU time of the calling thread, so
    that the time a shared machine gives to other processes does not count against either codec; calls shorter
    than a millisecond are timed in batches, as that clock is coarse at their scale."""
    t0 = clock()
    function()
    batch = max(1, int(1e-3 / max(clock() - t0, 1e-7)))
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < least or time.perf_counter() - start < seconds:
        t0 = clock()
        for _ in range(batch):
            function()
        best = min(best, (clock() - t0) / batch)
        runs += 1
    return best


def dtype_of(image: np.ndarray) -> str:
    return image.dtype.str if image.dtype.itemsize > 1 else "|" + image.dtype.str[1:]


def ojph_encode(image: np.ndarray) -> list[bytes]:
    planes = image.reshape(-1, *image.shape[-2:])
    return [imagecodecs.htj2k_encode(plane, reversible=True) for plane in planes]


def ojph_decode(coded: list[bytes]) -> list[np.ndarray]:
    return [imagecodecs.htj2k_decode(plane) for plane in coded]


def interleaved(functions: dict, rounds: int = ROUNDS, clock=time.thread_time) -> list[dict[str, float]]:
    """Best time of each function in each round, the functions taking turns so that a slow spell of the
    machine hits all of them alike."""
    return [{key: best_time(function, clock=clock) for key, function in functions.items()} for _ in range(rounds)]


def ratio_text(rounds: list[dict[str, float]], ours: str, theirs: str) -> str:
    """Speed ratio ours/theirs from the best times, and its range over the rounds."""
    best = min(r[theirs] for r in rounds) / min(r[ours] for r in rounds)
    each = [r[theirs] / r[ours] for r in rounds]
    return f"{best:5.2f} ({min(each):4.2f}-{max(each):4.2f})"


def row(name, image):
    dtype = dtype_of(image)
    raw = image.tobytes()
    ours = quarvel.htj2k_encode(raw, image.shape, dtype, index=False)
    ours_indexed = quarvel.htj2k_encode(raw, image.shape, dtype)
    theirs = ojph_encode(image)
    assert quarvel.htj2k_decode(ours, image.shape, dtype) == raw
    assert np.array_equal(np.stack(ojph_decode(theirs)).reshape(image.shape), image)

    rounds = interleaved({
        "ours enc": lambda: quarvel.htj2k_encode(raw, image.shape, dtype, index=False),
        "ojph enc": lambda: ojph_encode(image),
        "ours dec": lambda: quarvel.htj2k_decode(ours, image.shape, dtype),
        "ojph dec": lambda: ojph_decode(theirs),
    })
    their_size = sum(len(plane) for plane in theirs)
    mb = len(raw) / 1e6
    speed = {k: mb / min(r[k] for r in rounds) for k in rounds[0]}
    print(
        f"{name:24s} {str(image.shape):14s} "
        f"{speed['ours enc']:7.1f} {speed['ojph enc']:7.1f} {ratio_text(rounds, 'ours enc', 'ojph enc')}   "
        f"{speed['ours dec']:7.1f} {speed['ojph dec']:7.1f} {ratio_text(rounds, 'ours dec', 'ojph dec')}   "
        f"{len(ours):8d} {len(ours_indexed):8d} {their_size:8d} {len(ours) / their_size:6.4f}"
    )
    return speed, len(ours), their_size


def index_cost(plane: np.ndarray) -> None:
    """What writing the PLT/TLM index adds to encoding one plane."""
    raw, dtype = plane.tobytes(), dtype_of(plane)
    rounds = interleaved({
        "without": lambda: quarvel.htj2k_encode(raw, plane.shape, dtype, index=False),
        "with": lambda: quarvel.htj2k_encode(raw, plane.shape, dtype, index=True),
    })
    best = min(r["with"] for r in rounds) / min(r["without"] for r in rounds) - 1
    each = [r["with"] / r["without"] - 1 for r in rounds]
    print(f"\nindex=True encode time over index=False, {plane.shape} {plane.dtype}: "
          f"{best * 100:+.1f}% (rounds {min(each) * 100:+.1f}% .. {max(each) * 100:+.1f}%)")


def threads(plane: np.ndarray) -> None:
    """Throughput of one thread against two threads coding different 512 x 2048 chunks of a plane."""
    chunks = [(np.ascontiguousarray(plane[y : y + 512, x : x + 2048]).tobytes(), (512, 2048), dtype_of(plane))
              for y in range(0, plane.shape[0], 512) for x in range(0, plane.shape[1], 2048)]
    coded = [quarvel.htj2k_encode(raw, shape, dtype) for raw, shape, dtype in chunks]
    total = sum(len(raw) for raw, _, _ in chunks) / 1e6

    encode = lambda i: quarvel.htj2k_encode(*chunks[i])
    decode = lambda i: quarvel.htj2k_decode(coded[i], chunks[i][1], chunks[i][2])
    # A new result per call touches fresh pages whenever the heap has handed
    # its free memory back to the system, which depends on the process's
    # history; buffers kept between calls leave the codec's own scaling.
    kept = [bytearray(len(raw)) for raw, _, _ in chunks]
    decode_into = lambda i: _reader.decode(coded[i], len(coded[i]), chunks[i][1], chunks[i][2], 0, out=kept[i])
    with concurrent.futures.ThreadPoolExecutor(1) as one, concurrent.futures.ThreadPoolExecutor(2) as two:
        for label, job in [("encode", encode), ("decode", decode), ("decode into kept buffers", decode_into)]:
            # Wall-clock time: the work runs on the pool's threads.
            rounds = interleaved({
                "one": lambda: list(one.map(job, range(len(chunks)))),
                "two": lambda: list(two.map(job, range(len(chunks)))),
            }, clock=time.perf_counter)
            t1, t2 = min(r["one"] for r in rounds), min(r["two"] for r in rounds)
            each = [r["one"] / r["two"] for r in rounds]
            print(f"  {label}: 1 thread {total / t1:7.1f} MB/s, 2 threads {total / t2:7.1f} MB/s, "
                  f"speed-up {t1 / t2:4.2f}x (rounds {min(each):4.2f}-{max(each):4.2f})")
            if os.path.exists(SCHEDULER_STATS):
                # Apart from the timed rounds, as reading the account costs a little per call.
                spent = {"one": CallTimes(), "two": CallTimes()}
                for _ in range(ROUNDS):
                    for key, pool in (("one", one), ("two", two)):
                        list(pool.map(spent[key].timing(job), range(len(chunks))))
                one_thread, two_threads = spent["one"].shares(), spent["two"].shares()
                print(f"          CPU per call, 2 threads over 1: {two_threads[0] / one_thread[0]:4.2f}; of the time in "
                      f"calls, 1 / 2 threads: waiting for a core {one_thread[1]:4.0%} / {two_threads[1]:4.0%}, "
                      f"blocked {one_thread[2]:4.0%} / {two_threads[2]:4.0%}; page faults per call "
                      f"{one_thread[3]:.0f} / {two_threads[3]:.0f}")


SCHEDULER_STATS = "/proc/thread-self/schedstat"


class CallTimes:
    """Where the time of the calls a pool's threads make goes, from the
    scheduler's account of each thread (Linux): on a core, waiting for one
    (other work on the machine), or blocked (waiting for a lock, the
    interpreter's among them). Work that slows down beside a second thread
    shows as more CPU per call; contention for a lock as blocked time."""

    def __init__(self) -> None:
        self.calls = self.faults = 0
        self.wall = self.running = self.waiting = 0.0
        self.lock = threading.Lock()

    @staticmethod
    def scheduler() -> tuple[float, float]:
        """The calling thread's time on a core and waiting for one so far. The
        account's own time on a core lags by up to a scheduler tick, as long as
        a call; its waiting time is current whenever the thread runs."""
        with open(SCHEDULER_STATS) as f:
            waiting = int(f.read().split()[1]) / 1e9
        return time.thread_time(), waiting

    def timing(self, job):
        def timed_job(i):
            faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
            start, (running, waiting) = time.perf_counter(), self.scheduler()
            result = job(i)
            end, (now_running, now_waiting) = time.perf_counter(), self.scheduler()
            faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - faults
            with self.lock:
                self.calls += 1
                self.faults += faults
                self.wall += end - start
                self.running += now_running - running
                self.waiting += now_waiting - waiting
            return result
        return timed_job

    def shares(self) -> tuple[float, float, float, float]:
        """CPU time per call, the shares of the calls' time waiting for a core
        and blocked, and the page faults per call."""
        blocked = max(0.0, self.wall - self.running - self.waiting)
        return self.running / self.calls, self.waiting / self.wall, blocked / self.wall, self.faults / self.calls


def main() -> None:
    images = load_images()
    print(f"quarvel {quarvel.__version__} against imagecodecs {imagecodecs.__version__} (OpenJPH)")
    print("MB/s of raw samples, best of repeated runs in the calling thread's CPU time; sizes in bytes "
          "(ours without and with index)")
    print(f"speed ratios ours/OpenJPH from the best of {ROUNDS} interleaved rounds, with the range of the rounds\n")
    print(f"{'image':24s} {'shape':14s} {'enc ours':>7s} {'ojph':>7s} {'ratio (range)':>16s}   "
          f"{'dec ours':>7s} {'ojph':>7s} {'ratio (range)':>16s}   {'ours':>8s} {'indexed':>8s} {'ojph':>8s} {'size':>6s}")
    results = [row(name, image) for name, image in images.items()]
    enc = np.exp(np.mean([np.log(s["ours enc"] / s["ojph enc"]) for s, _, _ in results]))
    dec = np.exp(np.mean([np.log(s["ours dec"] / s["ojph dec"]) for s, _, _ in results]))
    size = sum(o for _, o, _ in results) / sum(t for _, _, t in results)
    low_enc = min(s["ours enc"] / s["ojph enc"] for s, _, _ in results)
    low_dec = min(s["ours dec"] / s["ojph dec"] for s, _, _ in results)
    print(f"\ngeometric mean speed ratio ours/OpenJPH: encode {enc:.2f} (lowest image {low_enc:.2f}), "
          f"decode {dec:.2f} (lowest image {low_dec:.2f}); total size ratio {size:.4f}")
    index_cost(np.ascontiguousarray(images["CT 4096 uint16 (tiled)"][:2048, :2048]))
    print("\nthreads (the lock is released during coding), 512 x 2048 uint16 chunks of the 4096 x 4096 plane:")
    threads(images["CT 4096 uint16 (tiled)"])
    peak_memory(images["CT 4096 uint16 (tiled)"])
    plane_shapes(np.tile(images["camera 8-bit"], (4, 4)))


# Runs in a fresh interpreter: codes the plane saved at argv[2] (mode argv[1],
# shape argv[3] as "height,width", dtype argv[4]) and prints the resident
# memory the coding added at its peak, in bytes, and the output's size.
PEAK_CHILD = """
import sys, numpy as np, quarvel, imagecodecs
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
mode, path, dtype = sys.argv[1], sys.argv[2], sys.argv[4]
shape = tuple(int(n) for n in sys.argv[3].split(","))
data = np.load(path) if path.endswith(".npy") else open(path, "rb").read()
source = data.tobytes() if mode == "ours enc" else data  # the caller's input exists before the call
if mode == "ours enc":
    run = lambda: quarvel.htj2k_encode(source, shape, dtype, index=False)
elif mode == "ours dec":
    run = lambda: quarvel.htj2k_decode(source, shape, dtype)
elif mode == "ojph enc":
    run = lambda: imagecodecs.htj2k_encode(source, reversible=True)
else:
    run = lambda: imagecodecs.htj2k_decode(source)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak restarts from here
before = status("VmRSS")
result = run()
print(status("VmHWM") - before, len(result) if isinstance(result, bytes) else result.nbytes)
"""


def peak_added(mode: str, path: str, shape: tuple, dtype: str, runs: int = 3) -> tuple[list[int], int]:
    """Peak resident memory added by one coding call in fresh processes (one per run), and the output size."""
    peaks = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, mode, path, ",".join(map(str, shape)), dtype],
                             check=True, capture_output=True, text=True).stdout.split()
        peaks.append(int(out[0]))
    return peaks, int(out[1])


def memory_bound(output: int) -> float:
    """What a coding call may add to a process at its peak: the output, a quarter of it again, and 16 MiB."""
    return 1.25 * output + 16 * (1 << 20)


def peak_memory(plane: np.ndarray) -> None:
    """Peak resident memory added by coding one plane, each in a fresh process, against its sizes."""
    mib = 1 << 20
    with tempfile.TemporaryDirectory() as folder:
        raw_path = os.path.join(folder, "plane.npy")
        np.save(raw_path, plane)
        paths = {"ours enc": raw_path, "ojph enc": raw_path}
        for mode, coded in [("ours dec", quarvel.htj2k_encode(plane.tobytes(), plane.shape, "<u2", index=False)),
                            ("ojph dec", imagecodecs.htj2k_encode(plane, reversible=True))]:
            paths[mode] = os.path.join(folder, mode.replace(" ", "_") + ".j2c")
            with open(paths[mode], "wb") as f:
                f.write(coded)
        print(f"\npeak resident memory added by coding {plane.shape} {plane.dtype} in a fresh process (MiB):")
        for mode, path in paths.items():
            peaks, output = peak_added(mode, path, plane.shape, "<u2")
            line = f"  {mode}: {min(peaks) / mib:7.1f} .. {max(peaks) / mib:7.1f}   output {output / mib:6.1f}"
            if mode.startswith("ours"):
                bound = memory_bound(output)
                line += f"   goal <= 1.25 x output + 16 = {bound / mib:6.1f} ({'met' if max(peaks) <= bound else 'missed'})"
            print(line)


SHAPE_SAMPLES = 1 << 22


def plane_shapes(square: np.ndarray) -> None:
    """ns per sample for planes of one shape each, made of the same 2^22 8-bit samples: one row, one
    column, 16 rows and a square; both codecs where they take the shape, interleaved in rounds. Then the
    peak memory each decode adds in a fresh process, also for chunks of a few kilobytes of empty packets
    that declare large planes."""
    n = SHAPE_SAMPLES
    samples = np.ascontiguousarray(square).reshape(-1)[:n]
    shapes = {"1 x N": (1, n), "N x 1": (n, 1), "16 x N/16": (16, n // 16), "square": (2048, n // 2048)}
    print(f"\nplane shapes, N = 2^22 uint8 samples: ns per sample, best of {ROUNDS} interleaved rounds "
          "(range of the rounds); our time over the square plane's")
    print(f"{'shape':12s} {'enc ours':>9s} {'ojph':>9s} {'/square':>8s}   {'dec ours':>9s} {'ojph':>9s} {'/square':>8s}")
    coded = {}
    results = {}
    for name, shape in shapes.items():
        plane = samples.reshape(shape)
        raw = plane.tobytes()
        ours = quarvel.htj2k_encode(raw, shape, "|u1", index=False)
        assert quarvel.htj2k_decode(ours, shape, "|u1") == raw
        coded[name] = ours
        functions = {
            "ours enc": lambda: quarvel.htj2k_encode(raw, shape, "|u1", index=False),
            "ours dec": lambda: quarvel.htj2k_decode(ours, shape, "|u1"),
        }
        try:
            theirs = imagecodecs.htj2k_encode(plane, reversible=True)
            if np.array_equal(imagecodecs.htj2k_decode(theirs), plane):
                functions["ojph enc"] = lambda: imagecodecs.htj2k_encode(plane, reversible=True)
                functions["ojph dec"] = lambda: imagecodecs.htj2k_decode(theirs)
        except Exception:  # OpenJPH refuses some extreme shapes
            pass
        results[name] = interleaved(functions)
    for name, rounds in results.items():
        def cell(key):
            if key not in rounds[0]:
                return f"{'n/a':>9s}"
            return f"{min(r[key] for r in rounds) / n * 1e9:9.1f}"

        def over_square(key):
            base = results["square"]
            best = min(r[key] for r in rounds) / min(r[key] for r in base)
            each = [r[key] / b[key] for r, b in zip(rounds, base)]
            return f"{best:5.2f} ({min(each):4.2f}-{max(each):4.2f})"

        print(f"{name:12s} {cell('ours enc')} {cell('ojph enc')} {over_square('ours enc'):>8s}   "
              f"{cell('ours dec')} {cell('ojph dec')} {over_square('ours dec'):>8s}")

    mib = 1 << 20
    hostile = {"empty 1 x 2^26": (1, 1 << 26), "empty 64 x 2^20": (64, 1 << 20), "empty 2^24 x 1": (1 << 24, 1)}
    print("\npeak resident memory a call adds in a fresh process (MiB), against the output and the bound "
          "1.25 x output + 16 MiB:")

    def report(name, peaks, output, chunk_text=""):
        verdict = "met" if max(peaks) <= memory_bound(output) else "missed"
        print(f"  {name:20s} {chunk_text:>16s}  added {min(peaks) / mib:6.1f} .. {max(peaks) / mib:6.1f}"
              f"   output {output / mib:5.1f}   bound {memory_bound(output) / mib:6.1f} ({verdict})")

    with tempfile.TemporaryDirectory() as folder:
        for name, shape in shapes.items():
            path = os.path.join(folder, "plane.npy")
            np.save(path, samples.reshape(shape))
            report(f"{name} encode", *peak_added("ours enc", path, shape, "|u1"))
        chunks = {name: (coded[name], shapes[name]) for name in shapes}
        chunks.update({name: (empty_plane_chunk(*shape), shape) for name, shape in hostile.items()})
        for name, (chunk, shape) in chunks.items():
            path = os.path.join(folder, "chunk.qvht")
            with open(path, "wb") as f:
                f.write(chunk)
            report(f"{name} decode", *peak_added("ours dec", path, shape, "|u1"), f"chunk {len(chunk):9d} B")

if __name__ == "__main__":
    if sys.argv[1:] == ["shapes"]:  # the plane shapes section alone
        import skimage.data

        plane_shapes(np.tile(skimage.data.camera(), (4, 4)))
    else:
        main()
