// lumo: the binder's filters and grouping of a query node: the order its conditions bind in, where each goes
// (WHERE, HAVING, a LEFT JOIN's ON, QUALIFY), the grouping keys, and the aggregates of filters placed beside the
// ones the query shows.
#include "lumo/bind/binder.hpp"

#include <algorithm>

#include "lumo/graph/graph_call.hpp"

namespace lumo {

using namespace ir;

// With `keys` (grouping keys as printed), a key is a value of the row, whatever aggregates it holds.
static bool ContainsAggregate(const AstNode &node, size_t depth = 0, const std::set<std::string> *keys = nullptr) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	if (node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
		return false; // an embedded query aggregates on its own
	}
	if (keys && !keys->empty() && keys->count(PrintAst(node))) {
		return false;
	}
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (ContainsAggregate(*child, depth + 1, keys)) {
			return true;
		}
	}
	return false;
}

// Whether `e` holds an expression of `type` of this query (a subquery's are its own).
static bool HasQueryLevel(const Expr &e, ExprType type) {
	return e.type == type || std::any_of(e.args.begin(), e.args.end(),
	                                     [&](const std::unique_ptr<Expr> &a) { return HasQueryLevel(*a, type); });
}

static bool HasQueryLevelAggregate(const Expr &e) {
	return HasQueryLevel(e, ExprType::AGGREGATE) || HasQueryLevel(e, ExprType::GROUPING);
}

bool Binder::IsExistsTest(const AstNode &node) {
	return node.Is(NodeKind::OPERATOR) && (node.name == "!=" || node.name == "==") && node.children.size() == 2 &&
	       node.children[0]->Is(NodeKind::CALL) && node.children[0]->name == "count" &&
	       node.children[1]->Is(NodeKind::CONSTANT) && node.children[1]->value == "0";
}

const AstNode *Binder::LinksOfOptionalEnds(const QuerySections &sections) {
	if (!sections.filters || !sections.concepts) {
		return sections.filters;
	}
	// The query's own concept variables: their concepts, and which are optional (a navigation is neither).
	std::map<std::string, std::pair<std::string, bool>> own;
	for (auto &c : sections.concepts->children) {
		if (!c->Is(NodeKind::VARIABLE) || c->value == "Primitive" || HasPath(*c)) {
			continue;
		}
		bool optional = false;
		for (auto &child : c->children) {
			optional = optional || (child->Is(NodeKind::CONSTANT) && child->name == "optional" &&
			                        (child->value == "true" || child->value == "True"));
		}
		own[c->name] = {c->value, optional};
	}
	auto link_of = [&](const AstNode &f) -> std::unique_ptr<AstNode> {
		if (!f.Is(NodeKind::OPERATOR) || (f.name != "=" && f.name != "==") || f.children.size() != 2) {
			return nullptr;
		}
		for (int i = 0; i < 2; i++) {
			auto &member = *f.children[i];
			auto &end = *f.children[1 - i];
			if (!member.Is(NodeKind::MEMBER) || !member.children.empty() || !end.Is(NodeKind::VARIABLE) ||
			    !end.children.empty()) {
				continue;
			}
			auto from = own.find(member.value);
			auto to = own.find(end.name);
			if (from == own.end() || to == own.end() || !from->second.second || to->second.second ||
			    from->first == to->first || to->second.first != end.value) {
				continue;
			}
			auto entry = catalog.FindMember(from->second.first, member.name);
			if (!entry || entry->target.empty()) {
				continue;
			}
			auto link = std::unique_ptr<AstNode>(new AstNode());
			link->kind = static_cast<uint32_t>(NodeKind::MEMBERSHIP);
			link->name = member.name;
			link->value = member.value;
			link->offset = f.offset;
			auto target = std::unique_ptr<AstNode>(new AstNode());
			target->kind = static_cast<uint32_t>(NodeKind::CONSTANT);
			target->value = end.name;
			target->offset = end.offset;
			link->children.push_back(std::move(target));
			return link;
		}
		return nullptr;
	};
	std::unique_ptr<AstNode> rewritten;
	for (size_t i = 0; i < sections.filters->children.size(); i++) {
		auto link = link_of(*sections.filters->children[i]);
		if (!link) {
			continue;
		}
		if (!rewritten) {
			rewritten = CopyAst(*sections.filters);
		}
		rewritten->children[i] = std::move(link);
	}
	if (!rewritten) {
		return sections.filters;
	}
	implied_nodes.push_back(std::move(rewritten));
	return implied_nodes.back().get();
}

