#!/bin/sh
# shutdown.sh: the recording stand-in that every test and the demo install as bin/shutdown.sh.
# Shuts nothing down: appends one line per call to shutdown.record in the installation
# directory (the parent of bin/), its arguments separated by tabs (no arguments: an empty line).
dir=$(dirname "$0")/..
line=""
sep=""
for a in "$@"; do
  line="$line$sep$a"
  sep=$(printf '\t')
done
printf '%s\n' "$line" >>"$dir/shutdown.record"
