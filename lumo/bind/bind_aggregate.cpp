// lumo: aggregates, exists tests and case-when carrier arms.
//
// An aggregate over the query's own variables is an aggregate of the query (grouped by its grouping section), with
// its own conditions as FILTER (WHERE ...). One that reaches variables nothing else in the query mentions is a
// correlated subquery over those variables. A scalar-marked aggregate in a grouped query is one value over all of
// the query's filtered rows: an uncorrelated subquery over a copy of the query's FROM and WHERE.
#include "lumo/bind/binder.hpp"

#include <cctype>

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"
#include "lumo/ir/visit.hpp"

#include <functional>
#include <set>

namespace lumo {

using namespace ir;

namespace {

struct AggregateParts {
	const AstNode *arg = nullptr;
	const AstNode *separator = nullptr;
	const AstNode *filters = nullptr;
	const AstNode *per = nullptr;
	bool scalar = false;
};

AggregateParts SplitAggregate(const AstNode &node) {
	AggregateParts parts;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::CALL) && child->name == "string_join_sep") {
			parts.separator = child.get();
		} else if (child->Is(NodeKind::FILTERS)) {
			parts.filters = child.get();
		} else if (child->Is(NodeKind::GROUPING)) {
			parts.per = child.get();
		} else if (child->Is(NodeKind::CONSTANT) && child->name == "lumo_scalar_agg") {
			parts.scalar = true;
		} else if (!parts.arg) {
			parts.arg = child.get();
		} else {
			ThrowInvalid("malformed AST: aggregate \"" + node.name + "\" has more than one argument at offset " +
			             std::to_string(child->offset));
		}
	}
	return parts;
}

const char *SqlAggregateName(const std::string &name) {
	if (name == "count") {
		return "COUNT";
	}
	if (name == "sum") {
		return "SUM";
	}
	if (name == "min") {
		return "MIN";
	}
	if (name == "max") {
		return "MAX";
	}
	if (name == "avg") {
		return "AVG";
	}
	if (name == "string_join") {
		return "STRING_AGG";
	}
	if (name == "product") {
		return "PRODUCT";
	}
	if (name == "median") {
		return "MEDIAN";
	}
	if (name == "mode") {
		return "MODE";
	}
	if (name == "entropy") {
		return "ENTROPY";
	}
	if (name == "stddev_samp") {
		return "STDDEV_SAMP";
	}
	if (name == "stddev_pop") {
		return "STDDEV_POP";
	}
	if (name == "var_pop") {
		return "VAR_POP";
	}
	if (name == "var_samp") {
		return "VAR_SAMP";
	}
	if (name == "approx_count_distinct") {
		return "APPROX_COUNT_DISTINCT";
	}
	return nullptr;
}

std::unique_ptr<Expr> AndAll(std::vector<std::unique_ptr<Expr>> conditions) {
	if (conditions.empty()) {
		return nullptr;
	}
	if (conditions.size() == 1) {
		return std::move(conditions[0]);
	}
	auto e = Expr::Make(ExprType::AND, "");
	for (auto &c : conditions) {
		e->args.push_back(std::move(c));
	}
	return e;
}

} // namespace

std::unique_ptr<Expr> Binder::DistinctTuple(const AstNode &values) {
	// count(a, b) counts the distinct (a, b) combinations: one row value of every part (an entity by its key), missing
	// where any part is missing, as a single counted value is.
	auto row = Expr::Make(ExprType::FUNCTION, "row");
	std::vector<std::unique_ptr<Expr>> present;
	for (auto &child : values.children) {
		std::vector<std::unique_ptr<Expr>> parts;
		if (child->Is(NodeKind::VARIABLE) && child->value != "Primitive") {
			auto &var = LookUpVariable(child->name, *child);
			if (var.cte_backed || var.is_relation) {
				Unsupported(*child, "a relation without entity keys among the values counted together");
			}
			for (auto &column : EntityKeyColumns(var)) {
				parts.push_back(ColumnOf(var, column));
			}
		} else {
			parts.push_back(BindValue(*child, BindPosition::VALUE));
		}
		for (auto &part : parts) {
			present.push_back(Expr::Make(ExprType::IS_NOT_NULL, "", part->Copy()));
			row->args.push_back(std::move(part));
		}
	}
	if (present.empty()) {
		ThrowBinder("\"distinct\" needs a value to count (offset " + std::to_string(values.offset) + ")");
	}
	return Expr::Make(ExprType::CASE_WHEN, "", AndAll(std::move(present)), std::move(row));
}

bool Binder::BindsValueVariable(const AstNode &condition, const std::set<std::string> &unbound) const {
	// A relationship row whose value fields name value variables not bound yet: the row binds them.
	if (!(condition.Is(NodeKind::MEMBERSHIP) || condition.Is(NodeKind::VALUE_MEMBERSHIP)) ||
	    IsGraphAlgorithmNode(condition)) {
		return false;
	}
	for (size_t i = 1; i < condition.children.size(); i++) {
		auto &child = *condition.children[i];
		if (child.Is(NodeKind::VARIABLE) && child.value == "Primitive" && unbound.count(child.name)) {
			return true;
		}
	}
	return false;
}

