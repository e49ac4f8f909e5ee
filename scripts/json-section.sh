#!/usr/bin/env bash
# The manual's list of the JSON account's keys is made from doc/json-keys.tsv,
# the one table of them: this writes it between the "json-keys" marks of
# doc/dirvelox.1, or with --check tells whether the page holds it as made.
#   scripts/json-section.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
table=doc/json-keys.tsv
page=doc/dirvelox.1

section() {
    awk -F '\t' '
        /^#/ || NF == 0 { next }
        NF != 3 { print "json-keys.tsv: line " NR " has not three fields" > "/dev/stderr"; exit 1 }
        {
            # roff: a backslash is written \e, a hyphen of an option \-.
            key = $1; meaning = $3
            gsub(/\\/, "\\e", meaning)
            print ".TP"
            print ".B " key
            print "(" $2 ") " meaning
        }' "$table"
}

made=$(mktemp)
trap 'rm -f "$made"' EXIT
awk -v section="$(section)" '
    /^\.\\" json-keys begin$/ { print; print section; skip = 1; next }
    /^\.\\" json-keys end$/ { skip = 0 }
    !skip { print }' "$page" >"$made"

if [ "${1:-}" = "--check" ]; then
    if ! cmp -s "$made" "$page"; then
        diff -u "$page" "$made" >&2 || true
        echo "json-section: $page does not hold the keys of $table; run scripts/json-section.sh" >&2
        exit 1
    fi
    exit 0
fi
cat "$made" >"$page"
