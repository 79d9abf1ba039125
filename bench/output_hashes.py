"""Hashes of the htj2k containers quarvel writes, one line per case, to compare an encoder change against
the encoder before it (the output must stay byte-identical):

    .venv/bin/python bench/output_hashes.py > before.txt
    ... change, reinstall ...
    .venv/bin/python bench/output_hashes.py > after.txt && diff before.txt after.txt

Cases: every image of bench_htj2k.py, the sample files under tests/data, and made-up planes (random, sparse,
constant, odd and skinny shapes, every element type) with and without the index, every progression order and
level counts 0..32. A case the encoder refuses hashes its error text instead.
"""

from __future__ import annotations

import hashlib
import os
import sys

import numpy as np

import quarvel

HERE = os.path.dirname(os.path.abspath(__file__))
ORDERS = ("LRCP", "RLCP", "RPCL", "PCRL", "CPRL")


def digest(data: bytes, shape, dtype: str, **options) -> str:
    try:
        coded = quarvel.htj2k_encode(data, shape, dtype, **options)
    except ValueError as error:
        return "error " + str(error)
    return f"{len(coded)} {hashlib.sha256(coded).hexdigest()[:32]}"


def made_planes() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(2024)
    planes: dict[str, np.ndarray] = {}
    for shape in [(1, 1), (1, 7), (7, 1), (5, 3), (33, 65), (64, 64), (65, 129), (130, 67), (1, 5000),
                  (5000, 1), (3, 2049), (2049, 2), (16, 4100), (200, 300)]:
        planes[f"random u16 {shape}"] = rng.integers(0, 4096, size=shape, dtype="<u2")
        planes[f"random i8 {shape}"] = rng.integers(-128, 128, size=shape, dtype="i1")
    planes["sparse u8 (300, 257)"] = (rng.random((300, 257)) < 0.01).astype("u1")
    planes["constant u16 (70, 90)"] = np.full((70, 90), 1234, dtype="<u2")
    planes["zeros i16 (40, 40)"] = np.zeros((40, 40), dtype="<i2")
    planes["random i32 (50, 60)"] = rng.integers(-(1 << 30), 1 << 30, size=(50, 60), dtype="<i4")
    planes["random u32 (31, 45)"] = rng.integers(0, 1 << 31, size=(31, 45), dtype="<u4")
    planes["random i16 (3, 40, 50)"] = rng.integers(-30000, 30000, size=(3, 40, 50), dtype="<i2")
    planes["ramp u8 (2, 2, 90, 70)"] = (np.arange(2 * 2 * 90 * 70) % 251).astype("u1").reshape(2, 2, 90, 70)
    planes["noisy mask u8 (128, 128)"] = rng.integers(0, 2, size=(128, 128), dtype="u1")
    planes["wide u16 (2, 40000)"] = rng.integers(0, 1000, size=(2, 40000), dtype="<u2")
    planes["tall u8 (40000, 3)"] = rng.integers(0, 200, size=(40000, 3), dtype="u1")
    return planes


def dtype_of(image: np.ndarray) -> str:
    return image.dtype.str if image.dtype.itemsize > 1 else "|" + image.dtype.str[1:]


def main() -> None:
    sys.path.insert(0, HERE)
    import bench_htj2k

    cases: list[tuple[str, np.ndarray]] = list(bench_htj2k.load_images().items())
    data = os.path.join(HERE, "..", "tests", "data", "htj2k", "byte_20x20.u8")
    cases.append(("tests/data byte_20x20.u8", np.fromfile(data, dtype="u1").reshape(20, 20)))
    cases += list(made_planes().items())
    for name, image in cases:
        raw, dtype = image.tobytes(), dtype_of(image)
        for index in (False, True):
            print(f"{name} index={index}: {digest(raw, image.shape, dtype, index=index)}")
    small = [(name, image) for name, image in cases if image.size <= 70_000]
    for name, image in small:
        raw, dtype = image.tobytes(), dtype_of(image)
        for order in ORDERS:
            print(f"{name} {order}: {digest(raw, image.shape, dtype, progression=order)}")
        for levels in range(0, 33):
            print(f"{name} levels={levels}: {digest(raw, image.shape, dtype, xy_levels=levels, index=levels % 2 == 0)}")


if __name__ == "__main__":
    main()
