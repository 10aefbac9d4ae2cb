#!/usr/bin/env bash
# Runs the web console's browser flow in Debian's Chromium.
#   run.sh NPM_DIR BASE_URL SHOT_DIR WORK_DIR
# QUORVEX_BROWSER_FLOW names another flow of this folder (default flow.mjs, the settings console).
# Installs playwright-core, pinned by package-lock.json, into NPM_DIR when it is missing or the pin changed, so a
# fresh machine gets it on the first run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
npm_dir=$1
shift

mkdir -p "$npm_dir"
if ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error)
fi
PLAYWRIGHT_DIR="$npm_dir" exec node "$here/${QUORVEX_BROWSER_FLOW:-flow.mjs}" "$@"
