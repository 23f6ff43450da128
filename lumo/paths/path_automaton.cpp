// lumo: the path-pattern automaton: a recursive-descent reader of the regex text, a Thompson construction with
// epsilon moves, then the subset construction to a deterministic automaton with its dead states marked.
#include "lumo/paths/path_automaton.hpp"

#include "lumo/common/error.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <functional>

namespace lumo {

//! What one pattern may cost, each refused with an error naming it: the text read, the distinct labels it uses,
//! the automaton states its repetitions unroll to, the labelled moves they copy, and the steps of building the
//! deterministic automaton.
static constexpr size_t MAX_PATTERN_CHARS = 8192;
static constexpr size_t MAX_PATTERN_LABELS = 256;
static constexpr size_t MAX_NFA_STATES = 20000;
static constexpr size_t MAX_NFA_MOVES = 100000;
static constexpr size_t MAX_DFA_STATES = 20000;
static constexpr uint64_t MAX_BUILD_STEPS = 20000000;
// Bounds recursion: the reader counts open parentheses against it, and the automaton builder
// allows twice as many levels of the pattern tree.
static constexpr size_t MAX_PATTERN_DEPTH = 200;
//! The interrupt check runs once per this many steps.
static constexpr uint64_t CHECK_EVERY = 4096;

namespace {

// One node of the parsed pattern, owning its children. Only LABEL uses `label`, and only REPEAT
// uses `min` and `max`. REPEAT has exactly one child, while SEQ and ALT have at least two, since a
// lone operand is returned without a wrapper.
struct PatternNode {
	enum class Kind { LABEL, SEQ, ALT, REPEAT } kind = Kind::LABEL;
	std::string label;
	std::vector<std::unique_ptr<PatternNode>> children;
	int64_t min = 0;
	int64_t max = 0;
};

// Recursive descent by precedence: a union holds concatenations, which hold factors, so `a` .
// `b`|`c` reads as (`a` . `b`)|`c`. It keeps a reference to the text, which must outlive the
// reader.
class PatternReader {
public:
	explicit PatternReader(const std::string &text_p) : text(text_p) {
	}

	std::unique_ptr<PatternNode> ReadAll() {
		if (text.empty()) {
			ThrowInvalid("empty path pattern (an empty sequence or alternation matches nothing definite)");
		}
		auto node = ReadUnion(0);
		// The readers below stop at the first text they cannot continue with, so leftover text is
		// only noticed here, a stray ")" for example.
		if (pos != text.size()) {
			Fail("unexpected text");
		}
		return node;
	}

private:
	const std::string &text;
	size_t pos = 0;

	[[noreturn]] void Fail(const std::string &what) const {
		ThrowInvalid("malformed path pattern: " + what + " at offset " + std::to_string(pos) + " in \"" +
		             Excerpt(text, pos > 20 ? pos - 20 : 0) + "\"");
	}

	bool Consume(const std::string &token) {
		// `pos` moves only past text that was matched, so it is at most the text's size and
		// compare cannot throw for its offset. At the end of the text no token matches.
		if (text.compare(pos, token.size(), token) == 0) {
			pos += token.size();
			return true;
		}
		return false;
	}

	std::unique_ptr<PatternNode> ReadUnion(size_t depth) {
		if (depth > MAX_PATTERN_DEPTH) {
			Fail("nesting deeper than " + std::to_string(MAX_PATTERN_DEPTH) + " levels");
		}
		auto first = ReadConcat(depth);
		if (pos >= text.size() || text[pos] != '|') {
			return first;
		}
		auto node = std::unique_ptr<PatternNode>(new PatternNode());
		node->kind = PatternNode::Kind::ALT;
		node->children.push_back(std::move(first));
		while (Consume("|")) {
			// The depth stays the same for siblings; only a parenthesis raises it, so a long flat
			// alternation is not refused as nested.
			node->children.push_back(ReadConcat(depth));
		}
		return node;
	}