bool Binder::LinksEachPairOnce(const AstNode &condition) {
	if (!condition.Is(NodeKind::MEMBERSHIP) || condition.children.size() != 1 || IsGraphAlgorithmNode(condition) ||
	    !key_facts) {
		return false;
	}
	auto source = variables.find(condition.value);
	if (source == variables.end() || !source->second.concept_entry) {
		return false;
	}
	auto entry = catalog.FindMember(source->second.concept_name, condition.name);
	if (!entry || entry->storage.kind != StorageMapping::Kind::JT) {
		return false;
	}
	return key_facts(entry->storage.table, {entry->storage.source_key, entry->storage.target_key}).unique;
}

static bool Quantifies(const AstNode &node);

std::unique_ptr<Expr> Binder::AggregateCall(const AstNode &node, const AstNode *arg, const std::string &func,
                                            const AstNode *filters, const AstNode *separator, bool own_select) {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = ExprType::AGGREGATE;
	e->text = SqlAggregateName(func);
	// The own conditions bind their value variables first: the argument may be one of them.
	std::vector<const AstNode *> own_conditions;
	auto unbound = UnboundValueVariables();
	if (filters) {
		own_conditions = UnifiedConditions(*filters);
	}
	// A relationship row that binds value variables of the aggregate is joined in its own subquery (each such row
	// is one of its rows, as at the query level), before the argument and the other conditions that read them.
	std::vector<std::unique_ptr<Expr>> bound_conditions(own_conditions.size());
	if (own_select) {
		for (size_t i = 0; i < own_conditions.size(); i++) {
			if (BindsValueVariable(*own_conditions[i], unbound)) {
				bound_conditions[i] = BindExistenceConjunct(*own_conditions[i]);
			}
		}
	}
	const AstNode *value = arg;
	if (value && value->Is(NodeKind::CALL) && value->name == "distinct") {
		if (value->children.size() != 1) {
			if (func != "count") {
				Unsupported(*value, "DISTINCT over several values inside an aggregate");
			}
			e->args.push_back(DistinctTuple(*value));
			e->distinct = true;
			value = nullptr;
		} else {
			e->distinct = true;
			value = value->children[0].get();
		}
	}
	if (!e->args.empty()) {
		// counted above: the distinct tuples of several values
	} else if (!value) {
		if (func != "count") {
			ThrowBinder("aggregate \"" + func + "\" needs an argument (offset " + std::to_string(node.offset) + ")");
		}
		e->args.push_back(Expr::Make(ExprType::STAR, ""));
	} else if (value->Is(NodeKind::VARIABLE) && value->value != "Primitive") {
		// Counting a concept counts its entities; a CTE-backed relation, a plain one or a view without a key counts rows.
		auto &var = LookUpVariable(value->name, *value);
		if (func == "count" && (var.cte_backed || var.is_relation || var.keyless)) {
			e->args.push_back(Expr::Make(ExprType::STAR, ""));
		} else if (func == "count" && !var.is_value) {
			// Distinct entities, by their key columns; a pass counts rows instead where rows cannot repeat.
			auto columns = EntityKeyColumns(var);
			if (columns.size() == 1) {
				e->args.push_back(ColumnOf(var, columns[0]));
			} else {
				auto row = Expr::Make(ExprType::FUNCTION, "row");
				for (auto &column : columns) {
					row->args.push_back(ColumnOf(var, column));
				}
				e->args.push_back(std::move(row));
			}
			e->distinct = true;
			e->entity_count = true;
			e->source = var.source;
			e->outer = frames.size() - 1 - var.frame;
		} else {
			e->args.push_back(KeyOf(var));
			e->distinct = e->distinct || func == "count";
		}
	} else {
		e->args.push_back(BindValue(*value, BindPosition::VALUE));
	}
	auto reached = e->args.empty() ? nullptr : NavigationsReached(value, *e->args[0]);
	if (separator) {
		if (separator->children.size() != 1) {
			ThrowInvalid("malformed AST: string_join_sep takes one value at offset " +
			             std::to_string(separator->offset));
		}
		e->args.push_back(BindValue(*separator->children[0], BindPosition::VALUE));
	} else if (func == "string_join") {
		e->args.push_back(Expr::Constant("','"));
	}
	if (filters) {
		std::vector<std::unique_ptr<Expr>> conditions;
		for (size_t i = 0; i < own_conditions.size(); i++) {
			auto *f = own_conditions[i];
			if (bound_conditions[i]) {
				conditions.push_back(std::move(bound_conditions[i]));
				continue;
			}
			// In a subquery of its own, a link to a partner joins its bridge there when the bridge holds each pair
			// once: the rows an EXISTS per partner keeps, without testing every partner against every link.
			bool joins_bridge = own_select && LinksEachPairOnce(*f);
			auto bound = joins_bridge ? BindExistenceConjunct(*f) : BindValue(*f, BindPosition::FILTER);
			// A condition that holds over a missing value (concat(o.buyer.name, "") = "") holds only where its
			// navigations reach their entities: a row whose link is missing is no row of the aggregate. (A negation
			// or a disjunction asks about the entity its navigation reaches, and holds or not without one; a joined
			// bridge reaches its partner by its join.)
			auto condition_reached = joins_bridge || Quantifies(*f) ? nullptr : NavigationsReached(f, *bound);
			conditions.push_back(std::move(bound));
			if (condition_reached) {
				conditions.push_back(std::move(condition_reached));
			}
		}
		e->filter = AndAll(std::move(conditions));
	}
	if (reached) {
		e->filter = e->filter ? Expr::Make(ExprType::AND, "", std::move(e->filter), std::move(reached)) : std::move(reached);
	}
	ReleaseValueBindings(unbound);
	return e;
}

