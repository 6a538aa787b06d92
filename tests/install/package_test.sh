#!/bin/sh
# Builds the Debian package from the build tree and checks what is inside it.
# Usage: package_test.sh CPACK BUILD_DIR
set -eu
cpack=$1
build=$2

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian package dpkg-dev), so no .deb can be built"
    exit 77
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolv-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
set -- "$tmp"/out/tolv-seed_*.deb
if [ ! -f "$1" ] || [ "$#" -ne 1 ]; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: expected one tolv-seed_*.deb in $tmp/out" >&2
  exit 1
fi
deb=$1

dpkg-deb --contents "$deb" | awk '{ print $NF }' >"$tmp/contents"
for f in ./usr/bin/tolv-seed \
         ./usr/share/man/man1/tolv-seed.1.gz \
         ./usr/share/bash-completion/completions/tolv-seed \
         ./usr/share/zsh/site-functions/_tolv-seed \
         ./usr/share/fish/vendor_completions.d/tolv-seed.fish \
         ./usr/bin/tolv-memory-service \
         ./usr/share/man/man8/tolv-memory-service.8.gz \
         ./usr/lib/systemd/system/tolv-memory-service.service \
         ./usr/share/doc/tolv-seed/tolv-memory-service.env.example \
         ./usr/share/doc/tolv-seed/copyright \
         ./usr/share/doc/tolv-seed/changelog.Debian.gz; do
  grep -qx -e "$f" "$tmp/contents" || fail "$f is not in $(basename "$deb")"
done

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tolv-seed ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# dpkg-shlibdeps fills in the libraries the binary links against.
depends=$(field Depends)
for lib in libc6 libcurl; do
  case $depends in
    *"$lib"*) ;;
    *) fail "Depends does not name $lib: '$depends'" ;;
  esac
done

# The copyright file is in Debian's machine-readable format, a License for every Files
# stanza; the changelog is gzip -9n (no name or time in it) and its first entry is this
# package's version.
dpkg-deb --extract "$deb" "$tmp/root"
copyright="$tmp/root/usr/share/doc/tolv-seed/copyright"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file does not start with the machine-readable format's Format line"
files=$(grep -c '^Files: ' "$copyright")
licenses=$(awk '/^Files: /{f=1} f && /^License: /{n++; f=0} END{print n+0}' "$copyright")
[ "$files" -ge 1 ] && [ "$files" -eq "$licenses" ] || fail "the copyright file has $files Files stanzas and $licenses License fields in them"
changelog="$tmp/root/usr/share/doc/tolv-seed/changelog.Debian.gz"
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
  gzip -dc "$changelog" >"$tmp/changelog"
  [ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$(field Version)" ] ||
    fail "the changelog's version is not the package's ($(field Version))"
fi
[ "$(od -An -tu1 -j4 -N4 "$changelog" | tr -s ' ')" = " 0 0 0 0" ] || fail "the changelog's gzip holds a time"
[ "$(od -An -tu1 -j3 -N1 "$changelog" | tr -d ' ')" = 0 ] || fail "the changelog's gzip holds a file name"
# lintian, where installed, has no error about the package (its warnings are shown).
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
  grep '^E: ' "$tmp/lintian" >"$tmp/lintian-errors" || true
  grep '^W: ' "$tmp/lintian" || true
  if [ -s "$tmp/lintian-errors" ]; then
    cat "$tmp/lintian-errors" >&2
    fail "lintian reports errors"
  fi
else
  echo "note: lintian is not installed; the package was not linted"
fi

# The packaged (stripped) binary still runs.
status=0
"$tmp/root/usr/bin/tolv-seed" -h 2>"$tmp/err" >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "the packaged tolv-seed -h exited with $status"
grep -q '^Usage of ' "$tmp/err" || fail "the packaged tolv-seed -h printed no 'Usage of' line"

# The unit: the hardening it promises, nothing that enables it, and systemd's own check (with
# its ExecStart pointed at the extracted binary, which is not installed on this machine).
unit="$tmp/root/usr/lib/systemd/system/tolv-memory-service.service"
for line in "DynamicUser=yes" "ProtectSystem=strict" "NoNewPrivileges=yes" \
            "EnvironmentFile=/etc/tolv-memory-service/env" "LoadCredential=key:/etc/tolv-memory-service/key"; do
  grep -qx -e "$line" "$unit" || fail "the unit has no line $line"
done
grep -qx 'ExecStart=/usr/bin/tolv-memory-service .*' "$unit" || fail "the unit's ExecStart does not name /usr/bin/tolv-memory-service"
grep -q '@[A-Z_]*@' "$unit" && fail "the unit holds a template's @NAME@"
grep -q '^./etc/systemd' "$tmp/contents" && fail "the package enables the unit"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q postinst && fail "the package has a postinst (the unit is not to be enabled)"
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|/usr/bin/tolv-memory-service|$tmp/root/usr/bin/tolv-memory-service|" "$unit" >"$tmp/tolv-memory-service.service"
  systemd-analyze verify "$tmp/tolv-memory-service.service" >"$tmp/verify" 2>&1 || {
    cat "$tmp/verify" >&2
    fail "systemd-analyze verify refused the unit"
  }
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi

if [ "$failures" -ne 0 ]; then
  dpkg-deb --info "$deb" >&2
  exit 1
fi
echo "package $(basename "$deb"): ok (Depends: $depends)"
