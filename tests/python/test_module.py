"""The host module's contract: binding, argument kinds, dtype tables, docstrings."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarvel
from conftest import require_tool
from quarvel import _quarvel as q

HTJ2K = [q.htj2k_encode, q.htj2k_decode]
ZFP = [q.qv_zfp_encode, q.qv_zfp_decode]


# A (1, 2) chunk of each codec and its coding: what a decode of it must give
# back when binding and conversion took every argument as meant.
SHAPE = [1, 2]
RAW = {"u1": bytes([7, 200]), "f4": np.array([1.5, -2.25], "<f4").tobytes()}
CODED = {"u1": q.htj2k_encode(RAW["u1"], SHAPE, "u1"), "f4": q.qv_zfp_encode(RAW["f4"], SHAPE, "f4")}
DECODERS = [(q.htj2k_decode, "u1"), (q.qv_zfp_decode, "f4")]


def test_version_and_package():
    assert q.version() == "0.2.5"
    assert quarvel.__version__ == "0.2.5"
    assert q.__all__ == ["version", "htj2k_encode", "htj2k_decode", "qv_zfp_encode", "qv_zfp_decode"]
    assert q.__doc__ == "The native module. Registered as `quarvel._quarvel`."
    with pytest.raises(TypeError):
        q.version(1)


@pytest.mark.parametrize("name", ["_quarvel", "_reader"])
def test_module_file_is_abi3_and_exports_only_init(name):
    module = importlib.import_module(f"quarvel.{name}")
    assert module.__file__.endswith(".abi3.so")
    symbols = subprocess.run([require_tool("nm", "binutils"), "-D", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True)
    defined = [line.split()[-1] for line in symbols.stdout.splitlines() if line.split()[1] in "TtWw"]
    assert defined == [f"PyInit_{name}"]


def test_reimport_returns_cached_module():
    module = sys.modules.pop("quarvel._quarvel")
    try:
        assert importlib.import_module("quarvel._quarvel") is module
    finally:
        sys.modules["quarvel._quarvel"] = module


def test_second_interpreter_is_refused():
    # A legacy (shared-GIL) sub-interpreter: an isolated one, the default from
    # 3.12 on, refuses every single-phase module before its init runs, so only
    # a legacy one reaches the module's own check.
    script = textwrap.dedent(
        """
        import sys
        import quarvel._quarvel

        CODE = "import quarvel._quarvel"
        try:
            import _interpreters  # 3.13 and later
        except ImportError:
            import _xxsubinterpreters as _interpreters
            interp = _interpreters.create(isolated=False) if sys.version_info >= (3, 12) else _interpreters.create()
            try:
                _interpreters.run_string(interp, CODE)
            except _interpreters.RunFailedError as error:
                print("refused:", error)
            else:
                print("loaded")
        else:
            interp = _interpreters.create("legacy")
            failure = _interpreters.exec(interp, CODE)
            print("loaded" if failure is None else f"refused: {failure.type.__name__}: {failure.msg}")
        _interpreters.destroy(interp)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.startswith("refused:") and "ImportError" in result.stdout, result.stdout + result.stderr
    assert "quarvel._quarvel cannot be loaded in more than one interpreter per process" in result.stdout


