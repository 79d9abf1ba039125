"""The demo: quarvel coding real images the way a chunked array store would,
then storing them through zarr.

Data come from packages, not from this repository: scikit-image's bundled
photographs (8-bit) and pydicom's bundled CT and MR slices (16-bit).
"""

from __future__ import annotations

import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import quarvel


def load_images() -> dict[str, np.ndarray]:
    import pydicom
    import skimage.data
    from pydicom.data import get_testdata_file

    warnings.simplefilter("ignore")
    retina = np.ascontiguousarray(np.moveaxis(skimage.data.retina(), -1, 0))  # (3, 1411, 1411) u8
    ct = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    mr = pydicom.dcmread(get_testdata_file("MR_small.dcm"))
    return {
        "retina RGB fundus photo": retina,
        "camera photo": skimage.data.camera(),
        "CT slice (pydicom)": ct.pixel_array.astype("<i2"),
        "MR slice (pydicom)": mr.pixel_array.astype("<i2"),
        "CT slice, 16-bit unsigned (raw stored values)": (ct.pixel_array.astype(np.int32) + 2000).astype("<u2"),
    }


def chunks_of(array: np.ndarray, chunk: tuple[int, ...]):
    """Yields the chunks of `array` in C order, edge chunks cut short as zarr stores them."""
    grid = [range(0, extent, step) for extent, step in zip(array.shape, chunk)]
    for corner in np.ndindex(*[len(g) for g in grid]):
        index = tuple(slice(g[i], g[i] + step) for g, i, step in zip(grid, corner, chunk))
        yield np.ascontiguousarray(array[index])


def timed(function, repeat: int):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return result, best


def demo_htj2k(name: str, array: np.ndarray) -> None:
    chunk_shape = (1, 256, 256) if array.ndim == 3 else (256, 256)
    chunks = list(chunks_of(array, chunk_shape))
    dtype = array.dtype.str
    coded, t_encode = timed(lambda: [quarvel.htj2k_encode(c.tobytes(), c.shape, dtype) for c in chunks], 3)
    decoded, t_decode = timed(
        lambda: [quarvel.htj2k_decode(b, c.shape, dtype) for b, c in zip(coded, chunks)], 3
    )
    exact = all(d == c.tobytes() for d, c in zip(decoded, chunks))
    raw = array.nbytes
    packed = sum(len(b) for b in coded)
    print(
        f"  {name:44s} {str(array.shape):16s} {dtype:4s} {len(chunks):3d} chunks  "
        f"{raw:9d} -> {packed:9d} B  ratio {raw / packed:5.2f}  "
        f"enc {raw / t_encode / 1e6:7.1f} MB/s  dec {raw / t_decode / 1e6:7.1f} MB/s  "
        f"{'lossless' if exact else 'MISMATCH'}"
    )


def zfp_modes(dtype: str) -> list[dict]:
    modes = [{"mode": "reversible"}, {"mode": "fixed_precision", "precision": 16}, {"mode": "fixed_rate", "rate": 8.0}]
    if dtype.startswith("<f"):
        modes.append({"mode": "fixed_accuracy", "tolerance": 1e-3})
    return modes


def demo_zfp(name: str, array: np.ndarray) -> None:
    dtype = array.dtype.str if array.dtype.itemsize > 1 else "|" + array.dtype.str[1:]
    chunk_shape = (64,) * array.ndim
    chunks = list(chunks_of(array, chunk_shape))
    for options in zfp_modes(dtype):
        coded, t_encode = timed(lambda: [quarvel.qv_zfp_encode(c.tobytes(), c.shape, dtype, **options) for c in chunks], 3)
        decoded, t_decode = timed(
            lambda: [quarvel.qv_zfp_decode(b, c.shape, dtype, **options) for b, c in zip(coded, chunks)], 3
        )
        error = max(
            float(np.max(np.abs(np.frombuffer(d, array.dtype).astype(np.float64) - c.ravel().astype(np.float64))))
            for d, c in zip(decoded, chunks)
        )
        raw = array.nbytes
        packed = sum(len(b) for b in coded)
        label = ", ".join(f"{k}={v}" for k, v in options.items())
        goal = f"<= {options['tolerance']}" if "tolerance" in options else ("== 0" if options["mode"] == "reversible" else "")
        print(
            f"  {name:30s} {dtype:4s} {label:36s} {raw:9d} -> {packed:9d} B  ratio {raw / packed:6.2f}  "
            f"enc {raw / t_encode / 1e6:7.1f} MB/s  dec {raw / t_decode / 1e6:7.1f} MB/s  max error {error:.3g} {goal}"
        )


def disk_bytes(path: Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file() and f.name != "zarr.json")


