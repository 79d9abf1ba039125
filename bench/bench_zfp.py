"""ZFP chunk throughput: quarvel against zfpy and imagecodecs on the same arrays and modes.

    .venv/bin/python bench/bench_zfp.py

The first table runs in this interpreter: quarvel, zfpy and imagecodecs from
pip (their zfp builds use 64-bit stream words). The second table separates the
zfp library build from quarvel's own overhead: /usr/bin/python3 times quarvel
(which links the platform libzfp, built with 8-bit stream words), Debian's
python3-zfpy (the same platform libzfp) and the pip zfpy side by side.

MB/s counts uncompressed bytes (1 MB = 1e6 bytes). Each figure is the best of
several batches of calls, timed in thread CPU time so that other processes on
a busy machine do not count, with the implementations taking turns batch by
batch.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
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


def best_times(calls, batches, batch_seconds):
    """Best per-call thread CPU time of each callable, the callables taking turns."""
    repeats = {}
    for name, call in calls.items():
        call()
        start = time.thread_time()
        call()
        repeats[name] = max(1, int(batch_seconds / max(time.thread_time() - start, 1e-6)))
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(batches):
        for name, call in calls.items():
            start = time.thread_time()
            for _ in range(repeats[name]):
                call()
            best[name] = min(best[name], (time.thread_time() - start) / repeats[name])
    return best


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
    print(f"{'dtype':8} {'mode':16} {'ours':>9} {'zfpy':>9} {'ic':>9} {'ours/zfpy':>9}"
          f" {'ours':>9} {'zfpy':>9} {'ic':>9} {'ours/zfpy':>9} {'size':>8} {'ic size':>8} same bytes")
    print(f"{'':25} {'--------------- encode ---------------':38} {'--------------- decode ---------------':38}")
    for name, array in make_arrays(args.edge).items():
        for mode, params in MODES.items():
            ours, (ours_enc, ours_dec) = quarvel_calls(q, array, mode, params)
            theirs, (zfpy_enc, zfpy_dec) = zfpy_calls(zfpy, array, params)
            level, letter = next(iter(params.values()), None), IMAGECODECS_MODES[mode]
            ic_stream = imagecodecs.zfp_encode(array, level, mode=letter)
            t = best_times({
                "ours enc": ours_enc, "zfpy enc": zfpy_enc,
                "ic enc": lambda: imagecodecs.zfp_encode(array, level, mode=letter),
                "ours dec": ours_dec, "zfpy dec": zfpy_dec,
                "ic dec": lambda: imagecodecs.zfp_decode(ic_stream),
            }, args.batches, args.batch_seconds)
            mb = array.nbytes / 1e6
            print(f"{name:8} {mode:16} {mb / t['ours enc']:9.1f} {mb / t['zfpy enc']:9.1f}"
                  f" {mb / t['ic enc']:9.1f} {t['ours enc'] / t['zfpy enc'] - 1:+9.1%}"
                  f" {mb / t['ours dec']:9.1f} {mb / t['zfpy dec']:9.1f} {mb / t['ic dec']:9.1f}"
                  f" {t['ours dec'] / t['zfpy dec'] - 1:+9.1%} {len(ours):8d} {len(ic_stream):8d}"
                  f" {'yes' if ours == theirs else 'NO'}")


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
    print(f"{'dtype':8} {'mode':16} {'ours':>9} {'debian':>9} {'pip':>9} {'ours/deb':>9} {'deb/pip':>9}"
          f" {'ours':>9} {'debian':>9} {'pip':>9} {'ours/deb':>9} {'deb/pip':>9}")
    print(f"{'':25} {'-------------------- encode --------------------':49}"
          f" {'-------------------- decode --------------------':49}")
    for name, array in make_arrays(args.edge).items():
        for mode, params in MODES.items():
            _, (ours_enc, ours_dec) = quarvel_calls(q, array, mode, params)
            _, (deb_enc, deb_dec) = zfpy_calls(debian_zfpy, array, params)
            _, (pip_enc, pip_dec) = zfpy_calls(pip_zfpy, array, params)
            t = best_times({"ours enc": ours_enc, "deb enc": deb_enc, "pip enc": pip_enc,
                            "ours dec": ours_dec, "deb dec": deb_dec, "pip dec": pip_dec},
                           args.batches, args.batch_seconds)
            mb = array.nbytes / 1e6
            row = f"{name:8} {mode:16}"
            for op in ("enc", "dec"):
                o, d, p = t[f"ours {op}"], t[f"deb {op}"], t[f"pip {op}"]
                row += (f" {mb / o:9.1f} {mb / d:9.1f} {mb / p:9.1f} {o / d - 1:+9.1%} {d / p - 1:+9.1%}")
            print(row, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edge", type=int, default=64, help="arrays are edge^3 (default 64)")
    parser.add_argument("--batches", type=int, default=9)
    parser.add_argument("--batch-seconds", type=float, default=0.05)
    parser.add_argument("--no-library-table", action="store_true")
    parser.add_argument("--library-table", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--pip-zfpy", help=argparse.SUPPRESS)
    parser.add_argument("--site-packages", help=argparse.SUPPRESS)
    args = parser.parse_args()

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
