#!/bin/sh
# Runs the bash completion function on a table of command lines, without the bash-completion
# package, and checks that the zsh and fish files cover every option of the help listing.
# Usage: completion_test.sh COMPLETIONS_DIR BINARY
set -eu
dir=$1
binary=$2

if ! command -v bash >/dev/null 2>&1; then
  echo "SKIP: bash is not installed"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolv-complete.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A working folder with folders and a file, all of which the path options offer.
mkdir "$tmp/work" "$tmp/work/alpha" "$tmp/work/alpha two" "$tmp/work/beta"
: >"$tmp/work/alpha.md"

# Each case: the expected replies sorted and joined by "|", then the words of the line; the last
# word is the one being completed.
cd "$tmp/work"
status=0
bash --norc --noprofile -s "$dir/tolv-seed.bash" >"$tmp/bash.out" 2>&1 <<'EOF' || status=$?
. "$1" || exit 1
complete -p tolv-seed | grep -q -- '-F _tolv_seed ' || { echo "no complete -F for tolv-seed"; exit 1; }
single="-agent|-api|-api-key|-claude-md|-code-path|-dry-run|-max-chars|-memory-path|-plan-path|-plans|-server"
double="-${single//|-/|--}"
status=0
check() {
  local expected=$1 got
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=(unset)
  _tolv_seed
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|' -)
  if [[ $got != "$expected" ]]; then
    printf 'line:     %s\nexpected: %s\ngot:      %s\n' "$*" "$expected" "$got"
    status=1
  fi
}
check "$single"                    tolv-seed ""
check "$single"                    tolv-seed -
check "$double"                    tolv-seed --
check "-plan-path|-plans"          tolv-seed -pl
check "--api|--api-key"            tolv-seed --api
check "-claude-md"                 tolv-seed -dry-run -cl
check "-server"                    tolv-seed -max-chars=10 -se
check "-plan-path|-plans"          tolv-seed -server = x -pla
check "alpha|alpha two|alpha.md"   tolv-seed -memory-path al
check "alpha|alpha two|alpha.md|beta" tolv-seed --code-path ""
check "alpha|alpha two|alpha.md"   tolv-seed --plan-path = al
check "alpha|alpha two|alpha.md|beta" tolv-seed -code-path =
check "-plan-path=alpha|-plan-path=alpha two|-plan-path=alpha.md" tolv-seed -plan-path=al
check ""                           tolv-seed -api-key -
check ""                           tolv-seed -agent ""
check ""                           tolv-seed -max-chars 1
check ""                           tolv-seed -plans al
check ""                           tolv-seed x -
check ""                           tolv-seed -- -
check ""                           tolv-seed - -
exit $status
EOF
cat "$tmp/bash.out" >&2
[ "$status" -eq 0 ] || fail "bash completes some lines wrongly"

# The names the program knows, from its help listing.
"$binary" -h 2>"$tmp/help" >/dev/null || true
names=$(awk '/^  -/ { printf "%s%s", sep, substr($1, 2); sep = " " }' "$tmp/help")
expected="agent api api-key claude-md code-path dry-run max-chars memory-path plan-path plans server"
[ "$names" = "$expected" ] ||
  fail "the help listing names the options '$names', the completions know '$expected'"
for name in $names; do
  grep -q -e "{-$name,--$name}" -e "{-$name=,--$name=}" "$dir/_tolv-seed" ||
    fail "zsh completion lacks -$name/--$name"
  grep -q -e "-o $name -l $name " "$dir/tolv-seed.fish" ||
    fail "fish completion lacks -$name/--$name"
done

if command -v zsh >/dev/null 2>&1; then
  zsh -n "$dir/_tolv-seed" || fail "zsh cannot parse _tolv-seed"
else
  echo "zsh is not installed: _tolv-seed is not parsed"
fi
if command -v fish >/dev/null 2>&1; then
  fish --no-execute "$dir/tolv-seed.fish" || fail "fish cannot parse tolv-seed.fish"
  got=$(fish --no-config -c "source '$dir/tolv-seed.fish'; complete -C 'tolv-seed --pl'" |
        cut -f1 | LC_ALL=C sort | paste -sd '|' -)
  [ "$got" = "--plan-path|--plans" ] || fail "fish completes 'tolv-seed --pl' to '$got'"
  got=$(fish --no-config -c "source '$dir/tolv-seed.fish'; complete -C 'tolv-seed -code-path al'" |
        cut -f1 | LC_ALL=C sort | paste -sd '|' -)
  [ "$got" = "alpha two/|alpha.md|alpha/" ] || fail "fish completes 'tolv-seed -code-path al' to '$got'"
else
  echo "fish is not installed: tolv-seed.fish is not parsed"
fi

[ "$failures" -eq 0 ] || exit 1
echo "completions: ok"
