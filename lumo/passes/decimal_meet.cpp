// lumo: IR pass; numbers of different decimal types that meet get a type that holds them all (see the header).
#include "lumo/passes/decimal_meet.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

constexpr int MAX_DIGITS = 38;
//! The integer digits a widened scale must leave: every BIGINT still fits.
constexpr int KEPT_INTEGER_DIGITS = 18;

NumberKind Exact(int integer_digits, int scale) {
	NumberKind k;
	k.kind = NumberKind::Kind::EXACT;
	k.integer_digits = integer_digits;
	k.scale = scale;
	return k;
}

NumberKind Approximate() {
	NumberKind k;
	k.kind = NumberKind::Kind::APPROXIMATE;
	return k;
}

bool IsNull(const Expr &e) {
	return e.type == ExprType::CONSTANT && e.text == "NULL";
}

//! A number constant as the binder writes it: digits with an optional point, negative ones in parentheses.
NumberKind ConstantKind(const std::string &text) {
	std::string t = text;
	if (t.size() > 2 && t.front() == '(' && t.back() == ')') {
		t = t.substr(1, t.size() - 2);
	}
	if (!t.empty() && t[0] == '-') {
		t = t.substr(1);
	}
	if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos ||
	    std::count(t.begin(), t.end(), '.') > 1 || !std::isdigit(static_cast<unsigned char>(t[0]))) {
		return NumberKind();
	}
	auto point = t.find('.');
	int integer_digits = static_cast<int>(point == std::string::npos ? t.size() : point);
	int scale = point == std::string::npos ? 0 : static_cast<int>(t.size() - point - 1);
	return Exact(std::max(integer_digits, 1), scale);
}

//! DECIMAL(p,s) or another number type name as a cast writes it.
NumberKind TypeNameKind(const std::string &name) {
	std::string upper;
	for (char c : name) {
		if (c != ' ') {
			upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		}
	}
	if (upper == "DOUBLE" || upper == "FLOAT" || upper == "REAL") {
		return Approximate();
	}
	if (upper == "BIGINT") {
		return Exact(19, 0);
	}
	if (upper == "INTEGER" || upper == "INT") {
		return Exact(10, 0);
	}
	int precision = 0;
	int scale = 0;
	char close = 0;
	if (std::sscanf(upper.c_str(), "DECIMAL(%d,%d%c", &precision, &scale, &close) == 3 && close == ')' &&
	    precision >= 1 && precision <= MAX_DIGITS && scale >= 0 && scale <= precision) {
		return Exact(precision - scale, scale);
	}
	return NumberKind();
}

//! The kind that several numbers meeting in one type take, or UNKNOWN when any is unknown.
NumberKind Meet(const std::vector<NumberKind> &kinds) {
	NumberKind met;
	bool any = false;
	for (auto &k : kinds) {
		if (k.kind == NumberKind::Kind::UNKNOWN) {
			return NumberKind();
		}
		if (!any) {
			met = k;
			any = true;
		} else if (met.kind == NumberKind::Kind::APPROXIMATE || k.kind == NumberKind::Kind::APPROXIMATE) {
			met = Approximate();
		} else {
			met = Exact(std::max(met.integer_digits, k.integer_digits), std::max(met.scale, k.scale));
		}
	}
	return met;
}

//! The type the numbers meet in when DuckDB's own would drop scale, or empty when it would not.
std::string WidenedType(const NumberKind &met) {
	if (met.kind != NumberKind::Kind::EXACT || met.integer_digits + met.scale <= MAX_DIGITS) {
		return std::string();
	}
	if (MAX_DIGITS - met.scale >= KEPT_INTEGER_DIGITS) {
		return "DECIMAL(" + std::to_string(MAX_DIGITS) + "," + std::to_string(met.scale) + ")";
	}
	return "DOUBLE";
}

//! The type DuckDB gives an arithmetic on two numbers: a quotient is a DOUBLE; a sum or difference keeps the
//! larger scale, a product adds the scales, each losing integer digits rather than scale past 38 digits.
NumberKind ArithmeticKind(const std::string &op, const NumberKind &left, const NumberKind &right) {
	if (left.kind == NumberKind::Kind::UNKNOWN || right.kind == NumberKind::Kind::UNKNOWN) {
		return NumberKind();
	}
	if (op == "/" || left.kind == NumberKind::Kind::APPROXIMATE || right.kind == NumberKind::Kind::APPROXIMATE) {
		return Approximate();
	}
	int scale = 0;
	int integer_digits = 0;
	if (op == "+" || op == "-") {
		scale = std::max(left.scale, right.scale);
		integer_digits = std::max(left.integer_digits, right.integer_digits) + 1;
	} else if (op == "*") {
		scale = left.scale + right.scale;
		integer_digits = left.integer_digits + right.integer_digits;
	} else {
		return NumberKind();
	}
	if (scale > MAX_DIGITS) {
		return NumberKind();
	}
	return Exact(std::max(1, std::min(integer_digits, MAX_DIGITS - scale)), scale);
}