SIGNATURES = {
    "version": ("()", "Version string reported by `quarvel.__version__`."),
    "htj2k_encode": (
        '(chunk, shape, dtype, *, xy_levels=5, reversible=True, progression="RPCL", index=True)',
        "Encodes a chunk (native-endian elements, C order, trailing dims `(y, x)`)\n"
        "into the `htj2k` container `[header | plane index | codestreams\u2026]`.",
    ),
    "htj2k_decode": (
        "(chunk, shape, dtype)",
        "Decodes an `htj2k` chunk back to native-endian elements in C order.",
    ),
    "qv_zfp_encode": (
        '(chunk, shape, dtype, *, mode="reversible", rate=None, tolerance=None, precision=None, dims=None)',
        "Encodes a chunk (native-endian elements, C order) into a `zfp` ZFP\n"
        "stream (full ZFP header + payload). Without `dims` the chunk shape maps\n"
        "directly onto the 1-4D field (the registered `zfp` semantics); `dims`\n"
        "selects the legacy `qv_zfp` squeeze-and-pad mapping.",
    ),
    "qv_zfp_decode": (
        '(chunk, shape, dtype, *, mode="reversible", rate=None, tolerance=None, precision=None, dims=None)',
        "Decodes a `zfp` chunk back to native-endian elements in C order.\n"
        "The stream's header must match the configuration.",
    ),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_docstrings_and_signatures(name):
    function = getattr(q, name)
    signature, body = SIGNATURES[name]
    assert function.__doc__ == body
    assert function.__text_signature__ == signature
    parameters = inspect.signature(function).parameters
    assert list(parameters) == [p.strip().split("=")[0] for p in signature[1:-1].split(",") if p.strip() not in ("", "*")]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: q.htj2k_encode(b"", [1, 1], "u1", 5), "htj2k_encode() takes 3 positional arguments but 4 were given"),
        (lambda: q.qv_zfp_decode(b"", [1], "u4", "x", 1), "qv_zfp_decode() takes 3 positional arguments but 5 were given"),
        (lambda: q.htj2k_decode(b""), "htj2k_decode() missing 2 required positional arguments: 'shape' and 'dtype'"),
        (lambda: q.htj2k_decode(), "htj2k_decode() missing 3 required positional arguments: 'chunk', 'shape', and 'dtype'"),
        (lambda: q.qv_zfp_encode(b"", [1]), "qv_zfp_encode() missing 1 required positional argument: 'dtype'"),
        (lambda: q.htj2k_encode(b"", [1, 1], "u1", levels=2), "htj2k_encode() got an unexpected keyword argument 'levels'"),
        (lambda: q.htj2k_decode(b"", [1, 1], "u1", xy_levels=2), "htj2k_decode() got an unexpected keyword argument 'xy_levels'"),
        (lambda: q.qv_zfp_encode(b"", [1], "f4", chunk=b""), "qv_zfp_encode() got multiple values for argument 'chunk'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("function, dtype", DECODERS)
def test_keywords_and_positions_bind_alike(function, dtype):
    assert function(chunk=CODED[dtype], shape=SHAPE, dtype=dtype) == RAW[dtype]
    assert function(CODED[dtype], dtype=dtype, shape=SHAPE) == RAW[dtype]


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 0.375


ACCEPTED = [
    ("bytes subclass chunk", lambda f, c, d: f(type("B", (bytes,), {})(c), SHAPE, d)),
    ("range shape", lambda f, c, d: f(c, range(1, 3), d)),
    ("tuple shape", lambda f, c, d: f(c, (1, 2), d)),
    ("numpy shape", lambda f, c, d: f(c, np.array(SHAPE, dtype=np.int64), d)),
    ("__index__ extents", lambda f, c, d: f(c, [IndexOnly(1), np.uint8(2)], d)),
]


@pytest.mark.parametrize("name, call", ACCEPTED, ids=[a[0] for a in ACCEPTED])
@pytest.mark.parametrize("function, dtype", DECODERS)
def test_accepted_common_arguments(name, call, function, dtype):
    assert call(function, CODED[dtype], dtype) == RAW[dtype]


@pytest.mark.parametrize(
    "options, flags, xy_levels",
    [
        ({"reversible": np.True_, "index": np.False_}, 0, 5),
        ({"reversible": True, "index": False, "xy_levels": IndexOnly(3), "progression": "LRCP"}, 0, 3),
        ({"xy_levels": np.int64(0), "index": np.True_}, 1, 0),
    ],
)
def test_accepted_htj2k_options(options, flags, xy_levels):
    coded = q.htj2k_encode(RAW["u1"], SHAPE, "u1", **options)
    # The container header records whether it has a plane index and the level count.
    assert coded[:4] == b"qvht" and (coded[5], coded[6]) == (flags, xy_levels)
    assert q.htj2k_decode(coded, SHAPE, "u1") == RAW["u1"]


FIELD = np.linspace(-3, 5, 4 * 6, dtype="<f4").reshape(4, 6)


@pytest.mark.parametrize(
    "options, plain",
    [
        ({"rate": None, "tolerance": None, "precision": None, "dims": None}, {}),
        ({"mode": "fixed_rate", "rate": 8}, {"mode": "fixed_rate", "rate": 8.0}),
        ({"mode": "fixed_accuracy", "tolerance": FloatOnly()}, {"mode": "fixed_accuracy", "tolerance": 0.375}),
        ({"mode": "fixed_accuracy", "tolerance": IndexOnly(1)}, {"mode": "fixed_accuracy", "tolerance": 1.0}),
        ({"mode": "fixed_precision", "precision": np.uint32(12), "dims": np.uint8(2)},
         {"mode": "fixed_precision", "precision": 12, "dims": 2}),
    ],
)
def test_accepted_zfp_options(options, plain):
    """Each argument kind codes exactly as the plain value it stands for."""
    coded = q.qv_zfp_encode(FIELD.tobytes(), FIELD.shape, "f4", **options)
    assert coded == q.qv_zfp_encode(FIELD.tobytes(), FIELD.shape, "f4", **plain)
    decoded = np.frombuffer(q.qv_zfp_decode(coded, FIELD.shape, "f4", **options), "<f4").reshape(FIELD.shape)
    if "mode" not in plain:
        np.testing.assert_array_equal(decoded, FIELD)
    else:
        assert np.abs(decoded - FIELD).max() < 0.5


def test_option_values_pass_through_to_the_codec():
    # Binding checks the kind only; the codec judges the value.
    for call, message in [
        (lambda: q.qv_zfp_encode(FIELD.tobytes(), FIELD.shape, "f4", dims=0), "invalid argument: zfp: dims must be 1..=4, got 0"),
        (lambda: q.htj2k_encode(RAW["u1"], SHAPE, "u1", xy_levels=33),
         "invalid argument: htj2k: xy_levels exceeds the 32-level J2K bound (T.800 SPcod)"),
    ]:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


REFUSED = [
    # (call, exception, text or None, prefixed)
    (lambda: q.htj2k_decode(bytearray(b""), [1, 1], "u1"), TypeError, "chunk"),
    (lambda: q.htj2k_decode(memoryview(b""), [1, 1], "u1"), TypeError, "chunk"),
    (lambda: q.htj2k_decode(np.zeros(1, np.uint8), [1, 1], "u1"), TypeError, "chunk"),
    (lambda: q.htj2k_decode(b"", "64", "u1"), TypeError, "shape"),
    (lambda: q.htj2k_decode(b"", 64, "u1"), TypeError, "shape"),
    (lambda: q.htj2k_decode(b"", [2.0, 1], "u1"), TypeError, "shape"),
    (lambda: q.htj2k_decode(b"", [1, 1], b"u1"), TypeError, "dtype"),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", xy_levels=1.0), TypeError, "xy_levels"),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", reversible=1), TypeError, "reversible"),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", index=0), TypeError, "index"),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", progression=2), TypeError, "progression"),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", mode=None), TypeError, "mode"),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", rate="8"), TypeError, "rate"),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", tolerance=[1.0]), TypeError, "tolerance"),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", precision=1.5), TypeError, "precision"),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", dims="2"), TypeError, "dims"),
    (lambda: q.htj2k_decode(b"", [-1, 1], "u1"), OverflowError, None),
    (lambda: q.htj2k_decode(b"", [2**64, 1], "u1"), OverflowError, None),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", xy_levels=300), OverflowError, None),
    (lambda: q.htj2k_encode(b"", [1, 1], "u1", xy_levels=-1), OverflowError, None),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", precision=2**32), OverflowError, None),
    (lambda: q.qv_zfp_encode(b"", [1], "f4", dims=256), OverflowError, None),
]


