#!/usr/bin/env bash
# The whole test suite: C++ unit tests (plain and under ASan/UBSan), a minute
# of libFuzzer on each decoder (ASan/UBSan), then pytest against one wheel on
# CPython 3.11, 3.12 and 3.13. Under CI=true nothing is skipped for want of a
# dependency, a peer tool or an interpreter: it fails.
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
build/dev/isa_levels_report

echo "== fuzzing"
bash scripts/fuzz.sh 60

bash scripts/python_tests.sh