def demo_zarr_store(name: str, array: np.ndarray, chunks: tuple[int, ...], serializers: dict, folder: Path) -> None:
    """Writes `array` into a zarr v3 store on disk once per serializer (None:
    zarr's default, bytes + zstd), reopens it and reads it back."""
    import zarr

    print(f"  {name} {array.shape} {array.dtype}, chunks {chunks}")
    mb = array.nbytes / 1e6
    for label, (serializer, tolerance) in serializers.items():
        path = folder / f"{name}-{label}".replace(" ", "_")
        codecs = {"compressors": None, "serializer": serializer} if serializer else {}
        z = zarr.create_array(path, shape=array.shape, chunks=chunks, dtype=array.dtype, overwrite=True, **codecs)
        _, t_write = timed(lambda: z.__setitem__(Ellipsis, array), 3)
        reopened = zarr.open_array(path, mode="r")
        back, t_read = timed(lambda: reopened[...], 3)
        error = float(np.max(np.abs(back.astype(np.float64) - array.astype(np.float64))))
        verdict = "exact" if error == 0 else f"max error {error:.3g} <= {tolerance}" if error <= tolerance else "MISMATCH"
        size = disk_bytes(path)
        print(f"    {label:36s} {size:9d} B on disk  ratio {array.nbytes / size:5.2f}  "
              f"write {mb / t_write:7.1f} MB/s  read {mb / t_read:7.1f} MB/s  {verdict} after reopening")


def demo_zarr(images: dict[str, np.ndarray]) -> None:
    import skimage.data

    from quarvel.zarr import Htj2kCodec, ZfpCodec

    warnings.simplefilter("ignore")
    photos = np.stack([getattr(skimage.data, n)() for n in ("camera", "moon", "brick", "grass", "gravel")])
    retina = images["retina RGB fundus photo"]
    luminance = retina.astype("<f8").mean(axis=0) / 255.0
    zstd = {"zstd (zarr's default)": (None, 0)}
    with tempfile.TemporaryDirectory() as folder:
        for name, stack in [("photo stack: camera, moon, brick, grass, gravel", photos), ("retina RGB planes", retina)]:
            demo_zarr_store(name, stack, (1, 256, 256), {"quarvel.htj2k": (Htj2kCodec(), 0), **zstd}, Path(folder))
        fields = {
            "quarvel.zfp reversible": (ZfpCodec(), 0),
            "quarvel.zfp fixed_accuracy 1e-3": (ZfpCodec(mode="fixed_accuracy", tolerance=1e-3), 1e-3),
            **zstd,
        }
        demo_zarr_store("retina luminance", luminance, (256, 256), fields, Path(folder))
        ct = images["CT slice (pydicom)"].astype("<f4")
        demo_zarr_store("CT slice in float32", ct, (64, 64), {
            "quarvel.zfp reversible": (ZfpCodec(), 0),
            "quarvel.zfp fixed_accuracy 0.5": (ZfpCodec(mode="fixed_accuracy", tolerance=0.5), 0.5),
            **zstd,
        }, Path(folder))


def demo_levels(retina: np.ndarray) -> None:
    """Stores a real image stack once, then reads it at levels 0 to 3
    through quarvel.zarr.Level, counting the bytes each read fetches."""
    import zarr
    from zarr.storage import LocalStore, WrapperStore

    from quarvel.zarr import Htj2kCodec, Level, multiscale

    class CountingStore(WrapperStore):
        def __init__(self, store):
            super().__init__(store)
            self.fetched = 0

        async def get(self, key, prototype, byte_range=None):
            value = await self._store.get(key, prototype, byte_range)
            if value is not None and not key.endswith("zarr.json"):
                self.fetched += len(value)
            return value

        async def getsize(self, key):
            return await self._store.getsize(key)

    with tempfile.TemporaryDirectory() as folder:
        zarr.create_array(folder, data=retina, chunks=(1, 512, 512), serializer=Htj2kCodec(), compressors=None)
        store = CountingStore(LocalStore(folder, read_only=True))
        z = zarr.open_array(store, mode="r")
        print(f"  retina RGB planes {retina.shape} {retina.dtype}, chunks (1, 512, 512), stored once: "
              f"{disk_bytes(Path(folder))} B on disk; multiscale(array) gives {len(multiscale(z))} levels")
        first = None
        for k in range(4):
            level = Level(z, k)
            store.fetched = 0
            data, seconds = timed(lambda: level[...], 1)
            fetched = store.fetched
            _, seconds = timed(lambda: level[...], 3)
            if k == 0:
                assert np.array_equal(data, retina), "level 0 differs from the stored array"
                first = fetched, seconds
            print(f"    level {k}: {str(level.shape):16s} fetched {fetched:9d} B ({100 * fetched / first[0]:5.1f}% of level 0)  "
                  f"read {seconds * 1e3:7.1f} ms ({100 * seconds / first[1]:5.1f}% of level 0)")


def main() -> None:
    print(f"quarvel {quarvel.__version__}")
    images = load_images()

    print("\nhtj2k: lossless HTJ2K, one codestream per (y, x) plane, 256 x 256 chunks")
    for name, array in images.items():
        demo_htj2k(name, array)

    print("\nzfp: one zfp stream per 64^n chunk")
    ct = images["CT slice (pydicom)"]
    retina = images["retina RGB fundus photo"]
    fields = {
        "CT slice, int16": ct,
        "CT slice, float32": ct.astype("<f4"),
        "retina luminance, float64": retina.astype("<f8").mean(axis=0) / 255.0,
        "retina RGB, uint8": retina,
        "CT slice, int32 x 1000": ct.astype("<i4") * 1000,
    }
    for name, array in fields.items():
        demo_zfp(name, np.ascontiguousarray(array))

    print("\nzarr v3 stores on disk: serializer=quarvel.zarr codecs next to zarr's default codec on the same data")
    demo_zarr(images)

    print("\nmultiscale from one store: lower resolutions read from prefixes of each plane's codestream")
    demo_levels(images["retina RGB fundus photo"])


if __name__ == "__main__":
    main()