	std::unique_ptr<PatternNode> ReadConcat(size_t depth) {
		auto first = ReadFactor(depth);
		// The separator is a dot with exactly one space on each side. Spaces are skipped nowhere
		// else, so other spacing ends the concatenation and is reported by a caller.
		if (text.compare(pos, 3, " . ") != 0) {
			return first;
		}
		auto node = std::unique_ptr<PatternNode>(new PatternNode());
		node->kind = PatternNode::Kind::SEQ;
		node->children.push_back(std::move(first));
		while (Consume(" . ")) {
			node->children.push_back(ReadFactor(depth));
		}
		return node;
	}

	int64_t ReadInt() {
		size_t begin = pos;
		bool negative = Consume("-");
		size_t digits = pos;
		while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
			pos++;
		}
		if (pos == digits) {
			Fail("expected a repetition bound");
		}
		// Nine digits at most, leading zeros included, keep the value far inside int64_t, so
		// neither stoll nor the negation can overflow.
		if (pos - digits > 9) {
			Fail("repetition bound too large");
		}
		int64_t value = std::stoll(text.substr(digits, pos - digits));
		(void)begin;
		return negative ? -value : value;
	}

	std::unique_ptr<PatternNode> ReadFactor(size_t depth) {
		std::unique_ptr<PatternNode> primary;
		if (Consume("`")) {
			// A label runs to the next backtick with no escape form, so it may hold any other
			// character, such as "|" or " . ", but never a backtick.
			auto end = text.find('`', pos);
			if (end == std::string::npos) {
				Fail("unterminated label");
			}
			primary = std::unique_ptr<PatternNode>(new PatternNode());
			primary->label = text.substr(pos, end - pos);
			pos = end + 1;
		} else if (Consume("(")) {
			primary = ReadUnion(depth + 1);
			if (!Consume(")")) {
				Fail("expected \")\"");
			}
		} else {
			Fail("expected a label in backticks or \"(\"");
		}
		// At most one suffix is read per factor. `a`*+ therefore stops before the "+" and fails as
		// unexpected text, while (`a`*)+ is read as a repeat of a repeat.
		int64_t min = 0, max = 0;
		if (Consume("?")) {
			min = 0, max = 1;
		} else if (Consume("*")) {
			min = 0, max = PATH_REPEAT_UNBOUNDED;
		} else if (Consume("+")) {
			min = 1, max = PATH_REPEAT_UNBOUNDED;
		} else if (Consume("{")) {
			min = ReadInt();
			if (!Consume(",")) {
				Fail("expected \",\" in a repetition");
			}
			if (Consume("}")) {
				max = PATH_REPEAT_UNBOUNDED;
			} else {
				max = ReadInt();
				if (!Consume("}")) {
					Fail("expected \"}\" after a repetition");
				}
			}
			// Equal bounds are valid: {2,2} means exactly twice and {0,0} only the empty path.
			// {3,2} is refused, which lets the builder count from min up to max.
			if (min < 0 || (max != PATH_REPEAT_UNBOUNDED && (max < 0 || max < min))) {
				ThrowInvalid("invalid repetition {" + std::to_string(min) + "," +
				             (max == PATH_REPEAT_UNBOUNDED ? std::string() : std::to_string(max)) + "}");
			}
		} else {
			return primary;
		}
		auto node = std::unique_ptr<PatternNode>(new PatternNode());
		node->kind = PatternNode::Kind::REPEAT;
		node->min = min;
		node->max = max;
		node->children.push_back(std::move(primary));
		return node;
	}
};

//! Counts the steps of building an automaton and, every CHECK_EVERY of them, asks whether to stop.
class BuildBudget {
public:
	explicit BuildBudget(const std::function<void()> &check_p) : check(check_p) {
	}