void Binder::BindFilter(const AstNode &filter) {
	auto &select = *Current().select;
	size_t sources_before = select.sources.size();
	auto bound = BindValue(filter, BindPosition::FILTER);
	if (bound->type == ExprType::CONSTANT && bound->text == "TRUE") {
		return; // the always-true placeholder of an ungrouped top-k
	}
	// A condition on an optional variable belongs to its LEFT JOIN; joins it needed become LEFT joins too.
	// A required link from a variable whose key a required bridge row holds is a required join like any other.
	std::set<std::string> used;
	CollectVariables(filter, used, true);
	// (a link over three concepts, or with value fields, is required as a link of two is, unless marked optional)
	bool required_link = filter.Is(NodeKind::MEMBERSHIP) || filter.Is(NodeKind::VALUE_MEMBERSHIP);
	for (size_t i = 1; required_link && i < filter.children.size(); i++) {
		auto &child = *filter.children[i];
		required_link = !(child.Is(NodeKind::CONSTANT) && child.name == "optional");
	}
	size_t target = 0;
	bool optional = false;
	for (auto &name : used) {
		auto it = variables.find(name);
		if (it != variables.end() && it->second.optional && !(required_link && it->second.anchored) &&
		    it->second.frame == frames.size() - 1) {
			optional = true;
			target = std::max(target, it->second.source);
		}
	}
	if (optional) {
		for (size_t i = sources_before; i < select.sources.size(); i++) {
			select.sources[i].join = JoinType::LEFT;
			target = std::max(target, i);
		}
		auto &src = select.sources[target];
		if (src.join != JoinType::FROM) {
			src.on = src.on ? Expr::Make(ExprType::AND, "", std::move(src.on), std::move(bound)) : std::move(bound);
			return;
		}
		// Nothing stands before the optional variable: its condition filters the rows like any other.
	}
	// A window of this query (avg_over(...).per(...), a rank) is computed over the rows WHERE keeps: a condition on
	// it is a QUALIFY condition.
	if (HasQueryLevel(*bound, ExprType::WINDOW) && !HasQueryLevelAggregate(*bound)) {
		select.qualify.push_back(std::move(bound));
		Current().window_filters = true;
		return;
	}
	// Only an aggregate of this query makes a HAVING condition; one bound as a (correlated) scalar subquery is a
	// value of each row like any other.
	if (ContainsAggregate(filter) && !IsExistsTest(filter) && HasQueryLevelAggregate(*bound)) {
		select.having.push_back(std::move(bound));
	} else {
		select.where.push_back(std::move(bound));
	}
}

