// lumo: ranking and window functions, and the per-partition top-k cut.
//
// Every form carries a grouping section [12,,,part] (the partition) and, except the *_over aggregates, a
// sort-keys section [6,sort_keys,,[6,sort_key_ASC|DESC,,e]...].
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

// An explicit frame is needed because SQL's default frame with an ORDER BY stops at the current
// row and its ties, so last_value would return a value from the current tie group instead of the
// partition's last one.
static const char *WHOLE_PARTITION = "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
// ROWS rather than the default RANGE keeps tied rows apart: two rows with equal sort keys and
// values 5 and 7 accumulate to 5 and 12, where the default frame would give 12 for both.
static const char *RUNNING = "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";

// This set must stay in step with the branches of BindWindow. Its last branch takes whatever is
// left as an aggregate ending in _over and falls back to COUNT, so a name added here alone would
// be bound as a count.
bool Binder::IsWindowName(const std::string &name) {
	static const std::set<std::string> names = {
	    "rank",       "dense_rank", "percent_rank", "cume_dist", "row_number", "first_value", "last_value",
	    "nth_value",  "cumsum_asc", "cummax_asc",   "cummin_asc", "sum_over",  "avg_over",    "min_over",
	    "max_over",   "count_over", "lag",          "lead"};
	return names.count(name) > 0;
}

bool Binder::IsTopKName(const std::string &name) {
	return name == "top" || name == "bottom" || name == "top_distinct" || name == "bottom_distinct";
}

// Appends to out, so keys already there keep precedence. The bottom forms pass reverse to flip
// each key's direction and reuse the same "first k rows" logic as top.
void Binder::BindSortKeys(const AstNode &keys, std::vector<OrderKey> &out, bool reverse) {
	for (auto &key : keys.children) {
		if (!key->Is(NodeKind::CALL) || (key->name != "sort_key_ASC" && key->name != "sort_key_DESC") ||
		    key->children.size() != 1) {
			ThrowInvalid("malformed AST: expected [6,sort_key_ASC|sort_key_DESC,,<expr>] at offset " +
			             std::to_string(key->offset));
		}
		if (key->children[0]->Is(NodeKind::CONSTANT)) {
			continue; // a constant orders nothing
		}
		bool desc = key->name == "sort_key_DESC";
		// The inequality acts as an exclusive or: DESC with reverse gives true != true, hence
		// ascending, while ASC with reverse gives false != true, hence descending.
		out.push_back({BindValue(*key->children[0], BindPosition::VALUE), desc != reverse});
	}
}

// Returns SQL text that is either a non-negative integer or a parameter marker; anything else
// throws. Booleans are accepted as 1 and 0.
std::string Binder::BindLimit(const std::string &text, const AstNode &at) const {
	if (text == "True" || text == "true") {
		return "1";
	}
	if (text == "False" || text == "false") {
		return "0";
	}
	// A parameter may arrive as its marker literal or as the text form Parameter(<name>).
	if (text.compare(0, 10, "Parameter(") == 0 && text.back() == ')') {
		// The prefix "Parameter(" has 10 characters and the closing parenthesis 1, so
		// "Parameter(k)", 12 long, yields substr(10, 1) = "k" and the marker '__LUMO_PARAM_k__'.
		// Text whose marker fails the check falls through to the constant check below.
		auto marker = "'__LUMO_PARAM_" + text.substr(10, text.size() - 11) + "__'";
		if (IsParameterMarker(marker)) {
			return marker;
		}
	}
	auto checked = CheckConstant(text);
	if (checked.kind == CheckedConstant::Kind::PARAMETER) {
		return checked.sql;
	}
	if (checked.kind != CheckedConstant::Kind::INTEGER || text[0] == '-') {
		ThrowInvalid("malformed AST: a limit must be a non-negative integer or a parameter, got \"" + Excerpt(text) +
		             "\" at offset " + std::to_string(at.offset));
	}
	return checked.sql;
}

