#!/bin/sh
# Under `set -o pipefail` a pipeline into a reader that stops early (grep -q
# at its first match, head) fails whenever the writer has more to write: the
# writer dies of SIGPIPE. The demo's readiness check failed that way 39 times
# in 40 against a running filter. This lists every such pipeline in the
# project's scripts; they read the output whole instead.
#   check-pipelines.sh <source dir>
set -eu

found=$(grep -nE '\|[[:space:]]*(head|grep[[:space:]]+(-[[:alnum:]]*[qm]|--quiet|--max-count))' \
    "$1"/scripts/* "$1"/.ci/run 2>/dev/null | grep -v ':[[:space:]]*#' || true)
if [ -n "$found" ]; then
    echo "FAIL: pipelines whose reader may stop before the writer is done (SIGPIPE under pipefail):"
    echo "$found"
    exit 1
fi
echo "no pipeline in the scripts stops reading early"
