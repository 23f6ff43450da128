#!/bin/sh
# lumo: one target's bounded fuzz run for `make fuzz-smoke`.
#
# Usage: smoke.sh FUZZ_DIR TARGET LIBFUZZER_FLAGS... Runs FUZZ_DIR/TARGET over a fresh FUZZ_DIR/smoke/TARGET corpus
# and FUZZ_DIR/seeds/TARGET, its log in FUZZ_DIR/smoke/TARGET.log. Any failure fails at once, with the log's tail,
# except one: when LeakSanitizer's own tracer crashed at exit after a completed run with no finding (tracer_fault.sh),
# the empty input written then is removed and the target runs once more; a second failure of any kind fails.
dir=${1:?usage: smoke.sh FUZZ_DIR TARGET FLAGS...}
t=${2:?usage: smoke.sh FUZZ_DIR TARGET FLAGS...}
shift 2
here=$(dirname "$0")
log=$dir/smoke/$t.log
for attempt in 1 2; do
	rm -rf "$dir/smoke/$t" && mkdir -p "$dir/smoke/$t" || exit 1
	if "$dir/$t" "$dir/smoke/$t" "$dir/seeds/$t" "$@" 2>"$log"; then
		echo "$t: $(grep -h 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
		exit 0
	fi
	if [ "$attempt" = 1 ] && sh "$here/tracer_fault.sh" "$log"; then
		mv "$log" "$log.tracer-fault"
		rm -f "$dir/findings/$t-crash-da39a3ee5e6b4b0d3255bfef95601890afd80709"
		echo "$t: LeakSanitizer's tracer crashed at exit after a run with no finding; running it once more"
		continue
	fi
	tail -60 "$log"
	exit 1
done