	// Called before or alongside each piece of work with its cost. `next_check` starts at zero, so
	// the first call already runs the check; later checks come once at least CHECK_EVERY more
	// steps are spent. The callback returns nothing, so it stops the build by throwing.
	void Spend(uint64_t steps) {
		spent += steps;
		if (spent > MAX_BUILD_STEPS) {
			ThrowInvalid("path pattern too large: building its automaton takes more than " +
			             std::to_string(MAX_BUILD_STEPS) + " steps (the limit on path automaton building)");
		}
		if (spent >= next_check) {
			next_check = spent + CHECK_EVERY;
			if (check) {
				check();
			}
		}
	}

private:
	// Held by reference: the function must outlive the budget. It may be empty, in which case only
	// the step limit applies.
	const std::function<void()> &check;
	uint64_t spent = 0;
	uint64_t next_check = 0;
};

//! Thompson automaton: `eps` and labelled moves; fragments have one entry and one exit.
struct Nfa {
	explicit Nfa(BuildBudget &budget_p) : budget(budget_p) {
	}

	BuildBudget &budget;
	// `eps` and `moves` are both indexed by state and grow together in NewState. Code refers to
	// states by index because growth may reallocate the vectors and leave references into them
	// dangling.
	std::vector<std::vector<int32_t>> eps;
	std::vector<std::vector<std::pair<size_t, int32_t>>> moves;
	size_t move_count = 0;
	std::map<std::string, size_t> label_index;
	std::vector<std::string> labels;

	int32_t NewState() {
		if (eps.size() >= MAX_NFA_STATES) {
			ThrowInvalid("path pattern too large: its repetitions unroll to more than " +
			             std::to_string(MAX_NFA_STATES) + " automaton states");
		}
		budget.Spend(1);
		eps.emplace_back();
		moves.emplace_back();
		return static_cast<int32_t>(eps.size() - 1);
	}

	// Numbers labels in the order first built. `label_index` and `labels` are inverses of each
	// other, and the number later serves as the column of the deterministic transition table.
	size_t Label(const std::string &text) {
		auto it = label_index.find(text);
		if (it != label_index.end()) {
			return it->second;
		}
		if (labels.size() >= MAX_PATTERN_LABELS) {
			ThrowInvalid("path pattern too large: it uses more than " + std::to_string(MAX_PATTERN_LABELS) +
			             " distinct labels (the limit on labels in a path pattern)");
		}
		label_index[text] = labels.size();
		labels.push_back(text);
		return labels.size() - 1;
	}

	void AddMove(int32_t from, size_t label, int32_t to) {
		if (++move_count > MAX_NFA_MOVES) {
			ThrowInvalid("path pattern too large: its repetitions unroll to more than " +
			             std::to_string(MAX_NFA_MOVES) + " labelled moves");
		}
		budget.Spend(1);
		moves[from].emplace_back(label, to);
	}

