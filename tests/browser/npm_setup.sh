#!/bin/sh
# Installs playwright-core and the Node 22 it runs on (npm's `node` package) into DIR (the build
# folder's tests/browser) exactly as package-lock.json pins them, with `npm ci`; does nothing when DIR's tree was made from the same
# lock file. No browser is downloaded: the tests drive Debian's chromium (tools/deps.sh).
#   tests/browser/npm_setup.sh DIR
set -eu

here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: npm_setup.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp="$dir/node_modules/.tolv-lock-sha256"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run tools/deps.sh (it installs Debian's nodejs and npm)" >&2
  exit 1
fi

lock_sum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)

# Two runs on one folder at once must not install over each other.
exec 9>"$dir/.npm-setup.lock"
flock 9

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ] && "$dir/node_modules/node/bin/node" --version >/dev/null 2>&1; then
  echo "node_modules matches package-lock.json; Node $("$dir/node_modules/node/bin/node" --version)"
  exit 0
fi

echo "npm ci in $dir"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
rm -f "$stamp"
cd "$dir"
# playwright-core fetches no browser on install; this makes sure of it.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
node_modules/node/bin/node --version
echo "$lock_sum" > "$stamp"
