#!/usr/bin/env bash
# stage.sh: assembles the installation tree that the packaging tool packs.
# usage: stage.sh <source dir> <stage dir> <bare rk2 host>
set -euo pipefail
src=$1 stage=$2 host=$3
rm -rf "$stage"
mkdir -p "$stage"
cp "$host" "$stage/rk2"
for d in scripts html bin packages; do
  if [ -d "$src/$d" ]; then cp -r "$src/$d" "$stage/$d"; fi
done
# Modules built by CMake land beside the host as bin/m<name>.so (none need copying yet).