@pytest.mark.parametrize("call, exception, name", REFUSED)
def test_refused_argument_kinds(call, exception, name):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception
    if name is None:
        assert not str(caught.value).startswith("argument ")
    else:
        assert str(caught.value).startswith(f"argument '{name}': ")
        cause = caught.value.__cause__
        assert isinstance(cause, TypeError)
        assert str(caught.value) == f"argument '{name}': {cause}"


def test_conversion_runs_in_parameter_order():
    # chunk is converted before shape, shape before dtype, dtype before the options.
    with pytest.raises(TypeError, match="argument 'chunk'"):
        q.htj2k_encode(bytearray(), "bad", 1, reversible=1)
    with pytest.raises(TypeError, match="argument 'dtype'"):
        q.htj2k_encode(b"", [1], 1, reversible=1)
    with pytest.raises(TypeError, match="argument 'reversible'"):
        q.htj2k_encode(b"", [1], "f4", reversible=1)
    with pytest.raises(TypeError, match="argument 'rate'"):
        q.qv_zfp_encode(b"", [1], "u4", rate="x")


HTJ2K_DTYPES = ["u1", "|u1", "uint8", "i1", "|i1", "int8", "u2", "<u2", "uint16", "i2", "<i2", "int16",
                "u4", "<u4", "uint32", "i4", "<i4", "int32"]
