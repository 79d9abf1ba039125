#!/usr/bin/env bash
# The demo: codes real data with quarvel and reports what it reached.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python scripts/demo.py
