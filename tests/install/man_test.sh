#!/bin/sh
# Lints the man pages of both programs and checks that each describes every option of its
# program's help listing with the default the program shows (and, for the memory service, every
# command).
# Usage: man_test.sh CHECKED_IN_PAGE CONFIGURED_PAGE BINARY SERVICE_PAGE SERVICE_BINARY [TOLV_PAGE TOLV_BINARY]
set -eu
source_page=$1
page=$2
binary=$3
service_page=$4
service_binary=$5
tolv_page=${6:-}
tolv_binary=${7:-}

have() { command -v "$1" >/dev/null 2>&1; }
if ! have groff && ! have mandoc; then
  echo "SKIP: neither groff nor mandoc is installed, so the man pages cannot be checked"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolv-man.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every page must be clean: the checked-in one, the copy configured for this build's host and the
# service's. The service's has tables (tbl). man renders them as a reader sees them, at 80 columns.
for p in "$source_page" "$page" "$service_page" $tolv_page; do
  if have groff; then
    groff -t -ww -man -Tutf8 -z "$p" >"$tmp/lint" 2>&1 || true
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
  if have man && man --help 2>&1 | grep -q -e --warnings; then
    LC_ALL=C MANWIDTH=80 man --warnings -l "$p" 2>"$tmp/lint" >/dev/null || fail "man -l $p failed"
    if [ -s "$tmp/lint" ]; then
      cat "$tmp/lint" >&2
      fail "man -l warns about $p"
    fi
  fi
done

# The section SECTION of PAGE, one paragraph per line, rendered without wrapping.
paragraphs() {
  if have groff; then
    groff -t -man -Tascii -P-cbou -rLL=5000n -rHY=0 "$2" 2>/dev/null
  else
    mandoc -Tascii -Owidth=1000 "$2" | sed 's/.\x08//g'
  fi | awk -v section="$1" '
    /^[A-Z]/ { in_section = ($0 == section); next }
    !in_section { next }
    /^[[:space:]]*$/ { if (para != "") print para; para = ""; next }
    { sub(/^[[:space:]]+/, ""); gsub(/[[:space:]]+/, " "); para = (para == "" ? $0 : para " " $0) }
    END { if (para != "") print para }
  '
}

# Checks each line "NAME<tab>DEFAULT" of LIST against the entries of ENTRIES, whose option names
# start with PREFIX: each option has an entry, and the entry gives the default ("-": none shown,
# so the entry need only say "Default:"; "": the listing's default is not checked).
check_options() {
  tab=$(printf '\t')
  while IFS="$tab" read -r name def; do
    entry=$(grep -e "^$2$name\( \|\$\)" "$1" | head -n 1) || true
    if [ -z "$entry" ]; then
      fail "$4 has no entry for $2$name"
      continue
    fi
    case $def in
      "") ;;
      -)
        case $entry in
          *"Default: "*) ;;
          *) fail "the entry of $2$name in $4 names no default" ;;
        esac
        ;;
      *)
        case $entry in
          *"Default: $def."*) ;;
          *) fail "the entry of $2$name in $4 does not give the default $def: $entry" ;;
        esac
        ;;
    esac
  done <"$3"
}

# tolv-seed: one line per option of the help listing: the name, a tab, the default as the man
# page writes it (without the quotes of a text default), or "-" when the listing shows none.
paragraphs OPTIONS "$page" >"$tmp/options.txt"
"$binary" -h 2>"$tmp/help" >/dev/null || true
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
check_options "$tmp/options.txt" - "$tmp/options.list" "$page"

# tolv-memory-service: each option of the help listing ("  --name ..."), with the default it shows
# on its first line ("(default X)" or "(default X; ..."), or none.
paragraphs OPTIONS "$service_page" >"$tmp/service-options.txt"
"$service_binary" --help >"$tmp/service-help" 2>/dev/null || fail "$service_binary --help failed"
awk '
  /^  --/ {
    name = substr($1, 3)
    if (name in seen) next
    seen[name] = 1
    def = ""
    if (match($0, /\(default [^);]+[);]/)) def = substr($0, RSTART + 9, RLENGTH - 10)
    print name "\t" def
  }
' "$tmp/service-help" >"$tmp/service-options.list"
service_count=$(wc -l <"$tmp/service-options.list")
[ "$service_count" -ge 20 ] || fail "expected at least 20 options in the help listing of $service_binary, found $service_count"
check_options "$tmp/service-options.txt" -- "$tmp/service-options.list" "$service_page"

# Its commands: backup and restore from the usage lines, the members commands from theirs.
paragraphs COMMANDS "$service_page" >"$tmp/commands.txt"
awk '
  /^ *(Usage: )?tolv-memory-service (backup|restore) / { print ($0 ~ /backup/ ? "backup" : "restore") }
  /^  members (add|list|remove)/ { print $1 " " $2 }
' "$tmp/service-help" >"$tmp/commands.list"
commands=$(wc -l <"$tmp/commands.list")
[ "$commands" -eq 5 ] || fail "expected 5 commands (backup, restore, members add, list, remove) in the help listing, found $commands"
while read -r command; do
  grep -q -e "^$command\( \|\$\)" "$tmp/commands.txt" || fail "COMMANDS of $service_page has no entry for $command"
done <"$tmp/commands.list"

# tolv: each option of its usage ("  --name ...", "--help, --version") has an entry in OPTIONS,
# and each command ("  name ...") one in COMMANDS.
tolv_count=0
tolv_commands=0
if [ -n "$tolv_binary" ]; then
  paragraphs OPTIONS "$tolv_page" >"$tmp/tolv-options.txt"
  paragraphs COMMANDS "$tolv_page" >"$tmp/tolv-commands.txt"
  "$tolv_binary" --help >"$tmp/tolv-help" 2>/dev/null || fail "$tolv_binary --help failed"
  tab=$(printf '\t')
  awk '/^options:/ { on = 1; next } on && /^  --/ { split($1, names, ","); print substr(names[1], 3) "\t-" }
       on && /^  --help, --version/ { print "version\t-" }' "$tmp/tolv-help" >"$tmp/tolv-options.list"
  tolv_count=$(wc -l <"$tmp/tolv-options.list")
  [ "$tolv_count" -ge 5 ] || fail "expected at least 5 options in the usage of $tolv_binary, found $tolv_count"
  check_options "$tmp/tolv-options.txt" -- "$tmp/tolv-options.list" "$tolv_page"
  awk '/^commands:/ { on = 1; next } /^options:/ { on = 0 } on && /^  [a-z]/ { print $1 }' "$tmp/tolv-help" \
    >"$tmp/tolv-commands.list"
  tolv_commands=$(wc -l <"$tmp/tolv-commands.list")
  [ "$tolv_commands" -eq 7 ] || fail "expected 7 commands in the usage of $tolv_binary, found $tolv_commands"
  while read -r command; do
    grep -q -e "^$command\( \|\$\)" "$tmp/tolv-commands.txt" || fail "COMMANDS of $tolv_page has no entry for $command"
  done <"$tmp/tolv-commands.list"
fi

[ "$failures" -eq 0 ] || exit 1
echo "man pages: lint clean; tolv-seed: $count options with their defaults;" \
  "tolv-memory-service: $service_count options and $commands commands;" \
  "tolv: $tolv_count options and $tolv_commands commands"
