# Sourced by the sanitizer scripts. show_reports NAME FILE...: prints each
# sanitizer report file on the standard error under NAME; returns 1 when
# there is any, 0 when there is none.
show_reports() {
  local name=$1 report
  shift
  [ $# -ne 0 ] || return 0
  echo "$name: $# sanitizer report file(s):" >&2
  for report in "$@"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  return 1
}