void Binder::BindGrouping(const AstNode &section, bool over_query_rows) {
	auto &select = *Current().select;
	select.rollup = section.name == "rollup";
	for (auto &key : section.children) {
		// DuckDB reads a constant key as a position, and a key holding an aggregate cannot group. (A named
		// constant is a constant: it tells no rows apart, and grouping by it would leave no row over no rows.)
		const AstNode *value = key.get();
		while (value->Is(NodeKind::NAMED) && value->children.size() == 1) {
			value = value->children[0].get();
		}
		if (value->Is(NodeKind::CONSTANT)) {
			continue;
		}
		// An aggregate over variables of its own under conditions of its own (a customer's spend), or one over the
		// query's own rows per keys of its own, is a value of each row, as a navigation is: a key built on it groups.
		// Any other aggregate is one of the groups.
		bool row_aggregates = false, reads_rows = false;
		if (ContainsAggregate(*key)) {
			if (select.rollup || !HoldsOnlyRowAggregates(*key, 0, &reads_rows)) {
				continue;
			}
			row_aggregates = true;
		}
		// A key read over the query's rows is bound once the plain conditions that keep those rows are.
		if (reads_rows != over_query_rows) {
			continue;
		}
		Current().binding_row_aggregate_key = row_aggregates;
		auto bound = BindValue(*key, BindPosition::VALUE);
		Current().binding_row_aggregate_key = false;
		if (row_aggregates) {
			if (HasQueryLevelAggregate(*bound) || HasQueryLevel(*bound, ExprType::WINDOW)) {
				continue;
			}
			Current().row_aggregate_keys[PrintAst(*value)] = bound->Copy();
		}
		// A key listed twice groups as once; under ROLLUP it would make a level of its own.
		bool listed = false;
		for (auto &earlier : select.group_by) {
			listed = listed || SameExpr(*earlier, *bound);
		}
		if (!listed || select.rollup) {
			select.group_by.push_back(std::move(bound));
		}
	}
	Current().grouped = !select.group_by.empty() || select.rollup;
	Current().grouping = &section;
}

bool Binder::GroupsOverQueryRows(const AstNode &section) const {
	if (section.name == "rollup") {
		return false;
	}
	for (auto &key : section.children) {
		bool reads_rows = false;
		if (ContainsAggregate(*key) && HoldsOnlyRowAggregates(*key, 0, &reads_rows) && reads_rows) {
			return true;
		}
	}
	return false;
}

bool Binder::HoldsOnlyRowAggregates(const AstNode &key, size_t depth, bool *reads_rows) const {
	if (depth > MAX_AST_DEPTH || key.Is(NodeKind::QUERY) || key.Is(NodeKind::SET_OPERATION)) {
		return depth <= MAX_AST_DEPTH;
	}
	if (IsAggregateCall(key)) {
		bool own_conditions = std::any_of(key.children.begin(), key.children.end(),
		                                  [](const std::unique_ptr<AstNode> &c) { return c->Is(NodeKind::FILTERS); });
		auto locals = AggregateLocals(key);
		if (own_conditions && !locals.empty()) {
			return true;
		}
		// Over the query's own variables alone, grouped by keys of its own (each department's count of the
		// query's people in it): one value for each row's values of those keys, read over the query's rows.
		const AstNode *own_keys = nullptr;
		for (auto &c : key.children) {
			if (c->Is(NodeKind::GROUPING) && !c->children.empty()) {
				own_keys = c.get();
			}
		}
		if (!own_keys || !locals.empty()) {
			return false;
		}
		if (reads_rows) {
			*reads_rows = true;
		}
		return std::all_of(own_keys->children.begin(), own_keys->children.end(), [&](const std::unique_ptr<AstNode> &k) {
			return HoldsOnlyRowAggregates(*k, depth + 1, reads_rows);
		});
	}
	return std::all_of(key.children.begin(), key.children.end(), [&](const std::unique_ptr<AstNode> &c) {
		return HoldsOnlyRowAggregates(*c, depth + 1, reads_rows);
	});
}

