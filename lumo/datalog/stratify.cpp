// lumo: the dependency graph of rule-headed relations, its strongly connected components (Tarjan, iterative) and the
// stratification check.
#include "lumo/common/error.hpp"
#include "lumo/datalog/evaluate.hpp"

#include <algorithm>
#include <functional>

namespace lumo {
namespace datalog {

// Groups the relations that rules write into strongly connected components and returns them with
// each component after those it reads from, so evaluating them in order finds lower strata
// finished. A relation no rule writes gets no node and constrains nothing. A forbidden read inside
// a component throws before any result is built.
std::vector<Component> Stratify(const std::vector<Rule> &rules) {
	// Nodes: every relation a rule writes. Edge W -> X: a rule writing W reads X (X rule-headed).
	std::vector<std::string> names;
	std::map<std::string, size_t> index;
	for (auto &rule : rules) {
		for (auto &w : rule.writes) {
			if (!index.count(w)) {
				index[w] = names.size();
				names.push_back(w);
			}
		}
	}
	size_t n = names.size();
	std::vector<std::set<size_t>> edges(n);
	for (auto &rule : rules) {
		for (auto &w : rule.writes) {
			for (auto &r : rule.reads) {
				auto it = index.find(r.relation);
				if (it != index.end()) {
					edges[index[w]].insert(it->second);
				}
			}
		}
	}
	// Tarjan's algorithm without recursion; components come out dependencies first.
	std::vector<int64_t> order(n, -1), low(n, 0), comp(n, -1);
	std::vector<bool> on_stack(n, false);
	std::vector<size_t> stack;
	std::vector<std::vector<size_t>> components;
	int64_t counter = 0;
	for (size_t start = 0; start < n; start++) {
		if (order[start] >= 0) {
			continue;
		}
		// Each frame pairs a node with its next unfollowed edge; the iterators stay valid because
		// edges no longer changes.
		std::vector<std::pair<size_t, std::set<size_t>::const_iterator>> work;
		work.emplace_back(start, edges[start].begin());
		order[start] = low[start] = counter++;
		stack.push_back(start);
		on_stack[start] = true;
		while (!work.empty()) {
			auto &frame = work.back();
			size_t v = frame.first;
			if (frame.second != edges[v].end()) {
				// The iterator advances before emplace_back below, which may reallocate work and
				// leave frame dangling.
				size_t w = *frame.second++;
				if (order[w] < 0) {
					order[w] = low[w] = counter++;
					stack.push_back(w);
					on_stack[w] = true;
					work.emplace_back(w, edges[w].begin());
				} else if (on_stack[w]) {
					// A visited node off the stack already belongs to a finished component, so it
					// must not lower low[v].
					low[v] = std::min(low[v], order[w]);
				}
				continue;
			}
			// No edge leads above v, so v and all stacked over it form one component. If p (order
			// 0) and q (order 1) read each other, q gets low 0 and stays stacked; p then pops
			// both.
			if (low[v] == order[v]) {
				std::vector<size_t> members;
				size_t w;
				do {
					w = stack.back();
					stack.pop_back();
					on_stack[w] = false;
					comp[w] = static_cast<int64_t>(components.size());
					members.push_back(w);
				} while (w != v);
				// Node numbers follow first appearance in the rules, so member order does not
				// depend on the traversal.
				std::sort(members.begin(), members.end());
				components.push_back(members);
			}
			work.pop_back();
			if (!work.empty()) {
				low[work.back().first] = std::min(low[work.back().first], low[v]);
			}
		}
	}
	// A negated read, or an aggregated read without a semiring, must come from a lower stratum.
	for (auto &rule : rules) {
		for (auto &w : rule.writes) {
			for (auto &r : rule.reads) {
				auto it = index.find(r.relation);
				if (it == index.end() || comp[it->second] != comp[index[w]]) {
					continue;
				}
				// A semiring excuses only an aggregated read; a negated one inside the component
				// is rejected regardless.
				if (!r.negated && !(r.aggregated && !rule.has_semiring)) {
					continue;
				}
				std::string cycle;
				std::set<std::string> involved;
				for (auto m : components[static_cast<size_t>(comp[it->second])]) {
					cycle += (cycle.empty() ? "" : ", ") + names[m];
				}
				for (auto &other : rules) {
					for (auto &ow : other.writes) {
						if (index.count(ow) && comp[index[ow]] == comp[it->second]) {
							involved.insert(other.name);
						}
					}
				}
				std::string rule_list;
				for (auto &name : involved) {
					rule_list += (rule_list.empty() ? "" : ", ") + name;
				}
				ThrowInvalid(std::string("rules cannot be stratified: rule ") + rule.name + " derives " + w +
				             " from " + (r.negated ? "the negation of " : "an aggregate over ") + r.relation +
				             (r.negated ? "" : " without a semiring") + ", and " + r.relation + " depends on " + w +
				             " in turn (cycle through " + cycle + "; rules " + rule_list + ")");
			}
		}
	}
	std::vector<Component> result;
	for (auto &members : components) {
		Component c;
		std::set<std::string> member_names;
		for (auto m : members) {
			c.relations.push_back(names[m]);
			member_names.insert(names[m]);
			if (edges[m].size()) {
				for (auto t : edges[m]) {
					// A lone relation counts as recursive only if it reads itself.
					if (comp[t] == comp[m]) {
						c.recursive = true;
					}
				}
			}
		}
		for (size_t i = 0; i < rules.size(); i++) {
			for (auto &w : rules[i].writes) {
				if (member_names.count(w)) {
					c.rules.push_back(i);
					// A rule writing several members is listed once here, but again under any
					// other component it writes.
					break;
				}
			}
		}
		result.push_back(std::move(c));
	}
	return result;
}

} // namespace datalog
} // namespace lumo