NumberKind FromTypeName(const std::string &name) {
	auto k = TypeNameKind(name);
	if (k.kind == NumberKind::Kind::EXACT && k.integer_digits + k.scale > MAX_DIGITS) {
		return NumberKind();
	}
	return k;
}

struct DecimalMeet {
	const ColumnNumberKind &column_kind;
	//! The selects around the expression being typed, innermost last.
	std::vector<const Select *> stack;

	NumberKind ColumnKind(const Expr &e) {
		if (e.outer >= stack.size()) {
			return NumberKind();
		}
		auto &select = *stack[stack.size() - 1 - e.outer];
		if (e.source >= select.sources.size()) {
			return NumberKind();
		}
		auto &src = select.sources[e.source];
		if (src.derived_select) {
			auto &derived = *src.derived_select;
			if (!derived.members.empty()) {
				return NumberKind();
			}
			for (auto &p : derived.projections) {
				if (p.has_alias && p.alias == e.column) {
					stack.push_back(&derived);
					auto k = KindOf(*p.expr);
					stack.pop_back();
					return k;
				}
			}
			return NumberKind();
		}
		if (!src.derived_sql.empty() || src.table.empty() || !column_kind) {
			return NumberKind();
		}
		return column_kind(src.table, e.column);
	}

	NumberKind KindOf(const Expr &e) {
		switch (e.type) {
		case ExprType::COLUMN:
			return ColumnKind(e);
		case ExprType::CONSTANT:
			return ConstantKind(e.text);
		case ExprType::CAST:
			return FromTypeName(e.text);
		case ExprType::ARITHMETIC:
			return e.args.size() == 2 ? ArithmeticKind(e.text, KindOf(*e.args[0]), KindOf(*e.args[1]))
			                          : NumberKind();
		case ExprType::CASE_WHEN:
			return e.args.size() == 2 ? KindOf(*e.args[1]) : NumberKind();
		case ExprType::COALESCE:
			return MeetOf(e.args);
		case ExprType::FUNCTION:
			if (e.text == "greatest" || e.text == "least") {
				return MeetOf(e.args);
			}
			return NumberKind();
		case ExprType::AGGREGATE: {
			if (e.args.size() != 1) {
				return NumberKind();
			}
			if (e.text == "MIN" || e.text == "MAX" || e.text == "ANY_VALUE" || e.text == "FIRST") {
				return KindOf(*e.args[0]);
			}
			if (e.text == "SUM") {
				// A sum of decimals is DECIMAL(38,s); of integers a 128-bit integer, which meets a fraction as a
				// DECIMAL(38,0) does.
				auto k = KindOf(*e.args[0]);
				return k.kind == NumberKind::Kind::EXACT ? Exact(MAX_DIGITS - k.scale, k.scale) : k;
			}
			return NumberKind();
		}
		case ExprType::SUBQUERY:
			return ProjectionKind(*e.subquery, 0);
		default:
			return NumberKind();
		}
	}

	//! The kinds of the values that are not a bare NULL, met as DuckDB would meet them.
	NumberKind PresentMet(const std::vector<std::unique_ptr<Expr>> &args) {
		std::vector<NumberKind> kinds;
		for (auto &a : args) {
			if (!IsNull(*a)) {
				kinds.push_back(KindOf(*a));
			}
		}
		return Meet(kinds);
	}

	//! The kind of the one value the arguments meet in, after this pass's casts.
	NumberKind MeetOf(const std::vector<std::unique_ptr<Expr>> &args) {
		auto met = PresentMet(args);
		auto widened = WidenedType(met);
		return widened.empty() ? met : FromTypeName(widened);
	}

	void CastEach(std::vector<std::unique_ptr<Expr>> &args) {
		auto widened = WidenedType(PresentMet(args));
		if (widened.empty()) {
			return;
		}
		for (auto &a : args) {
			if (!IsNull(*a)) {
				a = Expr::Make(ExprType::CAST, widened, std::move(a));
			}
		}
	}

