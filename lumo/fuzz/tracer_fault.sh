#!/bin/sh
# lumo: does a fuzz target's log show only LeakSanitizer's own tracer failing at exit?
#
# Usage: tracer_fault.sh LOG. Exit status 0 when LOG is a completed run ("Done N runs in ...") followed by nothing
# but the scanner's fatal error ("Tracer caught signal", "LeakSanitizer has encountered a fatal error" and its two
# hints), libFuzzer's dump of the empty input that the death callback writes then, and the final stats. Any other
# line after the run, a missing part, or a finding of any kind anywhere in the log gives status 1: the smoke loop
# retries a target only on status 0.
log=${1:?usage: tracer_fault.sh LOG}
[ -r "$log" ] || exit 1

# Findings by their own reports: none may appear anywhere, before or after the run.
if grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|==[0-9]+==ERROR|runtime error:|^SUMMARY: |(Direct|Indirect) leak of|WARNING: (AddressSanitizer|LeakSanitizer)|deadly signal|out-of-memory|timeout after|^ALARM: ' "$log"; then
	exit 1
fi
# The targets' own contract checks ("lumo fuzz: ... refused outside the contract"); only the setup count is news.
if grep 'lumo fuzz:' "$log" | grep -Evq '^lumo fuzz: setup ran [0-9]+ statements \([0-9]+ refused\)$'; then
	exit 1
fi

# The sha1 of the empty input: what the death callback writes when no input is running.
empty=da39a3ee5e6b4b0d3255bfef95601890afd80709
awk -v empty="$empty" '
	BEGIN { done = 0; tracer = 0; fatal = 0; written = 0; bad = 0 }
	!done {
		if ($0 ~ /^#[0-9]+[ \t]+DONE /) { finished = 1 }
		if (finished && $0 ~ /^Done [0-9]+ runs in [0-9]+ second\(s\)$/) { done = 1 }
		next
	}
	/^$/ { next }
	/^stat::[a-z_]+:[ \t]+[0-9]+$/ { next }
	/^Tracer caught signal [0-9]+: addr=0x[0-9a-f]+ pc=0x[0-9a-f]+ sp=0x[0-9a-f]+$/ { tracer++; next }
	/^==[0-9]+==LeakSanitizer has encountered a fatal error\.$/ { fatal++; next }
	/^==[0-9]+==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1$/ { next }
	/^==[0-9]+==HINT: LeakSanitizer does not work under ptrace \(strace, gdb, etc\)$/ { next }
	/^MS: [0-9]+ [^;]*; base unit: [0-9a-f]*$/ { next }
	/^artifact_prefix=.*; Test unit written to / {
		if (substr($0, length($0) - length(empty) - 6) == "-crash-" empty) { written++; next }
		bad = 1; next
	}
	/^Base64: ?$/ { next }
	{ bad = 1 }
	END { exit !(done && !bad && tracer >= 1 && fatal == 1 && written <= 1) }
' "$log"
