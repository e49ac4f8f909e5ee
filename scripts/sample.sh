#!/usr/bin/env bash
# The main job on a sample BBS: builds the program, writes a fresh sample BBS
# laid out as a WWIV 5 system on Linux lays one (config.json, data/dirs.json,
# no CHAIN.TXT in the main directory) into build/sample-bbs and runs a fix
# with a full report there, as a sysop would from the BBS's main directory,
# backup archive included (the archiver table is written by build/tabwrite,
# found beside the program). Then shows the report, the backup archive's
# contents and the end of the log.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target dirvelox mkbbs tabwrite >/dev/null
bbs=$PWD/build/sample-bbs
rm -rf "$bbs"
build/mkbbs "$bbs" --layout wwiv5 --datefile 3
cd "$bbs"
[ ! -e CHAIN.TXT ] || { echo "sample.sh: the sample BBS has a CHAIN.TXT" >&2; exit 1; }
rc=0
COMSPEC=${COMSPEC:-/bin/sh} ../dirvelox /S /D /U1 /RA /F </dev/null >dirvelox.out || rc=$?
echo "dirvelox ended with code $rc"
echo "=== $bbs/DIRVELOX.RPT"
tr -d '\r' <DIRVELOX.RPT
echo "=== $bbs/DVX-BU.ZIP"
unzip -l "$bbs/DVX-BU.ZIP" || true
echo "=== end of $bbs/DIRVELOX.LOG"
tr -d '\r' <DIRVELOX.LOG | iconv -f CP437 -t UTF-8 | tail -n 30
exit $rc
