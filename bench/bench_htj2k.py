"""quarvel's htj2k against OpenJPH (through imagecodecs) on real 8- and 16-bit images.

Both sides code each image losslessly as one tile with the reversible 5/3
wavelet, 5 levels, 64 x 64 code-blocks, RPCL and one quality layer (imagecodecs'
defaults, which it does not let us change, and quarvel's defaults). quarvel is
timed without its PLT/TLM index (index=False), the closest match to what
OpenJPH writes; the indexed size is shown too.

Run: .venv/bin/python bench/bench_htj2k.py
"""

from __future__ import annotations

import concurrent.futures
import time
import warnings

import imagecodecs
import numpy as np

import quarvel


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
    return images


def best_time(function, seconds: float = 0.6, least: int = 3) -> float:
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < least or time.perf_counter() - start < seconds:
        t0 = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def row(name, image):
    dtype = image.dtype.str if image.dtype.itemsize > 1 else "|" + image.dtype.str[1:]
    raw = image.tobytes()
    ours = quarvel.htj2k_encode(raw, image.shape, dtype, index=False)
    ours_indexed = quarvel.htj2k_encode(raw, image.shape, dtype)
    theirs = imagecodecs.htj2k_encode(image, reversible=True)
    assert quarvel.htj2k_decode(ours, image.shape, dtype) == raw
    assert np.array_equal(imagecodecs.htj2k_decode(theirs), image)

    t = {
        "ours enc": best_time(lambda: quarvel.htj2k_encode(raw, image.shape, dtype, index=False)),
        "ojph enc": best_time(lambda: imagecodecs.htj2k_encode(image, reversible=True)),
        "ours dec": best_time(lambda: quarvel.htj2k_decode(ours, image.shape, dtype)),
        "ojph dec": best_time(lambda: imagecodecs.htj2k_decode(theirs)),
    }
    mb = len(raw) / 1e6
    speed = {k: mb / v for k, v in t.items()}
    print(
        f"{name:24s} {str(image.shape):12s} "
        f"{speed['ours enc']:7.1f} {speed['ojph enc']:7.1f} {speed['ours enc'] / speed['ojph enc']:5.2f}   "
        f"{speed['ours dec']:7.1f} {speed['ojph dec']:7.1f} {speed['ours dec'] / speed['ojph dec']:5.2f}   "
        f"{len(ours):8d} {len(ours_indexed):8d} {len(theirs):8d} {len(ours) / len(theirs):6.4f}"
    )
    return speed, len(ours), len(theirs)


def threads(images: dict[str, np.ndarray]) -> None:
    """Throughput of one thread against two threads coding different chunks."""
    chunks = []
    for image in images.values():
        dtype = image.dtype.str if image.dtype.itemsize > 1 else "|" + image.dtype.str[1:]
        chunks.append((image.tobytes(), image.shape, dtype))
    chunks = chunks * 4
    coded = [quarvel.htj2k_encode(raw, shape, dtype) for raw, shape, dtype in chunks]
    total = sum(len(raw) for raw, _, _ in chunks) / 1e6

    def run(workers, job):
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            return best_time(lambda: list(pool.map(job, range(len(chunks)))), seconds=1.0)

    encode = lambda i: quarvel.htj2k_encode(*chunks[i])
    decode = lambda i: quarvel.htj2k_decode(coded[i], chunks[i][1], chunks[i][2])
    for label, job in [("encode", encode), ("decode", decode)]:
        one, two = total / run(1, job), total / run(2, job)
        print(f"  {label}: 1 thread {one:7.1f} MB/s, 2 threads {two:7.1f} MB/s, speed-up {two / one:4.2f}x")


def main() -> None:
    images = load_images()
    print(f"quarvel {quarvel.__version__} against imagecodecs {imagecodecs.__version__} (OpenJPH)")
    print("MB/s of raw samples, best of repeated runs; sizes in bytes (ours without and with index)\n")
    print(f"{'image':24s} {'shape':12s} {'enc ours':>7s} {'ojph':>7s} {'ratio':>5s}   "
          f"{'dec ours':>7s} {'ojph':>7s} {'ratio':>5s}   {'ours':>8s} {'indexed':>8s} {'ojph':>8s} {'size':>6s}")
    results = [row(name, image) for name, image in images.items()]
    enc = np.exp(np.mean([np.log(s["ours enc"] / s["ojph enc"]) for s, _, _ in results]))
    dec = np.exp(np.mean([np.log(s["ours dec"] / s["ojph dec"]) for s, _, _ in results]))
    size = sum(o for _, o, _ in results) / sum(t for _, _, t in results)
    print(f"\ngeometric mean speed ratio ours/OpenJPH: encode {enc:.2f}, decode {dec:.2f}; total size ratio {size:.4f}")
    print("\nthreads (the lock is released during coding):")
    threads(images)


if __name__ == "__main__":
    main()
