#!/usr/bin/env bash
# Services for the test command: the system D-Bus (when it is not running) and an avahi-daemon
# confined to the loopback interface (scripts/avahi-test.conf), so that the discovery test can
# publish and browse without any mDNS leaving this machine.
#
#   eval "$(scripts/test-services.sh start)"   prints export lines; VELMORA_TEST_AVAHI=1 when the
#                                              confined daemon runs, else VELMORA_TEST_AVAHI_SKIP
#                                              gives the reason
#   scripts/test-services.sh stop              stops what start started
#
# A daemon that was already running is never used for tests and never stopped. Logs and state
# go to a temporary folder (VELMORA_TEST_SERVICES_DIR), nothing into the repository.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

say() { echo "test-services: $*" >&2; }

bus_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

avahi_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null |
    grep -q "boolean true"
}

skip() {
  say "discovery test will be skipped: $1"
  printf 'export VELMORA_TEST_AVAHI_SKIP=%q\n' "$1"
  printf 'unset VELMORA_TEST_AVAHI\n'
}

start() {
  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/velmora-services.XXXXXX")"
  printf 'export VELMORA_TEST_SERVICES_DIR=%q\n' "$dir"

  for tool in dbus-daemon dbus-send avahi-daemon; do
    if ! command -v "$tool" >/dev/null; then
      skip "$tool is not installed"
      return 0
    fi
  done

  if ! bus_up; then
    if [ "$(id -u)" -ne 0 ]; then
      skip "the system D-Bus is not running and starting it needs root"
      return 0
    fi
    mkdir -p /run/dbus
    # A bus stopped by a signal leaves its pid file behind, and a new one refuses to start.
    if [ -f /run/dbus/pid ] && ! kill -0 "$(cat /run/dbus/pid)" 2>/dev/null; then
      rm -f /run/dbus/pid /run/dbus/system_bus_socket
    fi
    dbus-daemon --system --fork --print-pid=3 3>"$dir/dbus.pid" </dev/null \
      >"$dir/dbus.log" 2>&1
    for _ in $(seq 50); do bus_up && break; sleep 0.1; done
    if ! bus_up; then
      skip "the system D-Bus did not start (see $dir/dbus.log)"
      return 0
    fi
  fi

  if avahi-daemon --check 2>/dev/null || avahi_on_bus; then
    skip "an avahi-daemon that the tests did not start is running; its configuration may reach the network"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    skip "starting avahi-daemon needs root"
    return 0
  fi
  avahi-daemon --file="$root/scripts/avahi-test.conf" --no-chroot --no-proc-title \
    </dev/null >"$dir/avahi.log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  for _ in $(seq 100); do avahi_on_bus && break; sleep 0.1; done
  if ! avahi_on_bus; then
    skip "avahi-daemon did not start (see $dir/avahi.log)"
    return 0
  fi
  printf 'export VELMORA_TEST_AVAHI=1\n'
  printf 'unset VELMORA_TEST_AVAHI_SKIP\n'
}

stop_pid_file() {
  local file="$1" pid
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

stop() {
  local dir="${VELMORA_TEST_SERVICES_DIR:-}"
  if [ -z "$dir" ] || [ ! -d "$dir" ]; then
    return 0
  fi
  # Avahi first: it is a client of the bus.
  stop_pid_file "$dir/avahi.pid"
  if [ -f "$dir/dbus.pid" ]; then
    local bus_pid
    bus_pid="$(cat "$dir/dbus.pid")"
    stop_pid_file "$dir/dbus.pid"
    if [ "$(cat /run/dbus/pid 2>/dev/null)" = "$bus_pid" ]; then
      rm -f /run/dbus/pid /run/dbus/system_bus_socket
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
