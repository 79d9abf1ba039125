#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain and under ASan/UBSan), a minute
# of libFuzzer on each decoder (ASan/UBSan), then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
for variant in dev asan; do
  sanitize=OFF
  [ "$variant" = asan ] && sanitize=ON
  echo "== C++ tests ($variant)"
  cmake -S . -B "build/$variant" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=$sanitize >/dev/null
  cmake --build "build/$variant" -j "$jobs"
  ctest --test-dir "build/$variant" -j "$jobs" --output-on-failure
done

echo "== fuzzing"
bash scripts/fuzz.sh 60

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python