// A shown aggregate over variables of its own with conditions of its own keeps its keys out of the grouping when the
// query shows another aggregate beside it (a count of each person's orders beside the oldest age of all people): its
// keys still tell the answer's rows apart, one per key value even where two show the same values, as they do when it
// stands alone. Keys that read the query's own variables group the query as well; the aggregate stays a correlated
// value of each row, and an ungrouped one beside it stays one value over all of the rows.
void Binder::GroupByShownAggregateKeys(const AstNode &projections, const AstNode *grouping) {
	auto &select = *Current().select;
	if (select.rollup) {
		return;
	}
	std::set<std::string> listed;
	if (grouping) {
		for (auto &k : grouping->children) {
			listed.insert(PrintAst(*k));
		}
	}
	std::function<void(const AstNode &, size_t)> scan = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
			return;
		}
		if (Current().row_aggregate_keys.count(PrintAst(node))) {
			return; // a grouping key itself (an aggregate, or a value built on one), which reads the row
		}
		if (!IsAggregateCall(node)) {
			for (auto &child : node.children) {
				scan(*child, depth + 1);
			}
			return;
		}
		const AstNode *per = nullptr;
		bool own_conditions = false;
		for (auto &child : node.children) {
			per = child->Is(NodeKind::GROUPING) ? child.get() : per;
			own_conditions = own_conditions || child->Is(NodeKind::FILTERS);
		}
		if (!per || !own_conditions || AggregateLocals(node).empty()) {
			return;
		}
		for (auto &key : per->children) {
			std::set<std::string> reads;
			CollectVariables(*key, reads, false);
			bool of_rows = !reads.empty() && !key->Is(NodeKind::CONSTANT) && !IsAggregateCall(*key);
			for (auto &name : reads) {
				auto it = variables.find(name);
				of_rows = of_rows && it != variables.end() && !it->second.pending && !it->second.deferred &&
				          it->second.frame == frames.size() - 1;
			}
			if (of_rows && listed.insert(PrintAst(*key)).second) {
				select.group_by.push_back(BindValue(*key, BindPosition::VALUE));
			}
		}
	};
	for (auto &p : projections.children) {
		scan(*p, 0);
	}
	Current().grouped = !select.group_by.empty() || select.rollup;
}

// Whether `node` reads a value of the query's rows outside its aggregates (and outside embedded queries) other than
// one of the query's grouping keys, which a grouped condition may read.
static bool ReadsRowsBesideAggregates(const AstNode &node, const std::set<std::string> &keys, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION) ||
	    IsAggregateCall(node) || (!keys.empty() && keys.count(PrintAst(node)))) {
		return false;
	}
	if (node.Is(NodeKind::VARIABLE) || node.Is(NodeKind::MEMBER)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(), [&](const std::unique_ptr<AstNode> &c) {
		return ReadsRowsBesideAggregates(*c, keys, depth + 1);
	});
}

// A query that shows aggregates and compares its rows, in a filter, with an aggregate: the rows the filter keeps are
// folded by the shown aggregates, so the filter's aggregates cannot be of the query itself (a HAVING cannot read a
// row). Each is one value over the rows the plain conditions let through: all of them, or those sharing the row's
// value of the aggregate's own keys or of the query's grouping.
static bool FilterAggregatesBesideShownOnes(const AstNode *projections, const AstNode *grouping,
                                            const std::vector<const AstNode *> &conditions) {
	std::set<std::string> keys;
	if (grouping) {
		for (auto &k : grouping->children) {
			keys.insert(PrintAst(*k));
		}
	}
	return projections &&
	       std::any_of(projections->children.begin(), projections->children.end(),
	                   [](const std::unique_ptr<AstNode> &p) { return ContainsAggregate(*p); }) &&
	       std::any_of(conditions.begin(), conditions.end(),
	                   [&](const AstNode *f) { return ReadsRowsBesideAggregates(*f, keys); });
}

// A query that shows no aggregate, whose grouping is the own keys of every aggregate of its filters (and of nothing
// else): it groups only because those aggregates are per keys.
static bool GroupedByFilterAggregates(const AstNode *projections, const AstNode *options, const AstNode *grouping,
                                      const std::vector<const AstNode *> &conditions) {
	if (!grouping || grouping->name == "rollup" || grouping->children.empty() || conditions.empty()) {
		return false;
	}
	std::set<std::string> keys;
	for (auto &k : grouping->children) {
		keys.insert(PrintAst(*k));
	}
	// (a key built on an aggregate of each row's own, shown or sorted by, is the row's value)
	for (auto *section : {projections, options}) {
		if (section && ContainsAggregate(*section, 0, &keys)) {
			return false;
		}
	}
	bool shared = true;
	std::function<void(const AstNode &, size_t)> scan = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
			return;
		}
		if (!IsAggregateCall(node)) {
			for (auto &child : node.children) {
				scan(*child, depth + 1);
			}
			return;
		}
		std::set<std::string> own;
		for (auto &child : node.children) {
			if (child->Is(NodeKind::GROUPING)) {
				for (auto &k : child->children) {
					own.insert(PrintAst(*k));
				}
			}
		}
		shared = shared && own == keys;
	};
	for (auto *c : conditions) {
		scan(*c, 0);
	}
	return shared;
}

