#!/usr/bin/env bash
# Builds the API documentation of the settings client's public header with
# Doxygen and fails when Doxygen warns: a public function, type, field or
# macro without documentation, or a malformed documentation comment.
#
#   scripts/apidoc.sh [OUTPUT_DIR]      (default: build/apidoc)
#
# Needs doxygen (Debian package doxygen). The HTML goes to OUTPUT_DIR/html.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/apidoc}
if ! command -v doxygen >/dev/null; then
  echo "apidoc.sh: doxygen is not installed (apt-get install doxygen)" >&2
  exit 2
fi
mkdir -p "$out"
log=$out/warnings.log
status=0
APIDOC_OUTPUT=$out doxygen settings_client/Doxyfile 2>"$log" || status=$?
if ((status != 0)) || [[ -s $log ]]; then
  cat "$log" >&2
  echo "apidoc.sh: the public header's documentation is incomplete or malformed" >&2
  exit 1
fi
echo "apidoc: every public symbol of settings_client.h is documented; HTML in $out/html"