// Sorts the children into roles first, whatever order they come in, and binds them afterwards, so
// the argument list is built in the order the SQL function expects. The first child without a
// recognized role is the argument; a second one is an error.
std::unique_ptr<Expr> Binder::BindWindow(const AstNode &node) {
	const std::string &name = node.name;
	const AstNode *arg = nullptr, *partition = nullptr, *sort_keys = nullptr, *index = nullptr, *offset = nullptr,
	              *fallback = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::GROUPING)) {
			partition = child.get();
		} else if (child->Is(NodeKind::CALL) && child->name == "sort_keys") {
			sort_keys = child.get();
		} else if (child->Is(NodeKind::CALL) && child->name == "window_index") {
			index = child.get();
		} else if (child->Is(NodeKind::CALL) && child->name == "lag_offset") {
			offset = child.get();
		} else if (child->Is(NodeKind::CALL) && child->name == "lag_default") {
			fallback = child.get();
		} else if (!arg) {
			arg = child.get();
		} else {
			ThrowInvalid("malformed AST: window function \"" + name + "\" has an unexpected part at offset " +
			             std::to_string(child->offset));
		}
	}
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = ExprType::WINDOW;
	auto one_child = [&](const AstNode *part) {
		if (part->children.size() != 1) {
			ThrowInvalid("malformed AST: \"" + part->name + "\" takes one value at offset " +
			             std::to_string(part->offset));
		}
		return BindValue(*part->children[0], BindPosition::VALUE);
	};
	auto need_arg = [&]() {
		if (!arg) {
			ThrowInvalid("malformed AST: window function \"" + name + "\" needs an argument at offset " +
			             std::to_string(node.offset));
		}
		e->args.push_back(BindValue(*arg, BindPosition::VALUE));
	};
	bool ordered = true;
	if (name == "rank" || name == "dense_rank" || name == "percent_rank" || name == "cume_dist" ||
	    name == "row_number") {
		e->text = name;
	} else if (name == "first_value" || name == "last_value" || name == "nth_value") {
		e->text = name;
		need_arg();
		if (name == "nth_value") {
			if (!index) {
				ThrowInvalid("malformed AST: nth_value needs [6,window_index,,n] at offset " +
				             std::to_string(node.offset));
			}
			// Pushed after the value, since nth_value takes the value first and the position
			// second.
			e->args.push_back(one_child(index));
		}
		e->frame = WHOLE_PARTITION;
	} else if (name == "cumsum_asc" || name == "cummax_asc" || name == "cummin_asc") {
		e->text = name == "cumsum_asc" ? "SUM" : (name == "cummax_asc" ? "MAX" : "MIN");
		need_arg();
		e->frame = RUNNING;
	} else if (name == "lag" || name == "lead") {
		e->text = name == "lag" ? "LAG" : "LEAD";
		need_arg();
		// The offset is written out even when absent because the default value is the third
		// argument of LAG and LEAD and can only follow an offset.
		e->args.push_back(offset ? one_child(offset) : Expr::Constant("1"));
		if (fallback) {
			e->args.push_back(one_child(fallback));
		}
	} else {
		// sum_over, avg_over, min_over, max_over, count_over: the aggregate over the whole partition.
		ordered = false;
		// Cuts the 5 characters of "_over": "count_over" has 10, which leaves "count".
		auto base = name.substr(0, name.size() - 5);
		e->text = base == "sum" ? "SUM" : base == "avg" ? "AVG" : base == "min" ? "MIN" : base == "max" ? "MAX" : "COUNT";
		if (arg) {
			e->args.push_back(BindValue(*arg, BindPosition::VALUE));
		} else if (base == "count") {
			// Only count has a meaning without an argument, as COUNT(*); the other aggregates
			// throw.
			e->args.push_back(Expr::Make(ExprType::STAR, ""));
		} else {
			ThrowInvalid("malformed AST: \"" + name + "\" needs an argument at offset " + std::to_string(node.offset));
		}
	}
	if (partition) {
		for (auto &key : partition->children) {
			// A constant puts all rows in the same group, so leaving it out does not change the
			// partitions.
			if (!key->Is(NodeKind::CONSTANT)) {
				e->partition.push_back(BindValue(*key, BindPosition::VALUE));
			}
		}
	}
	if (sort_keys && ordered) {
		BindSortKeys(*sort_keys, e->order, false);
	}
	// Ranks on the default road come back in rank order: partition, then the rank's own keys.
	auto &select = *Current().select;
	bool is_rank = name == "rank" || name == "dense_rank" || name == "percent_rank" || name == "cume_dist" ||
	               name == "row_number";
	// Applies in the outermost frame and only while no order is set, so an earlier ORDER BY wins
	// and, of several rank functions in one query, the first one with keys decides. The
	// expressions are copied because the window keeps its own.
	if (is_rank && frames.size() == 1 && select.order_by.empty()) {
		for (auto &p : e->partition) {
			select.order_by.push_back({p->Copy(), false});
		}
		for (auto &o : e->order) {
			select.order_by.push_back({o.expr->Copy(), o.descending});
		}
	}
	return e;
}

// Adds a row_number window to the QUALIFY conditions of the current query and orders the result by
// the same keys. Without a partition the whole input counts as one group.
void Binder::BindGroupedTopK(const AstNode &node) {
	// [6,top|bottom|top_distinct|bottom_distinct,<k>,[12,,,part][6,sort_keys,,...]]: keep the first k rows of each
	// partition in key order, with no tie extension.
	auto &select = *Current().select;
	const AstNode *partition = nullptr, *sort_keys = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::GROUPING)) {
			partition = child.get();
		} else if (child->Is(NodeKind::CALL) && child->name == "sort_keys") {
			sort_keys = child.get();
		} else {
			ThrowInvalid("malformed AST: unexpected part of a top-k filter at offset " + std::to_string(child->offset));
		}
	}
	if (Current().window_filters) {
		// Its row numbers would count the rows before the window's conditions, not the rows they keep.
		ThrowBinder("a top-k per partition beside a condition on a window function (offset " +
		            std::to_string(node.offset) + ") is not supported");
	}
	// For bottom with an ascending key the window sorts descending, so the last rows get the
	// lowest numbers and pass the same "<=" test.
	bool reverse = node.name == "bottom" || node.name == "bottom_distinct";
	if (node.name == "top_distinct" || node.name == "bottom_distinct") {
		select.distinct = true;
	}
	auto row = std::unique_ptr<Expr>(new Expr());
	row->type = ExprType::WINDOW;
	row->text = "row_number";
	if (partition) {
		for (auto &key : partition->children) {
			if (!key->Is(NodeKind::CONSTANT)) {
				row->partition.push_back(BindValue(*key, BindPosition::VALUE));
			}
		}
	}
	if (sort_keys) {
		BindSortKeys(*sort_keys, row->order, reverse);
	}
	// The copies must be taken before row is moved into the comparison below. They are appended,
	// so any order the query already has stays in front.
	for (auto &p : row->partition) {
		select.order_by.push_back({p->Copy(), false});
	}
	for (auto &o : row->order) {
		select.order_by.push_back({o.expr->Copy(), o.descending});
	}
	auto limit = BindLimit(node.value, node);
	// With k = 3 this keeps row numbers 1 to 3. Tied rows still get distinct numbers, so a
	// partition never yields more than k rows, and k = 0 keeps none.
	select.qualify.push_back(Expr::Make(ExprType::COMPARISON, "<=", std::move(row), Expr::Constant(limit)));
}

} // namespace lumo
