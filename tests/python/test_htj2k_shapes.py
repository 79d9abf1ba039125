"""htj2k decoding of every plane shape in memory bounded by its output: one row,
one column, a few rows and a square plane of 2^22 samples round-trip exactly,
and no decode adds more than 1.25 x its output + 16 MiB to a process at its
peak, also for a chunk of a few kilobytes that declares a huge plane of
empty packets. The chunk is made here; the decode runs in a fresh process
that reads its own peak (VmHWM)."""

import hashlib
import subprocess
import sys

import numpy as np
import pytest

from j2k_tools import empty_plane_chunk
from quarvel import _quarvel as q

N = 1 << 22
MIB = 1 << 20

# Decodes the chunk at argv[1] as shape argv[2] ("height,width") and dtype
# argv[3]; prints the peak resident memory the call added, in bytes, and the
# output's SHA-256.
CHILD = """
import hashlib, sys
from quarvel import _quarvel as q
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
chunk = open(sys.argv[1], "rb").read()
shape = tuple(int(n) for n in sys.argv[2].split(","))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak restarts from here
before = status("VmRSS")
out = q.htj2k_decode(chunk, shape, sys.argv[3])
print(status("VmHWM") - before, hashlib.sha256(out).hexdigest())
"""


def decode_in_child(tmp_path, chunk, shape, dtype):
    path = tmp_path / "chunk.qvht"
    path.write_bytes(chunk)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), ",".join(map(str, shape)), dtype],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    added, digest = out.stdout.split()
    return int(added), digest


def samples(shape, dtype):
    """A ramp with noise in every code-block, so that every block is coded."""
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype)
    top = min(info.max, 4095)
    flat = (np.arange(N, dtype=np.int64) % 997) * top // 997 // 2 + rng.integers(0, top // 2, N)
    return (flat + max(info.min, -top // 2)).astype(dtype).reshape(shape)


SHAPES = {"1 x N": (1, N), "N x 1": (N, 1), "16 x N/16": (16, N // 16), "square": (2048, N // 2048)}
CASES = [(name, "|u1") for name in SHAPES] + [("1 x N", "<u2"), ("16 x N/16", "<u2"), ("1 x N", "<i4"),
                                                ("N x 1", "<i4")]


@pytest.mark.parametrize("name,dtype", CASES)
def test_every_shape_round_trips_within_the_memory_bound(tmp_path, name, dtype):
    shape = SHAPES[name]
    plane = samples(shape, dtype)
    raw = plane.tobytes()
    chunk = q.htj2k_encode(raw, shape, dtype, index=False)
    added, digest = decode_in_child(tmp_path, chunk, shape, dtype)
    assert digest == hashlib.sha256(raw).hexdigest()
    assert added <= 1.25 * len(raw) + 16 * MIB, f"{added / MIB:.1f} MiB added for {len(raw) / MIB:.1f} MiB"


@pytest.mark.parametrize("shape", [(1, 1 << 26), (64, 1 << 20), (1 << 24, 1)])
def test_empty_packets_of_a_huge_plane_stay_within_the_memory_bound(tmp_path, shape):
    chunk = empty_plane_chunk(*shape)
    assert len(chunk) < 8192
    count = shape[0] * shape[1]
    added, digest = decode_in_child(tmp_path, chunk, shape, "|u1")
    # Nothing coded: every sample is the level shift of the template's depth.
    depth_shift = np.frombuffer(q.htj2k_decode(empty_plane_chunk(1, 1), (1, 1), "|u1"), "u1")[0]
    assert digest == hashlib.sha256(bytes([depth_shift]) * count).hexdigest()
    assert added <= 1.25 * count + 16 * MIB, f"{added / MIB:.1f} MiB added for {count / MIB:.1f} MiB"
