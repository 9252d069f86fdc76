#!/bin/sh
# interrupt_test.sh FOLDER LAUNCHER GST_LAUNCH
# gst-launch-1.0 brings a board up from a configuration whose DELAY item
# waits a minute; Ctrl-C (SIGINT) must stop it within seconds, not after
# the wait: the state change returns at once, so gst-launch's main loop
# sees the signal, and the stop interrupts the bring-up.
set -eu
folder=$1 launcher=$2 launch=$3
rm -rf "$folder"
mkdir -p "$folder"
config=$folder/slow.cfg pidfile=$folder/pid log=$folder/log
{ cat configs/vga-raw8.cfg; printf '\n[board parameter]\nDELAY = 60000\n'; } >"$config"

# The command writes its own process id, so that the signal reaches
# gst-launch and not the launcher.
"$launcher" -- sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$launch" corvidasrc config="$config" ! fakesink \
    >"$log" 2>&1 &
launched=$!

fail() {
    echo "$*" >&2
    cat "$log" >&2
    [ -s "$pidfile" ] && kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
    wait "$launched" || true
    exit 1
}

# PLAYING is reached at once; bounded at 30 s for loaded hosts.
tries=0
until grep -q 'Setting pipeline to PLAYING' "$log" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] && kill -0 "$launched" 2>/dev/null || fail "the pipeline did not reach PLAYING"
    sleep 0.1
done
sleep 1 # the bring-up is inside its DELAY
kill -INT "$(cat "$pidfile")"
tries=0
while kill -0 "$launched" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "gst-launch-1.0 still runs 10 s after SIGINT"
    sleep 0.1
done
status=0
wait "$launched" || status=$?
grep -q 'Interrupt' "$log" || fail "gst-launch-1.0 ended (status $status) without seeing the interrupt"
if grep -q 'ERROR' "$log"; then
    fail "the interrupted bring-up was reported as an error"
fi
echo "stopped by SIGINT during the bring-up (status $status)"