void Binder::BindQueryFilters(const QuerySections &sections) {
	auto *filters = sections.filters, *grouping = sections.grouping;
	std::vector<const AstNode *> filter_nodes;
	if (filters) {
		filter_nodes = UnifiedConditions(*filters);
	}
	// Value memberships first (they bind value variables), then plain conditions, then those over aggregates and
	// the per-partition cuts, which may read what the plain ones joined.
	std::vector<const AstNode *> later, over_aggregates;
	// Graph-algorithm calls bind with them: they bind the value variables of their result columns, which the
	// grouping may then use (component sizes, degree histograms).
	for (auto *f : filter_nodes) {
		if (f->Is(NodeKind::VALUE_MEMBERSHIP) || IsGraphAlgorithmNode(*f)) {
			BindFilter(*f);
		}
	}
	if (grouping) {
		BindGrouping(*grouping, false);
	}
	bool keys_over_rows = grouping && GroupsOverQueryRows(*grouping);
	if (sections.projections && !keys_over_rows) {
		GroupByShownAggregateKeys(*sections.projections, grouping);
	}
	// Optional memberships, and those that reach an optional variable (which joins there), bind before the plain
	// conditions, which may read that variable. A link from a variable that another of them reaches binds after
	// that one, whatever order the filters list them in.
	std::vector<const AstNode *> links;
	for (auto *f : filter_nodes) {
		if (!f->Is(NodeKind::MEMBERSHIP) || f->children.empty() || IsGraphAlgorithmNode(*f)) {
			continue;
		}
		auto target = variables.find(f->children[0]->value);
		auto source = variables.find(f->value);
		if ((f->children.size() > 1 && f->children[1]->name == "optional") ||
		    (f->children.size() > 1 && HasWaitingRole(*f)) ||
		    (f->children[0]->Is(NodeKind::CONSTANT) && target != variables.end() && target->second.deferred) ||
		    (f->children.size() == 1 && source != variables.end() && source->second.deferred)) {
			links.push_back(f);
		}
	}
	// A required link whose optional source waits for it is ready once its target stands: it joins that source.
	auto joins_its_source = [&](const AstNode *f) {
		auto target = variables.find(f->children[0]->value);
		return f->children.size() == 1 && f->children[0]->Is(NodeKind::CONSTANT) && target != variables.end() &&
		       !target->second.deferred;
	};
	std::set<const AstNode *> links_bound(links.begin(), links.end());
	while (!links.empty()) {
		auto ready = std::find_if(links.begin(), links.end(), [&](const AstNode *f) {
			auto source = variables.find(f->value);
			return source == variables.end() || !source->second.deferred || joins_its_source(f);
		});
		// None ready (links reaching each other): bind the first, whose read reports the cycle.
		auto next = ready == links.end() ? links.begin() : ready;
		auto *f = *next;
		links.erase(next);
		BindFilter(*f);
	}
	for (auto *f : filter_nodes) {
		if (f->Is(NodeKind::VALUE_MEMBERSHIP) || IsGraphAlgorithmNode(*f) || links_bound.count(f)) {
			continue;
		}
		if (f->Is(NodeKind::CALL) && IsTopKName(f->name)) {
			later.push_back(f);
		} else if (ContainsAggregate(*f) && !IsExistsTest(*f)) {
			later.push_back(f);
			over_aggregates.push_back(f);
		} else {
			BindFilter(*f);
		}
	}
	if (keys_over_rows) {
		BindGrouping(*grouping, true);
		if (sections.projections) {
			GroupByShownAggregateKeys(*sections.projections, grouping);
		}
	}
	// Each filter's aggregates are over the rows of the plain conditions, not over those another such filter keeps.
	Current().grouped_by_filter_aggregates = GroupedByFilterAggregates(sections.projections, sections.options, grouping, over_aggregates);
	Current().plain_conditions = Current().select->where.size();
	Current().filter_aggregates_over_rows =
	    FilterAggregatesBesideShownOnes(sections.projections, grouping, over_aggregates);
	for (auto *f : later) {
		if (f->Is(NodeKind::CALL) && IsTopKName(f->name)) {
			BindGroupedTopK(*f);
		} else {
			BindFilter(*f);
		}
	}
	Current().plain_conditions = SIZE_MAX;
	Current().filter_aggregates_over_rows = false;
}

