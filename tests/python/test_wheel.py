"""The repaired wheel of scripts/wheel.sh: manylinux-tagged, carrying libzfp,
and working through zarr in a fresh virtual environment of the interpreter
running the tests (whose dependencies pip takes from the package index, the
newest that interpreter takes)."""

import os
import subprocess
import sys
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest

from conftest import require_module

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def repaired_wheel(tmp_path_factory):
    # scripts/python_tests.sh hands over the one wheel it tests on every CPython.
    if "QUARVEL_WHEEL" in os.environ:
        return Path(os.environ["QUARVEL_WHEEL"])
    require_module("scikit_build_core", "scikit-build-core")
    require_module("auditwheel")
    out = tmp_path_factory.mktemp("wheelhouse")
    # The build reuses the build folder of scripts/setup.sh, so only a first build compiles.
    subprocess.run(["bash", "scripts/wheel.sh", str(out)], cwd=ROOT, check=True, capture_output=True,
                   env={**os.environ, "PYTHON": sys.executable})
    [wheel] = out.glob("*.whl")
    return wheel


ROUND_TRIP = textwrap.dedent("""
    import sys
    import numpy as np
    import zarr

    stack = (np.arange(3 * 40 * 50, dtype="<u2").reshape(3, 40, 50) * 7) % 4001
    field = np.sin(np.arange(30 * 20).reshape(30, 20) / 17.0)
    for name, data, serializer in [
        ("stack", stack, {"name": "quarvel.htj2k"}),
        ("field", field, {"name": "quarvel.zfp", "configuration": {"mode": "reversible"}}),
    ]:
        zarr.create_array(name, data=data, chunks=(16,) * data.ndim, serializer=serializer, compressors=None)
        assert (zarr.open_array(name)[...] == data).all(), name

    import quarvel
    maps = open("/proc/self/maps").read()
    zfp = {line.split()[-1] for line in maps.splitlines() if "libzfp" in line}
    print(quarvel.__file__)
    print(*zfp)
""")


def test_repaired_wheel_round_trips_through_zarr_in_a_fresh_venv(repaired_wheel, tmp_path):
    assert repaired_wheel.name.startswith("quarvel-") and "-cp311-abi3-manylinux_" in repaired_wheel.name
    names = zipfile.ZipFile(repaired_wheel).namelist()
    assert any(name.startswith("quarvel.libs/libzfp") for name in names), names

    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", f"{repaired_wheel}[zarr]"],
                   check=True, capture_output=True)
    work = tmp_path / "work"
    work.mkdir()
    # -I: nothing from this checkout or the environment leaks into the interpreter.
    result = subprocess.run([python, "-I", "-c", ROUND_TRIP], cwd=work, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    module, zfp = result.stdout.split()
    assert module.startswith(str(env_dir))
    assert zfp.startswith(str(env_dir)) and "/quarvel.libs/libzfp" in zfp
