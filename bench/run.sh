#!/usr/bin/env bash
# Throughput of a fix run over a large sample BBS.
#
#   bench/run.sh            400 areas x 1000 entries, then again with /F and
#                           a 2,000-line date-change file
#   AREAS=40 ENTRIES=500 DATE_LINES=200 bench/run.sh     a smaller tree
#   KEEP=1 bench/run.sh     leave the last tree in build-bench/bench-bbs
#
# Builds a Release tree in build-bench, writes the sample BBS with mkbbs
# before each run (a fix run rewrites the lists), runs
#   dirvelox /S /D /U1 /Z /C! /Q [/F]
# in it with COMSPEC=/bin/sh, standard input from /dev/null and standard
# output to a file, and prints entries per second and peak memory.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
bbs=$build/bench-bbs
areas=${AREAS:-400}
per=${ENTRIES:-1000}
date_lines=${DATE_LINES:-2000}
entries=$((areas * per))

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target dirvelox mkbbs >/dev/null

timer=""
if [ -x /usr/bin/time ]; then timer=/usr/bin/time; fi

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# run LABEL "MKBBS ARGS" "PROGRAM ARGS"
run() {
    local label=$1 gen_args=$2 prog_args=$3
    local out=$build/bench-$label
    rm -rf "$bbs"
    local t0 t1 rc=0
    t0=$(now)
    # shellcheck disable=SC2086
    "$build/mkbbs" "$bbs" --areas "$areas" --entries-per-area "$per" $gen_args >"$out.mkbbs.txt"
    t1=$(now)
    printf '%s: tree of %d entries written in %.1f s\n' "$label" "$entries" "$(calc "$t1 - $t0")"

    t0=$(now)
    # shellcheck disable=SC2086
    (cd "$bbs" && COMSPEC=/bin/sh ${timer:+$timer -v -o "$out.time.txt"} \
        "$build/dirvelox" /S /D /U1 /Z /C! /Q $prog_args </dev/null >"$out.stdout.txt" 2>"$out.stderr.txt") || rc=$?
    t1=$(now)
    cp "$bbs/DIRVELOX.LOG" "$out.log.txt" 2>/dev/null || true

    local wall rss="?"
    wall=$(calc "$t1 - $t0")
    if [ -n "$timer" ] && [ -f "$out.time.txt" ]; then
        rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time.txt")
    fi
    printf '%s: dirvelox /S /D /U1 /Z /C! /Q %s -> exit code %d\n' "$label" "$prog_args" "$rc"
    printf '%s: %d entries in %.2f s = %.0f entries/s, peak RSS %s kB\n' \
        "$label" "$entries" "$wall" "$(calc "$entries / $wall")" "$rss"
    if [ "$rc" -ne 0 ]; then
        echo "$label: the run failed; last log lines ($out.log.txt):"
        tail -n 15 "$out.log.txt" 2>/dev/null | tr -d '\r' | sed 's/^/    /'
        tail -n 5 "$out.stderr.txt" | sed 's/^/    /'
    fi
}

run fix "" ""
run datefile "--datefile $date_lines" "/F"

if [ -z "${KEEP:-}" ]; then rm -rf "$bbs"; fi
