# shellcheck shell=bash
# The checks both package tests make: each failure is counted and printed,
# and the test reports them all before it fails, rather than stopping at the
# first.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"
}
expect_has() {  # what, text, wanted part
  [[ $2 == *"$3"* ]] || fail "$1: '$3' not in: $2"
}
expect_lacks() {  # what, text, unwanted part
  [[ $2 != *"$3"* ]] || fail "$1: '$3' in: $2"
}
