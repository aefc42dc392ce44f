# shellcheck shell=sh
# Steps shared by the shell tests that install or embed the project, sourced by each:
#   begin_test WHO NAME       $work: a fresh folder named after NAME, removed on exit; $prefix:
#                             the folder below it to install into, as the running program sees
#                             it, without symbolic links. WHO begins every failure message.
#   fail MESSAGE...           says what went wrong and stops.
#   quietly LOG MESSAGE CMD...  runs CMD with its output kept in $work/LOG; when CMD fails, shows
#                             that output and fails with MESSAGE.

begin_test() {
  test_who=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/$2_XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # shellcheck disable=SC2034 # used by the scripts that source these steps
  prefix=$(cd "$work" && pwd -P)/prefix
}

fail() {
  echo "$test_who: $*" >&2
  exit 1
}

quietly() {
  log=$work/$1
  message=$2
  shift 2
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "$message"
  }
}
