// lumo: the binder's options (the ungrouped top-k cut and ordering) and projections with their result names.
#include "lumo/bind/binder.hpp"

#include <algorithm>

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"

namespace lumo {

using namespace ir;

// --- options: the ungrouped top-k cut and ordering ---

void Binder::BindOptions(const AstNode &section) {
	auto &select = *Current().select;
	std::string kind = "top";
	std::string limit;
	bool has_limit = false;
	std::vector<const AstNode *> keys;
	for (auto &option : section.children) {
		if (option->Is(NodeKind::CONSTANT) && option->name == "limit") {
			limit = BindLimit(option->value, *option);
			has_limit = true;
		} else if (option->Is(NodeKind::CONSTANT) && option->name == "limit_kind") {
			kind = option->value;
		} else if (option->Is(NodeKind::CALL) &&
		           (option->name == "sort_key_ASC" || option->name == "sort_key_DESC")) {
			keys.push_back(option.get());
		} else {
			Unsupported(*option, "query option");
		}
	}
	if (kind != "top" && kind != "bottom" && kind != "top_distinct" && kind != "bottom_distinct") {
		ThrowInvalid("malformed AST: unknown limit_kind \"" + Excerpt(kind) + "\"");
	}
	bool reverse = kind == "bottom" || kind == "bottom_distinct";
	if (kind == "top_distinct" || kind == "bottom_distinct") {
		select.distinct = true;
	}
	std::vector<OrderKey> order;
	for (auto *key : keys) {
		if (key->children.size() != 1) {
			ThrowInvalid("malformed AST: a sort key takes one expression at offset " + std::to_string(key->offset));
		}
		if (key->children[0]->Is(NodeKind::CONSTANT)) {
			continue; // a constant key orders nothing, and must never read as a column position
		}
		bool desc = key->name == "sort_key_DESC";
		order.push_back({BindValue(*key->children[0], BindPosition::VALUE), desc != reverse});
	}
	// The cut's own ordering governs the rows; ordering from rank projections follows it.
	for (auto &o : select.order_by) {
		order.push_back(std::move(o));
	}
	select.order_by = std::move(order);
	if (has_limit) {
		select.limit = limit;
	}
}

// --- projections and their result names ---

std::string Binder::CandidateName(const AstNode &node) const {
	if (node.Is(NodeKind::MEMBER)) {
		return node.name;
	}
	if (node.Is(NodeKind::VARIABLE)) {
		if (node.value == "Primitive") {
			return node.name;
		}
		auto it = variables.find(node.name);
		return it == variables.end() ? "val" : KeyColumnOf(it->second);
	}
	return "val";
}

bool Binder::FixedByGroupingEntity(const AstNode &value) const {
	// A member held in an entity's own row has one value per group when the query groups by that entity, or by an
	// entity that reaches it through single-valued members only (per(p) beside p.employer.name): the grouped
	// entity's identity fixes every row such a chain leads to. A many-valued step (a bridge) fixes nothing.
	if (!value.Is(NodeKind::MEMBER)) {
		return false;
	}
	auto it = variables.find(value.value);
	if (it == variables.end() || !it->second.concept_entry) {
		return false;
	}
	auto entry = catalog.FindMember(it->second.concept_name, value.name);
	return entry && !entry->storage.IsBridge() && EntityFixedByGrouping(value.value);
}

bool Binder::EntityFixedByGrouping(const std::string &name_p) const {
	auto &frame = frames.back();
	if (!frame.grouping || frame.select->rollup) {
		return false;
	}
	auto plain_entity = [&](const std::string &name) -> const Variable * {
		auto it = variables.find(name);
		if (it == variables.end() || !it->second.concept_entry || it->second.is_value || it->second.is_relation ||
		    it->second.cte_backed || it->second.walk) {
			return nullptr;
		}
		return &it->second;
	};
	// Walk back from the entity along functional navigations; each entity on the way, and the key path that
	// reaches it (per(p.dept) beside p.dept.name), may be what the query groups by.
	std::string name = name_p;
	auto *var = plain_entity(name);
	for (std::set<std::string> seen; var && seen.insert(name).second;) {
		auto *node = var->node;
		bool functional = node && NavigatesThroughKey(*node);
		auto path = functional ? PrintAst(*node->children[0]) : std::string();
		for (auto &key : frame.grouping->children) {
			if ((key->Is(NodeKind::VARIABLE) && key->name == name) || (!path.empty() && PrintAst(*key) == path)) {
				return true;
			}
		}
		if (!functional) {
			return false;
		}
		auto *read = node->children[0].get();
		if (read->Is(NodeKind::NAMED) && read->children.size() == 1) {
			read = read->children[0].get();
		}
		name = read->value;
		var = plain_entity(name);
	}
	return false;
}

void Binder::AddGroupKey(std::unique_ptr<Expr> key) {
	if (Current().binding_row_aggregate_key) {
		return; // a key that reads the row's own aggregates is grouped by as it stands
	}
	auto &select = *Current().select;
	for (auto &listed : select.group_by) {
		if (key->type == ExprType::COLUMN && listed->type == ExprType::COLUMN && listed->source == key->source &&
		    listed->outer == key->outer && listed->column == key->column) {
			return;
		}
	}
	select.group_by.push_back(std::move(key));
}

void Binder::BindProjections(const AstNode &section) {
	auto &select = *Current().select;
	std::vector<const AstNode *> items;
	for (auto &p : section.children) {
		// DISTINCT over one or more values: SELECT DISTINCT with each value a column.
		if (p->Is(NodeKind::CALL) && p->name == "distinct") {
			select.distinct = true;
			for (auto &child : p->children) {
				items.push_back(child.get());
			}
		} else {
			items.push_back(p.get());
		}
	}
	std::map<std::string, int> name_counts;
	for (auto *p : items) {
		// An alias takes its name too: an unaliased read of the same name is told apart by its variable.
		name_counts[p->Is(NodeKind::NAMED) ? p->name : CandidateName(*p)]++;
	}
	bool single = items.size() == 1;
	for (size_t i = 0; i < items.size(); i++) {
		auto &p = *items[i];
		Projection proj;
		// A value the query groups by whose aggregates read the row is shown as the key reads it: bound again in a
		// grouped query it could read otherwise (a count of entities as COUNT(*)), and DuckDB would not match it.
		auto &keys = Current().row_aggregate_keys;
		auto &shown = p.Is(NodeKind::NAMED) && p.children.size() == 1 ? *p.children[0] : p;
		auto key = keys.empty() ? keys.end() : keys.find(PrintAst(shown));
		if (p.Is(NodeKind::NAMED)) {
			if (p.children.size() != 1) {
				ThrowInvalid("malformed AST: a named value [7,...] takes exactly one child at offset " +
				             std::to_string(p.offset));
			}
			if (p.name.empty()) {
				// DuckDB has no column of an empty name: say so here rather than in its parser's words.
				ThrowInvalid("a result column needs a name of at least one character: an empty alias (or pivot "
				             "value) names column " + std::to_string(i + 1) + " of the query");
			}
			proj.expr = key != keys.end() ? key->second->Copy() : BindValue(*p.children[0], BindPosition::PROJECTION);
			proj.alias = p.name;
			proj.has_alias = true;
		} else {
			proj.expr = key != keys.end() ? key->second->Copy() : BindValue(p, BindPosition::PROJECTION);
			bool value_variable = p.Is(NodeKind::VARIABLE) && p.value == "Primitive";
			bool rank = p.Is(NodeKind::CALL) && (p.name == "rank" || p.name == "dense_rank" ||
			                                     p.name == "percent_rank" || p.name == "cume_dist" ||
			                                     p.name == "row_number");
			if (rank) {
				proj.alias = "rank_" + std::to_string(i);
				proj.has_alias = true;
			} else if (!single || value_variable) {
				// A lone unaliased projection keeps DuckDB's own name: callers cut its expression out of the text.
				auto name = CandidateName(p);
				bool entity = p.Is(NodeKind::MEMBER) || (p.Is(NodeKind::VARIABLE) && p.value != "Primitive");
				if (entity && name_counts[name] > 1) {
					name = (p.Is(NodeKind::MEMBER) ? p.value : p.name) + "_" + name;
				}
				proj.alias = name;
				proj.has_alias = true;
			}
		}
		if (FixedByGroupingEntity(p.Is(NodeKind::NAMED) ? *p.children[0] : p)) {
			// Grouping by it as well keeps every group as it is.
			AddGroupKey(proj.expr->Copy());
		}
		select.projections.push_back(std::move(proj));
	}
	// A name the compiler chose never repeats another column's name (DuckDB compares them without regard to
	// case): the later one takes the first free suffix, as a data frame names a repeated column.
	size_t base = select.projections.size() - items.size();
	std::set<std::string> taken;
	for (auto &proj : select.projections) {
		if (proj.has_alias) {
			taken.insert(LowerAscii(proj.alias));
		}
	}
	std::set<std::string> seen;
	for (size_t i = 0; i < items.size(); i++) {
		auto &proj = select.projections[base + i];
		if (!proj.has_alias) {
			continue;
		}
		auto lower = LowerAscii(proj.alias);
		if (seen.insert(lower).second) {
			continue;
		}
		if (items[i]->Is(NodeKind::NAMED)) {
			continue; // the user's own name stands as written
		}
		for (size_t n = 1;; n++) {
			auto candidate = proj.alias + "_" + std::to_string(n);
			if (!taken.count(LowerAscii(candidate))) {
				proj.alias = candidate;
				taken.insert(LowerAscii(candidate));
				seen.insert(LowerAscii(candidate));
				break;
			}
		}
	}
}

} // namespace lumo
