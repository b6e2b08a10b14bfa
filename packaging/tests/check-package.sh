#!/bin/sh
# Builds the Debian package from a build tree and checks what it holds: every
# program stripped, the unit starting a daemon the package really installs,
# the daemon admitting the application the package installs, the library
# dependencies found, and maintainer scripts that touch the service only
# where systemd runs.
#   check-package.sh <build dir> <prefix> <filter path> <bindir>
set -eu

build=$1 prefix=$2 filter=$3 bindir=$4

if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "SKIP: dpkg-deb is not installed, the Debian package cannot be checked"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

# Contents: the three programs with their manual pages, the unit, the polkit
# policy, the copyright and changelog where Debian users look for them, and
# the administrator files.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||' >"$work/contents"
unit="$prefix/lib/systemd/system/tervanquil-filter.service"
doc="$prefix/share/doc/tervanquil"
for path in "$filter" "$bindir/tervanquil" "$bindir/tervanquil-unlock" "$unit" \
    "$prefix/share/polkit-1/actions/com.kestrelmoor.tervanquil.policy" \
    "$prefix/share/man/man1/tervanquil.1.gz" "$prefix/share/man/man1/tervanquil-unlock.1.gz" \
    "$prefix/share/man/man8/tervanquil-filter.8.gz" "$doc/copyright" "$doc/changelog.Debian.gz" \
    "$prefix/share/tervanquil/Admin/README.txt" "$prefix/share/tervanquil/Admin/example-profile.plist"; do
    grep -qxF "$path" "$work/contents" || fail "$path is not in the package"
done

# The session's autostart entry, which starts the application in the background.
if [ "$prefix" = /usr ]; then autostart=/etc/xdg/autostart/tervanquil.desktop; else autostart=$prefix/etc/xdg/autostart/tervanquil.desktop; fi
grep -qxF "$autostart" "$work/contents" || fail "$autostart is not in the package"

dpkg-deb -x "$deb" "$work/root"
[ ! -f "$work/root$autostart" ] || grep -qx 'Exec=tervanquil --background' "$work/root$autostart" ||
    fail "the autostart entry does not start the application in the background"
root=$work/root

# The unit starts the daemon where the package puts it, and sets up the
# socket directory.
execstart=$(sed -n 's/^ExecStart=//p' "$root$unit")
[ "$execstart" = "$filter" ] || fail "the unit's ExecStart is '$execstart', not $filter"
[ -x "$root$execstart" ] || fail "the unit's ExecStart $execstart is not an executable in the package"
grep -qx 'RuntimeDirectory=tervanquil' "$root$unit" || fail "the unit does not set up /run/tervanquil"
# The daemon's memory is bounded: reclaimed from past MemoryHigh, and past
# MemoryMax it ends and is started again, rather than the machine running
# short. Sizes as systemd reads them (K, M, G, T are powers of 1024).
bytes() {
    case $1 in
        '' | *[!0-9KMGT]* | [KMGT]*) echo 0 ;;
        *K) echo $((${1%K} * 1024)) ;;
        *M) echo $((${1%M} * 1048576)) ;;
        *G) echo $((${1%G} * 1073741824)) ;;
        *T) echo $((${1%T} * 1099511627776)) ;;
        *[KMGT]*) echo 0 ;;
        *) echo "$1" ;;
    esac
}
high=$(bytes "$(sed -n 's/^MemoryHigh=//p' "$root$unit")")
max=$(bytes "$(sed -n 's/^MemoryMax=//p' "$root$unit")")
{ [ "$high" -gt 0 ] && [ "$max" -gt "$high" ]; } ||
    fail "the unit does not bound the daemon's memory with a MemoryHigh below its MemoryMax ($high, $max bytes)"
grep -qx 'Restart=on-failure' "$root$unit" || fail "the unit does not start the daemon again once it ended"
# Except when it ended because another filter serves its data folder
# (status 3): that one does not go away by starting again.
grep -qx 'RestartPreventExitStatus=3' "$root$unit" ||
    fail "the unit starts the daemon again when another filter serves its data folder"
