#!/bin/sh
# Installs the npm packages of the test folder SRC (tests/mcp, tests/browser) into DIR (that
# folder in the build folder) exactly as SRC's package-lock.json pins them, with `npm ci`; does
# nothing when DIR's tree was made from the same lock file. The source tree is never written, so
# a read-only checkout runs the tests. No browser is downloaded: the page's tests drive Debian's
# chromium (tools/deps.sh).
#   tests/support/npm_setup.sh SRC DIR
set -eu

here=$(cd "${1:?usage: npm_setup.sh SRC DIR}" && pwd)
dir=${2:?usage: npm_setup.sh SRC DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp="$dir/node_modules/.tolv-lock-sha256"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run tools/deps.sh (it installs Debian's nodejs and npm)" >&2
  exit 1
fi

lock_sum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
installed_ok() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ] &&
    "$dir/node_modules/node/bin/node" --version >/dev/null 2>&1
}

# Two runs on one folder at once must not install over each other.
exec 9>"$dir/.npm-setup.lock"
flock 9

if installed_ok; then
  echo "node_modules matches package-lock.json; Node $("$dir/node_modules/node/bin/node" --version)"
  exit 0
fi

echo "npm ci in $dir"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
rm -f "$stamp"
cd "$dir"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
node_modules/node/bin/node --version
echo "$lock_sum" > "$stamp"
