#!/bin/sh
# The command the README gives for starting the filter by hand with its log
# in a file, the one the package's postinst prints and the one of the
# manual page as a reader sees it 80 columns wide, each run as written: by
# an ordinary user with sudo before it, and from a root shell, under a umask
# that makes files every user may read; each also from a root shell in a terminal that closes as soon as the command
# returns (a terminal window's "su - -c"). A stand-in takes the filter's
# place and a scratch folder that of /var/log. The stand-in must start as
# root, and the log it writes must be readable by root only: with decision
# logging on it names every user's connections. From the closing terminal
# it must still run once the terminal is gone.
#   check-log-command.sh <README.md> <configured postinst> [<manual page of tervanquil-filter>]
set -eu

readme=$1 postinst=$2 manual=${3:-}

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, to run the commands as root and as an ordinary user"
    exit 77
fi
if ! command -v setpriv >/dev/null 2>&1; then
    echo "SKIP: setpriv is not installed"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -m 755 "$work/bin" "$work/log"
mkdir -m 1733 "$work/spool"
cat >"$work/filter" <<'EOF'
#!/bin/sh
echo "started as uid $(id -u)" >&2
sleep 2
echo "still running" >&2
EOF
chmod 755 "$work/filter"
# The ordinary user's sudo hands its arguments to root, as sudo does for an
# administrator; root runs them once the user's shell is done.
cat >"$work/bin/sudo" <<EOF
#!/bin/sh
printf '%s\\0' "\$@" >"$work/spool/request"
EOF
chmod 755 "$work/bin/sudo"

# Runs `sh -c <command>` as the only program of a terminal of its own, and
# closes the terminal the moment it returns: the shell's end hangs up on
# what it leaves running in the background.
closing_terminal() {
    python3 -c '
import os, pty, sys
pid, terminal = pty.fork()
if pid == 0:
    os.execvp("sh", ["sh", "-c", sys.argv[1]])
os.waitpid(pid, 0)
os.close(terminal)
' "$1"
}

# Runs one form of a command and checks what came of it.
#   try <what> <by: user|root|closing> <command with FILTER and LOG for the paths>
tries=0
try() {
    what=$1 by=$2
    tries=$((tries + 1))
    log="$work/log/$tries.log"
    command=$(printf '%s\n' "$3" | sed -e "s|FILTER|$work/filter|g" -e "s|LOG|$log|g")
    rm -f "$work/spool/request"
    if [ "$by" = user ]; then
        (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups \
            env PATH="$work/bin:$PATH" sh -c "umask 022; $command") >"$work/shell.out" 2>&1 || true
        [ -f "$work/spool/request" ] && (umask 022 && cd / && xargs -0 -r env <"$work/spool/request") || true
    elif [ "$by" = closing ]; then
        (cd / && closing_terminal "umask 022; $command") >"$work/shell.out" 2>&1 || true
    else
        (umask 022 && cd / && sh -c "$command") >"$work/shell.out" 2>&1 || true
    fi
    # The filter runs in the background: its first line says it started.
    waited=0
    while ! grep -q '^started as uid 0$' "$log" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if ! grep -q '^started as uid 0$' "$log" 2>/dev/null; then
        fail "$what: the filter did not start as root with its log in the file; the shell said: $(cat "$work/shell.out")"
        return
    fi
    mode=$(stat -c '%a %U' "$log")
    [ "$mode" = "640 root" ] || fail "$what: the log is $mode, not 640 root: other users may read it"
    if [ "$by" = closing ]; then
        waited=0
        while ! grep -q '^still running$' "$log" && [ "$waited" -lt 100 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        grep -q '^still running$' "$log" || fail "$what: the filter ended with the terminal"
    fi
}

# The README's indented command that sends the filter's log to the file.
readme_command=$(grep -E '^    .*tervanquil-filter .*/var/log/tervanquil-filter\.log' "$readme" | sed 's/^    //') || true
postinst_command=$(sed -n 's/^ *log_command="\(.*\)"$/\1/p' "$postinst" | sed 's/\\"/"/g')
if [ -z "$readme_command" ] || [ "$(printf '%s\n' "$readme_command" | wc -l)" != 1 ]; then
    fail "the README gives not one command that starts the filter with its log in a file"
else
    readme_command=$(printf '%s\n' "$readme_command" |
        sed -e 's|/usr/sbin/tervanquil-filter|FILTER|g' -e 's|/var/log/tervanquil-filter\.log|LOG|g')
    case $readme_command in
        "sudo "*) as_root=${readme_command#sudo } with_sudo=$readme_command ;;
        *) as_root=$readme_command with_sudo="sudo $readme_command" ;;
    esac
    try "the README's command with sudo" user "$with_sudo"
    try "the README's command from a root shell" root "$as_root"
    if command -v python3 >/dev/null 2>&1; then
        try "the README's command from a root shell in a terminal that closes" closing "$as_root"
    fi
fi
if [ -z "$postinst_command" ]; then
    fail "the postinst gives no command that starts the filter with its log in a file"
else
    # shellcheck disable=SC2016 # the postinst's variable, as written there
    postinst_command=$(printf '%s\n' "$postinst_command" |
        sed -e 's|\$filter|FILTER|g' -e 's|/var/log/tervanquil-filter\.log|LOG|g')
    try "the postinst's command with sudo" user "sudo $postinst_command"
    try "the postinst's command from a root shell" root "$postinst_command"
    if command -v python3 >/dev/null 2>&1; then
        try "the postinst's command from a root shell in a terminal that closes" closing "$postinst_command"
    else
        echo "note: python3 is not installed; no terminal that closes at once was tried"
    fi
fi
# The manual page as `man` shows it 80 columns wide: the command must stand
# on one line, so that it runs as copied.
if [ -z "$manual" ] || [ ! -f "$manual" ]; then
    echo "note: no manual page of the filter was built (help2man is missing); its command was not tried"
else
    if command -v man >/dev/null 2>&1; then
        shown=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$manual" 2>/dev/null)
    else
        shown=$(gzip -dc "$manual" | groff -man -Tutf8 -rLL=80n -P-cbou 2>/dev/null)
    fi
    manual_command=$(printf '%s\n' "$shown" | grep -F '/var/log/tervanquil-filter.log' | sed 's/^ *//') || true
    case $manual_command in
        "sh -c "*" 2>&1 &'")
            [ "$(printf '%s\n' "$manual_command" | wc -l)" = 1 ] ||
                fail "the manual page gives more than one line naming the filter's log: $manual_command"
            manual_command=$(printf '%s\n' "$manual_command" |
                sed -e 's|/var/log/tervanquil-filter\.log|LOG|g' -e 's|[^ ;]*/tervanquil-filter |FILTER |')
            try "the manual page's command with sudo" user "sudo $manual_command"
            try "the manual page's command from a root shell" root "$manual_command"
            if command -v python3 >/dev/null 2>&1; then
                try "the manual page's command from a root shell in a terminal that closes" closing "$manual_command"
            fi
            ;;
        *) fail "the manual page, 80 columns wide, does not give its log command on one line: $manual_command" ;;
    esac
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the filter's log commands start it as root with a log only root reads"
