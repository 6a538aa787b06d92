#!/bin/sh
# Makes sure the packages the build and the tests need are present.
# As root on Debian/Ubuntu it installs what is missing; otherwise it prints the command to run.
set -eu

# postgresql and pgbouncer: the store's tests start a throw-away cluster and a pooler in front of it;
# lintian checks the Debian package; cmark-gfm renders the page's Markdown; nginx stands in front of
# three service processes in the load balancer's test (tests/mcp/load_balancer_test.mjs).
# OpenBLAS and hnswlib: the sentence model of recall by meaning, and its graph of nearest vectors.
DEBIAN_PACKAGES="cmake make g++ clang libclang-rt-dev pkg-config libcurl4-openssl-dev libssl-dev libre2-dev libgtest-dev libgmock-dev zlib1g-dev openssl libboost-dev nlohmann-json3-dev libsqlite3-dev libcmark-gfm-dev libcmark-gfm-extensions-dev dpkg-dev postgresql libpq-dev pgbouncer lintian nginx libopenblas-dev libhnswlib-dev"
BREW_PACKAGES="cmake pkg-config curl re2 googletest boost nlohmann-json sqlite openssl cmark-gfm hnswlib"

if [ "$(uname -s)" = "Darwin" ]; then
  if ! command -v cmake >/dev/null 2>&1 || ! pkg-config --exists re2 libcurl libcmark-gfm 2>/dev/null; then
    echo "Missing build dependencies. Install them with:" >&2
    echo "  brew install $BREW_PACKAGES" >&2
    exit 1
  fi
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "Not a Debian system: install cmake, a C++20 compiler, pkg-config, libcurl, re2, googletest, Boost (headers), nlohmann-json, sqlite3, cmark-gfm (with its extensions), a BLAS with cblas.h (OpenBLAS) and hnswlib with your package manager." >&2
  exit 0
fi

# The sanitizer and libFuzzer runtimes of the installed clang (clang-14 on Debian 12).
if command -v clang >/dev/null 2>&1; then
  clang_major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  [ -n "$clang_major" ] && DEBIAN_PACKAGES="$DEBIAN_PACKAGES libclang-rt-$clang_major-dev"
fi

# npm installs the MCP test clients and the Node 22 they run on (tests/mcp); any node and npm
# already on the PATH will do, else Debian's.
command -v node >/dev/null 2>&1 || DEBIAN_PACKAGES="$DEBIAN_PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES="$DEBIAN_PACKAGES npm"
# The page's browser test drives Debian's chromium (tests/browser); the emoji font makes its
# screenshots show the emoji of its memories.
DEBIAN_PACKAGES="$DEBIAN_PACKAGES chromium fonts-noto-color-emoji"

missing=""
for p in $DEBIAN_PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
  exit 0
fi

echo "Missing build dependencies. Install them with:" >&2
echo "  sudo apt-get install$missing" >&2
echo "or, on macOS with Homebrew:" >&2
echo "  brew install $BREW_PACKAGES" >&2
exit 1
