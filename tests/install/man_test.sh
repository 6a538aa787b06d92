#!/bin/sh
# Lints the man page and checks that it describes every option of the help listing with the
# default the program shows.
# Usage: man_test.sh CHECKED_IN_PAGE CONFIGURED_PAGE BINARY
set -eu
source_page=$1
page=$2
binary=$3

have() { command -v "$1" >/dev/null 2>&1; }
if ! have groff && ! have mandoc; then
  echo "SKIP: neither groff nor mandoc is installed, so the man page cannot be checked"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolv-man.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Both the checked-in page and the copy configured for this build's host must be clean.
for p in "$source_page" "$page"; do
  if have groff; then
    groff -ww -man -Tutf8 -z "$p" >"$tmp/lint" 2>&1 || true
    if [ -s "$tmp/lint" ]; then
      cat "$tmp/lint" >&2
      fail "groff -ww warns about $p"
    fi
  fi
  if have mandoc; then
    mandoc -Tlint -Wwarning "$p" >"$tmp/lint" 2>&1 || {
      cat "$tmp/lint" >&2
      fail "mandoc -Tlint warns about $p"
    }
  fi
done

# The OPTIONS section, one paragraph per line, rendered without wrapping.
if have groff; then
  groff -man -Tascii -P-cbou -rLL=5000n -rHY=0 "$page" 2>/dev/null >"$tmp/page.txt"
else
  mandoc -Tascii -Owidth=1000 "$page" | sed 's/.\x08//g' >"$tmp/page.txt"
fi
awk '
  /^[A-Z]/ { in_options = ($0 == "OPTIONS"); next }
  !in_options { next }
  /^[[:space:]]*$/ { if (para != "") print para; para = ""; next }
  { sub(/^[[:space:]]+/, ""); gsub(/[[:space:]]+/, " "); para = (para == "" ? $0 : para " " $0) }
  END { if (para != "") print para }
' "$tmp/page.txt" >"$tmp/options.txt"

"$binary" -h 2>"$tmp/help" >/dev/null || true
# One line per option of the help listing: the name, a tab, the default as the man page writes it
# (without the quotes of a text default), or "-" when the listing shows none.
awk '
  /^  -/ { name = substr($1, 2); next }
  /^    \t/ {
    def = "-"
    if (match($0, / \(default .*\)$/)) {
      def = substr($0, RSTART + 10, RLENGTH - 11)
      if (def ~ /^".*"$/) def = substr(def, 2, length(def) - 2)
    }
    print name "\t" def
  }
' "$tmp/help" >"$tmp/options.list"
count=$(wc -l <"$tmp/options.list")
[ "$count" -eq 11 ] || fail "expected 11 options in the help listing of $binary, found $count"

tab=$(printf '\t')
while IFS="$tab" read -r name def; do
  entry=$(grep -e "^-$name " "$tmp/options.txt" | head -n 1) || true
  if [ -z "$entry" ]; then
    fail "the man page has no entry for -$name"
    continue
  fi
  if [ "$def" = "-" ]; then
    case $entry in
      *"Default: "*) ;;
      *) fail "the entry of -$name names no default" ;;
    esac
  else
    case $entry in
      *"Default: $def."*) ;;
      *) fail "the entry of -$name does not give the default $def: $entry" ;;
    esac
  fi
done <"$tmp/options.list"

[ "$failures" -eq 0 ] || exit 1
echo "man page: lint clean, $count options with their defaults"