//! Whether a condition holds a negation or a disjunction.
static bool Quantifies(const AstNode &node) {
	if ((node.Is(NodeKind::CALL) && node.name == "NOT") || node.Is(NodeKind::OR)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const std::unique_ptr<AstNode> &child) { return Quantifies(*child); });
}

// DuckDB's functions that answer over a missing argument: concat and concat_ws read it as empty text, least and
// greatest pass it over.
static bool AnswersOverMissing(const Expr &e) {
	static const std::set<std::string> names {"concat", "concat_ws", "least", "greatest"};
	return e.type == ExprType::FUNCTION && names.count(e.text) > 0;
}

static bool HoldsDefault(const Expr &e) {
	return e.type == ExprType::COALESCE || e.type == ExprType::CASE_WHEN || AnswersOverMissing(e) ||
	       (!e.subquery && std::any_of(e.args.begin(), e.args.end(),
	                                   [](const std::unique_ptr<Expr> &a) { return HoldsDefault(*a); }));
}

std::unique_ptr<Expr> Binder::NavigationsReached(const AstNode *value, const Expr &bound) {
	// A row is aggregated only where the navigations its argument (or one of its own conditions) reads reach their
	// entities: a default over a missing link (`o.buyer.score | 0`) gives nothing to aggregate. Those navigations
	// join LEFT only to keep the rows for the query's other values; without a default a missing link gives a
	// missing value, which no aggregate reads (and no condition holds over) anyway. A case arm's navigations are
	// the arm's own, as a negation's are: where one misses its entity the arm does not hold and the row takes the
	// next arm (its default), which the aggregate reads like any other value of the row.
	if (!value || !HoldsDefault(bound)) {
		return nullptr;
	}
	std::set<std::string> reads;
	CollectVariables(*value, reads, false, true);
	std::vector<std::unique_ptr<Expr>> conditions;
	for (auto &name : reads) {
		auto it = variables.find(name);
		if (it == variables.end()) {
			continue;
		}
		auto &var = it->second;
		if (!var.node || var.node->children.empty() || var.optional || var.is_value || var.pending ||
		    var.frame != frames.size() - 1 || var.source >= Current().select->sources.size() ||
		    Current().select->sources[var.source].join != JoinType::LEFT) {
			continue;
		}
		// A key part of its own row, never a composite identity's generated column: DuckDB computes that one over
		// the NULLs of a row the LEFT JOIN did not find as well, and joins them into empty text, not NULL.
		conditions.push_back(Expr::Make(ExprType::IS_NOT_NULL, "",
		                                var.keyless ? KeyOf(var) : ColumnOf(var, EntityKeyColumns(var)[0])));
	}
	return AndAll(std::move(conditions));
}

static size_t CountSubqueries(const Expr &e);

static size_t CountSubqueries(const Select &select) {
	size_t n = 0;
	for (auto &src : select.sources) {
		if (src.on) {
			n += CountSubqueries(*src.on);
		}
	}
	for (auto &w : select.where) {
		n += CountSubqueries(*w);
	}
	for (auto &member : select.members) {
		n += 1 + CountSubqueries(*member);
	}
	return n;
}

static size_t CountSubqueries(const Expr &e) {
	size_t n = 0;
	if (e.subquery) {
		n += 1 + CountSubqueries(*e.subquery);
		for (auto &p : e.subquery->projections) {
			n += CountSubqueries(*p.expr);
		}
	}
	for (auto &a : e.args) {
		n += CountSubqueries(*a);
	}
	if (e.filter) {
		n += CountSubqueries(*e.filter);
	}
	return n;
}

static bool SameKeys(const AstNode *a, const AstNode *b) {
	std::set<std::string> left, right;
	if (a) {
		for (auto &k : a->children) {
			left.insert(PrintAst(*k));
		}
	}
	if (b) {
		for (auto &k : b->children) {
			right.insert(PrintAst(*k));
		}
	}
	return left == right;
}

//! Whether `e` reads columns of its own select alone (none of an enclosing one), subqueries aside.
static bool ReadsOwnSelectOnly(const Expr &e) {
	if (e.type == ExprType::COLUMN && e.outer > 0) {
		return false;
	}
	if (e.subquery) {
		return false;
	}
	for (auto &a : e.args) {
		if (!ReadsOwnSelectOnly(*a)) {
			return false;
		}
	}
	return true;
}

//! Moves `select` one select further in: what it reads of queries outside it (more selects out than the reading
//! part stands in) is one select further out.
static void ShiftOuterReads(Select &select) {
	VisitSelectExprs<Select>(select, 0, [](Expr &e, size_t depth) {
		if ((e.type == ExprType::COLUMN || e.entity_count) && e.outer > depth) {
			e.outer++;
		}
	});
}

