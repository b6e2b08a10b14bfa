#!/usr/bin/env bash
# The README's examples of the filter without root, each run on its own as a
# reader pastes it into a shell in an empty folder (the example alone, with
# nothing the README shows elsewhere), with "build/" standing for the build
# the test run made. Each block must do what the README says it does and
# leave nothing behind, in its folder or in the temporary one.
#   check-readme-examples.sh <source dir> <build dir>
set -euo pipefail

source=$1 build=$2
readme=$source/README.md
for program in "$build/Filter/tervanquil-filter" "$build/App/tervanquil"; do
  if [ ! -x "$program" ]; then
    echo "SKIP: $program is not built"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The `n`th indented block whose first line starts with `start`.
block_starting() {
  awk -v start="$1" -v wanted="$2" '
    /^    / && !inside { inside = 1; seen += (index($0, "    " start) == 1); }
    !/^    / { inside = 0 }
    inside && seen == wanted && taking != -1 { print substr($0, 5); taking = 1; next }
    taking == 1 && !inside { exit }' "$readme"
}

# Runs one block as typed into a shell in an empty folder; its output.
mkdir "$work/here"
run_block() {
  local commands
  commands=$(printf '%s\n' "$1" | sed "s|build/|$build/|g")
  (cd "$work/here" && TMPDIR="$work/tmp" timeout 60 bash -c "$commands" 2>&1) || true
}
# What a block left in its folder or the temporary one, which are emptied.
leftovers() {
  ls -A "$work/here" "$work/tmp" | grep -v -e '^$' -e ':$' || true
  rm -rf "${work:?}/here/"* "${work:?}/tmp/"*
}

without_root=$(block_starting 'export TERVANQUIL_SOCKET_DIR' 1)
rule_files=$(block_starting 'export TERVANQUIL_SOCKET_DIR' 2)
[ -n "$without_root" ] || fail "the README gives no example of the filter without root"
[ -n "$rule_files" ] || fail "the README gives no example of the rule files"

out=$(run_block "$without_root")
echo "---- the filter without root"; printf '%s\n' "$out"
# Every line the README shows, the question's too: it comes 2 s after the
# others, and the example waits for it before it stops the filter.
for line in "deny /opt/example/bin/fetch (pid 4242) to ads.example.net:443 TCP: Managed rule" \
  "allow /usr/bin/ntpd (pid 77) to 192.0.2.1:123 UDP: Managed rule" \
  "deny /opt/example/bin/fetch (pid 4242) to example.com:443 TCP: Tervanquil app not connected (after a question)"; do
  grep -qxF "$line" <<<"$out" || fail "the filter without root did not print: $line"
done
grep -q '^error' <<<"$out" && fail "a command of the example without root failed"
leftover=$(leftovers)
[ -z "$leftover" ] || fail "the example without root left behind: $leftover"

out=$(run_block "$rule_files")
echo "---- the rule files"; printf '%s\n' "$out"
grep -qx 'rule added' <<<"$out" || fail "add-rule did not say: rule added"
grep -qx 'managed rules set: 2' <<<"$out" || fail "managed did not say: managed rules set: 2"
grep -q '^error' <<<"$out" && fail "a command of the rule files' example failed"
grep -q '3C9D7B52-1E4F-4A08-B6D2-7F5E9A1C0B43' <<<"$out" || fail "rules did not list the managed rule"
leftover=$(leftovers)
[ -z "$leftover" ] || fail "the rule files' example left behind: $leftover"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the README's examples without root do what it says and leave nothing behind"
