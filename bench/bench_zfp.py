"""ZFP chunk throughput and decode memory: quarvel against zfpy and imagecodecs.

    .venv/bin/python bench/bench_zfp.py            # both speed tables
    .venv/bin/python bench/bench_zfp.py --memory   # peak memory and time of three decodes

The first table runs in this interpreter: quarvel, zfpy and imagecodecs from
pip (their zfp builds use 64-bit stream words). The second table separates the
zfp library build from quarvel's own overhead: /usr/bin/python3 times quarvel
(which links the platform libzfp, built with 8-bit stream words), Debian's
python3-zfpy (the same platform libzfp) and the pip zfpy side by side.

MB/s counts uncompressed bytes (1 MB = 1e6 bytes) and is the best of many
batches of calls, timed in thread CPU time so that other processes on a busy
machine count as little as they can. The implementations take turns batch by
batch. A time ratio is shown as the ratio of the best times, then in brackets
the lowest and highest ratio within one round of turns.

--memory decodes in a fresh process each: a 24-byte hostile stream for a
16384 x 16384 u8 chunk, a valid reversible f64 8192 x 8192 stream and a valid
reversible u8 4096 x 4096 stream. It reports the peak resident memory the
decode adds (VmHWM after, less VmRSS before, the peak reset just before the
call) and the wall and thread CPU time of the call. PYTHONPATH chooses the quarvel measured.
"""

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

MODES = {
    "reversible": {},
    "fixed_rate": {"rate": 8.0},
    "fixed_accuracy": {"tolerance": 1e-3},
    "fixed_precision": {"precision": 16},
}
# imagecodecs names the modes by letter and takes the parameter as `level`.
IMAGECODECS_MODES = {"reversible": "R", "fixed_rate": "r", "fixed_accuracy": "a", "fixed_precision": "p"}


def make_arrays(edge):
    """Smooth 3-D fields with a little noise, the kind of data zfp is made for."""
    rng = np.random.default_rng(42)
    z, y, x = np.meshgrid(*(np.linspace(0, 4 * np.pi, edge),) * 3, indexing="ij")
    smooth = np.sin(x) * np.cos(y) + np.sin(0.5 * z) + 0.01 * rng.standard_normal(x.shape)
    return {
        "float32": (smooth * 100).astype(np.float32),
        "float64": (smooth * 100).astype(np.float64),
        "int32": (smooth * 1e6).astype(np.int32),
        "int64": (smooth * 1e12).astype(np.int64),
    }


def batch_times(calls, batches, batch_seconds):
    """Per-call thread CPU time of each callable in every batch, the callables taking turns."""
    repeats = {}
    for name, call in calls.items():
        call()
        start = time.thread_time()
        call()
        repeats[name] = max(1, int(batch_seconds / max(time.thread_time() - start, 1e-6)))
    times = {name: [] for name in calls}
    for _ in range(batches):
        for name, call in calls.items():
            start = time.thread_time()
            for _ in range(repeats[name]):
                call()
            times[name].append((time.thread_time() - start) / repeats[name])
    return times


def mbps(mb, times):
    return f"{mb / min(times):9.1f}"


def ratio(ours, theirs):
    """ours/theirs - 1 of the best times [lowest, highest within a round]."""
    rounds = [o / t - 1 for o, t in zip(ours, theirs)]
    return f"{min(ours) / min(theirs) - 1:+6.1%} [{min(rounds):+6.1%},{max(rounds):+6.1%}]"


def quarvel_calls(q, array, mode, params):
    raw, shape, dtype = array.tobytes(), array.shape, array.dtype.str
    stream = q.qv_zfp_encode(raw, shape, dtype, mode=mode, **params)
    return stream, (lambda: q.qv_zfp_encode(raw, shape, dtype, mode=mode, **params),
                    lambda: q.qv_zfp_decode(stream, shape, dtype, mode=mode, **params))


def zfpy_calls(zfpy, array, params):
    stream = zfpy.compress_numpy(array, write_header=True, **params)
    return stream, (lambda: zfpy.compress_numpy(array, write_header=True, **params),
                    lambda: zfpy.decompress_numpy(stream))


