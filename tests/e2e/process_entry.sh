#!/bin/bash
# The start of the process as a user meets it: closed standard descriptors
# are replaced by /dev/null, and a reader that went away never kills the
# process by SIGPIPE.
set -u
BIN=${QF_BINARY:?}
[ "${QF_E2E_NETNS:-}" = 1 ] || exec env QF_E2E_NETNS=1 unshare --net -- bash "$0" "$@"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUILLFERN_CONFIG_DIR=$tmp/cfg QUILLFERN_IPC_SOCKET=$tmp/sock HOME=$tmp
fail=0
check() {  # description, condition status
  if [ "$2" -eq 0 ]; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}

out=$("$BIN" --version <&- 2>"$tmp/err"); st=$?
[ $st -eq 0 ] && [ -n "$out" ]; check "standard input closed: --version works (status $st)" $?

"$BIN" --version >&- 2>"$tmp/err"; st=$?
[ $st -eq 0 ]; check "standard output closed: --version writes into /dev/null (status $st)" $?

"$BIN" --version 2>&- >"$tmp/out"; st=$?
[ $st -eq 0 ] && [ -s "$tmp/out" ]; check "standard error closed: output still arrives (status $st)" $?

# The reader is gone before the first write.
{ sleep 0.3; exec "$BIN" --help; } 2>/dev/null | true
st=${PIPESTATUS[0]}
[ "$st" -ne 141 ]; check "a closed pipe gives a write error, not SIGPIPE (status $st)" $?

exit $fail