	//! Builds `node` between `in` and `out`.
	void Build(const PatternNode &node, int32_t in, int32_t out, size_t depth) {
		// Tree depth grows faster than parenthesis depth: one parenthesised level can add a
		// repeat, an alternation and a concatenation. A pattern the reader accepted can therefore
		// still be refused here.
		if (depth > MAX_PATTERN_DEPTH * 2) {
			ThrowInvalid("path pattern nested too deeply");
		}
		switch (node.kind) {
		case PatternNode::Kind::LABEL:
			AddMove(in, Label(node.label), out);
			return;
		case PatternNode::Kind::SEQ: {
			int32_t current = in;
			for (size_t i = 0; i < node.children.size(); i++) {
				// The last child ends on `out` itself and the others on a new state, so n children
				// need n - 1 new states.
				int32_t next = i + 1 == node.children.size() ? out : NewState();
				Build(*node.children[i], current, next, depth + 1);
				current = next;
			}
			return;
		}
		case PatternNode::Kind::ALT:
			for (auto &child : node.children) {
				Build(*child, in, out, depth + 1);
			}
			return;
		case PatternNode::Kind::REPEAT: {
			auto &child = *node.children[0];
			int32_t current = in;
			// The child is built afresh for each required pass, so nested repetitions multiply:
			// `a`{100,100} inside {100,100} makes 10,000 labelled moves. The limits in NewState
			// and AddMove stop such growth while it happens.
			for (int64_t i = 0; i < node.min; i++) {
				int32_t next = NewState();
				Build(child, current, next, depth + 1);
				current = next;
			}
			if (node.max == PATH_REPEAT_UNBOUNDED) {
				// A loop state of its own, so the loop never reaches back into states shared with the prefix.
				int32_t loop = NewState();
				eps[current].push_back(loop);
				int32_t body_end = NewState();
				Build(child, loop, body_end, depth + 1);
				eps[body_end].push_back(loop);
				eps[loop].push_back(out);
				return;
			}
			// Each optional pass can be skipped by leaving for `out` first. For `a`{2,4}, two
			// required copies lead to s2, then s2, s3 and s4 each have an epsilon move to `out`,
			// accepting two, three or four labels. With {0,0} only the epsilon move below is
			// added, and the child's labels are never registered.
			for (int64_t i = node.min; i < node.max; i++) {
				eps[current].push_back(out);
				int32_t next = NewState();
				Build(child, current, next, depth + 1);
				current = next;
			}
			eps[current].push_back(out);
			return;
		}
		}
	}
};

//! The epsilon closure of state sets, reusing one visit mark across calls.
class Closure {
public:
	// The marks are sized here, so the automaton must have all its states before a Closure is
	// made.
	Closure(const Nfa &nfa_p, BuildBudget &budget_p) : nfa(nfa_p), budget(budget_p), mark(nfa_p.eps.size(), 0) {
	}

	//! The closure of `states` (which holds no repeats), sorted.
	std::vector<int32_t> Of(std::vector<int32_t> states) {
		// A state counts as visited when its mark equals the current round, which saves clearing
		// the marks on each call. When the counter wraps to zero, old marks could match again, so
		// they are reset and counting restarts at 1.
		if (++round == 0) {
			std::fill(mark.begin(), mark.end(), 0);
			round = 1;
		}
		stack.clear();
		for (auto s : states) {
			mark[s] = round;
			stack.push_back(s);
		}
		while (!stack.empty()) {
			auto s = stack.back();
			stack.pop_back();
			budget.Spend(1 + nfa.eps[s].size());
			for (auto t : nfa.eps[s]) {
				if (mark[t] != round) {
					mark[t] = round;
					states.push_back(t);
					stack.push_back(t);
				}
			}
		}
		// Sorting gives equal sets one form, which the set index relies on to recognise them and
		// the accepting test needs for its binary search.
		std::sort(states.begin(), states.end());
		return states;
	}

private:
	const Nfa &nfa;
	BuildBudget &budget;
	std::vector<uint32_t> mark;
	uint32_t round = 0;
	std::vector<int32_t> stack;
};

} // namespace

// Returns -1 for a label the automaton has no column for; callers must test for it before using
// the result as an index.
int64_t PathAutomaton::LabelIndex(const std::string &text) const {
	for (size_t i = 0; i < labels.size(); i++) {
		if (labels[i] == text) {
			return static_cast<int64_t>(i);
		}
	}
	return -1;
}

