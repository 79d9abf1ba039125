"""Helpers for exchanging HTJ2K codestreams with the command-line codecs of
OpenJPH, OpenJPEG and Grok: running them, image files in and out, and taking
codestreams into and out of htj2k containers."""

import struct
import subprocess
from pathlib import Path

import numpy as np

from conftest import require_tool

# The Debian package of each command-line codec.
PACKAGES = {"ojph_compress": "openjph-tools", "ojph_expand": "openjph-tools",
            "opj_decompress": "libopenjp2-tools", "grk_compress": "grokj2k-tools",
            "grk_decompress": "grokj2k-tools"}


def run(tool, *args):
    """Runs a command-line codec; a failing one fails the test, a missing one
    is handled as conftest.require_tool says."""
    path = require_tool(tool, PACKAGES[tool])
    result = subprocess.run([path, *map(str, args)], capture_output=True, text=True)
    assert result.returncode == 0, f"{tool} {' '.join(map(str, args))} failed:\n{result.stdout}{result.stderr}"


def write_pgm(path, samples, maxval):
    """Binary PGM of a 2-D array: one byte per sample up to maxval 255, else two, big-endian."""
    height, width = samples.shape
    kind = ">u2" if maxval > 255 else "u1"
    Path(path).write_bytes(f"P5\n{width} {height}\n{maxval}\n".encode() + samples.astype(kind).tobytes())


def read_pgm(path):
    """A binary PGM as a 2-D int64 array; header comments are allowed."""
    data = Path(path).read_bytes()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P5", f"{path} is not a binary PGM"
    width, height, maxval = map(int, fields[1:])
    kind = ">u2" if maxval > 255 else "u1"
    pixels = np.frombuffer(data, dtype=kind, count=width * height, offset=at + 1)
    return pixels.astype(np.int64).reshape(height, width)


def read_raw(path, shape, depth, signed):
    """Raw little-endian samples, one byte per sample up to 8 bits deep, else
    two; only the low `depth` bits count, two's complement when signed."""
    words = np.fromfile(path, dtype="u1" if depth <= 8 else "<u2").astype(np.int64) & (2**depth - 1)
    if signed:
        words -= (words >> (depth - 1)) << depth
    return words.reshape(shape)


def planes(container):
    """The codestreams of an indexed container, located through its plane index."""
    magic, version, flags, levels, ndim = struct.unpack_from("<4sBBBB", container)
    assert (magic, version, flags & 1) == (b"qvht", 1, 1), "not an indexed htj2k container"
    extents = struct.unpack_from(f"<{ndim}I", container, 8)
    count = int(np.prod(extents[:-2], dtype=np.int64))
    entry_size = 16 + 4 * levels
    streams = []
    for p in range(count):
        offset, length = struct.unpack_from("<QI", container, 8 + 4 * ndim + p * entry_size)
        streams.append(container[offset:offset + length])
    return streams


def _segment(codestream, marker):
    """Position of the first main-header marker segment with this code."""
    at = 2
    while at + 4 <= len(codestream):
        code, length = struct.unpack_from(">HH", codestream, at)
        if code == marker:
            return at
        assert code != 0xFF90, f"no marker {marker:#06x} in the main header"
        at += 2 + length
    raise AssertionError("main header runs past the codestream")


def main_header_markers(codestream):
    """The marker codes of the main header in order, SOC to the first SOT."""
    codes, at = [0xFF4F], 2
    while (code := struct.unpack_from(">H", codestream, at)[0]) != 0xFF90:
        codes.append(code)
        at += 2 + struct.unpack_from(">H", codestream, at + 2)[0]
    return codes


def siz(codestream):
    """(height, width, depth, signed) of the image area and the first component."""
    at = _segment(codestream, 0xFF51)
    xsiz, ysiz, xosiz, yosiz = struct.unpack_from(">IIII", codestream, at + 6)
    ssiz = codestream[at + 40]
    return ysiz - yosiz, xsiz - xosiz, (ssiz & 0x7F) + 1, bool(ssiz & 0x80)


def as_unsigned(codestream):
    """The codestream with its first component declared unsigned: only the DC
    level shift of decoding changes, every sample comes out 2^(depth-1) higher."""
    at = _segment(codestream, 0xFF51) + 40
    return codestream[:at] + bytes([codestream[at] & 0x7F]) + codestream[at + 1:]


def levels(codestream):
    """Decomposition level count of the COD segment."""
    return codestream[_segment(codestream, 0xFF52) + 9]


def wrap(codestream):
    """A one-component codestream behind a container header without plane index."""
    height, width, _, _ = siz(codestream)
    return b"qvht" + bytes([1, 0, levels(codestream), 2]) + struct.pack("<II", height, width) + codestream


def packet_count(height, width, levels):
    """Packets of a one-component plane with maximal precincts (2^15 on a side)."""
    total = 0
    for r in range(levels + 1):
        w = -(-width >> (levels - r))
        h = -(-height >> (levels - r))
        total += -(-w >> 15) * -(-h >> 15)
    return total


def empty_plane_chunk(height, width, levels=5):
    """A container without plane index whose one u8 codestream declares a height x width plane
    and holds nothing but empty packets: a few kilobytes that decode to height x width equal
    samples, the cheapest input that makes a decoder build a large plane."""
    import quarvel

    small = quarvel.htj2k_encode(bytes(1), (1, 1), "|u1", index=False, xy_levels=levels)
    codestream = bytearray(small[16:])
    at = _segment(codestream, 0xFF51) + 4
    struct.pack_into(">IIIIII", codestream, at + 2, width, height, 0, 0, width, height)
    sot = codestream.index(b"\xff\x90")
    struct.pack_into(">I", codestream, sot + 6, 0)  # Psot 0: the body runs to EOC
    sod = codestream.index(b"\xff\x93", sot)
    body = bytes(packet_count(height, width, levels))
    return (b"qvht" + bytes([1, 0, levels, 2]) + struct.pack("<II", height, width)
            + bytes(codestream[:sod + 2]) + body + b"\xff\xd9")
