#!/bin/sh
# shutdown.sh: the operating-system shutdown of the agent (System.shutdown runs it through
# sudo with the shutdown type, "-hibernate", "-shutdown" or "-shutoff", and an optional option
# such as "-force"). Whatever the type, the machine is powered off at once; the type and the
# option are traced and otherwise ignored. On Linux the guests of a local hypervisor (XenServer
# xe, Xen xm, KVM virsh) are stopped first; a hypervisor step that fails is reported on stderr
# and never keeps the host itself from shutting down.
#
# Every platform command is looked up under SD_TOOLS_ROOT (empty: the real root). sudo resets
# the environment, and the agent removes it when it runs the script as root itself, so the
# agent's runs always use the real commands; tests set it to a directory of recording
# stand-ins so that nothing can power the machine off.
set -x

SD_TYPE="shutdown"
SD_DELAY="0"
SD_REQUESTED="${1:-}"
SD_OPTION="${2:-}"
ROOT="${SD_TOOLS_ROOT:-}"
POLL_INTERVAL=5
POLL_LIMIT=60

cd / || true

SUDO=""
[ "$(id -u)" = "0" ] || SUDO="sudo"

warn() {
  echo "shutdown.sh: $*" >&2
}

# The power-off command of the host (Linux), as words.
host_shutdown() {
  if [ -x "$ROOT/sbin/shutdown" ]; then
    $SUDO "$ROOT/sbin/shutdown" -h "+$SD_DELAY"
  elif [ -x "$ROOT/usr/sbin/shutdown" ]; then
    $SUDO "$ROOT/usr/sbin/shutdown" -h "+$SD_DELAY"
  else
    warn "no shutdown command found"
    return 1
  fi
}

# Waits until `$1` (a command printing a count) prints at most `$2`, polling every
# POLL_INTERVAL seconds for at most POLL_LIMIT seconds.
wait_until() {
  waited=0
  while [ "$waited" -lt "$POLL_LIMIT" ]; do
    count=$($1 2>/dev/null) || count=""
    [ -n "$count" ] && [ "$count" -le "$2" ] && return 0
    sleep "$POLL_INTERVAL"
    waited=$((waited + POLL_INTERVAL))
  done
  warn "guests still running after $POLL_LIMIT s"
  return 1
}

# XenServer: stop this host's guests, disable the host and shut it down.
stop_xenserver() {
  xe="$ROOT/opt/xensource/bin/xe"
  host=$($SUDO "$xe" host-list hostname="$(uname -n)" --minimal 2>/dev/null) || host=""
  if [ -z "$host" ]; then
    warn "xe: this host's identifier could not be read"
    return 1
  fi
  $SUDO "$xe" vm-shutdown resident-on="$host" power-state=running PV-drivers-up-to-date=true --multiple ||
    warn "xe: the clean shutdown of the guests failed"
  $SUDO "$xe" vm-shutdown resident-on="$host" power-state=running force=true --multiple ||
    warn "xe: the forced shutdown of the guests failed"
  $SUDO "$xe" host-disable uuid="$host" || warn "xe: host-disable failed"
  $SUDO "$xe" host-shutdown uuid="$host" || { warn "xe: host-shutdown failed"; return 1; }
}

xm_count() {
  $SUDO "$ROOT/usr/sbin/xm" list | wc -l
}

# Xen (xm): ask every guest to stop, wait until only the control domain is left.
stop_xm() {
  $SUDO "$ROOT/usr/sbin/xm" shutdown -a || warn "xm: shutdown -a failed"
  wait_until xm_count 2 || true
  return 1  # the host itself is shut down by the caller
}

virsh_domains() {
  $SUDO "$ROOT/usr/bin/virsh" list --all | awk 'NR > 2 && $2 != "" { print $2 }'
}

virsh_running() {
  $SUDO "$ROOT/usr/bin/virsh" list --all | awk 'NR > 2 && $3 == "running"' | wc -l
}

# KVM (virsh): resume paused guests, ask running ones to stop, wait until none runs.
stop_virsh() {
  for domain in $(virsh_domains); do
    state=$($SUDO "$ROOT/usr/bin/virsh" domstate "$domain" 2>/dev/null) || state=""
    case $state in
      paused*)
        $SUDO "$ROOT/usr/bin/virsh" resume "$domain" || warn "virsh: resume $domain failed"
        $SUDO "$ROOT/usr/bin/virsh" shutdown "$domain" || warn "virsh: shutdown $domain failed" ;;
      running*)
        $SUDO "$ROOT/usr/bin/virsh" shutdown "$domain" || warn "virsh: shutdown $domain failed" ;;
    esac
  done
  wait_until virsh_running 0 || true
  return 1  # the host itself is shut down by the caller
}

echo "shutdown.sh: requested '$SD_REQUESTED' '$SD_OPTION': $SD_TYPE in $SD_DELAY s" >&2

case $(uname) in
  SunOS)
    $SUDO "$ROOT/usr/sbin/shutdown" -y -g"$SD_DELAY" -i0 ;;
  AIX)
    $SUDO "$ROOT/usr/sbin/shutdown" -h "+$SD_DELAY" ;;
  Darwin)
    $SUDO "$ROOT/sbin/shutdown" -h "+$SD_DELAY" ;;
  Linux)
    if [ -x "$ROOT/opt/xensource/bin/xe" ]; then
      stop_xenserver || host_shutdown
    elif [ -x "$ROOT/usr/sbin/xm" ]; then
      stop_xm || host_shutdown
    elif [ -x "$ROOT/usr/bin/virsh" ]; then
      stop_virsh || host_shutdown
    else
      host_shutdown
    fi ;;
  *)
    warn "unknown system '$(uname)'"
    exit 1 ;;
esac
