#!/bin/sh
# Installs the build into a fresh prefix and runs the installed program from there.
# Usage: install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolv-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install into $prefix" >&2
  exit 1
fi

for f in bin/tolv-seed \
         bin/tolv-memory-service \
         bin/tolv \
         share/man/man1/tolv.1.gz \
         share/tolv-seed/claude-code/.claude-plugin/marketplace.json \
         share/tolv-seed/claude-code/tolv-memory/.claude-plugin/plugin.json \
         share/tolv-seed/claude-code/tolv-memory/hooks/hooks.json \
         share/tolv-seed/claude-code/tolv-memory/.mcp.json \
         share/man/man1/tolv-seed.1.gz \
         share/man/man8/tolv-memory-service.8.gz \
         share/doc/tolv-seed/copyright \
         share/bash-completion/completions/tolv-seed \
         share/zsh/site-functions/_tolv-seed \
         share/fish/vendor_completions.d/tolv-seed.fish; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/tolv-seed" ] || fail "bin/tolv-seed is not executable"

# The systemd unit below the prefix names the binary installed beside it, and nothing else.
unit="$prefix/lib/systemd/system/tolv-memory-service.service"
if [ -f "$unit" ]; then
  grep '^ExecStart=' "$unit" >"$tmp/exec"
  [ "$(wc -l <"$tmp/exec")" -eq 1 ] || fail "the unit has not one ExecStart line"
  case $(cat "$tmp/exec") in
    "ExecStart=$prefix/bin/tolv-memory-service "*) ;;
    *) fail "the unit's $(cat "$tmp/exec") does not name $prefix/bin/tolv-memory-service" ;;
  esac
  grep -q '@[A-Z_]*@' "$unit" && fail "the unit holds a template's @NAME@"
  if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify "$unit" >"$tmp/verify" 2>&1 || {
      cat "$tmp/verify" >&2
      fail "systemd-analyze verify refused the installed unit"
    }
  fi
else
  fail "lib/systemd/system/tolv-memory-service.service is not installed"
fi
gzip -dc "$prefix/share/man/man1/tolv-seed.1.gz" | cmp -s - "$build/man/tolv-seed.1" ||
  fail "the installed man page is not the configured one"

# -h: the help listing on standard error, status 0.
status=0
"$prefix/bin/tolv-seed" -h >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "tolv-seed -h exited with $status"
grep -q '^Usage of ' "$tmp/err" || fail "tolv-seed -h printed no 'Usage of' line"
[ -s "$tmp/out" ] && fail "tolv-seed -h wrote to standard output"

# A dry run over an empty home directory finds nothing, needs no key and contacts nothing.
mkdir "$tmp/home"
status=0
(cd "$tmp/home" && HOME="$tmp/home" "$prefix/bin/tolv-seed" -dry-run -plans -claude-md) \
  >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "tolv-seed -dry-run exited with $status"
grep -qx '\[DRY RUN\] Imported: 0 | Skipped: 0 | Errors: 0' "$tmp/out" ||
  fail "tolv-seed -dry-run did not end with an empty dry-run summary"
[ -s "$tmp/err" ] && fail "tolv-seed -dry-run wrote to standard error"

# man finds both pages below the prefix, and bash picks up the installed completion.
if command -v man >/dev/null 2>&1; then
  for program in tolv-seed tolv-memory-service; do
    MANPATH="$prefix/share/man" man -w "$program" >/dev/null 2>&1 ||
      fail "man -w $program does not find the page below $prefix/share/man"
  done
fi
if command -v bash >/dev/null 2>&1; then
  bash --norc --noprofile -c '. "$1" && complete -p tolv-seed' sh \
    "$prefix/share/bash-completion/completions/tolv-seed" 2>&1 | grep -q -- '-F _tolv_seed' ||
    fail "the installed bash completion does not register a function for tolv-seed"
fi

if [ "$failures" -ne 0 ]; then
  echo "last output of tolv-seed:" >&2
  cat "$tmp/out" "$tmp/err" >&2
  exit 1
fi
echo "installed tree in a fresh prefix: ok"