// Whether the select reads one table and groups by all of that table's key, which DuckDB holds unique and not null.
static bool GroupsEachRowAlone(const Select &select) {
	if (select.sources.size() != 1 || select.sources[0].join != JoinType::FROM) {
		return false;
	}
	auto &only = select.sources[0];
	if (!only.key_unique || !only.key_not_null || only.key_columns.empty() || only.derived_select ||
	    !only.derived_sql.empty()) {
		return false;
	}
	return std::all_of(only.key_columns.begin(), only.key_columns.end(), [&](const std::string &column) {
		return std::any_of(select.group_by.begin(), select.group_by.end(), [&](const std::unique_ptr<Expr> &key) {
			return key->type == ExprType::COLUMN && key->source == 0 && key->outer == 0 && key->column == column;
		});
	});
}

// A grouping whose aggregates all became subqueries only removes duplicate rows.
void Binder::GroupingWithoutAggregatesToDistinct(Select &select) {
	if (!select.group_by.empty() && !select.rollup) {
		bool has_aggregate = !select.having.empty();
		for (auto &p : select.projections) {
			has_aggregate = has_aggregate || HasQueryLevelAggregate(*p.expr);
		}
		for (auto &o : select.order_by) {
			has_aggregate = has_aggregate || HasQueryLevelAggregate(*o.expr);
		}
		if (!has_aggregate && GroupsEachRowAlone(select)) {
			// Grouped by the unique key of its only table: each row is a group of its own already.
			select.group_by.clear();
		} else if (!has_aggregate) {
			// One row per group: a key that no projection shows (an entity of which only a member is shown)
			// still tells rows apart, so it joins the projected values in DISTINCT ON.
			// (A constant key, such as a literal shown beside an aggregate, tells no rows apart.)
			select.group_by.erase(std::remove_if(select.group_by.begin(), select.group_by.end(),
			                                     [](const std::unique_ptr<Expr> &key) {
				                                     return key->type == ExprType::CONSTANT;
			                                     }),
			                      select.group_by.end());
			bool keys_shown = true;
			for (auto &key : select.group_by) {
				bool shown = false;
				for (auto &p : select.projections) {
					auto &e = *p.expr;
					shown = shown || (key->type == ExprType::COLUMN && e.type == ExprType::COLUMN &&
					                  e.source == key->source && e.outer == key->outer && e.column == key->column);
				}
				keys_shown = keys_shown && shown;
			}
			// A distinct the query itself asks for is over the values shown, whatever the keys.
			if (!keys_shown && !select.distinct) {
				for (auto &p : select.projections) {
					if (p.expr->type != ExprType::CONSTANT && p.expr->type != ExprType::WINDOW) {
						select.group_by.push_back(p.expr->Copy());
					}
				}
				select.distinct_on = std::move(select.group_by);
			}
			select.group_by.clear();
			select.distinct = true;
		}
	}
}

