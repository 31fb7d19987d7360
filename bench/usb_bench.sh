#!/usr/bin/env bash
# usb_bench.sh: USB control transfers per second through the script API (USB.send of the module
# bin/musb) against the same transfers made directly from C++ through libusb, in the same run,
# both on a device of the stand-in libusb (tests/sim/usb), so the figure is the cost the module
# and the engine add to each transfer, not the bus's.
#
# usage: bench/usb_bench.sh [build dir] [transfers] [rounds]   (defaults: build/, 100000, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
count=${2:-100000}
rounds=${3:-3}
exe=$build/test/rk2
standin=$build/usbstandin
[ -x "$exe" ] && [ -e "$standin/libusb-1.0.so.0" ] || { echo "usb_bench: build the project first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'device 1 4 0x0463 0xffff\nhid 0x0123\n' >"$tmp/model.txt"
c++ -O2 -std=c++17 -o "$tmp/usb_transfer_c" "$here/usb_transfer_c.cpp" $(pkg-config --cflags --libs libusb-1.0)
export LD_LIBRARY_PATH=$standin RK2_USB_MODEL=$tmp/model.txt
unset RK2_USB_LOG
"$tmp/usb_transfer_c" "$count" "$rounds" >"$tmp/results"
"$exe" "$here/usb_bench.js" "$count" "$rounds" | grep '^script ' >>"$tmp/results"
awk -v rounds="$rounds" '
  $1 == "c" { c = $2; n = $3 }
  $1 == "script" { s = $2 }
  END {
    printf "USB control transfers (GET_DESCRIPTOR, 18 bytes) on the stand-in libusb, %d per round, best of %d\n", n, rounds
    printf "  C++ through libusb : %9.0f transfers/s\n", c
    printf "  USB.send (script)  : %9.0f transfers/s\n", s
    printf "  ratio script / C++ : %.3f; script cost per transfer %.1f us (goal: under 100 us, a tenth of a 1 ms USB frame)\n",
      s / c, (1 / s - 1 / c) * 1e6
  }' "$tmp/results"
