#!/usr/bin/env bash
# Installs what the demo, the tests and the benchmarks need, then builds and
# installs quarvel into the project's .venv. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt_install.sh g++ cmake ninja-build libzfp-dev libgtest-dev libbenchmark-dev \
  openjph-tools libopenjp2-tools grokj2k-tools python3-zfpy

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements.txt
echo "== building quarvel"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
