#!/usr/bin/env bash
# The Python tests against one abi3 wheel on every CPython the package claims:
# the wheel is built once (scripts/wheel.sh), then installed into a virtual
# environment per interpreter (build/venv-3.X, with scripts/requirements-test.txt
# at the newest releases that Python takes), and pytest runs in each.
# Interpreters: python3 or python3.X on PATH, else the newest 3.X under pyenv.
# Under CI=true an interpreter that cannot be found fails the run, as a
# missing test dependency does (tests/python/conftest.py); elsewhere it is
# skipped with a word. The wheel is built with the .venv of scripts/setup.sh,
# which runs first when there is none.
#
#   bash scripts/python_tests.sh [PYTEST ARGUMENT...]
set -euo pipefail
cd "$(dirname "$0")/.."

versions=(3.11 3.12 3.13)
in_ci=false
case ${CI:-} in true | TRUE | True | 1) in_ci=true ;; esac

# The path of an interpreter that is CPython $1, or nothing.
find_python() {
  local version=$1 candidate
  local pyenv_root=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
  local candidates=(python3 "python$version")
  # pyenv's own builds, newest patch release last.
  while IFS= read -r candidate; do candidates+=("$candidate"); done < <(
    ls -d "$pyenv_root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -V -r)
  for candidate in "${candidates[@]}"; do
    # A pyenv shim exists for versions it will not run: ask the interpreter itself.
    if "$candidate" -c "import platform, sys; sys.exit(platform.python_implementation() != 'CPython'
                        or '%d.%d' % sys.version_info[:2] != '$version')" >/dev/null 2>&1; then
      "$candidate" -c "import sys; print(sys.executable)"
      return
    fi
  done
}

[ -x .venv/bin/python ] || bash scripts/setup.sh
echo "== building the wheel"
wheelhouse=build/wheelhouse
rm -rf "$wheelhouse" && mkdir -p "$wheelhouse"
if ! bash scripts/wheel.sh "$wheelhouse" >"$wheelhouse/build.log" 2>&1; then
  cat "$wheelhouse/build.log"
  exit 1
fi
wheel=$(realpath "$(ls "$wheelhouse"/quarvel-*.whl)")
echo "wheel: $(basename "$wheel")"

declare -A outcome
for version in "${versions[@]}"; do
  python=$(find_python "$version")
  if [ -z "$python" ]; then
    if $in_ci; then
      outcome[$version]="FAILED: CPython $version not found (pyenv install $version)"
    else
      outcome[$version]="skipped: CPython $version not found (pyenv install $version)"
    fi
    echo "== Python $version: ${outcome[$version]}"
    continue
  fi
  venv=build/venv-$version
  if ! "$venv/bin/python" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$version')" 2>/dev/null; then
    "$python" -m venv --clear "$venv"
  fi
  pip=("$venv/bin/python" -m pip -q --disable-pip-version-check)
  "${pip[@]}" install --upgrade -r scripts/requirements-test.txt
  "${pip[@]}" install --force-reinstall --no-deps "$wheel"
  echo "== Python tests on $("$venv/bin/python" -c "import platform; print(platform.python_version())") ($python):" \
    "$("$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null |
      awk 'tolower($1) ~ /^(numpy|zarr|numcodecs|zfpy|dask|distributed)$/ {printf "%s %s, ", $1, $2}' | sed 's/, $//')"
  if QUARVEL_WHEEL=$wheel "$venv/bin/python" -m pytest -q -rs tests/python "$@"; then
    outcome[$version]=passed
  else
    outcome[$version]="FAILED (pytest exit $?)"
  fi
done

failed=0
for version in "${versions[@]}"; do
  echo "Python $version: ${outcome[$version]}"
  case ${outcome[$version]} in FAILED*) failed=1 ;; esac
done
exit $failed
