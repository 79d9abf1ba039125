#!/usr/bin/env bash
# Fuzzes the decoders with libFuzzer under ASan and UBSan: builds the targets
# in fuzz/ with clang (build/fuzz), writes their seeds with our encoders and
# the peer HTJ2K encoders, then runs each target for SECONDS (default 60),
# two at a time. Any crash, sanitizer report, leak, hang or blown memory
# limit fails the run; the input that did it is left in build/fuzz/artifacts.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   targets: htj2k_chunk codestream ht_block zfp
#
# New corpus entries accumulate in build/fuzz/corpus; inputs kept in
# tests/data/fuzz/TARGET are replayed too.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(htj2k_chunk codestream ht_block zfp)

llvm=19
bash scripts/apt_install.sh clang-$llvm libclang-rt-$llvm-dev libomp-$llvm-dev cmake ninja-build libzfp-dev \
  openjph-tools grokj2k-tools

build=build/fuzz
echo "== building fuzz targets (clang-$llvm, ASan/UBSan)"
# Optimized, but with assertions left on.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="clang-$llvm" -DCMAKE_CXX_COMPILER="clang++-$llvm" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j 2

rm -rf "$build/seeds" "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
"$build/fuzz_seed_writer" "$build/seeds" tests/data

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Inputs up to the largest seeds: the chunk and codestream seeds of large
# planes, zfp streams past the decoder's 64 KiB read window, HT blocks with
# the longest segments a packet header can declare (65534 + 2046 bytes).
declare -A max_len=([htj2k_chunk]=262144 [codestream]=262144 [zfp]=262144 [ht_block]=67600)

# The slowest inputs (chunks of 2^24 samples) take about a second under
# ASan on an idle machine; the limit leaves room for a machine loaded by two
# targets and a build, so only a real hang fails.
timeout=120

run_target() {
  local target=$1 dirs dict=()
  mkdir -p "$build/corpus/$target"
  # New units go to the first folder only.
  dirs=("$build/corpus/$target" "$build/seeds/$target")
  [ -d "tests/data/fuzz/$target" ] && dirs+=("tests/data/fuzz/$target")
  case $target in htj2k_chunk | codestream) dict=(-dict=fuzz/j2k.dict) ;; esac
  "$build/fuzz_$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=$timeout \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${dict[@]}" "${dirs[@]}" \
    >"$build/logs/$target.log" 2>&1
}

# Two targets at a time: the machine has two cores.
declare -A status
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for target in "${targets[@]:i:2}"; do
    echo "== fuzzing $target for ${seconds}s"
    run_target "$target" &
    pids+=("$!")
  done
  j=0
  for target in "${targets[@]:i:2}"; do
    if wait "${pids[$j]}"; then status[$target]=0; else status[$target]=$?; fi
    j=$((j + 1))
  done
done

failed=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$build/corpus/$target" -type f | wc -l)
  if [ "${status[$target]}" -eq 0 ]; then
    echo "fuzz $target: ok, ${runs:-?} runs, cov ${cov:-?}, corpus $corpus"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FAILED (exit ${status[$target]}), log $log:"
    grep -v '^#[0-9]' "$log" | tail -60
  fi
done
echo "fuzz: $(( ${#targets[@]} - failed )) passed, $failed failed"
exit $((failed != 0))
