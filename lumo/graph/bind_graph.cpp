// lumo: binds a graph-algorithm call. The graph's nodes and edges are read through the catalog like any member read
// (so every storage form works), the algorithm becomes a derived table with its result columns, and each argument
// of the call joins a node column to its variable's key, binds a value variable, or filters on a literal.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"
#include "lumo/graph/graph_sql.hpp"
#include "lumo/sqlgen/sqlgen.hpp"

#include <functional>
#include <set>

namespace lumo {

using namespace ir;

namespace {

const ConceptEntry &GraphConcept(const Catalog &catalog, const GraphCall &call, const std::string &name,
                                 const char *role) {
	auto entry = catalog.FindConcept(name);
	if (!entry) {
		ThrowBinder("graph algorithm " + call.algorithm + ": unknown " + role + " concept \"" + Excerpt(name) + "\"");
	}
	return *entry;
}

//! Whether `name` is `ancestor` or one of its subconcepts (searched upward through the parents).
bool DescendsFrom(const Catalog &catalog, const std::string &name, const std::string &ancestor) {
	std::vector<std::string> pending = {name};
	std::set<std::string> seen;
	while (!pending.empty()) {
		auto current = pending.back();
		pending.pop_back();
		if (EqualsIgnoreCase(current, ancestor)) {
			return true;
		}
		if (!seen.insert(LowerAscii(current)).second) {
			continue;
		}
		if (auto entry = catalog.FindConcept(current)) {
			pending.insert(pending.end(), entry->parents.begin(), entry->parents.end());
		}
	}
	return false;
}

//! Whether the expression reads a subquery (whose tables the graph's row queries would not name).
bool ReadsSubquery(const Expr &expr) {
	if (expr.subquery || (expr.filter && ReadsSubquery(*expr.filter))) {
		return true;
	}
	for (auto &arg : expr.args) {
		if (arg && ReadsSubquery(*arg)) {
			return true;
		}
	}
	for (auto &part : expr.partition) {
		if (part && ReadsSubquery(*part)) {
			return true;
		}
	}
	for (auto &key : expr.order) {
		if (key.expr && ReadsSubquery(*key.expr)) {
			return true;
		}
	}
	return false;
}

//! Adds the tables `select` reads to `tables`; one that reads anything but plain tables makes them not plain.
void AddGraphTables(const Select &select, GraphTables &tables) {
	bool plain = select.members.empty() && select.set_operator.empty();
	for (auto &source : select.sources) {
		plain = plain && source.derived_sql.empty() && !source.derived_select && !source.table.empty() &&
		        !(source.on && ReadsSubquery(*source.on));
		tables.names.push_back(source.table);
	}
	// The stored columns the rows are, in order: a graph grown by appended rows reads them from storage itself.
	std::vector<std::string> columns;
	bool stored = select.sources.size() == 1 && select.where.empty();
	for (auto &projection : select.projections) {
		plain = plain && !(projection.expr && ReadsSubquery(*projection.expr));
		auto &expr = projection.expr;
		if (expr && expr->type == ExprType::COLUMN && expr->source == 0 && expr->outer == 0) {
			columns.push_back(expr->column);
		} else if (!(expr && expr->type == ExprType::CONSTANT && projection.alias == "w" && expr->text == "1.0")) {
			stored = false;
		}
	}
	for (auto &condition : select.where) {
		plain = plain && !(condition && ReadsSubquery(*condition));
	}
	tables.plain = tables.plain && plain;
	tables.stored = tables.stored && stored;
	tables.columns.push_back(std::move(columns));
}

} // namespace

std::string Binder::GraphRelationOf(const GraphCall &call, GraphRows rows, GraphTables *tables) {
	bool nodes = rows == GraphRows::NODES;
	auto select = std::unique_ptr<Select>(new Select());
	PushFrame(select.get());
	try {
		auto add = [&](std::unique_ptr<Expr> expr, const char *alias) {
			Projection p;
			p.expr = std::move(expr);
			p.alias = alias;
			p.has_alias = true;
			select->projections.push_back(std::move(p));
		};
		if (rows == GraphRows::SOURCE_BRIDGE || rows == GraphRows::TARGET_BRIDGE) {
			auto &storage = catalog.FindMember(call.edge_concept, rows == GraphRows::SOURCE_BRIDGE ? call.src_rel
			                                                                                      : call.dst_rel)->storage;
			auto src = AddSource("lumo_gb", storage.table, "", JoinType::CROSS, nullptr);
			add(Expr::Column(src, storage.source_key), "e");
			add(Expr::Column(src, storage.target_key), "k");
		} else {
			Variable var;
			var.name = nodes ? "lumo_gn" : "lumo_ge";
			var.concept_name = nodes ? call.node_concept : call.edge_concept;
			var.concept_entry = &GraphConcept(catalog, call, var.concept_name, nodes ? "node" : "edge");
			var.frame = frames.size() - 1;
			var.source = AddSource(var.name, var.concept_entry->table, "", JoinType::CROSS, nullptr);
			AstNode at;
			if (nodes) {
				add(KeyOf(var), "k");
			} else {
				if (rows == GraphRows::EDGE_KEYS) {
					add(KeyOf(var), "e");
				} else {
					add(ReadMember(var, call.src_rel, at), "s");
					add(ReadMember(var, call.dst_rel, at), "d");
				}
				if (call.weighted && !call.weight_rel.empty()) {
					add(ReadMember(var, call.weight_rel, at), "w");
				} else {
					add(Expr::Constant("1.0"), "w");
				}
			}
		}
	} catch (...) {
		frames.pop_back();
		throw;
	}
	frames.pop_back();
	if (tables) {
		AddGraphTables(*select, *tables);
	}
	return GenerateNestedSql(*select);
}

GraphEdgeParts Binder::GraphEdgePartsOf(const GraphCall &call, GraphTables *tables) {
	// Each end in a bridge table of its own, keyed by the edge's key as it is: the bridges join the edge rows by that
	// key alone. One relationship for both ends pairs each bridge row with itself, and is read whole.
	auto bridged = [&](const std::string &member) {
		auto entry = catalog.FindMember(call.edge_concept, member);
		return entry && entry->storage.kind == StorageMapping::Kind::JT && !entry->storage.source_qualified;
	};
	GraphEdgeParts parts;
	if (!catalog.FindConcept(call.edge_concept) || !bridged(call.src_rel) || !bridged(call.dst_rel) ||
	    EqualsIgnoreCase(call.src_rel, call.dst_rel)) {
		return parts;
	}
	parts.rows_sql = GraphRelationOf(call, GraphRows::EDGE_KEYS, tables);
	parts.from_sql = GraphRelationOf(call, GraphRows::SOURCE_BRIDGE, tables);
	parts.to_sql = GraphRelationOf(call, GraphRows::TARGET_BRIDGE, tables);
	return parts;
}

std::unique_ptr<Expr> Binder::NodeSetMembers(const Variable &var, std::unique_ptr<Expr> column) {
	auto in = Expr::Wrap(ExprType::IN_SUBQUERY, NodeSetSelect(var));
	in->args.push_back(std::move(column));
	return in;
}

std::unique_ptr<Select> Binder::NodeSetSelect(const Variable &var) {
	// The conditions of the variable's own query that read this variable and nothing else.
	std::vector<const AstNode *> own;
	std::function<void(const AstNode &)> scan = [&](const AstNode &f) {
		if (f.Is(NodeKind::AND) && f.children.size() == 2) {
			scan(*f.children[0]);
			scan(*f.children[1]);
			return;
		}
		std::function<bool(const AstNode &)> plain = [&](const AstNode &n) {
			if (n.Is(NodeKind::MEMBERSHIP) || n.Is(NodeKind::VALUE_MEMBERSHIP) || n.Is(NodeKind::QUERY) ||
			    n.Is(NodeKind::SET_OPERATION) || n.Is(NodeKind::ENTITY_CREATION)) {
				return false;
			}
			for (auto &c : n.children) {
				if (!plain(*c)) {
					return false;
				}
			}
			return true;
		};
		std::set<std::string> used;
		CollectVariables(f, used, false);
		if (used.size() == 1 && *used.begin() == var.name && plain(f)) {
			own.push_back(&f);
		}
	};
	if (var.frame < frames.size() && frames[var.frame].filters) {
		for (auto &f : frames[var.frame].filters->children) {
			scan(*f);
		}
	}
	// While they bind, the variable's name stands for a fresh scan of its concept inside the subquery.
	auto name = var.name;
	auto concept_name = var.concept_name;
	auto concept_entry = var.concept_entry;
	auto members = std::unique_ptr<Select>(new Select());
	PushFrame(members.get());
	Variable saved = std::move(variables.at(name));
	auto restore = [&]() {
		variables.at(name) = std::move(saved);
		frames.pop_back();
	};
	try {
		Variable probe;
		probe.name = name;
		probe.concept_name = concept_name;
		probe.concept_entry = concept_entry;
		probe.frame = frames.size() - 1;
		probe.source = AddSource("lumo_set", concept_entry->table, "", JoinType::CROSS, nullptr);
		variables.at(name) = std::move(probe);
		Projection proj;
		proj.expr = KeyOf(variables.at(name));
		members->projections.push_back(std::move(proj));
		for (auto *f : own) {
			members->where.push_back(BindValue(*f, BindPosition::FILTER));
		}
	} catch (...) {
		restore();
		throw;
	}
	restore();
	return members;
}

std::unique_ptr<Expr> Binder::BindGraphAlgorithm(const AstNode &node, BindPosition position) {
	auto call = ReadGraphCall(node);
	// Distances and reachability need a search only from the first ends the query can use.
	std::string sources_sql;
	for (auto *name : {"from_", "between"}) {
		auto p = call.Find(name);
		bool searched = call.algorithm == "distance" || call.algorithm == "reachable";
		if (searched && sources_sql.empty() && p && !p->alias.empty()) {
			auto &var = LookUpVariable(p->alias, node);
			if (!var.is_value && var.concept_entry) {
				sources_sql = GenerateNestedSql(*NodeSetSelect(var));
			}
		}
	}
	// The tables the graph is read from: those of the edge rows in parts, or else of the whole edges.
	GraphTables tables;
	auto nodes_sql = GraphRelationOf(call, GraphRows::NODES, &tables);
	// Node rows read as one stored table's key column, whole: every node column of the relation holds only keys of
	// that table (rows whose key is NULL are no nodes).
	std::vector<Source::KeysOf> node_keys;
	if (tables.plain && tables.stored && tables.names.size() == 1 && tables.columns.size() == 1 &&
	    tables.columns[0].size() == 1) {
		for (size_t i = 0; i < call.columns.size() && i < call.column_types.size(); i++) {
			if (call.column_types[i] == GraphColumnType::NODE) {
				node_keys.push_back({call.columns[i], tables.names[0], tables.columns[0][0]});
			}
		}
	}
	auto parts = GraphEdgePartsOf(call, &tables);
	auto edges_sql = parts.rows_sql.empty() ? GraphRelationOf(call, GraphRows::EDGES, &tables)
	                                        : GraphRelationOf(call, GraphRows::EDGES);
	auto derived = GraphRelationSql(call, nodes_sql, edges_sql, sources_sql, parts, tables);
	// At the top of a filter list the relation joins the query; anywhere else it is an EXISTS over it.
	bool joined = position == BindPosition::FILTER && depth <= 1;
	std::unique_ptr<Select> sub;
	if (!joined) {
		sub = std::unique_ptr<Select>(new Select());
		PushFrame(sub.get());
	}
	std::vector<std::unique_ptr<Expr>> conditions;
	// A node column joins only a variable of the graph's node concept (or a subconcept): keys of another concept
	// would match by value alone.
	auto check_node = [&](const Variable &var, const std::string &what) {
		if (var.concept_entry && !var.concept_name.empty() &&
		    !DescendsFrom(catalog, var.concept_name, call.node_concept)) {
			ThrowBinder("graph algorithm " + call.algorithm + ": \"" + Excerpt(var.name) + "\" for " + what +
			            " is a variable of concept \"" + Excerpt(var.concept_name) + "\", not of the node concept \"" +
			            Excerpt(call.node_concept) + "\"");
		}
	};
	size_t src;
	try {
		src = AddSource("lumo_graph_" + call.algorithm, "", derived, JoinType::INNER, nullptr);
		Current().select->sources[src].keys_of = std::move(node_keys);
		auto column = [&](size_t i) {
			return Expr::Column(src, call.columns[i]);
		};
		for (size_t i = 0; i < call.arguments.size(); i++) {
			auto &arg = call.arguments[i];
			auto it = variables.find(arg);
			bool node_column = call.column_types[i] == GraphColumnType::NODE;
			if (it != variables.end() && !it->second.deferred && !it->second.pending) {
				auto &var = it->second;
				if (!var.is_value) {
					if (!node_column) {
						ThrowBinder("graph algorithm " + call.algorithm + ": result column \"" + call.columns[i] +
						            "\" holds values, but \"" + Excerpt(arg) +
						            "\" is a concept variable; use a value variable (Integer, Float or Boolean)");
					}
					check_node(var, call.columns[i]);
				}
				if (var.is_value && !var.binding) {
					if (!joined) {
						ThrowBinder("graph algorithm " + call.algorithm + ": value variable \"" + Excerpt(arg) +
						            "\" must be bound before a graph call under a negation or disjunction");
					}
					var.binding = column(i);
					var.binding_frame = frames.size() - 1;
					continue;
				}
				conditions.push_back(Expr::Make(ExprType::COMPARISON, "=", column(i), KeyOf(var)));
				continue;
			}
			if (node_column) {
				if (it != variables.end()) {
					LookUpVariable(arg, node); // refuses a deferred or aggregate-only variable with its message
				}
				ThrowBinder("graph algorithm " + call.algorithm + ": unknown variable \"" + Excerpt(arg) +
				            "\" for result column \"" + call.columns[i] + "\" at offset " + std::to_string(node.offset));
			}
			// A literal value filters the column; any other text names a variable the query never reads.
			CheckedConstant constant;
			try {
				constant = CheckConstant(arg);
			} catch (...) {
				continue;
			}
			conditions.push_back(Expr::Make(ExprType::COMPARISON, "=", column(i), Expr::Constant(constant.sql)));
		}
		// Node sets restrict the result rows to a variable of the query; the algorithm still sees the whole graph.
		auto restrict = [&](const char *name, size_t col) {
			auto p = call.Find(name);
			if (!p || p->alias.empty() || col >= call.columns.size()) {
				return;
			}
			auto &var = LookUpVariable(p->alias, node);
			if (var.is_value) {
				ThrowBinder("graph algorithm " + call.algorithm + "(" + name + "=...) names value variable \"" +
				            Excerpt(p->alias) + "\"; pass a concept or a concept reference");
			}
			check_node(var, std::string(name) + "=");
			conditions.push_back(Expr::Make(ExprType::COMPARISON, "=", column(col), KeyOf(var)));
		};
		restrict("of", 0);
		restrict("from_", 0);
		restrict("to", 1);
		restrict("between", 0);
		restrict("full", 0);
		for (auto *name : {"between", "full"}) {
			auto p = call.Find(name);
			if (p && !p->alias.empty() && call.columns.size() > 1) {
				// The second end must be in the same set: a node of the variable's concept that passes the query's
				// conditions on that variable alone.
				auto &var = LookUpVariable(p->alias, node);
				if (!var.concept_entry) {
					ThrowBinder("graph algorithm " + call.algorithm + "(" + name + "=...) needs a concept variable");
				}
				conditions.push_back(NodeSetMembers(var, column(1)));
			}
		}
	} catch (...) {
		if (!joined) {
			frames.pop_back();
		}
		throw;
	}
	auto &select = *Current().select;
	std::unique_ptr<Expr> all;
	for (auto &c : conditions) {
		all = all ? Expr::Make(ExprType::AND, "", std::move(all), std::move(c)) : std::move(c);
	}
	if (!joined) {
		if (all) {
			select.where.push_back(std::move(all));
		}
		frames.pop_back();
		return Expr::Wrap(ExprType::EXISTS, std::move(sub));
	}
	auto &source = select.sources[src];
	if (source.join == JoinType::FROM) {
		if (all) {
			select.where.push_back(std::move(all));
		}
	} else {
		source.on = all ? std::move(all) : Expr::Constant("TRUE");
	}
	return Expr::Constant("TRUE");
}

} // namespace lumo
