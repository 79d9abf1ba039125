"""The codec descriptions in docs/ against the codecs: the JSON schemas accept
exactly the configurations the zarr codecs take, the worked examples are the
encoder's bytes, and the table of 32-bit ranges is the encoder's bound."""

import json
import re
from pathlib import Path

import numpy as np
import pytest

from conftest import require_module
from j2k_tools import main_header_markers, planes

jsonschema = require_module("jsonschema")
require_module("zarr")

from quarvel import _quarvel as q
from quarvel.zarr import Htj2kCodec, ZfpCodec

DOCS = Path(__file__).resolve().parents[2] / "docs"


def schema(name):
    document = json.loads((DOCS / name / "schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(document)
    return jsonschema.Draft202012Validator(document)


def codec_takes(codec, metadata):
    try:
        codec.from_dict(metadata)
    except (ValueError, TypeError):
        return False
    return True


HTJ2K = "quarvel.htj2k"
ZFP = "quarvel.zfp"
# Configurations at and just past every edge the codecs check.
METADATA = [
    (Htj2kCodec, {"name": HTJ2K}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": 0, "progression": "CPRL"}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": 32}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": 33}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": -1}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": "5"}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"xy_levels": True}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"progression": "rpcl"}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"progression": None}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": {"index": False}}),
    (Htj2kCodec, {"name": HTJ2K, "configuration": None}),
    (Htj2kCodec, {"name": HTJ2K, "extra": 1}),
    (Htj2kCodec, {"name": ZFP}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "reversible"}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": 8}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": 1e-3}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": 0}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": -1.5}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate"}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": None}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_precision", "precision": 1}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_precision", "precision": 64}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_precision", "precision": 0}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_precision", "precision": 65}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_precision", "precision": 2.5}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_accuracy", "tolerance": 0}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_accuracy", "tolerance": 1e-6}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_accuracy", "tolerance": -1e-6}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "reversible", "rate": 8}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "fixed_rate", "rate": 8, "tolerance": 1}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "Reversible"}}),
    (ZfpCodec, {"name": ZFP, "configuration": {"rate": 8}}),
    (ZfpCodec, {"name": ZFP, "configuration": {}}),
    (ZfpCodec, {"name": ZFP}),
    (ZfpCodec, {"name": ZFP, "configuration": {"mode": "reversible", "dims": 2}}),
]


@pytest.mark.parametrize("codec, metadata", METADATA, ids=lambda x: json.dumps(x) if isinstance(x, dict) else x.__name__)
def test_schema_takes_what_the_codec_takes(codec, metadata):
    validator = schema(HTJ2K if codec is Htj2kCodec else ZFP)
    assert validator.is_valid(metadata) == codec_takes(codec, metadata)


def test_what_the_codecs_write_fits_their_schemas():
    written = [
        Htj2kCodec(), Htj2kCodec(xy_levels=0, progression="LRCP"), Htj2kCodec(xy_levels=32),
        ZfpCodec(), ZfpCodec(mode="fixed_rate", rate=3), ZfpCodec(mode="fixed_precision", precision=20),
        ZfpCodec(mode="fixed_accuracy", tolerance=1e-6),
    ]
    for codec in written:
        metadata = json.loads(json.dumps(codec.to_dict()))
        validator = schema(metadata["name"])
        validator.validate(metadata)
        assert type(codec).from_dict(metadata) == codec


def worked_example(name):
    """The chunk and the hex dump of a codec's worked example."""
    text = (DOCS / name / "README.md").read_text()
    code = re.search(r"```python\n(chunk = .*?)```", text, re.S).group(1)
    chunk = eval(code.removeprefix("chunk = "), {"numpy": np})
    dump = re.search(r"<!-- encoder output: [^>]*-->\n```text\n(.*?)```", text, re.S).group(1)
    data = bytearray()
    for line in dump.splitlines():
        offset, _, hex_bytes = line.partition("  ")
        assert int(offset, 16) == len(data), line
        data += bytes.fromhex(hex_bytes)
    return chunk, bytes(data)