def pip_table(args):
    import imagecodecs
    import zfpy
    from quarvel import _quarvel as q

    print(f"arrays {args.edge}^3; MB/s of uncompressed data; sizes in bytes")
    print(f"{'dtype':8} {'mode':16} {'op':3} {'ours':>9} {'zfpy':>9} {'ic':>9}"
          f" {'ours/zfpy':>26} {'size':>8} {'ic size':>8} same bytes")
    for name, array in make_arrays(args.edge).items():
        for mode, params in MODES.items():
            ours, (ours_enc, ours_dec) = quarvel_calls(q, array, mode, params)
            theirs, (zfpy_enc, zfpy_dec) = zfpy_calls(zfpy, array, params)
            level, letter = next(iter(params.values()), None), IMAGECODECS_MODES[mode]
            ic_stream = imagecodecs.zfp_encode(array, level, mode=letter)
            t = batch_times({
                "ours enc": ours_enc, "zfpy enc": zfpy_enc,
                "ic enc": lambda: imagecodecs.zfp_encode(array, level, mode=letter),
                "ours dec": ours_dec, "zfpy dec": zfpy_dec,
                "ic dec": lambda: imagecodecs.zfp_decode(ic_stream),
            }, args.batches, args.batch_seconds)
            mb = array.nbytes / 1e6
            for op in ("enc", "dec"):
                print(f"{name:8} {mode:16} {op:3} {mbps(mb, t[f'ours {op}'])} {mbps(mb, t[f'zfpy {op}'])}"
                      f" {mbps(mb, t[f'ic {op}'])} {ratio(t[f'ours {op}'], t[f'zfpy {op}']):>26}"
                      f" {len(ours):8d} {len(ic_stream):8d} {'yes' if ours == theirs else 'NO'}",
                      flush=True)


def library_table(args):
    """Runs under /usr/bin/python3: quarvel, Debian zfpy and pip zfpy in one process."""
    import zfpy as debian_zfpy

    spec = importlib.util.spec_from_file_location("zfpy", args.pip_zfpy)
    pip_zfpy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(pip_zfpy)
    sys.path.insert(0, args.site_packages)
    from quarvel import _quarvel as q

    print(f"\nthe library build: ours and Debian zfpy use the platform libzfp (8-bit words),"
          f" pip zfpy its own (64-bit words)")
    print(f"{'dtype':8} {'mode':16} {'op':3} {'ours':>9} {'debian':>9} {'pip':>9}"
          f" {'ours/debian':>26} {'ours/pip':>26}")
    for name, array in make_arrays(args.edge).items():
        for mode, params in MODES.items():
            _, (ours_enc, ours_dec) = quarvel_calls(q, array, mode, params)
            _, (deb_enc, deb_dec) = zfpy_calls(debian_zfpy, array, params)
            _, (pip_enc, pip_dec) = zfpy_calls(pip_zfpy, array, params)
            t = batch_times({"ours enc": ours_enc, "deb enc": deb_enc, "pip enc": pip_enc,
                             "ours dec": ours_dec, "deb dec": deb_dec, "pip dec": pip_dec},
                            args.batches, args.batch_seconds)
            mb = array.nbytes / 1e6
            for op in ("enc", "dec"):
                o, d, p = t[f"ours {op}"], t[f"deb {op}"], t[f"pip {op}"]
                print(f"{name:8} {mode:16} {op:3} {mbps(mb, o)} {mbps(mb, d)} {mbps(mb, p)}"
                      f" {ratio(o, d):>26} {ratio(o, p):>26}", flush=True)


# --- memory ----------------------------------------------------------------

MEMORY_CASES = {
    "hostile 24 B, u8 16384^2": ((16384, 16384), "u1"),
    "f64 8192^2 reversible": ((8192, 8192), "<f8"),
    "u8 4096^2 reversible": ((4096, 4096), "u1"),
}


def memory_field(shape, dtype, rng):
    """A smooth field: with a little noise in f64, about 2 bits per value in u8."""
    periods = 1.5 if dtype == "u1" else 6
    y, x = np.meshgrid(*(np.linspace(0, periods * np.pi, n) for n in shape), indexing="ij")
    smooth = np.sin(x) * np.cos(0.7 * y)
    if dtype == "u1":
        return np.clip(127.5 + 120 * smooth, 0, 255).astype(dtype)
    return (1000 * smooth + 0.01 * rng.standard_normal(shape)).astype(dtype)


