#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 20) from the
# seed corpus in fuzz/corpus/. Any finding fails the script; the input that
# caused it is left in build-fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 arealist
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
CXX=clang++ cmake -S . -B build-fuzz -DDVX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in fuzz/fuzz_*.cpp; do t=${t#fuzz/fuzz_}; targets+=("${t%.cpp}"); done
fi
# Absolute paths: a target runs the program in a tree of its own and enters it.
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  # The fuzzer adds what it finds to a copy: the seeds in the tree stay as they are.
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  echo "== fuzz_$t for ${seconds}s"
  status=0
  build-fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=20 -max_len=4096 \
    -artifact_prefix="$artifacts/$t-" "$work" </dev/null >"$work.out" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|Done )' "$work.out" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.out"
    echo "fuzz_$t found a fault (exit $status); the input is in $artifacts/"
    rm -rf "$work" "$work.out"
    exit 1
  fi
  rm -rf "$work" "$work.out"
done
echo "fuzzing: no finding"