void Binder::KeepPassingGroups(const Select &query, bool having_bound) {
	// Under conditions over the query's own aggregates (HAVING), the query's rows are those of the groups that pass
	// them: the copy of its FROM and WHERE (the current select) keeps a row only where the row's values of the
	// grouping keys are those of a passing group (NULL keys group together). Not while those conditions bind: each
	// is over the rows of the plain conditions.
	if (!having_bound || query.having.empty() || query.group_by.empty() || query.rollup) {
		return;
	}
	auto groups = query.Copy();
	CountQueryLevels(CountSubqueries(*groups));
	groups->projections.clear();
	groups->qualify.clear();
	groups->order_by.clear();
	groups->limit.clear();
	groups->distinct = false;
	groups->distinct_on.clear();
	for (size_t i = 0; i < query.group_by.size(); i++) {
		groups->projections.push_back({query.group_by[i]->Copy(), "k" + std::to_string(i), true});
	}
	// It stands two selects inside the copy, which reads what the query reads.
	ShiftOuterReads(*groups);
	ShiftOuterReads(*groups);
	auto &rows = *Current().select;
	auto passing = std::unique_ptr<Select>(new Select());
	PushFrame(passing.get());
	auto src = AddSource("passing_groups", "", "", JoinType::FROM, nullptr);
	passing->sources[src].derived_select = std::move(groups);
	for (size_t i = 0; i < query.group_by.size(); i++) {
		// The key as the copy's row holds it, read one select out.
		auto key = query.group_by[i]->Copy();
		VisitExprParts<Select>(*key, 0, [](Select &, size_t) {}, [](Expr &e, size_t depth) {
			if ((e.type == ExprType::COLUMN || e.entity_count) && e.outer >= depth) {
				e.outer++;
			}
		});
		passing->where.push_back(Expr::Make(ExprType::COMPARISON, "IS NOT DISTINCT FROM",
		                                    Expr::Column(src, "k" + std::to_string(i)), std::move(key)));
	}
	frames.pop_back();
	rows.where.push_back(Expr::Wrap(ExprType::EXISTS, std::move(passing), false));
}

std::unique_ptr<Expr> Binder::BindOverQueryRows(const AstNode &node, const AstNode *per,
                                                const AstNode *group_inner) {
	// The aggregate over a copy of the query's FROM and WHERE, ungrouped: over all filtered rows, or over those
	// sharing the outer row's values of `per` (an aggregate grouped by other keys than the query's). With
	// `group_inner`, the copy computes that aggregate once per value of its own keys instead, as column "v".
	auto parts = SplitAggregate(group_inner ? *group_inner : node);
	auto locals = AggregateLocals(group_inner ? *group_inner : node);
	std::vector<std::unique_ptr<Expr>> outer_keys;
	if (per) {
		for (auto &key : per->children) {
			outer_keys.push_back(BindValue(*key, BindPosition::VALUE));
		}
	}
	// Taken after the keys are bound: a key may add joins to this frame, which the copy must hold too.
	auto &frame = Current();
	auto sub = frame.select->Copy();
	if (sub->where.size() > frame.plain_conditions) {
		sub->where.resize(frame.plain_conditions);
	}
	// The copy repeats every subquery of the query's FROM and WHERE: they count again.
	CountQueryLevels(CountSubqueries(*sub));
	sub->projections.clear();
	sub->group_by.clear();
	sub->rollup = false;
	sub->having.clear();
	sub->qualify.clear();
	sub->order_by.clear();
	sub->limit.clear();
	sub->distinct = false;
	auto joins = frame.member_joins;
	auto *raw = sub.get();
	PushFrame(raw);
	Current().member_joins = joins;
	// Fresh aliases, so that the copy's names never shadow the outer row it correlates with, nor are shadowed by
	// those of the subqueries it holds (which may read the copy's rows).
	std::vector<std::string> aliases, inner;
	VisitSelectParts<Select>(
	    *raw, 0,
	    [&](Select &s, size_t d) {
		    for (auto &src : s.sources) {
			    if (d > 0) {
				    inner.push_back(src.alias); // a subquery's own
			    }
		    }
	    },
	    [](Expr &, size_t) {});
	for (auto &src : raw->sources) {
		aliases.push_back(src.alias);
		src.alias.clear();
	}
	for (size_t i = 0; i < raw->sources.size(); i++) {
		raw->sources[i].alias = UniqueAlias(aliases[i], inner);
	}
	KeepPassingGroups(*frame.select, frame.plain_conditions == SIZE_MAX);
	// The query's variables read from the copy: same source positions, one frame further in. Those are the ones
	// whose sources stand in the copied select, also the variables of an aggregate whose own subquery it is.
	// A value variable bound to a column of the copied select reads the copy's column.
	std::vector<std::pair<std::string, size_t>> moved, moved_values;
	for (auto &entry : variables) {
		auto &var = entry.second;
		if (var.frame == frames.size() - 2 && !var.pending && !var.is_value && !var.deferred) {
			moved.emplace_back(entry.first, var.frame);
			var.frame = frames.size() - 1;
		}
		if (var.is_value && var.binding && var.binding_frame == frames.size() - 2 && ReadsOwnSelectOnly(*var.binding)) {
			moved_values.emplace_back(entry.first, var.binding_frame);
			var.binding_frame = frames.size() - 1;
		}
	}
	AddLocalSources(locals);
	if (per) {
		for (size_t i = 0; i < per->children.size(); i++) {
			auto inner = BindValue(*per->children[i], BindPosition::VALUE);
			// The outer row's key, read one select out: so are the outer row's values that a subquery of the key
			// reads (an aggregate of each row's own, as the key, correlates with that row).
			VisitExprParts<Select>(*outer_keys[i], 0, [](Select &, size_t) {}, [](Expr &e, size_t depth) {
				if ((e.type == ExprType::COLUMN || e.entity_count) && e.outer >= depth) {
					e.outer++;
				}
			});
			// NULL keys group together, as GROUP BY does.
			raw->where.push_back(Expr::Make(ExprType::COMPARISON, "IS NOT DISTINCT FROM", std::move(inner),
			                                std::move(outer_keys[i])));
		}
	}
	if (group_inner) {
		for (auto &key : parts.per->children) {
			raw->group_by.push_back(BindValue(*key, BindPosition::VALUE));
		}
		auto agg = AggregateCall(*group_inner, parts.arg, group_inner->name, parts.filters, parts.separator);
		raw->projections.push_back({std::move(agg), "v", true});
	} else {
		// The copy's one aggregate: with variables of its own, its conditions are the copy's (the same value over
		// the rows they keep), so that they join what they relate instead of filtering every pairing of them.
		bool own_rows = !locals.empty();
		auto agg = AggregateCall(node, parts.arg, node.name, parts.filters, parts.separator, own_rows);
		if (own_rows && agg->filter) {
			raw->where.push_back(std::move(agg->filter));
		}
		raw->projections.push_back({std::move(agg), "", false});
	}
	ReleaseLocals(locals);
	for (auto &m : moved) {
		variables.at(m.first).frame = m.second;
	}
	for (auto &m : moved_values) {
		variables.at(m.first).binding_frame = m.second;
	}
	frames.pop_back();
	return Expr::Wrap(ExprType::SUBQUERY, std::move(sub));
}

