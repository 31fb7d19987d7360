#!/usr/bin/env bash
# startup_bench.sh: start-up time from exec to the first line of scripts/autorun.js, for the
# packaged executable (scripts read from the package appended to it) and for the bare host
# (no package, scripts read from disk).
#
# usage: bench/startup_bench.sh [build dir] [runs]
#   build dir  the CMake build tree holding stage/ (default: build/ beside bench/)
#   runs       timed runs per case (default 50; a few untimed warm-up runs come first)
#
# Both cases run on temporary copies whose scripts/autorun.js is a single `System.exit(0);`,
# so what is timed is process start, engine set-up, the start-up script, locating the script
# source (package directory or disk) and compiling that one line. The packaged copy is made
# with the packaging tool of the staged tree itself: the real autorun dispatches -package,
# and an extra build-list entry puts the exit-only autorun into the package under the name
# scripts/autorun.js (a later entry of the same name replaces the earlier one).
#
# Uses hyperfine when it is installed, otherwise a timing loop in bash.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-50}
warmup=5
stage=$build/stage

die() {
  echo "startup_bench: $*" >&2
  exit 1
}

[ -x "$stage/rk2" ] || die "no staged host at $stage/rk2 (build the project first)"
[ -f "$stage/packages/package.js" ] || die "no packaging list at $stage/packages/package.js"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "runs must be a positive number"

work=$(mktemp -d "${TMPDIR:-/tmp}/rk2_startup_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

exit_autorun='System.exit(0);  // first and only line: the start-up benchmark stops here'

# ---- bare host: the staged tree with the exit-only autorun on disk ---------------------------
cp -a "$stage" "$work/bare"
printf '%s\n' "$exit_autorun" >"$work/bare/scripts/autorun.js"
bare=$work/bare/rk2

# ---- packaged executable: packed by a copy of the staged tree ---------------------------------
cp -a "$stage" "$work/pack"
mkdir -p "$work/pack/benchexit" "$work/packaged"
printf '%s\n' "$exit_autorun" >"$work/pack/benchexit/autorun.js"
cat >>"$work/pack/packages/package.js" <<'EOF'

// Added by bench/startup_bench.sh: the exit-only autorun replaces the real one in the package.
Packager.files["benchexit/autorun.js"] = {dst: "scripts/autorun.js", module: "app"};
EOF
if ! "$work/pack/rk2" -package -path "$work/packaged" >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  die "packaging failed"
fi
[ -f "$work/packaged/rk2" ] || { cat "$work/package.log" >&2; die "packaging wrote no $work/packaged/rk2"; }
chmod 755 "$work/packaged/rk2"
packaged=$work/packaged/rk2  # alone in its directory: nothing on disk to fall back to

# ---- check that each case really stops at the first line of the replaced autorun ---------------
# A start-up failure prints the error and still exits 0, so the check is: exit 0, no output.
check() {
  local exe=$1 out rc=0
  out=$("$exe" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
    echo "$out" >&2
    die "$exe did not stop at the first line of autorun (exit $rc)"
  fi
}
check "$bare"
check "$packaged"

printf 'host %s: %s bytes; packaged %s bytes; %s runs per case (%s warm-up)\n' \
  "$stage/rk2" "$(stat -c %s "$stage/rk2")" "$(stat -c %s "$packaged")" "$runs" "$warmup"

# ---- timing ------------------------------------------------------------------------------------
if command -v hyperfine >/dev/null 2>&1; then
  shell_opt=()
  if hyperfine --help 2>/dev/null | grep -q -- '--shell'; then
    hyperfine --help 2>/dev/null | grep -q 'none' && shell_opt=(--shell=none)
  fi
  hyperfine "${shell_opt[@]}" --warmup "$warmup" --runs "$runs" --export-csv "$work/times.csv" \
    -n packaged "$packaged" -n bare "$bare" >&2
  # The CSV's columns differ between hyperfine versions ("mean" in older ones,
  # "time_wall_clock_mean" in newer ones, both in seconds): pick them by header name. Rows
  # come in command order: packaged, then bare.
  read -r pkg_mean pkg_sd bare_mean bare_sd < <(awk -F, '
    NR == 1 {
      for (i = 1; i <= NF; i++) {
        if ($i == "mean" || $i == "time_wall_clock_mean") m = i
        if ($i == "stddev" || $i == "time_wall_clock_stddev") d = i
      }
      next
    }
    { mean[NR - 1] = $m * 1000; sd[NR - 1] = $d * 1000 }
    END { printf "%.2f %.2f %.2f %.2f\n", mean[1], sd[1], mean[2], sd[2] }' "$work/times.csv")
  method="hyperfine"
else
  # Microsecond wall clock read without a subprocess when bash has EPOCHREALTIME (bash 5);
  # otherwise `date +%s%N`, whose own start-up then adds to every figure (see the floor line).
  if [ -n "${EPOCHREALTIME:-}" ]; then
    method="bash loop (EPOCHREALTIME)"
  else
    method="bash loop (date +%s%N)"
  fi
  # Prints "mean_ms stddev_ms" over `runs` runs of $1.
  time_runs() {
    local exe=$1 i t0 t1 list=()
    for ((i = 0; i < warmup; i++)); do "$exe" >/dev/null 2>&1 || true; done
    for ((i = 0; i < runs; i++)); do
      if [ -n "${EPOCHREALTIME:-}" ]; then
        t0=${EPOCHREALTIME/[.,]/}
        "$exe" >/dev/null 2>&1 || true
        t1=${EPOCHREALTIME/[.,]/}
      else
        t0=$(($(date +%s%N) / 1000))
        "$exe" >/dev/null 2>&1 || true
        t1=$(($(date +%s%N) / 1000))
      fi
      list+=($((10#$t1 - 10#$t0)))
    done
    printf '%s\n' "${list[@]}" | awk '
      { s += $1; q += $1 * $1; n++ }
      END { m = s / n; v = q / n - m * m; if (v < 0) v = 0; printf "%.2f %.2f\n", m / 1000, sqrt(v) / 1000 }'
  }
  floor_exe=$(type -P true || true)
  read -r pkg_mean pkg_sd < <(time_runs "$packaged")
  read -r bare_mean bare_sd < <(time_runs "$bare")
  [ -n "$floor_exe" ] && read -r true_mean true_sd < <(time_runs "$floor_exe")
fi

echo
echo "start-up to the first line of scripts/autorun.js ($method, $runs runs each)"
printf '  %-40s %8.2f ms  (sd %.2f)\n' "packaged executable (from the package)" "$pkg_mean" "$pkg_sd"
printf '  %-40s %8.2f ms  (sd %.2f)\n' "bare host (scripts from disk)" "$bare_mean" "$bare_sd"
if [ -n "${true_mean:-}" ]; then
  printf '  %-40s %8.2f ms  (sd %.2f)  (exec floor of this loop)\n' "$floor_exe" "$true_mean" "$true_sd"
fi
awk -v p="$pkg_mean" -v b="$bare_mean" 'BEGIN {
  printf "  packaged - bare = %+.2f ms; packaged / bare = %.2f\n", p - b, (b > 0 ? p / b : 0) }'
