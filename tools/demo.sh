#!/usr/bin/env bash
# Starts hartcon in a demo folder of the build tree, with its own copy of the
# executable (so its own Options.ini) and the shipped Protocol.xml.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/$build/demo"
mkdir -p "$demo"
cp "$root/$build/src/hartcon" "$demo/hartcon"
[ -f "$root/Protocol.xml" ] && cp "$root/Protocol.xml" "$demo/Protocol.xml"
cd "$demo"
exec ./hartcon
