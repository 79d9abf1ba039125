#!/usr/bin/env bash
# Installs what the demo, the tests and the benchmarks need, then builds and
# installs quarvel into the project's .venv. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake ninja-build libzfp-dev libgtest-dev libbenchmark-dev
              openjph-tools libopenjp2-tools grokj2k-tools python3-zfpy)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== apt-get install ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements.txt
echo "== building quarvel"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
