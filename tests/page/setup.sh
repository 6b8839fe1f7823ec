#!/bin/sh
# Installs the page tests' node packages (playwright-core, pinned in package.json
# and package-lock.json) into tests/page/node_modules when they are missing or
# differ from the pinned version. The browser itself is the system's Chromium.
set -eu
cd "$(dirname "$0")"

command -v node >/dev/null 2>&1 || { echo "setup.sh: node is not installed" >&2; exit 1; }
command -v npm >/dev/null 2>&1 || { echo "setup.sh: npm is not installed" >&2; exit 1; }

wanted=$(node -p "require('./package.json').devDependencies['playwright-core']")
installed=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$installed" = "$wanted" ]; then
  echo "playwright-core $installed already installed"
  exit 0
fi

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
echo "playwright-core $(node -p "require('./node_modules/playwright-core/package.json').version") installed"
