#!/bin/sh
# Installs the MCP test clients (tests/mcp/node_modules) exactly as package-lock.json pins them,
# with `npm ci`; does nothing when the installed tree was made from the same lock file, so that
# every build folder and the sanitizer run share one install.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
stamp=node_modules/.tolv-lock-sha256

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run tools/deps.sh (it installs Debian's nodejs and npm)" >&2
  exit 1
fi

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
installed_ok() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ] &&
    node_modules/node/bin/node --version >/dev/null 2>&1
}

# Two test runs at once (two build folders) must not install over each other.
exec 9>"$here/.npm-setup.lock"
flock 9

if installed_ok; then
  echo "node_modules matches package-lock.json; Node $(node_modules/node/bin/node --version)"
  exit 0
fi

echo "npm ci in $here"
rm -f "$stamp"
npm ci --no-audit --no-fund
node_modules/node/bin/node --version
echo "$lock_sum" > "$stamp"
