#!/bin/sh
# Runs a compiler command that must fail (a translation unit that breaks the
# rules the build checks); succeeds only if it does, with a diagnostic that
# contains PATTERN (so that a failure for another reason does not count).
#   expect_fail.sh PATTERN command...
pattern="$1"
shift
if out=$("$@" 2>&1); then
  echo "expect_fail: accepted, but must be refused: $*" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q -e "$pattern"; then
  printf 'expect_fail: refused, but not for "%s": %s\n%s\n' "$pattern" "$*" "$out" >&2
  exit 1
fi
exit 0
