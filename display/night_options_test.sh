#!/bin/sh
# velmora-display refuses a bad brightness or night option before it starts anything: status 2
# and a message that says what the option wants. --help lists the options with their keys in
# display.conf. Usage: night_options_test.sh PATH-TO-velmora-display
bin=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
fail=0

refused() {  # the message expected, then the arguments
    want=$1
    shift
    said=$("$bin" "$@" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 2 ] || ! printf '%s\n' "$said" | grep -qF -- "$want"; then
        echo "FAIL: velmora-display $*: status $status, said: $said"
        fail=1
    fi
}

refused 'velmora-display: --brightness wants a percentage from 0 to 100, not "101"' \
    --brightness 101
refused '--night wants START-END as HH:MM-HH:MM (two different times) or off, not "25:00-06:00"' \
    --night 25:00-06:00
refused '--night-brightness wants a percentage from 0 to 100, not "dim"' --night-brightness dim
refused '--night-wake wants off or seconds from 0 to 3600, not "never"' --night-wake never

help=$("$bin" --help)
for want in '--night START-END|off' '--night-wake SECONDS|off' 'display.conf: night/clock-only'; do
    if ! printf '%s\n' "$help" | grep -qF -- "$want"; then
        echo "FAIL: --help does not show: $want"
        fail=1
    fi
done
exit $fail