std::unique_ptr<Expr> Binder::BindOverGroups(const AstNode &node, const AstNode &inner, bool over_all_rows) {
	// An aggregate of a per-group aggregate: the inner one once per value of its keys (over the query's rows, or
	// over those of the outer row's group), then the outer one over those values. Its value is the same on every
	// row of the group, so ANY_VALUE makes it a value of the grouped (or wholly aggregated) query; in a filter that
	// compares each row with it, it is a value of the row.
	auto &frame = Current();
	const AstNode *correlate =
	    !over_all_rows && frame.grouping && !frame.grouping->children.empty() ? frame.grouping : nullptr;
	auto groups = BindOverQueryRows(node, correlate, &inner);
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	auto src = AddSource("groups", "", "", JoinType::FROM, nullptr);
	sub->sources[src].derived_select = std::move(groups->subquery);
	// The copy was made to stand one level inside this query; it stands two levels in, within `sub`.
	ShiftOuterReads(*sub->sources[src].derived_select);
	auto agg = Expr::Make(ExprType::AGGREGATE, SqlAggregateName(node.name), Expr::Column(src, "v"));
	sub->projections.push_back({std::move(agg), "", false});
	frames.pop_back();
	auto value = Expr::Wrap(ExprType::SUBQUERY, std::move(sub));
	if (!frame.filter_aggregates_over_rows) {
		value = Expr::Make(ExprType::AGGREGATE, "ANY_VALUE", std::move(value));
	}
	if (node.name == "count") {
		// Over no rows at all there are no groups to count: 0, as any count of nothing.
		return Expr::Make(ExprType::COALESCE, "", std::move(value), Expr::Constant("0"));
	}
	return value;
}

//! Whether the value reads a column of its own select (a star counts as one), subqueries aside.
static bool ReadsOwnColumn(const Expr &e) {
	if ((e.type == ExprType::COLUMN && e.outer == 0) || e.type == ExprType::STAR) {
		return true;
	}
	if (e.filter && ReadsOwnColumn(*e.filter)) {
		return true;
	}
	return std::any_of(e.args.begin(), e.args.end(), [](const std::unique_ptr<Expr> &a) { return ReadsOwnColumn(*a); });
}

static const AstNode *PerGroupArgument(const AstNode *arg) {
	// The argument when it is itself an aggregate with keys of its own: count(p).per(c) inside sum(...).
	if (!arg || !arg->Is(NodeKind::CALL) || !SqlAggregateName(arg->name)) {
		return nullptr;
	}
	for (auto &child : arg->children) {
		if (child->Is(NodeKind::GROUPING) && !child->children.empty()) {
			return arg;
		}
		if (child->Is(NodeKind::CONSTANT) && child->name == "lumo_scalar_agg") {
			return nullptr;
		}
	}
	return nullptr;
}

//! Whether each part of the aggregate `node` that reads a variable of the query (one `is_query_variable` names) is
//! one of its grouping keys `per` as written, or reads an entity that is one: then its value on a row follows from
//! the row's keys alone.
static bool ReadsQueryThroughKeysAlone(const AstNode &node, const AstNode &per,
                                       const std::function<bool(const std::string &)> &is_query_variable,
                                       const std::function<const AstNode *(const std::string &)> &declaration) {
	// A key that is an entity fixes whatever is read of that entity.
	std::set<std::string> keys, key_entities;
	for (auto &key : per.children) {
		keys.insert(PrintAst(*key));
		if (key->Is(NodeKind::VARIABLE)) {
			key_entities.insert(key->name);
		}
	}
	std::function<bool(const AstNode &)> through = [&](const AstNode &n) {
		if (keys.count(PrintAst(n))) {
			return true;
		}
		std::vector<std::string> named;
		if (n.Is(NodeKind::VARIABLE)) {
			named.push_back(n.name);
		} else if (n.Is(NodeKind::MEMBER)) {
			auto parts = SplitOn(n.value, '\x01');
			if (parts.size() == 3 && parts[0].compare(0, 3, "jt_") == 0) {
				named = {parts[0].substr(3), parts[2]};
			} else {
				named.push_back(n.value);
			}
		} else if (n.Is(NodeKind::MEMBERSHIP) || n.Is(NodeKind::VALUE_MEMBERSHIP)) {
			named.push_back(n.value);
			if (!n.children.empty() && n.children[0]->Is(NodeKind::CONSTANT)) {
				named.push_back(n.children[0]->value);
			}
		}
		for (auto &name : named) {
			if (key_entities.count(name) || !is_query_variable(name)) {
				continue;
			}
			// An entity a key navigates to (the variable a navigation written as a key declares) is that key.
			auto *declared = declaration(name);
			if (!declared || declared->children.size() != 1 || !keys.count(PrintAst(*declared->children[0]))) {
				return false;
			}
		}
		for (auto &child : n.children) {
			if (!child->Is(NodeKind::GROUPING) && !through(*child)) {
				return false;
			}
		}
		return true;
	};
	for (auto &child : node.children) {
		if (!child->Is(NodeKind::GROUPING) && !through(*child)) {
			return false;
		}
	}
	return true;
}

