#!/bin/sh
# The command the README gives for starting the filter by hand with its log
# in a file, and the one the package's postinst prints, each run as written:
# by an ordinary user with sudo before it, and from a root shell, under a
# umask that makes files every user may read. A stand-in takes the filter's
# place and a scratch folder that of /var/log. The stand-in must start as
# root, and the log it writes must be readable by root only: with decision
# logging on it names every user's connections.
#   check-log-command.sh <README.md> <configured postinst>
set -eu

readme=$1 postinst=$2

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
EOF
chmod 755 "$work/filter"
# The ordinary user's sudo hands its arguments to root, as sudo does for an
# administrator; root runs them once the user's shell is done.
cat >"$work/bin/sudo" <<EOF
#!/bin/sh
printf '%s\\0' "\$@" >"$work/spool/request"
EOF
chmod 755 "$work/bin/sudo"

# Runs one form of a command and checks what came of it.
#   try <what> <by: user|root> <command with FILTER and LOG for the paths>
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
}

# The README's indented command that sends the filter's log to the file.
readme_command=$(grep -E '^    .*tervanquil-filter .*/var/log/tervanquil-filter\.log' "$readme" | sed 's/^    //') || true
postinst_command=$(sed -n 's/^ *log_command="\(.*\)"$/\1/p' "$postinst")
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
fi
if [ -z "$postinst_command" ]; then
    fail "the postinst gives no command that starts the filter with its log in a file"
else
    # shellcheck disable=SC2016 # the postinst's variable, as written there
    postinst_command=$(printf '%s\n' "$postinst_command" |
        sed -e 's|\$filter|FILTER|g' -e 's|/var/log/tervanquil-filter\.log|LOG|g')
    try "the postinst's command with sudo" user "sudo $postinst_command"
    try "the postinst's command from a root shell" root "$postinst_command"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the filter's log commands start it as root with a log only root reads"
