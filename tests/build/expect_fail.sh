#!/bin/sh
# Runs a compiler command that must fail (a translation unit that breaks the
# rules the build checks); succeeds only if it does.
if "$@" >/dev/null 2>&1; then
  echo "expect_fail: accepted, but must be refused: $*" >&2
  exit 1
fi
exit 0
