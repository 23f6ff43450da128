// lumo: the rows an aggregate reads.
//
// An aggregate's own variables get their sources in the aggregate's frame: joined where the scope reads them
// plainly, left pending where only a negation or one arm of a disjunction reaches them. Value variables the
// aggregate binds are released again when it ends, so that the query around it sees none of them.
#include "lumo/bind/binder.hpp"

namespace lumo {

using namespace ir;

void Binder::AddLocalSources(const std::set<std::string> &locals, const std::vector<const AstNode *> &scope) {
	// The variables only an aggregate mentions get their sources in the aggregate's own frame; a variable reached
	// by navigation from another of them joins after that one. Read outside a disjunction or a negation, a
	// navigation must reach its entity.
	std::set<std::string> required;
	for (auto *node : scope) {
		CollectFilterVariables(*node, required);
	}
	auto joined = JoinedLocals(locals, required, !scope.empty());
	std::set<std::string> added;
	while (added.size() < joined.size()) {
		bool progress = false;
		for (auto &name : joined) {
			auto &var = variables.at(name);
			if (added.count(name)) {
				continue;
			}
			std::set<std::string> reads;
			if (var.node) {
				for (auto &child : var.node->children) {
					CollectVariables(*child, reads, false);
				}
			}
			bool ready = true;
			for (auto &read : reads) {
				ready = ready && (read == name || !joined.count(read) || added.count(read));
			}
			if (ready) {
				var.pending = false;
				// A navigation from a row of this frame joins LEFT: a disjunct or a negation that reads it must
				// still see the rows it does not reach.
				bool left = !scope.empty() && !reads.empty() && !var.optional && !Current().select->sources.empty();
				if (left) {
					var.optional = true;
					AddVariableSource(var);
					var.optional = false;
				} else {
					AddVariableSource(var);
				}
				added.insert(name);
				progress = true;
			}
		}
		if (!progress) {
			for (auto &name : joined) {
				if (added.insert(name).second) {
					auto &var = variables.at(name);
					var.pending = false;
					AddVariableSource(var);
				}
			}
		}
	}
	for (auto &name : joined) {
		auto &var = variables.at(name);
		auto &src = Current().select->sources[var.source];
		if (required.count(name) && var.frame == frames.size() - 1 && src.join == JoinType::LEFT && !var.optional) {
			Current().select->where.push_back(
			    Expr::Make(ExprType::IS_NOT_NULL, "", ColumnOf(var, EntityKeyColumns(var)[0])));
		}
	}
	// A walk among the locals joins its ends, here or in the query around.
	BindWalkLinks(joined);
}

std::set<std::string> Binder::JoinedLocals(const std::set<std::string> &locals, const std::set<std::string> &required,
                                           bool scoped) const {
	// A navigation through a bridge that the scope reads only under a negation or in one arm of a disjunction
	// stays pending, and so does every navigation onward from it read only there: the negation or the arm
	// quantifies them, as at the query's own level, so that they neither drop the rows they do not reach nor repeat
	// those they reach twice. What a joined variable navigates from joins.
	if (!scoped) {
		return locals;
	}
	auto reads_of = [&](const std::string &name) {
		std::set<std::string> reads;
		auto *node = variables.at(name).node;
		for (size_t i = 0; node && i < node->children.size(); i++) {
			CollectVariables(*node->children[i], reads, false);
		}
		reads.erase(name);
		return reads;
	};
	std::set<std::string> pending;
	for (auto &name : locals) {
		auto &var = variables.at(name);
		bool through_bridge = false;
		if (var.node && !var.is_value && !NavigatesThroughKey(*var.node)) {
			for (auto &child : var.node->children) {
				through_bridge = through_bridge || !(child->Is(NodeKind::OPTIONS) ||
				                                     (child->Is(NodeKind::CONSTANT) && child->name == "optional"));
			}
		}
		if (through_bridge && !required.count(name)) {
			pending.insert(name);
		}
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &name : locals) {
			if (pending.count(name) || required.count(name)) {
				continue;
			}
			for (auto &read : reads_of(name)) {
				if (pending.count(read)) {
					grew = pending.insert(name).second || grew;
				}
			}
		}
	}
	std::set<std::string> joined;
	for (auto &name : locals) {
		if (!pending.count(name)) {
			joined.insert(name);
		}
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &name : std::set<std::string>(joined)) {
			for (auto &read : reads_of(name)) {
				grew = (locals.count(read) && joined.insert(read).second) || grew;
			}
		}
	}
	return joined;
}

std::vector<const AstNode *> Binder::AggregateScope(const AstNode &aggregate) {
	std::vector<const AstNode *> scope;
	for (auto &child : aggregate.children) {
		if (child->Is(NodeKind::FILTERS)) {
			for (auto &f : child->children) {
				scope.push_back(f.get());
			}
		} else if (!child->Is(NodeKind::GROUPING)) {
			scope.push_back(child.get());
		}
	}
	return scope;
}

std::set<std::string> Binder::UnboundValueVariables() const {
	std::set<std::string> names;
	for (auto &v : variables) {
		if (v.second.is_value && !v.second.binding) {
			names.insert(v.first);
		}
	}
	return names;
}

void Binder::ReleaseValueBindings(const std::set<std::string> &names) {
	// Value variables that an aggregate's own conditions bound stand for its rows only.
	for (auto &name : names) {
		auto it = variables.find(name);
		if (it != variables.end()) {
			it->second.binding.reset();
		}
	}
}

void Binder::ReleaseLocals(const std::set<std::string> &locals) {
	for (auto &name : locals) {
		variables.at(name).pending = true;
	}
}

} // namespace lumo