// Each aggregate of this query in `e` (none inside a subquery) computed over all of the query's rows, or over those
// sharing the row's values of `keys`.
static void AggregatesOverAllRows(Expr &e, const std::vector<std::unique_ptr<Expr>> *keys = nullptr) {
	if (e.type == ExprType::AGGREGATE) {
		e.type = ExprType::WINDOW;
		for (size_t i = 0; keys && i < keys->size(); i++) {
			e.partition.push_back((*keys)[i]->Copy());
		}
		return;
	}
	for (auto &a : e.args) {
		AggregatesOverAllRows(*a, keys);
	}
}

// A query that shows rows and groups only by the own keys of its filters' aggregates (the people older than their
// department's average age): grouped, it could show no value of a row but the keys, nor compare one. Each row that
// the plain conditions let through is compared with the aggregates over the rows that share its keys: they become
// windows partitioned by the keys, and their conditions QUALIFY conditions. A query that shows and compares only
// what its keys fix stays grouped, a row per group.
void Binder::FilterAggregatesPerRowKeys(Select &select, bool grouped_by_filter_aggregates) {
	if (!grouped_by_filter_aggregates || select.having.empty() || select.group_by.empty() || select.rollup ||
	    !select.qualify.empty()) {
		return;
	}
	bool reads_row = false;
	std::function<void(const Expr &)> scan = [&](const Expr &e) {
		if (e.type == ExprType::AGGREGATE || e.type == ExprType::WINDOW || e.subquery) {
			return;
		}
		bool key = false;
		for (auto &k : select.group_by) {
			key = key || (k->type == ExprType::COLUMN && e.type == ExprType::COLUMN && k->source == e.source &&
			              k->outer == e.outer && k->column == e.column);
		}
		if (key) {
			return;
		}
		reads_row = reads_row || (e.type == ExprType::COLUMN && e.outer == 0);
		for (auto &a : e.args) {
			scan(*a);
		}
	};
	for (auto &p : select.projections) {
		if (HasQueryLevel(*p.expr, ExprType::WINDOW)) {
			return;
		}
		scan(*p.expr);
	}
	for (auto &o : select.order_by) {
		scan(*o.expr);
	}
	for (auto &h : select.having) {
		scan(*h);
	}
	if (!reads_row) {
		return;
	}
	for (auto &h : select.having) {
		AggregatesOverAllRows(*h, &select.group_by);
		select.qualify.push_back(std::move(h));
	}
	select.having.clear();
	select.group_by.clear();
}

// An ungrouped query that shows rows, not aggregates, and whose aggregates sit in its filters alone: each row its
// plain conditions let through is compared with the aggregates over all of those rows (the rows whose value is the
// largest, say). A HAVING would fold the rows into one; the aggregates become windows over the whole row set, and
// their conditions QUALIFY conditions. A window the query shows or sorts by, or a cut already in QUALIFY, would be
// computed over the rows before these conditions: such a query is left as it is.
void Binder::FilterAggregatesOverShownRows(Select &select) {
	if (select.having.empty() || !select.group_by.empty() || select.rollup || !select.qualify.empty() ||
	    select.projections.empty()) {
		return;
	}
	bool shows_rows = false;
	for (auto &p : select.projections) {
		if (HasQueryLevelAggregate(*p.expr) || HasQueryLevel(*p.expr, ExprType::WINDOW)) {
			return;
		}
		shows_rows = shows_rows || p.expr->type != ExprType::CONSTANT;
	}
	for (auto &o : select.order_by) {
		if (HasQueryLevelAggregate(*o.expr) || HasQueryLevel(*o.expr, ExprType::WINDOW)) {
			return;
		}
	}
	for (auto &h : select.having) {
		if (HasQueryLevel(*h, ExprType::GROUPING)) {
			return;
		}
	}
	if (!shows_rows) {
		return;
	}
	for (auto &h : select.having) {
		AggregatesOverAllRows(*h);
		select.qualify.push_back(std::move(h));
	}
	select.having.clear();
}

} // namespace lumo