static const AstNode *AggregateArgument(const AstNode &aggregate) {
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeKind::GROUPING) && !child->Is(NodeKind::FILTERS) && !child->Is(NodeKind::CONSTANT)) {
			return child.get();
		}
	}
	return nullptr;
}

//! Whether an aggregate of `projections` other than `self` answers otherwise over rows repeated: all but the
//! smallest and largest values, a count of entities (each counted once) and an aggregate of the very values `self`
//! reads (repeated alike).
static bool ReadsRepeatedRows(const AstNode *projections, const AstNode &self) {
	if (!projections) {
		return false;
	}
	auto *own = AggregateArgument(self);
	auto own_text = own ? PrintAst(*own) : std::string();
	std::function<bool(const AstNode &, size_t)> visit = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
			return depth > MAX_AST_DEPTH;
		}
		if (&node != &self && node.Is(NodeKind::CALL) && IsAggregateName(node.name)) {
			if (node.name == "min" || node.name == "max") {
				return false;
			}
			auto *arg = AggregateArgument(node);
			if (arg && own && PrintAst(*arg) == own_text) {
				return false;
			}
			return !(node.name == "count" && arg && arg->Is(NodeKind::VARIABLE) && arg->children.empty());
		}
		return std::any_of(node.children.begin(), node.children.end(),
		                   [&](const std::unique_ptr<AstNode> &child) { return visit(*child, depth + 1); });
	};
	return visit(*projections, 0);
}