// Parses the pattern, builds the epsilon automaton, determinises it and marks the live states. One
// budget covers everything after parsing, so its step limit and interrupt check apply across those
// stages together.
PathAutomaton CompilePathPattern(const std::string &regex, const std::function<void()> &check_interrupt) {
	if (regex.size() > MAX_PATTERN_CHARS) {
		ThrowInvalid("path pattern too long: " + std::to_string(regex.size()) + " characters, more than the " +
		             std::to_string(MAX_PATTERN_CHARS) + " allowed (the limit on path pattern text)");
	}
	PatternReader reader(regex);
	auto tree = reader.ReadAll();
	BuildBudget budget(check_interrupt);
	Nfa nfa(budget);
	int32_t nfa_in = nfa.NewState();
	int32_t nfa_out = nfa.NewState();
	nfa.Build(*tree, nfa_in, nfa_out, 0);

	// Subset construction. Each set's moves are gathered by label in one pass over its states, so the work is the
	// moves the sets hold rather than sets times labels times moves.
	PathAutomaton dfa;
	dfa.labels = nfa.labels;
	size_t label_count = dfa.labels.size();
	Closure closure(nfa, budget);
	std::map<std::vector<int32_t>, int32_t> index;
	std::vector<std::vector<int32_t>> sets;
	// Returns the number of the state for `set`, adding it if new. A new state gets a table row of
	// `label_count` entries, all -1 for no move, and `accepting`, `next` and `sets` must grow
	// together to stay aligned.
	auto add = [&](std::vector<int32_t> set) {
		budget.Spend(set.size());
		auto it = index.find(set);
		if (it != index.end()) {
			return it->second;
		}
		if (sets.size() >= MAX_DFA_STATES) {
			ThrowInvalid("path pattern too large: its automaton exceeds " + std::to_string(MAX_DFA_STATES) +
			             " states");
		}
		auto id = static_cast<int32_t>(sets.size());
		index[set] = id;
		dfa.accepting.push_back(std::binary_search(set.begin(), set.end(), nfa_out));
		dfa.next.resize(dfa.next.size() + label_count, -1);
		budget.Spend(label_count);
		sets.push_back(std::move(set));
		return id;
	};
	dfa.start = add(closure.Of({nfa_in}));
	std::vector<std::vector<int32_t>> by_label(label_count);
	std::vector<size_t> used;
	// `sets` doubles as the work queue: `add` appends new sets and the loop ends when none is left
	// unread. Moves are gathered completely before `add` is called, since growing `sets` would
	// invalidate the iteration over sets[current].
	for (size_t current = 0; current < sets.size(); current++) {
		used.clear();
		for (auto s : sets[current]) {
			budget.Spend(1 + nfa.moves[s].size());
			for (auto &move : nfa.moves[s]) {
				if (by_label[move.first].empty()) {
					used.push_back(move.first);
				}
				by_label[move.first].push_back(move.second);
			}
		}
		std::sort(used.begin(), used.end());
		for (auto label : used) {
			auto &targets = by_label[label];
			std::sort(targets.begin(), targets.end());
			// Several states of the set may move to the same target on one label; the closure
			// requires its input without repeats.
			targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
			auto target = add(closure.Of(std::move(targets)));
			// The vector was moved from, so its content is unspecified. It must be empty for the
			// next set, because emptiness is how a label's first use is detected.
			targets.clear();
			// Rows are states and columns labels: with 3 labels, state 2 and label 1 use entry 2 *
			// 3 + 1 = 7.
			dfa.next[current * label_count + label] = target;
		}
	}
	// Live states: those that reach an accepting state, found by a backward search over the transitions.
	size_t n = dfa.StateCount();
	std::vector<std::vector<int32_t>> incoming(n);
	for (size_t s = 0; s < n; s++) {
		budget.Spend(label_count);
		for (size_t label = 0; label < label_count; label++) {
			auto t = dfa.next[s * label_count + label];
			if (t >= 0) {
				incoming[t].push_back(static_cast<int32_t>(s));
			}
		}
	}
	dfa.live.assign(n, false);
	std::vector<int32_t> stack;
	for (size_t s = 0; s < n; s++) {
		if (dfa.accepting[s]) {
			dfa.live[s] = true;
			stack.push_back(static_cast<int32_t>(s));
		}
	}
	while (!stack.empty()) {
		auto t = stack.back();
		stack.pop_back();
		for (auto s : incoming[t]) {
			// Marking a state before pushing it puts each on the stack once, so cycles in the
			// automaton end. States never reached keep `live` false.
			if (!dfa.live[s]) {
				dfa.live[s] = true;
				stack.push_back(s);
			}
		}
	}
	return dfa;
}

} // namespace lumo