	void WalkExpr(std::unique_ptr<Expr> &e) {
		if (e->subquery) {
			WalkSelect(*e->subquery);
		}
		for (auto &a : e->args) {
			WalkExpr(a);
		}
		if (e->filter) {
			WalkExpr(e->filter);
		}
		for (auto &p : e->partition) {
			WalkExpr(p);
		}
		for (auto &o : e->order) {
			WalkExpr(o.expr);
		}
		// Inner meetings first: their casts are part of the types met here.
		if (e->type == ExprType::COALESCE ||
		    (e->type == ExprType::FUNCTION && (e->text == "greatest" || e->text == "least"))) {
			CastEach(e->args);
		}
		if (e->type == ExprType::IN_SUBQUERY) {
			CastInSubquery(*e);
		}
	}

	void WalkExprs(std::vector<std::unique_ptr<Expr>> &list) {
		for (auto &e : list) {
			WalkExpr(e);
		}
	}

	//! The kind of column i of a select's rows: its projection's, or its members' met.
	NumberKind ProjectionKind(const Select &select, size_t i) {
		if (!select.members.empty()) {
			std::vector<NumberKind> kinds;
			for (auto &m : select.members) {
				if (m->members.empty() && i < m->projections.size() && IsNull(*m->projections[i].expr)) {
					continue;
				}
				kinds.push_back(ProjectionKind(*m, i));
			}
			auto met = Meet(kinds);
			auto widened = WidenedType(met);
			return widened.empty() ? met : FromTypeName(widened);
		}
		if (i >= select.projections.size()) {
			return NumberKind();
		}
		stack.push_back(&select);
		auto k = KindOf(*select.projections[i].expr);
		stack.pop_back();
		return k;
	}

	//! Casts column i of a select's rows (each member's, for a set operation) to `type`.
	void CastProjection(Select &select, size_t i, const std::string &type) {
		for (auto &m : select.members) {
			CastProjection(*m, i, type);
		}
		if (select.members.empty() && i < select.projections.size() && !IsNull(*select.projections[i].expr)) {
			auto &p = select.projections[i];
			p.expr = Expr::Make(ExprType::CAST, type, std::move(p.expr));
		}
	}

	//! The members of a set operation meet column by column.
	void CastMembers(Select &select) {
		for (size_t i = 0; i < select.members.front()->projections.size(); i++) {
			std::vector<NumberKind> kinds;
			for (auto &m : select.members) {
				if (m->members.empty() && i < m->projections.size() && IsNull(*m->projections[i].expr)) {
					continue;
				}
				kinds.push_back(ProjectionKind(*m, i));
			}
			auto widened = WidenedType(Meet(kinds));
			if (!widened.empty()) {
				CastProjection(select, i, widened);
			}
		}
	}

	//! v IN (subquery): the value and the subquery's column meet.
	void CastInSubquery(Expr &e) {
		if (e.args.size() != 1 || !e.subquery) {
			return;
		}
		auto widened = WidenedType(Meet({KindOf(*e.args[0]), ProjectionKind(*e.subquery, 0)}));
		if (widened.empty()) {
			return;
		}
		e.args[0] = Expr::Make(ExprType::CAST, widened, std::move(e.args[0]));
		CastProjection(*e.subquery, 0, widened);
	}

	void WalkSelect(Select &select) {
		stack.push_back(&select);
		for (auto &m : select.members) {
			WalkSelect(*m);
		}
		for (auto &src : select.sources) {
			if (src.on) {
				WalkExpr(src.on);
			}
			if (src.derived_select) {
				WalkSelect(*src.derived_select);
			}
		}
		WalkExprs(select.distinct_on);
		WalkExprs(select.where);
		WalkExprs(select.group_by);
		WalkExprs(select.having);
		WalkExprs(select.qualify);
		for (auto &o : select.order_by) {
			WalkExpr(o.expr);
		}
		for (auto &p : select.projections) {
			WalkExpr(p.expr);
		}
		for (auto &shared : select.shared_selects) {
			WalkSelect(*shared.second);
		}
		if (!select.members.empty()) {
			CastMembers(select);
		}
		stack.pop_back();
	}
};

} // namespace

void CastWhereDecimalsMeet(Select &root, const ColumnNumberKind &column_kind) {
	DecimalMeet meet {column_kind, {}};
	meet.WalkSelect(root);
}

} // namespace lumo
