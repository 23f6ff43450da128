//===----------------------------------------------------------------------===//
// lumo: the path-pattern automaton
//
// Reads the regex text of a regular path query (labels in backticks, " . " for sequence, "|" for alternation, the
// quantifiers ? * + {m,} {m,n}), checks it whole, and builds a deterministic automaton over its labels. The walker
// searches the product of the graph and this automaton; determinism means one walk has exactly one run, so no path
// is found twice.
//===----------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumo {

//! Unbounded repetition.
constexpr int64_t PATH_REPEAT_UNBOUNDED = -1;

struct PathAutomaton {
	//! The labels of the pattern, in first-seen order; edges carry an index into this list.
	std::vector<std::string> labels;
	//! next[state * labels.size() + label] = the following state, or -1.
	std::vector<int32_t> next;
	std::vector<bool> accepting;
	//! States from which an accepting state can still be reached; the walk never enters the others.
	std::vector<bool> live;
	int32_t start = 0;

	size_t StateCount() const {
		return accepting.size();
	}
	int32_t Next(int32_t state, size_t label) const {
		return next[static_cast<size_t>(state) * labels.size() + label];
	}
	//! The label index of `text`, or -1 when the pattern does not use it.
	int64_t LabelIndex(const std::string &text) const;
};

//! Parse and compile a pattern; refuses a malformed text, an empty pattern, negative or inverted bounds and
//! patterns whose text, labels or automaton would be too large, with a "lumo: " invalid-input error naming the limit.
//! `check_interrupt`, when given, is called every few thousand steps of the build and may throw to stop it.
PathAutomaton CompilePathPattern(const std::string &regex, const std::function<void()> &check_interrupt = {});

} // namespace lumo
