#!/usr/bin/env bash
# Runs one program inside a Wayland desktop of its own: a headless sway (wlroots) with waybar's
# tray as the StatusNotifier host, on a private session bus, and waits for it.
#   scripts/wayland-session.sh [--scale S] [--size WxH] [--out FOLDER] PROGRAM [ARGUMENTS...]
# The program sees QT_QPA_PLATFORM=wayland, WAYLAND_DISPLAY (an absolute path, so that a
# program that moves XDG_RUNTIME_DIR still finds it), SWAYSOCK for swaymsg, and
# VELMORA_SESSION_OUT, a folder whose files are copied to FOLDER (--out) at the end.
# --scale gives the output a whole scale factor (2 for a HiDPI screen); --size its size in
# logical pixels (1280x800 unless given).
#
# sway refuses to run as root: run as root, the whole session runs as the unprivileged user
# "nobody" (setpriv), in a temporary folder of its own with a runtime folder of mode 0700. When
# that user cannot reach the source tree or a folder the program or its arguments name (a clone
# in a home folder of mode 0700, say), the session runs in a mount namespace of its own where
# the folders above them that bar the way are replaced by open empty ones with just those
# folders mounted back in place; nothing outside the namespace changes. Where no namespace can
# be made, a program that cannot be reached is copied into the session's folder.
#
# Exits with the program's status, or 77 (skipped) with the reason when the compositor cannot
# start at all (sway or dbus-run-session missing, or sway not coming up).
set -euo pipefail

if [ "${1:-}" = "--expose" ]; then
  # ---- as root, inside a mount namespace of its own: make each folder given before "--"
  # reachable by the session's user, then run the rest.
  shift
  uid="$1"
  gid="$2"
  stash="$3"
  shift 3
  folders=()
  while [ "$1" != "--" ]; do
    folders+=("$1")
    shift
  done
  shift
  reaches() { setpriv "--reuid=$uid" "--regid=$gid" --clear-groups test -x "$1"; }
  mount --make-rprivate /
  # Keep each folder's content at a place the user can reach, then cover the first folder above
  # it that bars the way with an empty one and mount the content back at its own path.
  n=0
  for f in "${folders[@]}"; do
    mkdir -p "$stash/$n"
    mount --rbind "$f" "$stash/$n"
    n=$((n + 1))
  done
  n=0
  for f in "${folders[@]}"; do
    if ! reaches "$f"; then
      barrier="$f"
      up="$f"
      while [ "$up" != / ]; do
        up="$(dirname "$up")"
        reaches "$up" || barrier="$up"
      done
      [ "$barrier" = "$f" ] || mount -t tmpfs -o mode=0755 velmora-session "$barrier"
      mkdir -p "$f"
      mount --rbind "$stash/$n" "$f"
    fi
    n=$((n + 1))
  done
  exec "$@"
fi

if [ "${1:-}" = "--in-session" ]; then
  # ---- inside the private session bus, as the unprivileged user
  shift
  work="$1"
  scale="$2"
  width="${3%x*}"
  height="${3#*x}"
  shift 3
  sway_pid=""
  bar_pid=""
  finish() {
    [ -n "$bar_pid" ] && kill "$bar_pid" 2>/dev/null || true
    [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null || true
    wait 2>/dev/null || true
  }
  trap finish EXIT
  cat >"$work/sway.conf" <<EOF
xwayland disable
output HEADLESS-1 resolution $((width * scale))x$((height * scale)) scale $scale
default_border none
default_floating_border none
focus_follows_mouse no
EOF
  cat >"$work/waybar.json" <<'EOF'
{
  "layer": "top",
  "position": "top",
  "height": 26,
  "modules-left": [],
  "modules-center": [],
  "modules-right": ["tray"],
  "tray": { "icon-size": 18, "spacing": 6 }
}
EOF
  cat >"$work/waybar.css" <<'EOF'
* { font-family: sans-serif; font-size: 12px; border: none; border-radius: 0; }
window#waybar { background: #2b2b2d; color: #e6e6e6; }
#tray { padding: 0 8px; }
EOF
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER="${WLR_RENDERER:-pixman}" \
    sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
  sway_pid=$!
  socket=""
  for _ in $(seq 1 200); do
    for s in "$XDG_RUNTIME_DIR"/wayland-*; do
      case "$s" in *.lock) continue ;; esac
      [ -S "$s" ] && socket="$s"
    done
    [ -n "$socket" ] && break
    kill -0 "$sway_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$socket" ]; then
    echo "wayland-session: sway did not start; skipped. Its log:" >&2
    tail -n 20 "$work/sway.log" >&2 || true
    exit 77
  fi
  export WAYLAND_DISPLAY="$socket"
  for s in "$XDG_RUNTIME_DIR"/sway-ipc.*.sock; do
    [ -S "$s" ] && export SWAYSOCK="$s"
  done
  waybar -c "$work/waybar.json" -s "$work/waybar.css" >"$work/waybar.log" 2>&1 &
  bar_pid=$!
  export QT_QPA_PLATFORM=wayland
  export VELMORA_SESSION_OUT="$work/out"
  status=0
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "wayland-session: the program ended with status $status; waybar's log:" >&2
    tail -n 20 "$work/waybar.log" >&2 || true
  fi
  exit "$status"