ZFP_DTYPES = ["u1", "|u1", "uint8", "i1", "|i1", "int8", "u2", "<u2", "uint16", "i2", "<i2", "int16",
              "i4", "<i4", "int32", "i8", "<i8", "int64", "f4", "<f4", "float32", "f8", "<f8", "float64"]
REFUSED_EVERYWHERE = [">u2", "=u2", ">f4", "=i4", "U1", "UINT8", "Float32", " u1", "u1 ", "<u1", "<i1", "|u2",
                      "|f4", "|i8", "", "uint64", "u8", "f2", "bool", "b1"]


def round_trips(encode, decode, dtype):
    """Both ends of a codec take the dtype string as NumPy reads it."""
    raw = np.array([0 if np.dtype(dtype).kind == "u" else -100, 100], dtype=np.dtype(dtype)).tobytes()
    return decode(encode(raw, SHAPE, dtype), SHAPE, dtype) == raw


@pytest.mark.parametrize("dtype", HTJ2K_DTYPES)
def test_htj2k_dtype_table_accepts(dtype):
    assert round_trips(q.htj2k_encode, q.htj2k_decode, dtype)


@pytest.mark.parametrize("dtype", ZFP_DTYPES)
def test_zfp_dtype_table_accepts(dtype):
    assert round_trips(q.qv_zfp_encode, q.qv_zfp_decode, dtype)


@pytest.mark.parametrize("dtype", sorted(set(REFUSED_EVERYWHERE + [d for d in ZFP_DTYPES if d not in HTJ2K_DTYPES])))
@pytest.mark.parametrize("function", HTJ2K)
def test_htj2k_dtype_table_refuses(function, dtype):
    with pytest.raises(ValueError) as caught:
        function(b"", [0, 2**63], dtype)  # absurd shape: the dtype is checked first
    assert str(caught.value) == f"htj2k has no integer path for dtype {dtype}"


@pytest.mark.parametrize("dtype", sorted(set(REFUSED_EVERYWHERE + ["u4", "<u4", "uint32"])))
@pytest.mark.parametrize("function", ZFP)
def test_zfp_dtype_table_refuses(function, dtype):
    with pytest.raises(ValueError) as caught:
        function(b"", [0, 2**63], dtype)
    assert str(caught.value) == f"zfp has no path for dtype {dtype}"


def test_i8_and_int8_differ():
    # "i8" counts bytes (8-byte integer); "int8" counts bits.
    with pytest.raises(ValueError, match="htj2k has no integer path for dtype i8"):
        q.htj2k_decode(b"", [1, 1], "i8")
    int8 = np.array([-128, 127], np.int8).tobytes()
    assert q.htj2k_decode(q.htj2k_encode(int8, SHAPE, "int8"), SHAPE, "int8") == int8
    int64 = np.array([-(2**62), 2**62], np.int64).tobytes()
    assert q.qv_zfp_decode(q.qv_zfp_encode(int64, SHAPE, "i8"), SHAPE, "i8") == int64


def test_codec_errors_are_value_errors_without_cause():
    with pytest.raises(ValueError) as caught:
        q.htj2k_decode(b"qvht", SHAPE, "u1")
    assert type(caught.value) is ValueError
    assert caught.value.__cause__ is None
    assert caught.value.args == ("malformed codestream at byte 0: chunk header prefix too short",)
