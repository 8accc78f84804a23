#!/usr/bin/env bash
# Checks the Debian package as a user meets it. For a throwaway machine, as
# root: it installs the package, adds a user and removes both again.
#   1. lintian reports no error;
#   2. apt installs it, with the dependencies it declares;
#   3. a plain user of group dialout runs the installed hartcon from an empty
#      folder against the installed hart-sim: a setting changed goes to
#      ~/.config/hartcon/Options.ini, a restart keeps it, and "s 0" is decoded
#      by the installed Protocol.xml, and the installed hart-scan finds the
#      device through the port hartcon's settings name;
#   4. the three man pages render without a warning;
#   5. purging the package leaves nothing of it but the user's own settings.
#   packaging/check-package.sh PACKAGE.deb
set -euo pipefail

[ $# -eq 1 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "check-package: needs root (it installs the package)" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "check-package: $*" >&2
    exit 1
}

user=hartcon-check
scratch=$(mktemp -d)
sim_pid=
sim_dir=
work=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' hartcon 2>/dev/null | grep -q "ok installed"; then
        apt-get purge -y -qq hartcon >/dev/null 2>&1 || true
    fi
    userdel -r "$user" 2>/dev/null || true
    rm -rf "$scratch" ${sim_dir:+"$sim_dir"} ${work:+"$work"}
}
trap cleanup EXIT

# A copy apt's own download user may read, so that apt needs no notice.
chmod 755 "$scratch"
deb="$scratch/$(basename "$1")"
cp "$1" "$deb"
chmod 644 "$deb"

echo "== lintian"
report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -n "$report" ] && echo "$report"
if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi

echo "== install"
if dpkg-query -W -f='${Status}' hartcon 2>/dev/null | grep -q "ok installed"; then
    apt-get purge -y -qq hartcon >/dev/null
fi
apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt cannot install it"; }
files=$(dpkg-query -L hartcon)
for f in /usr/bin/hartcon /usr/bin/hart-sim /usr/bin/hart-scan /usr/share/hartcon/Protocol.xml \
         /usr/share/man/man1/hartcon.1.gz /usr/share/man/man1/hart-sim.1.gz /usr/share/man/man1/hart-scan.1.gz \
         /usr/share/doc/hartcon/copyright /usr/share/doc/hartcon/README.md.gz; do
    grep -qx "$f" <<<"$files" || fail "the package lacks $f"
done

echo "== a session as a plain user"
userdel -r "$user" 2>/dev/null || true
useradd --create-home --groups dialout --shell /bin/sh "$user"
home=$(getent passwd "$user" | cut -d: -f6)
# A command as the user, in the user's own login environment and nothing of
# this script's. Each step execs the next, so a program started in the
# background has the process id $! names.
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups
         env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8)
"${as_user[@]}" id -nG | grep -qw dialout || fail "$user is not in group dialout"
sim_dir=$("${as_user[@]}" mktemp -d)
work=$("${as_user[@]}" mktemp -d)
link="$sim_dir/hart.pty"
"${as_user[@]}" hart-sim --link "$link" >"$scratch/sim.out" 2>"$scratch/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
    [ -L "$link" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$scratch/sim.log" >&2; fail "hart-sim did not start"; }
    sleep 0.1
done
[ -L "$link" ] || fail "hart-sim made no link"

# hartcon in the empty folder, its input from a pipe; prints what it showed.
session() {
    local status=0
    printf '%b' "$1" | "${as_user[@]}" sh -c 'cd "$1" && exec hartcon' hartcon "$work" >"$scratch/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$scratch/out" >&2; fail "hartcon ended with status $status"; }
}
expect() {
    grep -qF -- "$1" "$scratch/out" || { cat "$scratch/out" >&2; fail "hartcon did not show: $1"; }
}
options="$home/.config/hartcon/Options.ini"

session 'p 5\nq\n'
expect "Файл настроек: $options"
expect "Описание протокола: /usr/share/hartcon/Protocol.xml"
[ -f "$options" ] || fail "no $options after a setting changed"
grep -qx 'PreamblesCount=5' "$options" || fail "$options lacks PreamblesCount=5: $(cat "$options")"
[ "$(stat -c %U "$options")" = "$user" ] || fail "$options is not the user's"
[ -z "$(ls -A "$work")" ] || fail "hartcon left files in the working folder: $(ls -A "$work")"
[ ! -e /usr/bin/Options.ini ] || fail "hartcon wrote /usr/bin/Options.ini"

# The port as a user sets it, then a restart: the preambles are kept, and the
# reply is decoded with the captions of the installed description.
"${as_user[@]}" sh -c 'printf "[ports]\nCOM1=%s\n" "$2" >> "$1"' sh "$options" "$link"
session 's 0\n3E00000000\nq\n'
expect "Отправка: FFFFFFFFFF 82 3E00000000 00 00 BC"
expect "Данные получены: "
expect "Статус: Выполнено без ошибок"
expect "Код изготовителя: 0x003E"
grep -qx 'DefAddress=3E00000000' "$options" || fail "$options lacks DefAddress: $(cat "$options")"

# hart-scan reads the same settings: COM1 of the user's [ports] is the device.
status=0
"${as_user[@]}" sh -c 'cd "$1" && exec hart-scan --to 0 --csv' hart-scan "$work" >"$scratch/scan" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$scratch/scan" >&2; fail "hart-scan ended with status $status"; }
grep -q '^0,3E00000000,' "$scratch/scan" || { cat "$scratch/scan" >&2; fail "hart-scan did not list the device"; }
[ -z "$(ls -A "$work")" ] || fail "hart-scan left files in the working folder: $(ls -A "$work")"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
[ -z "$(ps -u "$user" -o pid=)" ] || fail "processes of $user are left: $(ps -u "$user" -o pid=,args=)"

echo "== man pages"
for page in hartcon hart-sim hart-scan; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
    [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find $page"
done

echo "== purge"
apt-get purge -y -qq hartcon >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt cannot purge it"; }
dpkg-query -W -f='${Status}' hartcon 2>/dev/null | grep -q "ok installed" && fail "hartcon is still installed"
while read -r f; do
    [ -d "$f" ] && [ ! -L "$f" ] && continue
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done <<<"$files"
for d in /usr/share/hartcon /usr/share/doc/hartcon; do
    [ ! -e "$d" ] || fail "$d is left after the purge"
done
grep -qx 'PreamblesCount=5' "$options" || fail "the purge took the user's settings"
echo "Package check passed: $(basename "$deb")"