fi

# ---- outside: prepare the folder and the user, then start the session
scale=1
size=1280x800
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) break ;;
  esac
done
program="${1:?usage: wayland-session.sh [--scale S] [--size WxH] [--out FOLDER] PROGRAM [ARGUMENTS...]}"
if ! [[ "$size" =~ ^[1-9][0-9]{2,4}x[1-9][0-9]{2,4}$ ]]; then
  echo "wayland-session: --size wants WIDTHxHEIGHT in pixels, not \"$size\"" >&2
  exit 2
fi
shift
for tool in sway dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "wayland-session: $tool is not installed (scripts/install-deps.sh); skipped" >&2
    exit 77
  fi
done
# The rest is needed once the compositor runs: missing, it is a failure, not a skip.
for tool in swaymsg waybar grim wtype; do
  if ! command -v "$tool" >/dev/null; then
    echo "wayland-session: $tool is not installed (scripts/install-deps.sh)" >&2
    exit 1
  fi
done
program="$(command -v "$program")"
root="$(cd "$(dirname "$0")/.." && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-wayland.XXXXXX")"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/runtime" "$work/home" "$work/out"
cp "$0" "$work/session.sh"

run_as=()
namespace=()
if [ "$(id -u)" -eq 0 ]; then
  uid="$(id -u nobody)"
  gid="$(id -g nobody)"
  chown -R "$uid:$gid" "$work"
  chmod 0755 "$work"
  run_as=(setpriv "--reuid=$uid" "--regid=$gid" --clear-groups)
  # The folders the session must reach: the source tree (scripts, suppressions), and the folder
  # of the program and of every argument that names an existing path (the build tree, whose
  # programs the tests start by their paths).
  needed=()
  for path in "$root" "$program" "$@"; do
    case "$path" in /*) ;; *) continue ;; esac
    [ -e "$path" ] || continue
    [ -d "$path" ] || path="$(dirname "$path")"
    "${run_as[@]}" test -x "$path" || needed+=("$path")
  done
  if [ ${#needed[@]} -gt 0 ]; then
    mkdir -p "$work/stash"
    if unshare --mount true 2>/dev/null; then
      namespace=(unshare --mount bash "$work/session.sh" --expose "$uid" "$gid" "$work/stash"
        "${needed[@]}" --)
    elif ! "${run_as[@]}" test -r "$program" -a -x "$program"; then
      cp "$program" "$work/$(basename "$program")"
      chmod 0755 "$work/$(basename "$program")"
      program="$work/$(basename "$program")"
    fi
  fi
fi
chmod 0700 "$work/runtime"

# The sanitizers' suppression file must be readable by that user too.
lsan="${LSAN_OPTIONS:-}"
if [[ "$lsan" =~ suppressions=([^:]+) ]]; then
  cp "${BASH_REMATCH[1]}" "$work/lsan.supp" && chmod 0644 "$work/lsan.supp"
  lsan="${lsan/${BASH_REMATCH[1]}/$work/lsan.supp}"
fi

status=0
"${namespace[@]}" "${run_as[@]}" env -i PATH="/usr/local/bin:/usr/bin:/bin" HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="$lsan" \
  VELMORA_TEST_TRAY_HOST=waybar \
  dbus-run-session -- bash "$work/session.sh" --in-session "$work" "$scale" "$size" "$program" "$@" ||
  status=$?
if [ -n "$out" ]; then
  mkdir -p "$out"
  cp -r "$work/out/." "$out/" 2>/dev/null || true
fi
exit "$status"
