#!/usr/bin/env bash
# Starts hartcon in a demo folder of the build tree, wired to a simulated
# device: hart-sim runs behind a pseudo-terminal linked as build/demo/hart-sim.pty,
# and Options.ini maps COM1 to that link. A second hart-sim serves the same
# device over HART-IP on 127.0.0.1, mapped as COM2 (TCP) and COM3 (UDP).
# hartcon has its own copy of the executable there (so its own Options.ini)
# and the shipped Protocol.xml. The simulators run in sessions of their own, so
# that the Ctrl-C typed at hartcon never reaches them; should the serial one end
# all the same, the terminal says so. Both stop when hartcon exits; their
# transcripts of every frame are in build/demo/hart-sim.transcript and
# build/demo/hart-sim-ip.transcript, the serial one's process id in
# build/demo/hart-sim.pid. DEMO_DIR names another folder for the demo.
#   bash tools/demo.sh [BUILD_DIR] [hart-sim options...]
set -euo pipefail
build=${1:-build}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${DEMO_DIR:-"$root/$build/demo"}
sim="$root/$build/tools/hart-sim/hart-sim"
link="$demo/hart-sim.pty"
mkdir -p "$demo"
cp "$root/$build/src/hartcon" "$demo/hartcon"
cp "$root/Protocol.xml" "$demo/Protocol.xml"

# Sets one key of section [ports] of Options.ini, keeping every other line,
# the other sections and the file's line ends (CR LF or LF) as they are.
ini="$demo/Options.ini"
touch "$ini"
set_port() {
awk -v name="$1" -v value="$2" '
    function flush_key() { if (in_ports && !done) { print name "=" value eol; done = 1 } }
    {
        line = $0; eol = ""
        if (sub(/\r$/, "", line)) eol = "\r"
        if (NR == 1) first_eol = eol
        trimmed = line; gsub(/^[ \t]+|[ \t]+$/, "", trimmed)
        if (trimmed ~ /^\[.*\]$/) {
            flush_key()
            in_ports = (tolower(trimmed) == "[ports]")
            if (in_ports) seen = 1
            print $0; next
        }
        if (in_ports) {
            key = line; sub(/=.*/, "", key); gsub(/^[ \t]+|[ \t]+$/, "", key)
            if (index(line, "=") && toupper(key) == name) {
                if (!done) { print name "=" value eol; done = 1 }
                next
            }
        }
        print $0
    }
    END {
        eol = (NR ? first_eol : "")
        flush_key()
        if (!seen) { print "[ports]" eol; print name "=" value eol }
    }
' "$ini" > "$ini.tmp"
mv "$ini.tmp" "$ini"
}
set_port COM1 "$link"

rm -f "$link"
# setsid runs it in place (a background job of a script leads no process
# group), so $! is hart-sim itself.
setsid "$sim" --link "$link" --transcript "$demo/hart-sim.transcript" "$@" > /dev/null 2> "$demo/hart-sim.log" &
sim_pid=$!
echo "$sim_pid" > "$demo/hart-sim.pid"

# True while hart-sim runs: an ended child stays a zombie until this script
# reaps it, and kill -0 would still find it.
sim_running() {
    [ -r "/proc/$sim_pid/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$sim_pid/status" 2>/dev/null
}
# Tells the operator when hart-sim ends while hartcon runs: the requests go
# unanswered from then on.
watch_sim() {
    trap '' INT QUIT  # the operator's Ctrl-C and Ctrl-\ are hartcon's
    while sim_running; do sleep 0.5; done
    printf '\r\ndemo: hart-sim has ended, requests go unanswered now (its messages: %s)\r\n' \
        "$demo/hart-sim.log" >&2 || true
}
watch_pid=
ip_pid=
stop_sim() {
    if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null || true; fi
    local pids=("$sim_pid")
    [ -n "$ip_pid" ] && pids+=("$ip_pid")
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    rm -f "$demo/hart-sim.pid"
}
trap stop_sim EXIT
for _ in $(seq 50); do
    [ -L "$link" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        cat "$demo/hart-sim.log" >&2
        exit 1
    fi
    sleep 0.1
done
[ -L "$link" ] || { echo "hart-sim did not start" >&2; exit 1; }

# The same device over HART-IP, loopback only, on a port the system picks.
port_file="$demo/hart-sim-ip.port"
rm -f "$port_file"
setsid "$sim" --hart-ip 0 --port-file "$port_file" --transcript "$demo/hart-sim-ip.transcript" "$@" \
    > /dev/null 2> "$demo/hart-sim-ip.log" &
ip_pid=$!
for _ in $(seq 50); do
    [ -f "$port_file" ] && break
    kill -0 "$ip_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -f "$port_file" ]; then
    port=$(cat "$port_file")
    set_port COM2 "hart-ip://127.0.0.1:$port"
    set_port COM3 "hart-ip+udp://127.0.0.1:$port"
else
    echo "hart-sim over HART-IP did not start (see $demo/hart-sim-ip.log); COM1 only" >&2
fi
watch_sim &
watch_pid=$!

cd "$demo"
status=0
./hartcon || status=$?
exit "$status"
