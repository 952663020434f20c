#!/usr/bin/env bash
# Starts the app from a build folder.
set -euo pipefail
build="${1:-build/release}"
exec "$build/app/velto"
