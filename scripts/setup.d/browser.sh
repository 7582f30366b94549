#!/usr/bin/env bash
# Installs the node packages of the browser tests (playwright-core, which drives
# the system's Chromium; no browser is downloaded) into tests/browser/node_modules.
# Idempotent: does nothing while the installed packages match package-lock.json.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/browser" && pwd)"
stamp="$dir/node_modules/.rix-package-lock.sha256"

if ! command -v npm >/dev/null 2>&1; then
  echo "setup.d/browser: npm is missing (install the nodejs package); browser tests will fail" >&2
  exit 0
fi

want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -d "$dir/node_modules/playwright-core" ]]; then
  exit 0
fi

echo "setup.d/browser: installing node packages into $dir"
(
  cd "$dir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
)
echo "$want" >"$stamp"
