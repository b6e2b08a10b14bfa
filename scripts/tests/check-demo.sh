#!/usr/bin/env bash
# Runs the demo as the README writes it (scripts/demo from the project's
# folder, as root) on the build the test run made, and checks what it
# shows: the filter up, each connection with what its client saw, the
# history, the unlock tool's key and code, and that it leaves nothing behind.
#   check-demo.sh <source dir> <build dir>
set -euo pipefail

source=$1 build=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the demo needs root (network namespaces, the packet queue, iptables)"
  exit 77
fi
for tool in ip nsenter iptables-save ip6tables-save python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

output=$(mktemp /tmp/tvq-demo-check-XXXXXX)
trap 'rm -f "$output"' EXIT
before=$(ls -d /tmp/tvq-demo-?????? 2>/dev/null || true)

status=0
(cd "$source" && BUILD_DIR=$build exec scripts/demo) </dev/null >"$output" 2>&1 &
demo=$!
wait "$demo" || status=$?

echo "---- what the demo showed (status $status)"
cat "$output"
echo "----"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "$status" -eq 0 ] || fail "the demo ended with status $status"
grep -q '^tervanquil-filter runs as pid [0-9]' "$output" || fail "the filter daemon did not come up"

# What a client saw: the last line under its heading ("-- <heading>").
saw() {
  awk -v heading="-- $1" '
    $0 == heading { inside = 1; next }
    inside && (/^-- / || /^$/ || /^== /) { exit }
    inside { last = $0 }
    END { print last }' "$output"
}
expect() {
  local heading=$1 outcome=$2 seen
  seen=$(saw "$heading")
  [[ $seen == *": $outcome" ]] || fail "$heading: the client saw '${seen:-nothing}', not $outcome"
}
expect "TCP over IPv4 to port 8080 (allowed by a rule)" connected
expect "TCP over IPv4 to port 8081 (denied by a rule)" refused
expect "UDP over IPv6 to port 8080 (allowed by a rule)" answered
expect "UDP over IPv6 to port 8081 (denied by a rule)" refused
expect "TCP to www.good.tvq.demo port 8082, looked up through DNS first" connected
expect "TCP to ads.bad.tvq.demo port 8082, looked up through DNS first" refused
expect "TCP over IPv4 to port 9000 (the responder allows it)" connected
expect "TCP over IPv6 to port 9000 (the responder denies it)" refused
expect "TCP to quiet.tvq.demo port 9000 (nobody answers: after 3 s the fallback denies)" refused

# The history: each kind of decision the demo made, with why.
history=$(sed -n '/^== What the filter decided/,/^== /p' "$output")
for row in 'allow +rule$' 'deny +rule$' 'allow +answered$' 'deny +answered$' 'deny +no answer in time$' \
  'www\.good\.tvq\.demo 10\.212\.0\.3:8082 +TCP +allow +rule$' 'ads\.bad\.tvq\.demo 10\.212\.0\.4:8082 +TCP +deny +rule$'; do
  grep -Eq "$row" <<<"$history" || fail "the history has no row matching /$row/"
done
grep -q '"verdict"' <<<"$history" || fail "the history's first record is not shown as the command prints it"

# The unlock tool: a key for the profile, and a code for a request.
grep -q 'UnlockPublicKeys' "$output" || fail "the unlock tool made no key for the profile"
grep -Eq '^VK1' "$output" || fail "the unlock tool gave no unlock code"

# Nothing of the demo is left: its namespaces and its folder.
namespaces=$(ip netns list)
if grep -q -- "-$demo\\b" <<<"$namespaces"; then fail "the demo left its namespaces: $(grep -- "-$demo" <<<"$namespaces")"; fi
after=$(ls -d /tmp/tvq-demo-?????? 2>/dev/null || true)
left=$(comm -13 <(sort <<<"$before") <(sort <<<"$after"))
[ -z "$left" ] || fail "the demo left its folder: $left"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the demo came up and showed what the filter decided"