def test_worked_examples_are_the_encoders_bytes():
    chunk, dump = worked_example(HTJ2K)
    assert q.htj2k_encode(chunk.tobytes(), chunk.shape, chunk.dtype.str, xy_levels=1, progression="RPCL") == dump
    chunk, dump = worked_example(ZFP)
    assert q.qv_zfp_encode(chunk.tobytes(), chunk.shape, chunk.dtype.str) == dump


MARKERS = {"SOC": 0xFF4F, "SIZ": 0xFF51, "CAP": 0xFF50, "COD": 0xFF52, "QCD": 0xFF5C, "COM": 0xFF64, "TLM": 0xFF55}


def test_documented_main_header_order_is_the_encoders():
    text = (DOCS / HTJ2K / "README.md").read_text()
    section = text.split("### What a writer emits", 1)[1].split("\n### ", 1)[0]
    names = re.findall(r"^\| \d+ \| (\w+) \|", section, re.M)
    documented = [MARKERS[name] for name in names[:names.index("SOT")]]
    plane = np.arange(6 * 7, dtype="u1").reshape(6, 7)
    coded = q.htj2k_encode(plane.tobytes(), plane.shape, "u1")
    assert main_header_markers(planes(coded)[0]) == documented


def datapath_table():
    """{xy_levels: (int32 low, int32 high, uint32 high)} from the bound table."""
    text = (DOCS / HTJ2K / "README.md").read_text()
    section = text.split("## The 32-bit bound", 1)[1].split("\n## ", 1)[0]
    row = re.compile(r"^\| (\d+)(?: to (\d+))? \| .*? \| \d+ \| \[(-?\d+), (\d+)\] = .*? \| \[0, (\d+)\] = .*\|$", re.M)
    table = {}
    for first, last, low, high, top in row.findall(section):
        for levels in range(int(first), int(last or first) + 1):
            assert levels not in table
            table[levels] = (int(low), int(high), int(top))
    return table


def test_documented_32_bit_ranges_are_the_encoders_bound():
    table = datapath_table()
    assert sorted(table) == list(range(33))
    rng = np.random.default_rng(5)
    for levels, (low, high, top) in table.items():
        # A smooth ramp and a checkerboard of the extremes, which drives the
        # finest high-pass bands hardest, both spanning the whole range.
        ramp = np.linspace(0, 1, 8 * 9).reshape(8, 9)
        board = np.indices((8, 9)).sum(axis=0) % 2
        for dtype, bottom, ceiling in (("<i4", low, high), ("<u4", 0, top)):
            fits = [np.round(bottom + ramp * (ceiling - bottom)), np.where(board, ceiling, bottom),
                    rng.integers(bottom, ceiling, size=(8, 9), endpoint=True)]
            for plane in fits:
                plane = plane.astype(dtype)
                coded = q.htj2k_encode(plane.tobytes(), plane.shape, dtype, xy_levels=levels)
                assert q.htj2k_decode(coded, plane.shape, dtype) == plane.tobytes(), (levels, dtype)
            name = "I32" if dtype == "<i4" else "U32"
            outside = [ceiling + 1] + ([bottom - 1] if dtype == "<i4" else [])
            for value in outside:
                plane = np.where(board, ceiling, bottom).astype(np.int64)
                plane[3, 4] = value
                with pytest.raises(ValueError) as refused:
                    q.htj2k_encode(plane.astype(dtype).tobytes(), plane.shape, dtype, xy_levels=levels)
                assert str(refused.value) == (
                    "unsupported: htj2k plane 0: bit depth exceeds the 32-bit HT datapath (K_max > 30); "
                    f"at xy_levels {levels}, {name} samples must lie in [{bottom}, {ceiling}]"
                ), (levels, dtype, value)