def memory_streams(folder):
    from quarvel import _quarvel as q

    rng = np.random.default_rng(3)
    paths = {}
    for case, (shape, dtype) in MEMORY_CASES.items():
        if case.startswith("hostile"):
            # A whole stream's header and the first bits of its blocks.
            stream = q.qv_zfp_encode(np.zeros(shape, dtype).tobytes(), shape, dtype)[:24]
        else:
            stream = q.qv_zfp_encode(memory_field(shape, dtype, rng).tobytes(), shape, dtype)
        paths[case] = os.path.join(folder, f"{len(paths)}.zfp")
        with open(paths[case], "wb") as file:
            file.write(stream)
    return paths


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def memory_child(args):
    """One decode in this fresh process: prints added peak KiB, seconds and the outcome."""
    from quarvel import _quarvel as q

    shape, dtype = MEMORY_CASES[args.memory_case]
    with open(args.memory_stream, "rb") as file:
        stream = file.read()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets VmHWM to the current VmRSS
    before = status_kib("VmRSS")
    start, start_cpu = time.perf_counter(), time.thread_time()
    try:
        result = q.qv_zfp_decode(stream, shape, dtype)
        outcome = f"decoded {len(result)} B"
    except ValueError as error:
        result = None
        outcome = str(error)
    cpu, seconds = time.thread_time() - start_cpu, time.perf_counter() - start
    print(status_kib("VmHWM") - before, seconds, cpu, len(stream), outcome, sep="\t")


def span_ms(times):
    """Median (lowest..highest) in milliseconds."""
    return f"{statistics.median(times) * 1e3:.1f} ({min(times) * 1e3:.1f}..{max(times) * 1e3:.1f})"


def memory_table(args):
    print(f"quarvel from {os.path.dirname(importlib.util.find_spec('quarvel').origin)}")
    print(f"{'case':26} {'stream':>10} {'output':>10} {'added peak':>11} {'/ output':>8}"
          f" {'wall ms (min..max)':>24} {'thread cpu ms (min..max)':>24}  outcome")
    with tempfile.TemporaryDirectory() as folder:
        paths = memory_streams(folder)
        for case, path in paths.items():
            shape, dtype = MEMORY_CASES[case]
            output = int(np.prod(shape)) * np.dtype(dtype).itemsize
            runs = []
            for _ in range(args.memory_runs):
                line = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--memory-case", case,
                     "--memory-stream", path], check=True, capture_output=True, text=True).stdout
                added, seconds, cpu, length, outcome = line.rstrip("\n").split("\t", 4)
                runs.append((int(added) * 1024, float(seconds), float(cpu)))
            peak = max(run[0] for run in runs)
            print(f"{case:26} {int(length):10d} {output:10d} {peak / 2**20:8.1f} MiB {peak / output:8.2f}"
                  f" {span_ms([run[1] for run in runs]):>24} {span_ms([run[2] for run in runs]):>24}"
                  f"  {outcome}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=int, default=64, help="arrays are edge^3 (default 64)")
    parser.add_argument("--batches", type=int, default=15)
    parser.add_argument("--batch-seconds", type=float, default=0.03)
    parser.add_argument("--no-library-table", action="store_true")
    parser.add_argument("--memory", action="store_true", help="decode memory and time instead of speed")
    parser.add_argument("--memory-runs", type=int, default=5)
    parser.add_argument("--library-table", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--pip-zfpy", help=argparse.SUPPRESS)
    parser.add_argument("--site-packages", help=argparse.SUPPRESS)
    parser.add_argument("--memory-case", help=argparse.SUPPRESS)
    parser.add_argument("--memory-stream", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_case:
        memory_child(args)
        return
    if args.memory:
        memory_table(args)
        return
    if args.library_table:
        library_table(args)
        return
    pip_table(args)
    sys.stdout.flush()
    if args.no_library_table:
        return
    import zfpy

    site_packages = os.path.dirname(os.path.dirname(os.path.abspath(
        importlib.util.find_spec("quarvel").origin)))
    command = ["/usr/bin/python3", os.path.abspath(__file__), "--library-table",
               "--edge", str(args.edge), "--batches", str(args.batches),
               "--batch-seconds", str(args.batch_seconds),
               "--pip-zfpy", zfpy.__file__, "--site-packages", site_packages]
    if subprocess.run(command).returncode != 0:
        print("the library table needs /usr/bin/python3 with python3-zfpy", file=sys.stderr)


if __name__ == "__main__":
    main()