std::unique_ptr<Expr> Binder::BindAggregate(const AstNode &node, BindPosition position) {
	auto parts = SplitAggregate(node);
	auto locals = AggregateLocals(node);
	auto &frame = Current();
	if (auto inner = PerGroupArgument(parts.arg)) {
		bool outer_keys_are_query_keys = !parts.per || parts.per->children.empty() || SameKeys(parts.per, frame.grouping);
		// Marked as one value over all of a grouped query's rows, it reads every group of the inner keys.
		bool over_all_rows = parts.scalar && frame.grouped;
		if (locals.empty() && AggregateLocals(*inner).empty() && !parts.filters && !parts.separator &&
		    (!parts.scalar || over_all_rows) && outer_keys_are_query_keys && SqlAggregateName(node.name)) {
			return BindOverGroups(node, *inner, over_all_rows);
		}
	}
	// An aggregate over its own variables alone reads none of the query's rows: a subquery of its own, whatever
	// the query groups by.
	bool reads_query = false;
	{
		std::set<std::string> inside;
		for (auto &child : node.children) {
			if (!child->Is(NodeKind::GROUPING)) {
				CollectVariables(*child, inside, false);
			}
		}
		for (auto &name : inside) {
			reads_query = reads_query || (!locals.count(name) && variables.count(name) > 0);
		}
	}
	bool own_keys = parts.per && !parts.per->children.empty();
	// In a filter that compares rows with aggregates beside shown ones: over the rows of the plain conditions, all
	// of them (a row stands in several groups of a rollup), those of the aggregate's own keys, or those of the
	// query's group.
	bool over_rows = frame.filter_aggregates_over_rows && (locals.empty() || reads_query);
	if ((parts.scalar && frame.grouped && (locals.empty() || reads_query)) ||
	    (over_rows && !own_keys && (!frame.grouped || frame.select->rollup))) {
		return BindOverQueryRows(node, nullptr);
	}
	if (locals.empty() && own_keys && (!SameKeys(parts.per, frame.grouping) || frame.filter_aggregates_over_rows)) {
		return BindOverQueryRows(node, parts.per);
	}
	if (over_rows && !own_keys) {
		return BindOverQueryRows(node, frame.grouping);
	}
	if (!locals.empty() && own_keys && reads_query &&
	    !ReadsQueryThroughKeysAlone(
	        node, *parts.per,
	        [&](const std::string &name) { return !locals.count(name) && variables.count(name) > 0; },
	        [&](const std::string &name) {
		        auto found = variables.find(name);
		        return found == variables.end() ? nullptr : found->second.node;
	        })) {
		// Variables of its own beside query rows it reads other than through its keys (the customers of a city,
		// per city): one value per key over all the query's rows of that key, never one per row.
		return BindOverQueryRows(node, parts.per);
	}
	// Navigations only this aggregate reads, from entities a group holds several of: read by each of its rows.
	bool navigations_only = !locals.empty();
	for (auto &name : locals) {
		auto &var = variables.at(name);
		navigations_only = navigations_only && !var.is_value && var.node && !var.node->children.empty() && !var.walk;
	}
	if (navigations_only && frame.grouped && !parts.scalar && !frame.filter_aggregates_over_rows &&
	    (!own_keys || SameKeys(parts.per, frame.grouping)) && GroupHoldsSeveralRows(locals)) {
		return BindOverOwnRowsOfEachRow(node, parts.arg, parts.filters, parts.separator, locals);
	}
	if (!locals.empty()) {
		if (own_keys && !parts.filters) {
			// Grouped by keys of its own without conditions of its own, the aggregate runs over the rows it stands
			// in: a variable of its argument that nothing relates to those rows pairs with each of them, so a row
			// stays only when that variable has rows at all. The aggregate itself stays one value per key.
			// A walk's bound end is related to those rows through the walk.
			std::set<std::string> walk_ends;
			for (auto &name : locals) {
				if (auto *node = variables.at(name).node) {
					WalkEndNames(*node, walk_ends);
				}
			}
			for (auto &name : locals) {
				auto &var = variables.at(name);
				if (var.is_value || (var.node && !var.node->children.empty()) || walk_ends.count(name)) {
					continue;
				}
				auto rows = std::unique_ptr<Select>(new Select());
				PushFrame(rows.get());
				AddLocalSources({name});
				ReleaseLocals({name});
				frames.pop_back();
				Current().select->where.push_back(Expr::Wrap(ExprType::EXISTS, std::move(rows), false));
			}
		}
	}
	std::set<std::string> fixed;
	bool per_row = false;
	// Ungrouped, the query's rows are one group holding them all: a many-valued member only this aggregate reads
	// is listed by each row as well, where another aggregate beside it would read the rows its values repeat.
	if (locals.empty() && (frame.grouped || ReadsRepeatedRows(frame.projections, node)) && !parts.scalar &&
	    AggregatesOwnBridgeOfGroup(node, fixed, per_row) && per_row) {
		return BindOverOwnRowsOfEachRow(node, parts.arg, parts.filters, parts.separator);
	}
	if (!locals.empty() || (frame.grouped && !parts.scalar && AggregatesOwnBridgeOfGroup(node, fixed, per_row))) {
		// Variables only this aggregate mentions, or a many-valued member of an entity the group fixes that only
		// aggregates read: a correlated subquery over them. Joined to the query's rows, two such members would
		// multiply each other's rows, and every other aggregate's.
		for (auto &name : fixed) {
			// The subquery reads the entity's key, which the group fixes: grouping by it as well keeps every group.
			AddGroupKey(ColumnOf(variables.at(name), KeyColumnOf(variables.at(name))));
		}
		auto sub = std::unique_ptr<Select>(new Select());
		PushFrame(sub.get());
		AddLocalSources(locals, AggregateScope(node));
		auto agg = AggregateCall(node, parts.arg, node.name, parts.filters, parts.separator, true);
		// DuckDB takes an aggregate whose arguments read only the enclosing query's columns for one of that query:
		// its own conditions stay its FILTER then, which reads the subquery's rows and keeps it the subquery's.
		bool reads_own_rows = std::any_of(agg->args.begin(), agg->args.end(),
		                                  [](const std::unique_ptr<Expr> &a) { return ReadsOwnColumn(*a); });
		if (agg->filter && (reads_own_rows || !ReadsOwnColumn(*agg->filter))) {
			sub->where.push_back(std::move(agg->filter));
		}
		sub->projections.push_back({std::move(agg), "", false});
		ReleaseLocals(locals);
		frames.pop_back();
		if (Current().grouped && !parts.scalar && !GroupHoldsSeveralRows(locals)) {
			// Every entity of the query's rows is fixed by the group, so each column of theirs the subquery reads
			// has one value per group: grouping by it keeps every group, and DuckDB asks for it.
			std::vector<std::unique_ptr<Expr>> reads;
			VisitSelectExprs(*sub, 0, [&](Expr &e, size_t depth) {
				if (e.type == ExprType::COLUMN && e.outer == depth + 1) {
					reads.push_back(Expr::Column(e.source, e.column));
				}
			});
			for (auto &read : reads) {
				AddGroupKey(std::move(read));
			}
		}
		return Expr::Wrap(ExprType::SUBQUERY, std::move(sub));
	}
	return AggregateCall(node, parts.arg, node.name, parts.filters, parts.separator);
}

