# Sourced by the wine suites.
#
# Now and then wine ends a program with status 1 having written nothing at all, where the same
# command run again does what it should: seen about once in two thousand runs here, under every
# program, never reproduced alone (a loop of 1000 runs of one command passed). None of the
# programs ends with 1 without saying why, so such a run is taken for wine's, said on standard
# error, and run once more; a second run like it stays the failure it is.

lost_runs=0

# lost_run STATUS OUT ERR: whether a run ended that way.
lost_run() {
  [ "$1" = 1 ] && [ ! -s "$2" ] && [ ! -s "$3" ] || return 1
  lost_runs=$((lost_runs + 1))
  echo "wine: a run ended with status 1 and no output; running it again ($lost_runs so far)" >&2
}
