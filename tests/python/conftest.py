"""What the tests need beyond the package and NumPy, under one rule: a
missing optional package or command-line tool fails the run under CI=true,
naming it and how to install it; elsewhere the tests that need it are
skipped, saying why. CI must not go green on tests that never ran.

    zarr = require_module("zarr")                 # at module level or in a test
    path = require_tool("ojph_compress", "openjph-tools")
"""

import importlib
import os
import shutil

import pytest

IN_CI = os.environ.get("CI", "").lower() in ("true", "1")


def _missing(what: str, install: str):
    reason = f"{what} is missing; {install} (scripts/setup.sh installs everything the tests need)"
    if IN_CI:
        pytest.fail(f"CI=true: {reason}", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def require_module(name: str, requirement: str | None = None):
    """The module, imported; `requirement` is what pip installs (default: the
    top-level package). Only an ImportError counts as missing: a package that
    is there but breaks on import fails everywhere."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        problem = str(error)
    requirement = requirement or name.partition(".")[0]
    _missing(f"the Python module {name} ({problem})", f"install it with `python -m pip install '{requirement}'`")


def require_tool(name: str, debian_package: str) -> str:
    """The path of a command-line tool."""
    path = shutil.which(name)
    if path is None:
        _missing(f"the command {name}", f"install it with `apt-get install {debian_package}`")
    return path