std::unique_ptr<Expr> Binder::BindOverOwnRowsOfEachRow(const AstNode &node, const AstNode *arg,
                                                       const AstNode *filters, const AstNode *separator,
                                                       const std::set<std::string> &locals) {
	// Each of the query's rows lists the values its entities' member holds (a correlated subquery); the aggregate
	// runs over every value the group's rows list, so a value counts once for each row that reads it, and another
	// aggregate's member never multiplies it: func(flatten(LIST((SELECT LIST(v) ...)))).
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	AddLocalSources(locals, AggregateScope(node));
	auto agg = AggregateCall(node, arg, node.name, filters, separator, true);
	ReleaseLocals(locals);
	frames.pop_back();
	// As in any subquery of an aggregate: a list of the enclosing query's columns alone keeps its conditions as its
	// FILTER, which makes it the subquery's.
	bool reads_own_rows = std::any_of(agg->args.begin(), agg->args.end(),
	                                  [](const std::unique_ptr<Expr> &a) { return ReadsOwnColumn(*a); });
	if (agg->filter && (reads_own_rows || !ReadsOwnColumn(*agg->filter))) {
		sub->where.push_back(std::move(agg->filter));
	}
	bool distinct = agg->distinct;
	std::unique_ptr<Expr> separator_value;
	if (agg->args.size() > 1) {
		separator_value = std::move(agg->args[1]);
		agg->args.resize(1);
	}
	agg->text = "LIST";
	agg->distinct = false;
	agg->entity_count = false;
	sub->projections.push_back({std::move(agg), "", false});
	auto values = Expr::Make(ExprType::FUNCTION, "flatten",
	                         Expr::Make(ExprType::AGGREGATE, "LIST", Expr::Wrap(ExprType::SUBQUERY, std::move(sub))));
	if (distinct) {
		values = Expr::Make(ExprType::FUNCTION, "list_distinct", std::move(values));
	}
	auto name = SqlAggregateName(node.name);
	std::string lower;
	for (auto c : std::string(name)) {
		lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	auto result = Expr::Make(ExprType::FUNCTION, "list_aggregate", std::move(values), Expr::Constant("'" + lower + "'"));
	if (separator_value) {
		result->args.push_back(std::move(separator_value));
	}
	if (lower == "count") {
		// Over no rows at all (an ungrouped query whose filters keep none) there is no list: nothing counted is 0.
		auto counted = Expr::Make(ExprType::COALESCE, "");
		counted->args.push_back(std::move(result));
		counted->args.push_back(Expr::Constant("0"));
		return counted;
	}
	return result;
}

std::unique_ptr<Expr> Binder::BindExists(const AstNode &count, bool negated) {
	// exists / not_exists: a correlated [NOT] EXISTS over the count's argument and its own conditions; its grouping
	// keys correlate, they do not group the query.
	auto parts = SplitAggregate(count);
	auto locals = AggregateLocals(count);
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	AddLocalSources(locals, AggregateScope(count));
	std::vector<const AstNode *> own_conditions;
	auto unbound = UnboundValueVariables();
	if (parts.filters) {
		own_conditions = UnifiedConditions(*parts.filters);
	}
	std::vector<const AstNode *> subjects;
	if (parts.arg && parts.arg->Is(NodeKind::CALL) && parts.arg->name == "distinct") {
		// exists(a, b): every subject exists
		for (auto &child : parts.arg->children) {
			subjects.push_back(child.get());
		}
	} else if (parts.arg) {
		subjects.push_back(parts.arg);
	}
	for (auto *value : subjects) {
		if (value->Is(NodeKind::VARIABLE) && value->value != "Primitive") {
			// An entity of the subquery's own FROM exists when its row does: its key is tested only where DuckDB
			// does not already hold it non-null.
			auto &var = LookUpVariable(value->name, *value);
			bool own_row = !var.cte_backed && !var.is_relation && !var.optional && var.frame == frames.size() - 1 &&
			               (sub->sources[var.source].key_not_null || var.keyless) &&
			               sub->sources[var.source].join != JoinType::LEFT;
			if (!own_row) {
				for (auto &column : EntityKeyColumns(var)) {
					sub->where.push_back(Expr::Make(ExprType::IS_NOT_NULL, "", ColumnOf(var, column)));
				}
			}
		} else {
			auto bound = BindValue(*value, BindPosition::VALUE);
			sub->where.push_back(Expr::Make(ExprType::IS_NOT_NULL, "", std::move(bound)));
		}
	}
	for (auto *f : own_conditions) {
		sub->where.push_back(BindExistenceConjunct(*f));
	}
	ReleaseValueBindings(unbound);
	ReleaseLocals(locals);
	frames.pop_back();
	return Expr::Wrap(ExprType::EXISTS, std::move(sub), negated);
}

std::unique_ptr<Expr> Binder::BindCarrierArm(const AstNode &node, BindPosition position) {
	// [6,,,V[11,,,c...]]: V when every condition holds, else NULL. Over an aggregate V the conditions filter the
	// aggregated rows instead, which a grouped query can compute.
	const AstNode *value = nullptr;
	const AstNode *conditions = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::FILTERS)) {
			conditions = child.get();
		} else if (!value) {
			value = child.get();
		} else {
			ThrowInvalid("malformed AST: a case arm holds one value and its conditions at offset " +
			             std::to_string(node.offset));
		}
	}
	if (!value) {
		ThrowInvalid("malformed AST: a case arm without a value at offset " + std::to_string(node.offset));
	}
	std::vector<std::unique_ptr<Expr>> bound_conditions;
	if (conditions) {
		for (auto &c : conditions->children) {
			// A variable that only this arm's conditions mention is quantified there, as in one arm of "|".
			auto quantified = BindQuantified(*c, false);
			bound_conditions.push_back(quantified ? std::move(quantified) : BindValue(*c, BindPosition::FILTER));
		}
	}
	auto condition = AndAll(std::move(bound_conditions));
	auto bound_value = BindValue(*value, position == BindPosition::FILTER ? BindPosition::VALUE : position);
	if (!condition) {
		return bound_value;
	}
	if (bound_value->type == ExprType::AGGREGATE) {
		bound_value->filter = bound_value->filter
		                          ? Expr::Make(ExprType::AND, "", std::move(bound_value->filter), std::move(condition))
		                          : std::move(condition);
		return bound_value;
	}
	return Expr::Make(ExprType::CASE_WHEN, "", std::move(condition), std::move(bound_value));
}

} // namespace lumo
