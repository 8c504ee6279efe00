# Reads a CTest log (Testing/Temporary/LastTest.log) and prints, for each
# test that failed, its name and the lines that say why: each failed
# GoogleTest case with its first failure line (file:line) and the line
# after it, a case that started and never ended (the program died in it),
# an end-to-end script's "FAIL" lines, and a sanitizer's summary line.
# scripts/test prints this last, so that the tail of a failed run says what
# failed.
#
#   awk -v max_lines=40 -f scripts/lib/what_failed.awk LastTest.log
#
# max_lines (default 40) bounds the whole report, per_test (default 8) the
# lines of one failed test; what is cut is counted.

function clip(s) {
  sub(/[ \t\r]+$/, "", s)
  return length(s) > 200 ? substr(s, 1, 197) "..." : s
}

function keep(s) {
  if (n < per_test) lines[++n] = s
  else dropped++
}

function reset() {
  n = 0; dropped = 0; in_output = 0; current = ""; want_next = 0
  delete lines; delete started
}

# Cases that started and did not end, in the order they started.
function unfinished(   c) {
  for (c = 1; c <= nstarted; c++)
    if (started[order[c]]) keep("    " order[c] ": started and never ended (the program died in it)")
}

function emit(status,   i) {
  unfinished()
  out[++nout] = "  " name " (" status ")"
  for (i = 1; i <= n; i++) out[++nout] = lines[i]
  if (dropped) out[++nout] = "    ... and " dropped " more lines"
}

BEGIN {
  if (max_lines == "") max_lines = 40
  if (per_test == "") per_test = 8
  reset()
}

/^[0-9]+\/[0-9]+ Testing: / {
  reset()
  name = $0
  sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
  nstarted = 0
  next
}

/^Output:$/ { output_next = 1; next }
output_next && /^-+$/ { output_next = 0; in_output = 1; next }
{ output_next = 0 }

/^<end of output>$/ { in_output = 0; next }

in_output {
  if (want_next) {
    keep("      " clip($0))
    want_next = 0
  }
  if (match($0, /^\[ RUN      \] /)) {
    current = substr($0, RLENGTH + 1)
    started[current] = 1
    order[++nstarted] = current
    failure_seen[current] = 0
  } else if (match($0, /^\[       OK \] /) || match($0, /^\[  SKIPPED \] /)) {
    c = substr($0, RLENGTH + 1); sub(/ \(.*$/, "", c)
    started[c] = 0
    current = ""
  } else if (match($0, /^\[  FAILED  \] /)) {
    c = substr($0, RLENGTH + 1)
    # The summary at a program's end repeats the name without a time.
    if (c ~ / \([0-9]+ ms\)$/) {
      sub(/ \([0-9]+ ms\)$/, "", c)
      if (started[c] && !failure_seen[c]) keep("    " c)
      started[c] = 0
      current = ""
    }
  } else if (current != "" && !failure_seen[current] && $0 ~ /^[^ ]+:[0-9]+: /) {
    keep("    " current "  " clip($0))
    failure_seen[current] = 1
    want_next = 1
  } else if ($0 ~ /^FAIL[: ]/ || $0 ~ /^SUMMARY: [A-Za-z]+Sanitizer: /) {
    keep("    " clip($0))
  }
  next
}

/^Test Failed\.$/ { emit("failed"); next }

END {
  for (i = 1; i <= nout && i <= max_lines; i++) print out[i]
  if (nout > max_lines) print "  ... and " (nout - max_lines) " more lines"
}
