#!/usr/bin/env bash
# stage.sh: assembles the installation tree that the packaging tool packs: the bare host, the
# shipped source directories and the native modules built by CMake, as bin/<file name>
# (bin/m<name>.so), so that they are packed in the group "bin".
# usage: stage.sh <source dir> <stage dir> <bare rk2 host> [<module file>...]
set -euo pipefail
src=$1 stage=$2 host=$3
shift 3
rm -rf "$stage"
mkdir -p "$stage"
cp "$host" "$stage/rk2"
for d in scripts html bin packages; do
  if [ -d "$src/$d" ]; then cp -r "$src/$d" "$stage/$d"; fi
done
mkdir -p "$stage/bin"
for module in "$@"; do
  name=$(basename "$module")
  case "$name" in
    m*.so) cp "$module" "$stage/bin/$name" ;;
    *) echo "stage.sh: '$module' is not named m<name>.so" >&2; exit 1 ;;
  esac
done