# Where no BPF file system is mounted at /sys/fs/bpf, the unit mounts one
# before the filter starts, so it can pin its UDP match there; tried in a
# mount namespace of the test's own, with whatever this machine mounted at
# /sys/fs/bpf taken away and an empty folder put there first.
mountbpf=$(sed -n 's/^ExecStartPre=-+//p' "$root$unit")
[ -n "$mountbpf" ] || fail "the unit does not mount the BPF file system before the filter starts"
if [ "$(id -u)" = 0 ] && [ -d /sys/fs/bpf ] && command -v unshare >/dev/null 2>&1; then
    seen=$(unshare --mount --propagation private /bin/sh -c \
        "while umount /sys/fs/bpf 2>/dev/null; do :; done; mount -t tmpfs none /sys/fs/bpf && $mountbpf && $mountbpf && stat -f -c %T /sys/fs/bpf && grep -c ' /sys/fs/bpf ' /proc/self/mounts" 2>&1) ||
        fail "the unit's ExecStartPre failed: $seen"
    [ "$seen" = "bpf_fs
2" ] || fail "the unit's ExecStartPre left at /sys/fs/bpf: $seen (expected the BPF file system once, over the empty one)"
fi

# The daemon admits exactly the application the package installs.
tr '\0' '\n' <"$root$filter" | grep -qxF "$bindir/tervanquil" ||
    fail "the daemon does not admit $bindir/tervanquil"

for program in "$filter" "$bindir/tervanquil" "$bindir/tervanquil-unlock"; do
    if readelf -S "$root$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
done

# Control data: dependencies from dpkg-shlibdeps, the three maintainer scripts.
dpkg-deb -I "$deb" >"$work/info"
depends=$(sed -n 's/^ Depends: //p' "$work/info")
case "$depends" in *libc6*) ;; *) fail "Depends lacks the linked libraries: '$depends'" ;; esac
case "$depends" in *iptables*) ;; *) fail "Depends lacks iptables: '$depends'" ;; esac
case "$depends" in *libqt6svg6*) ;; *) fail "Depends lacks the SVG icon engine libqt6svg6: '$depends'" ;; esac
recommends=$(sed -n 's/^ Recommends: //p' "$work/info")
case "$recommends" in *xdg-utils*) ;; *) fail "Recommends lacks xdg-utils: '$recommends'" ;; esac
gzip -dc "$root$prefix/share/man/man8/tervanquil-filter.8.gz" >"$work/filter.8"
grep -q 'simulate' "$work/filter.8" || fail "the filter's manual page does not describe its options"
# Without systemd the page is where a user learns how to run the filter.
sed -n '/^\.SH "WITHOUT SYSTEMD"/,/^\.SH/p' "$work/filter.8" | grep -qF "$filter" ||
    fail "the filter's manual page does not say how to start $filter without systemd"
# tervanquil(1): its usage lines apart in the synopsis, and the commands of
# --cli listed, each in a paragraph of its own.
gzip -dc "$root$prefix/share/man/man1/tervanquil.1.gz" >"$work/tervanquil.1"
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$work/tervanquil.1" | grep -c '^\.B tervanquil$' || true)
[ "$synopsis" -eq 3 ] || fail "the synopsis of tervanquil(1) holds $synopsis usage lines, not 3 apart"
for command in 'ping | status' 'mode monitor' 'filter off|on|restart' 'info$' 'simulate <file>' 'unlock\\-end$'; do
    sed -n '/^\.SS "commands/,/^\.S[HS]/p' "$work/tervanquil.1" | grep -A1 '^\.[IT]P$' | grep -q "^$command" ||
        fail "tervanquil(1) does not list the command '$command' in a paragraph of its own"
done
! grep -qF '???' "$work/tervanquil.1" || fail "tervanquil(1) lost characters: $(grep -F '???' "$work/tervanquil.1")"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
done
# The autostart entry is a conffile: an administrator's edit (Hidden=true for
# everyone) survives upgrades, and only purge removes it.
conffiles=$(cat "$work/control/conffiles" 2>/dev/null || true)
[ "$conffiles" = "$autostart" ] || fail "conffiles lists '$conffiles', not $autostart"
# postrm removes the socket directory a hand-started filter made; here it
# works on a directory of the test's own, never on the machine's.
grep -qx 'rundir=/run/tervanquil' "$work/control/postrm" || fail "postrm does not clean up /run/tervanquil"
sed -i "s|^rundir=.*|rundir=$work/run|" "$work/control/postrm"

# The scripts run against a systemctl that only records its calls: they must
# call it exactly as far as this machine runs systemd.
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/calls"
FAKE
chmod +x "$work/bin/systemctl"
calls() { # <expected calls, one per line> <script> <arguments...>
    expected=$1 script=$2; shift 2
    : >"$work/calls"
    PATH="$work/bin:$PATH" sh "$work/control/$script" "$@" >"$work/said" 2>&1 || fail "$script $* exited with $?"
    actual=$(cat "$work/calls")
    [ "$actual" = "$expected" ] || fail "$script $* called systemctl with '$actual', expected '$expected'"
}
u=tervanquil-filter.service
if [ -d /run/systemd/system ]; then
    calls "daemon-reload
enable $u
start $u" postinst configure
    calls "daemon-reload
enable $u
restart $u" postinst configure 0.0.9-1
    calls "stop $u
