"""The host module's contract: binding, argument kinds, dtype tables, docstrings."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarvel
from quarvel import _quarvel as q

HTJ2K = [q.htj2k_encode, q.htj2k_decode]
ZFP = [q.qv_zfp_encode, q.qv_zfp_decode]


CODEC_ERROR_PREFIXES = ("invalid argument: ", "malformed codestream at byte ", "unsupported: ")


def reaches_codec(call):
    """True when binding and conversion accepted every argument and the codec ran:
    the call returns bytes or fails with a codec error, nothing else."""
    try:
        return isinstance(call(), bytes)
    except ValueError as error:
        return str(error).startswith(CODEC_ERROR_PREFIXES)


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
    symbols = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True)
    defined = [line.split()[-1] for line in symbols.stdout.splitlines() if line.split()[1] in "TtWw"]
    assert defined == [f"PyInit_{name}"]


def test_reimport_returns_cached_module():
    module = sys.modules.pop("quarvel._quarvel")
    try:
        assert importlib.import_module("quarvel._quarvel") is module
    finally:
        sys.modules["quarvel._quarvel"] = module


def test_second_interpreter_is_refused():
    script = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import quarvel._quarvel
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quarvel._quarvel")
        except interpreters.RunFailedError as error:
            print("refused:", error)
        else:
            print("loaded")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.startswith("refused:") and "ImportError" in result.stdout, result.stdout + result.stderr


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


def test_keywords_and_positions_bind_alike():
    for function, dtype in [(q.htj2k_decode, "u1"), (q.qv_zfp_decode, "f4")]:
        assert reaches_codec(lambda: function(chunk=b"", shape=[1, 1], dtype=dtype))
        assert reaches_codec(lambda: function(b"", dtype=dtype, shape=[1, 1]))


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 2.5


ACCEPTED = [
    ("bytes subclass chunk", lambda f, d: f(type("B", (bytes,), {})(b""), [1, 1], d)),
    ("range shape", lambda f, d: f(b"", range(1, 3), d)),
    ("tuple shape", lambda f, d: f(b"", (1, 1), d)),
    ("numpy shape", lambda f, d: f(b"", np.array([1, 1], dtype=np.int64), d)),
    ("__index__ extents", lambda f, d: f(b"", [IndexOnly(1), np.uint8(1)], d)),
]


@pytest.mark.parametrize("name, call", ACCEPTED, ids=[a[0] for a in ACCEPTED])
@pytest.mark.parametrize("function, dtype", [(q.htj2k_decode, "u1"), (q.qv_zfp_decode, "f4")])
def test_accepted_common_arguments(name, call, function, dtype):
    assert reaches_codec(lambda: call(function, dtype))


@pytest.mark.parametrize(
    "options",
    [
        {"reversible": np.True_, "index": np.False_},
        {"reversible": True, "index": False, "xy_levels": IndexOnly(3), "progression": "LRCP"},
        {"xy_levels": np.int64(0)},
    ],
)
def test_accepted_htj2k_options(options):
    assert reaches_codec(lambda: q.htj2k_encode(b"\0", [1, 1], "u1", **options))


@pytest.mark.parametrize(
    "options",
    [
        {"rate": None, "tolerance": None, "precision": None, "dims": None},
        {"mode": "fixed-rate", "rate": 8},
        {"mode": "fixed-accuracy", "tolerance": FloatOnly()},
        {"mode": "fixed-accuracy", "tolerance": IndexOnly(1)},
        {"mode": "fixed-precision", "precision": np.uint32(12), "dims": 0},
    ],
)
def test_accepted_zfp_options(options):
    assert reaches_codec(lambda: q.qv_zfp_encode(b"\0\0\0\0", [1], "f4", **options))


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


@pytest.mark.parametrize("dtype", HTJ2K_DTYPES)
def test_htj2k_dtype_table_accepts(dtype):
    assert reaches_codec(lambda: q.htj2k_decode(b"", [1, 1], dtype))


@pytest.mark.parametrize("dtype", ZFP_DTYPES)
def test_zfp_dtype_table_accepts(dtype):
    assert reaches_codec(lambda: q.qv_zfp_decode(b"", [1], dtype))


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
    assert reaches_codec(lambda: q.htj2k_decode(b"", [1, 1], "int8"))
    assert reaches_codec(lambda: q.qv_zfp_decode(b"", [1], "i8"))


def test_codec_errors_are_value_errors_without_cause():
    with pytest.raises(ValueError) as caught:
        q.htj2k_encode(b"", [1, 1], "u1", xy_levels=33)
    assert type(caught.value) is ValueError
    assert caught.value.__cause__ is None
    assert len(caught.value.args) == 1
    assert caught.value.args[0].startswith(CODEC_ERROR_PREFIXES)
