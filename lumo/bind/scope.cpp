// lumo: which variables a node refers to. The query level uses it to tell variables of the query from those that
// only an aggregate mentions (those get their own subquery).
#include "lumo/bind/binder.hpp"
#include "lumo/common/sql_text.hpp"

#include <functional>

namespace lumo {

void Binder::CollectVariables(const AstNode &node, std::set<std::string> &out, bool skip_aggregates,
                              bool skip_negations) const {
	if (node.Is(NodeKind::VARIABLE)) {
		out.insert(node.name);
		for (auto &child : node.children) {
			CollectVariables(*child, out, skip_aggregates, skip_negations);
		}
		return;
	}
	if (skip_negations && node.Is(NodeKind::CALL) && node.name == "NOT") {
		// A variable met only under a negation is quantified inside it (NOT EXISTS), not joined to the query.
		return;
	}
	if (skip_negations && node.Is(NodeKind::CALL) && node.name.empty()) {
		// A case arm keeps what only it mentions to itself: a row its conditions do not reach, or whose value it
		// finds missing, takes the next arm (the query level adds the plain variables an arm reads).
		return;
	}
	if (node.Is(NodeKind::MEMBER)) {
		auto parts = SplitOn(node.value, '\x01');
		if (parts.size() == 3 && parts[0].compare(0, 3, "jt_") == 0) {
			out.insert(parts[0].substr(3));
			out.insert(parts[2]);
		} else {
			out.insert(node.value);
		}
	} else if (node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
		out.insert(node.value);
		if (!node.children.empty() && node.children[0]->Is(NodeKind::CONSTANT)) {
			out.insert(node.children[0]->value);
		}
	} else if (skip_aggregates && node.Is(NodeKind::CALL) && IsAggregateName(node.name)) {
		// Only an aggregate's own grouping keys are outside it.
		for (auto &child : node.children) {
			if (child->Is(NodeKind::GROUPING)) {
				CollectVariables(*child, out, skip_aggregates, skip_negations);
			}
		}
		return;
	}
	for (auto &child : node.children) {
		CollectVariables(*child, out, skip_aggregates, skip_negations);
	}
}

void Binder::CollectFilterVariables(const AstNode &node, std::set<std::string> &out) const {
	if (node.Is(NodeKind::AND)) {
		for (auto &child : node.children) {
			CollectFilterVariables(*child, out);
		}
		return;
	}
	if (node.Is(NodeKind::OR)) {
		return; // each arm quantifies the variables only it mentions (a filter's "|" is always a disjunction)
	}
	CollectVariables(node, out, true, true);
}

bool Binder::OnlyComparedWith(const std::string &name, const std::vector<const AstNode *> &sections,
                              const AstNode &concepts) const {
	auto mentions = [&](const AstNode &node) {
		std::set<std::string> found;
		CollectVariables(node, found, false);
		return found.count(name) > 0;
	};
	for (auto &c : concepts.children) {
		if (c->name != name && mentions(*c)) {
			return false; // a navigation from its rows reads them as a variable
		}
	}
	bool compared = false;
	std::function<bool(const AstNode &, bool)> only = [&](const AstNode &node, bool in_aggregate) {
		if (!mentions(node)) {
			return true;
		}
		if (node.Is(NodeKind::OPERATOR) && node.children.size() == 2 && !in_aggregate &&
		    (node.name == "=" || node.name == "==" || node.name == "!=" || node.name == "<" || node.name == "<=" ||
		     node.name == ">" || node.name == ">=")) {
			for (auto &side : node.children) {
				if (side->Is(NodeKind::VARIABLE) && side->name == name && side->children.empty()) {
					compared = true;
				} else if (!only(*side, false)) {
					return false;
				}
			}
			return true;
		}
		if (node.Is(NodeKind::VARIABLE) || node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) ||
		    node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			return false;
		}
		bool aggregate = in_aggregate || (node.Is(NodeKind::CALL) && IsAggregateName(node.name));
		for (auto &child : node.children) {
			if (!only(*child, aggregate)) {
				return false;
			}
		}
		return true;
	};
	for (auto *section : sections) {
		if (section && !only(*section, false)) {
			return false;
		}
	}
	return compared;
}

std::set<std::string> Binder::AggregateLocals(const AstNode &aggregate) const {
	// A variable met only inside a nested aggregate belongs to that aggregate's own subquery.
	std::set<std::string> inside;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeKind::GROUPING)) {
			CollectVariables(*child, inside, true);
		}
	}
	return PendingLocals(inside);
}

std::set<std::string> Binder::PendingLocals(const std::set<std::string> &inside) const {
	std::set<std::string> locals;
	for (auto &name : inside) {
		auto it = variables.find(name);
		if (it != variables.end() && it->second.pending) {
			locals.insert(name);
		}
	}
	// A navigation from a variable that nothing outside reads brings that variable in too, however many steps
	// the chain takes; so does a walk with a bound end that nothing outside reads.
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &name : std::set<std::string>(locals)) {
			auto *node = variables.at(name).node;
			if (!node) {
				continue;
			}
			std::set<std::string> reads;
			for (auto &child : node->children) {
				CollectVariables(*child, reads, false);
			}
			WalkEndNames(*node, reads);
			for (auto &read : reads) {
				auto it = variables.find(read);
				if (read != name && it != variables.end() && it->second.pending && locals.insert(read).second) {
					grew = true;
				}
			}
		}
	}
	return locals;
}

} // namespace lumo
