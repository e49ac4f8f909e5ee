#!/usr/bin/env bash
# The program against the floor of its job, with the shared benchmark harness.
#
#   bench/run.sh                                  the fix scenario
#   bench/run.sh --scenario fix,scale,datefile,report,slow
#   bench/run.sh --factor 0.05                    a quick try on small lists
#
# Builds a Release tree in build-bench and runs the harness's run.py on its
# dirvelox; every argument goes to the harness (see its README.md). The
# harness lives outside this repository, in ../shared/bench beside the
# checkout; BENCH_HARNESS names another copy of its run.py.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
harness=${BENCH_HARNESS:-$top/../shared/bench/run.py}

if [ ! -f "$harness" ]; then
    echo "bench/run.sh: the harness is not at $harness; set BENCH_HARNESS to its run.py" >&2
    exit 2
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target dirvelox >/dev/null

exec python3 "$harness" --bin "$build/dirvelox" "$@"