disable $u" prerm remove
    calls "daemon-reload" postrm remove
else
    calls "" postinst configure
    calls "" postinst configure 0.0.9-1
    calls "disable $u" prerm remove
    calls "" postrm remove
fi
calls "" prerm upgrade 0.2.0-1

# Removal leaves no empty socket directory behind (systemd removes its own,
# a filter started by hand does not), and one still in use stays.
mkdir "$work/run"
calls "$(if [ -d /run/systemd/system ]; then echo daemon-reload; fi)" postrm remove
[ ! -e "$work/run" ] || fail "postrm remove left the empty socket directory behind"
mkdir -p "$work/run" && : >"$work/run/filter.sock"
calls "$(if [ -d /run/systemd/system ]; then echo daemon-reload; fi)" postrm remove
[ -e "$work/run/filter.sock" ] || fail "postrm remove deleted a socket directory in use"

# Without systemd postinst says it started nothing and how to start the
# filter; the scripts below see the filter at a path of the test's own.
if [ ! -d /run/systemd/system ]; then
    PATH="$work/bin:$PATH" sh "$work/control/postinst" configure >"$work/said" 2>&1
    grep -q "not started" "$work/said" || fail "postinst without systemd did not say the filter was not started: $(cat "$work/said")"
    grep -qF "$filter" "$work/said" || fail "postinst without systemd did not say how to start $filter"
fi

# Removal stops a filter that was started by hand (here a stand-in that
# ends on SIGTERM, as the filter does), whatever started it.
mkdir "$work/fake"
cp "$(command -v sleep)" "$work/fake/tervanquil-filter"
sed "s|^filter=.*|filter=$work/fake/tervanquil-filter|" "$work/control/prerm" >"$work/prerm-fake"
"$work/fake/tervanquil-filter" 300 &
handstarted=$!
# An upgrade without systemd leaves it running the replaced binary, and says
# which process to stop.
if [ ! -d /run/systemd/system ]; then
    sed "s|^filter=.*|filter=$work/fake/tervanquil-filter|" "$work/control/postinst" >"$work/postinst-fake"
    PATH="$work/bin:$PATH" sh "$work/postinst-fake" configure 0.0.9-1 >"$work/said" 2>&1
    grep -qF "kill -TERM $handstarted" "$work/said" ||
        fail "postinst after an upgrade did not say how to stop the filter started by hand: $(cat "$work/said")"
fi
: >"$work/calls"
PATH="$work/bin:$PATH" sh "$work/prerm-fake" remove >"$work/said" 2>&1 || fail "prerm remove exited with $?"
# Ended, it is a zombie of this shell until waited for: its exe link is gone.
if readlink "/proc/$handstarted/exe" >/dev/null 2>&1; then
    kill "$handstarted"
    fail "prerm remove left the hand-started filter running"
fi
wait "$handstarted" 2>/dev/null || true
grep -q "stopped the running filter" "$work/said" || fail "prerm did not say it stopped the filter: $(cat "$work/said")"

# lintian judges the package as Debian installs it, under /usr. A build for
# another prefix (the default /usr/local, where every file would be
# file-in-usr-local) is packaged once more from the same build tree for /usr,
# for lintian alone: the files and control data are the same, only the paths
# compiled into the programs stay this build's, and lintian does not read
# those.
if command -v lintian >/dev/null 2>&1; then
    linted=$deb
    if [ "$prefix" != /usr ]; then
        cp "$build/CPackConfig.cmake" "$work/usr.cmake"
        echo 'set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")' >>"$work/usr.cmake"
        if cpack -G DEB --config "$work/usr.cmake" -B "$work/usr" >"$work/cpack-usr.log" 2>&1; then
            linted=$(ls "$work"/usr/*.deb)
            dpkg-deb -c "$linted" | awk '{print $6}' | sed 's|^\.||' >"$work/usr-contents"
            ! grep -q '^/usr/local' "$work/usr-contents" || fail "the package for /usr holds files under /usr/local"
            dpkg-deb -e "$linted" "$work/usr-control"
            [ "$(cat "$work/usr-control/conffiles" 2>/dev/null)" = /etc/xdg/autostart/tervanquil.desktop ] ||
                fail "the package for /usr does not mark /etc/xdg/autostart/tervanquil.desktop a conffile"
        else
            cat "$work/cpack-usr.log"
            fail "cpack could not build the package for /usr"
        fi
    fi
    lintian --no-tag-display-limit "$linted" >"$work/lintian" 2>&1 || true
    if grep -q '^E:' "$work/lintian"; then grep '^E:' "$work/lintian"; fail "lintian reports errors"; fi
else
    echo "lintian is not installed; its check is left out"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package checked"
