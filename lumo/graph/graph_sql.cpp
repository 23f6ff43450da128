// lumo: writes the derived table of a graph-algorithm call. Nested text only: every keyword in lower case, so the
// caller's top-level FROM stays the last upper-case one.
#include "lumo/graph/graph_sql.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_engine.hpp"

#include <cmath>
#include <cstdio>

namespace lumo {

namespace {

std::string Number(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	std::string text = buffer;
	if (text.find_first_of(".eEn") == std::string::npos) {
		text += ".0";
	}
	return "cast(" + text + " as double)";
}

std::string NumberList(const std::vector<double> &params) {
	if (params.empty()) {
		return "cast([] as double[])";
	}
	std::string list = "[";
	for (size_t i = 0; i < params.size(); i++) {
		list += (i ? ", " : "") + Number(params[i]);
	}
	return list + "]";
}

std::string Integer(double value) {
	if (!(value >= 0 && value < 9.2e18) || value != std::floor(value)) {
		ThrowInvalid("randomization_seed must be a whole number from 0 to 9.2e18");
	}
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
	return std::string(buffer);
}

std::string Q(const std::string &name) {
	return QuoteIdent(name);
}

std::string Col(const GraphCall &call, size_t i) {
	return Q(call.columns[i]);
}

bool Is(const GraphCall &call, std::initializer_list<const char *> names) {
	for (auto name : names) {
		if (call.algorithm == name) {
			return true;
		}
	}
	return false;
}

//! The shared CTEs: node keys with their index, edges between known nodes (merged by the aggregator), incidence
//! (both ends of every edge), the walking direction and the neighbourhoods.
std::string BaseCtes(const GraphCall &call, const std::string &nodes_sql, const std::string &edges_sql) {
	// A NULL weight counts as 1.0; NaN and infinite weights have no meaning in any algorithm.
	std::string w = call.weighted ? "case when isfinite(coalesce(cast(\"e\".\"w\" as double), 1.0)) then "
	                                "coalesce(cast(\"e\".\"w\" as double), 1.0) else error('lumo: graph edge weights must "
	                                "be finite numbers, found ' || cast(\"e\".\"w\" as varchar)) end"
	                              : "1.0";
	// Unweighted, every merged edge weighs 1.0 whatever the aggregator.
	std::string merged = call.weighted ? call.aggregate + "(\"w\")" : "1.0";
	std::string sql = "with recursive \"lumo_n\" as (select \"k\", row_number() over (order by \"k\") - 1 as \"i\" from (" +
	                  nodes_sql + ") as \"n0\" where \"k\" is not null), ";
	// Edges keep only known endpoints; the joins that check them also give each end its node index.
	sql += "\"lumo_e0\" as (select \"ns\".\"k\" as \"s\", \"nd\".\"k\" as \"d\", \"ns\".\"i\" as \"si\", \"nd\".\"i\" as \"di\", " +
	       w + " as \"w\" from (" + edges_sql +
	       ") as \"e\" join \"lumo_n\" as \"ns\" on \"ns\".\"k\" = \"e\".\"s\" join \"lumo_n\" as \"nd\" on \"nd\".\"k\" = "
	       "\"e\".\"d\"), ";
	if (call.aggregate.empty()) {
		sql += "\"lumo_e\" as (select \"s\", \"d\", \"si\", \"di\", \"w\" from \"lumo_e0\"), ";
	} else if (call.directed) {
		sql += "\"lumo_e\" as (select \"s\", \"d\", \"si\", \"di\", " + merged +
		       " as \"w\" from \"lumo_e0\" group by \"s\", \"d\", \"si\", \"di\"), ";
	} else {
		// Index order is key order, so the smaller key and the smaller index are the same end.
		sql += "\"lumo_e\" as (select least(\"s\", \"d\") as \"s\", greatest(\"s\", \"d\") as \"d\", least(\"si\", \"di\") as "
		       "\"si\", greatest(\"si\", \"di\") as \"di\", " + merged +
		       " as \"w\" from \"lumo_e0\" group by least(\"s\", \"d\"), greatest(\"s\", \"d\"), least(\"si\", \"di\"), "
		       "greatest(\"si\", \"di\")), ";
	}
	sql += "\"lumo_inc\" as (select \"s\" as \"k\", \"d\" as \"o\", \"w\" from \"lumo_e\" union all select \"d\", \"s\", "
	       "\"w\" from \"lumo_e\"), ";
	if (call.directed) {
		sql += "\"lumo_adj\" as (select \"s\", \"d\", \"w\" from \"lumo_e\"), ";
	} else {
		sql += "\"lumo_adj\" as (select \"s\", \"d\", \"w\" from \"lumo_e\" union all select \"d\", \"s\", \"w\" from "
		       "\"lumo_e\" where \"s\" <> \"d\"), ";
	}
	sql += "\"lumo_nb\" as (select distinct \"s\" as \"k\", \"d\" as \"o\" from \"lumo_adj\"), ";
	sql += "\"lumo_u\" as (select distinct \"k\", \"o\" from \"lumo_inc\" where \"k\" <> \"o\"), ";
	sql += "\"lumo_cnt\" as (select count(*) as \"n\" from \"lumo_n\")";
	return sql;
}

std::string DegreeSql(const GraphCall &call) {
	bool in = call.directed && Is(call, {"indegree", "weighted_indegree"});
	bool out = call.directed && Is(call, {"outdegree", "weighted_outdegree"});
	std::string table, on, value;
	if (in) {
		table = "\"lumo_e\"";
		on = "\"x\".\"d\"";
	} else if (out) {
		table = "\"lumo_e\"";
		on = "\"x\".\"s\"";
	} else {
		table = "\"lumo_inc\"";
		on = "\"x\".\"k\"";
	}
	bool weighted = call.algorithm.compare(0, 9, "weighted_") == 0;
	value = weighted ? "coalesce(sum(\"x\".\"w\"), 0.0)" : "count(\"x\".\"w\")";
	std::string inner = "select \"n\".\"k\" as \"k\", " + value + " as \"v\" from \"lumo_n\" as \"n\" left join " + table +
	                    " as \"x\" on " + on + " = \"n\".\"k\" group by \"n\".\"k\"";
	if (call.algorithm == "degree_centrality") {
		return "select \"g\".\"k\" as " + Col(call, 0) + ", case when \"c\".\"n\" <= 1 then 0.0 else cast(\"g\".\"v\" as "
		       "double) / (\"c\".\"n\" - 1) end as " + Col(call, 1) + " from (" + inner + ") as \"g\", \"lumo_cnt\" as \"c\"";
	}
	return "select \"k\" as " + Col(call, 0) + ", " + (weighted ? "cast(\"v\" as double)" : "cast(\"v\" as bigint)") +
	       " as " + Col(call, 1) + " from (" + inner + ") as \"g\"";
}

//! Pairs (u, v), u <> v, with the size of their common neighbourhood; with `full`, every such pair of nodes.
std::string SimilaritySql(const GraphCall &call, bool full) {
	std::string sql = "select \"p\".\"u\" as " + Col(call, 0) + ", \"p\".\"v\" as " + Col(call, 1) + ", ";
	std::string deg = "\"lumo_dg\"";
	std::string common = "(select \"a\".\"k\" as \"u\", \"b\".\"k\" as \"v\", count(*) as \"c\", sum(case when \"z\".\"c\" > 1 "
	                     "then 1.0 / ln(\"z\".\"c\") else 0.0 end) as \"aa\" from \"lumo_nb\" as \"a\" join \"lumo_nb\" as "
	                     "\"b\" on \"a\".\"o\" = \"b\".\"o\" and \"a\".\"k\" <> \"b\".\"k\" left join \"lumo_dg\" as \"z\" on "
	                     "\"z\".\"k\" = \"a\".\"o\" group by \"a\".\"k\", \"b\".\"k\")";
	std::string score;
	if (call.algorithm == "jaccard_similarity") {
		score = "coalesce(cast(\"p\".\"c\" as double) / nullif(\"du\".\"c\" + \"dv\".\"c\" - \"p\".\"c\", 0), 0.0)";
	} else if (call.algorithm == "cosine_similarity") {
		score = "coalesce(cast(\"p\".\"c\" as double) / nullif(sqrt(cast(\"du\".\"c\" * \"dv\".\"c\" as double)), 0), 0.0)";
	} else if (call.algorithm == "adamic_adar") {
		score = "coalesce(\"p\".\"aa\", 0.0)";
	} else {
		score = "cast(coalesce(\"du\".\"c\", 0) * coalesce(\"dv\".\"c\", 0) as double)";
	}
	std::string pairs;
	if (full) {
		pairs = "(select \"n1\".\"k\" as \"u\", \"n2\".\"k\" as \"v\", coalesce(\"m\".\"c\", 0) as \"c\", \"m\".\"aa\" as "
		        "\"aa\" from \"lumo_n\" as \"n1\" join \"lumo_n\" as \"n2\" on \"n1\".\"k\" <> \"n2\".\"k\" left join " +
		        common + " as \"m\" on \"m\".\"u\" = \"n1\".\"k\" and \"m\".\"v\" = \"n2\".\"k\")";
	} else {
		pairs = common;
	}
	sql += score + " as " + Col(call, 2) + " from " + pairs + " as \"p\" left join " + deg +
	       " as \"du\" on \"du\".\"k\" = \"p\".\"u\" left join " + deg + " as \"dv\" on \"dv\".\"k\" = \"p\".\"v\"";
	return sql;
}

std::string TriangleCte() {
	return "\"lumo_t\" as (select \"ab\".\"k\" as \"a\", \"ab\".\"o\" as \"b\", \"bc\".\"o\" as \"c\" from \"lumo_u\" as "
	       "\"ab\" join \"lumo_u\" as \"bc\" on \"bc\".\"k\" = \"ab\".\"o\" join \"lumo_u\" as \"ca\" on \"ca\".\"k\" = "
	       "\"bc\".\"o\" and \"ca\".\"o\" = \"ab\".\"k\")";
}

//! The call of lumo_graph_run over the edges as node indexes, as the CTE "lumo_run" with one list "v".
std::string RunCte(const GraphCall &call, const std::string &engine_name, const std::vector<double> &params,
                   double seed) {
	auto list = NumberList(params);
	CheckGraphParameters(engine_name, params);
	return "\"lumo_run\" as (select lumo_graph_run(" +
	       QuoteLiteral(engine_name) + ", \"c\".\"n\", \"l\".\"edges\", " + (call.directed ? "true" : "false") + ", " +
	       list + ", " + Integer(seed) +
	       ") as \"v\" from (select list({'s': \"si\", 'd': \"di\", 'w': \"w\"}) as \"edges\" from \"lumo_e\") as \"l\", "
	       "\"lumo_cnt\" as \"c\")";
}

//! Labels per node from the engine, renumbered 1.. in the order of each group's smallest node key.
std::string LabelSql(const GraphCall &call) {
	return "select \"k\" as " + Col(call, 0) + ", dense_rank() over (order by \"m\") as " + Col(call, 1) +
	       " from (select \"k\", min(\"k\") over (partition by \"lab\") as \"m\" from \"lumo_lab\") as \"q\"";
}

std::string LabelCte() {
	return "\"lumo_lab\" as (select \"n\".\"k\" as \"k\", cast(\"r\".\"v\"[\"n\".\"i\" + 1] as bigint) as \"lab\" from "
	       "\"lumo_n\" as \"n\", \"lumo_run\" as \"r\")";
}

//! The engine run behind an iterative algorithm: the engine's name for it, its parameters in order, and its seed.
struct EngineCall {
	std::string engine;
	std::vector<double> params;
	double seed = 0;
};

EngineCall EngineOf(const GraphCall &call) {
	auto &a = call.algorithm;
	EngineCall run;
	run.engine = a;
	if (a == "pagerank") {
		run.params = {call.Number("damping_factor", 0.85), call.Number("tolerance", 1e-6), call.Number("max_iter", 200)};
	} else if (a == "eigenvector_centrality") {
		run.params = {call.Number("tolerance", 1e-6), call.Number("max_iter", 200)};
	} else if (a == "betweenness_centrality") {
		run.params = {call.Number("num_pivots", 100)};
	} else if (a == "num_triangles" || a == "triangle_count") {
		run.engine = "triangles";
	} else if (a == "local_clustering_coefficient" || a == "average_clustering_coefficient") {
		run.engine = "clustering";
	} else if (a == "is_acyclic") {
	} else if (a == "min_bound" || a == "max_bound") {
		run.engine = "diameter";
	} else {
		if (a == "is_connected") {
			run.engine = "weakly_connected_component";
		}
		run.seed = call.Number("randomization_seed", 8675309);
		if (a == "louvain") {
			run.params = {call.Number("max_levels", 1), call.Number("max_sweeps", 10),
			              call.Number("level_tolerance", 0.01), call.Number("sweep_tolerance", 0.0001)};
		} else if (a == "infomap") {
			run.params = {call.Number("max_levels", 1),         call.Number("max_sweeps", 10),
			              call.Number("level_tolerance", 0.01), call.Number("sweep_tolerance", 0.0001),
			              call.Number("teleportation_rate", 0.15), call.Number("visit_rate_tolerance", 1e-15)};
		} else if (a == "label_propagation") {
			run.params = {call.Number("max_sweeps", 10), call.Number("sweep_tolerance", 0.0001)};
		} else if (a == "leiden") {
			run.params = {call.Number("resolution", 1.0), call.Number("max_levels", 100)};
			run.seed = 0;
		}
	}
	return run;
}


bool IsDegree(const GraphCall &call) {
	return Is(call, {"degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree",
	                 "degree_centrality"});
}

//! Whether the call takes the streamed road: one value per node, and parallel edges kept as they are.
bool Streams(const GraphCall &call) {
	return call.aggregate.empty() &&
	       (IsDegree(call) || Is(call, {"pagerank", "eigenvector_centrality", "betweenness_centrality",
	                                    "weakly_connected_component", "is_connected", "louvain", "infomap",
	                                    "label_propagation", "leiden", "num_triangles", "triangle_count",
	                                    "local_clustering_coefficient", "average_clustering_coefficient"}));
}

//! The streamed road: node rows and edge rows go to lumo_graph_collect in one scan, which numbers the nodes, runs
//! the algorithm and gives a handle; "lumo_val" holds each node's key "k" and value "v".
//! When the rows come from plain stored tables, the graph numbered from them is kept for the next statement: the
//! collection is named by what it reads, and its rows are read only when lumo_graph_kept says no kept graph stands
//! for them (a constant once the statement is bound). `name` takes the collection's name, or stays empty.
std::string KeptCondition(const GraphCall &call, const std::string &nodes_sql, const std::string &edges_sql,
                          const GraphEdgeParts &parts, const GraphTables &tables, std::string &name) {
	if (!tables.plain || tables.names.empty()) {
		return "";
	}
	name = std::string(call.weighted ? "weighted" : "unweighted") + "\n" + nodes_sql + "\n" +
	       (parts.rows_sql.empty() ? edges_sql : parts.rows_sql + "\n" + parts.from_sql + "\n" + parts.to_sql);
	std::string list;
	for (auto &table : tables.names) {
		list += (list.empty() ? "" : ", ") + QuoteLiteral(table);
	}
	// Where each row query reads its one table's columns, they are named too: a graph kept may then grow by the
	// rows appended to its tables since, read from storage by row id, instead of reading every row again.
	std::string columns;
	if (tables.stored && tables.columns.size() == tables.names.size()) {
		for (auto &read : tables.columns) {
			std::string one;
			for (auto &column : read) {
				one += (one.empty() ? "" : ", ") + QuoteLiteral(column);
			}
			columns += std::string(columns.empty() ? ", [" : ", ") + "[" + one + "]";
		}
		columns += "]";
	}
	return " where lumo_graph_kept(" + QuoteLiteral(name) + ", [" + list + "]" + columns + ")";
}

std::string StreamSql(const GraphCall &call, const std::string &nodes_sql, const std::string &edges_sql,
                      const GraphEdgeParts &parts, const GraphTables &tables) {
	auto run = IsDegree(call) ? EngineCall {call.algorithm, {}, 0} : EngineOf(call);
	if (!IsDegree(call)) {
		CheckGraphParameters(run.engine, run.params);
	}
	std::string name;
	auto kept = KeptCondition(call, nodes_sql, edges_sql, parts, tables, name);
	auto named = name.empty() ? std::string() : ", " + QuoteLiteral(name);
	auto weight = std::string(call.weighted ? "cast(\"e\".\"w\" as double)" : "cast(null as double)");
	auto sql = "with \"lumo_n\" as (select \"k\" from (" + nodes_sql + ") as \"n0\" where \"k\" is not null), ";
	if (!parts.rows_sql.empty()) {
		// Edges in parts: the node keys are numbered first, by lumo_graph_nodes.
		sql += "\"lumo_gk\" as (select lumo_graph_nodes(\"k\") as \"nk\" from \"lumo_n\"" + kept + "), ";
	}
	sql += "\"lumo_gr\" as (select lumo_graph_collect(" + QuoteLiteral(run.engine) + ", " +
	       (call.directed ? "true" : "false") + ", " + NumberList(run.params) + ", " + Integer(run.seed) + ", " +
	       (call.weighted ? "true" : "false") + ", \"t\", \"s\", \"d\", \"w\"";
	if (parts.rows_sql.empty()) {
		sql += named + ") as \"h\" from (select 1 as \"t\", \"k\" as \"s\", \"k\" as \"d\", cast(null as double) as \"w\" from "
		       "\"lumo_n\" union all select 0, \"e\".\"s\", \"e\".\"d\", " + weight + " from (" + edges_sql +
		       ") as \"e\") as \"x\"" + kept + "), ";
	} else {
		// Tags: 2 an edge row, 3 and 4 a row of the source and of the target bridge. Each part's edge key has a
		// column of its own, so that each keeps its type until lumo_graph_collect brings them to the one the tables'
		// join would compare them in. Every row reaches lumo_graph_collect joined to the handle of the node keys
		// (so only once they are numbered), and each bridge row's end is found among them as it is read; the one
		// row of tag 1 carries the handle where no edge row comes.
		sql += ", \"b\", \"bs\", \"bd\", \"nk\"" + named + ") as \"h\" from (select 1 as \"t\", null as \"s\", null as \"d\", "
		       "cast(null as double) as \"w\", null as \"b\", null as \"bs\", null as \"bd\" union all "
		       "select 2, null, null, " + weight + ", \"e\".\"e\", null, null from (" + parts.rows_sql +
		       ") as \"e\" union all select 3, \"e\".\"k\", null, null, null, \"e\".\"e\", null from (" +
		       parts.from_sql + ") as \"e\" union all select 4, null, \"e\".\"k\", null, null, null, \"e\".\"e\" from (" +
		       parts.to_sql + ") as \"e\") as \"x\", \"lumo_gk\"" + kept + "), ";
	}
	sql += "\"lumo_val\" as (select \"n\".\"k\" as \"k\", lumo_graph_value(\"g\".\"h\", \"n\".\"k\") as \"v\" from "
	       "\"lumo_n\" as \"n\", \"lumo_gr\" as \"g\")";
	auto &a = call.algorithm;
	auto pair = [&](const std::string &value) {
		return sql + " select \"k\" as " + Col(call, 0) + ", " + value + " as " + Col(call, 1) + " from \"lumo_val\"";
	};
	if (IsDegree(call)) {
		bool weights = a.compare(0, 9, "weighted_") == 0 || a == "degree_centrality";
		return pair(weights ? "\"v\"" : "cast(\"v\" as bigint)");
	}
	if (a == "num_triangles") {
		return sql + " select cast(coalesce(sum(\"v\"), 0) as bigint) // 3 as " + Col(call, 0) + " from \"lumo_val\"";
	}
	if (a == "triangle_count") {
		return pair("cast(\"v\" as bigint)");
	}
	if (a == "average_clustering_coefficient") {
		return sql + " select coalesce(avg(\"v\"), 0.0) as " + Col(call, 0) + " from \"lumo_val\"";
	}
	if (Is(call, {"weakly_connected_component", "is_connected", "louvain", "infomap", "label_propagation", "leiden"})) {
		// The engine numbers the labels by their least key, as LabelSql does on the other road.
		if (a == "is_connected") {
			return sql + " select coalesce(max(\"v\"), 0) <= 1 as " + Col(call, 0) + " from \"lumo_val\"";
		}
		return pair("cast(\"v\" as bigint)");
	}
	return pair("\"v\"");
}

} // namespace

std::string GraphRelationSql(const GraphCall &call, const std::string &nodes_sql, const std::string &edges_sql,
                             const std::string &sources_sql, const GraphEdgeParts &parts,
                             const GraphTables &tables) {
	if (Streams(call)) {
		return StreamSql(call, nodes_sql, edges_sql, parts, tables);
	}
	auto sql = BaseCtes(call, nodes_sql, edges_sql);
	auto &a = call.algorithm;
	auto full_param = call.Find("full");
	// full=<set> gives every pair of the set, as full=True gives every pair of nodes.
	bool full = full_param && (!full_param->alias.empty() || full_param->number != 0);
	if (a == "num_nodes") {
		return sql + " select \"n\" as " + Col(call, 0) + " from \"lumo_cnt\"";
	}
	if (a == "num_edges") {
		return sql + " select count(*) as " + Col(call, 0) + " from \"lumo_e\"";
	}
	if (Is(call, {"degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree",
	              "degree_centrality"})) {
		return sql + " " + DegreeSql(call);
	}
	if (a == "neighbor" || (!call.directed && (a == "inneighbor" || a == "outneighbor"))) {
		return sql + " select distinct \"k\" as " + Col(call, 0) + ", \"o\" as " + Col(call, 1) + " from \"lumo_inc\"";
	}
	if (a == "inneighbor") {
		return sql + " select distinct \"d\" as " + Col(call, 0) + ", \"s\" as " + Col(call, 1) + " from \"lumo_e\"";
	}
	if (a == "outneighbor") {
		return sql + " select distinct \"s\" as " + Col(call, 0) + ", \"d\" as " + Col(call, 1) + " from \"lumo_e\"";
	}
	if (a == "common_neighbor") {
		return sql + " select \"a\".\"k\" as " + Col(call, 0) + ", \"b\".\"k\" as " + Col(call, 1) + ", \"a\".\"o\" as " +
		       Col(call, 2) +
		       " from \"lumo_nb\" as \"a\" join \"lumo_nb\" as \"b\" on \"a\".\"o\" = \"b\".\"o\" and \"a\".\"k\" <> "
		       "\"b\".\"k\"";
	}
	if (Is(call, {"jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment"})) {
		sql += ", \"lumo_dg\" as (select \"k\", count(*) as \"c\" from \"lumo_nb\" group by \"k\")";
		return sql + " " + SimilaritySql(call, full);
	}
	if (a == "triangle" || a == "unique_triangle") {
		sql += ", " + TriangleCte();
		return sql + " select \"a\" as " + Col(call, 0) + ", \"b\" as " + Col(call, 1) + ", \"c\" as " + Col(call, 2) +
		       " from \"lumo_t\"" + (a == "unique_triangle" ? " where \"a\" < \"b\" and \"b\" < \"c\"" : "");
	}
	if (Is(call, {"num_triangles", "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient"})) {
		// Counted by the engine on the undirected simple view, one value per node.
		bool coefficient = a == "local_clustering_coefficient" || a == "average_clustering_coefficient";
		sql += ", " + RunCte(call, coefficient ? "clustering" : "triangles", {}, 0);
		std::string value = "\"r\".\"v\"[\"n\".\"i\" + 1]";
		std::string per_node = " from \"lumo_n\" as \"n\", \"lumo_run\" as \"r\"";
		if (a == "num_triangles") {
			return sql + " select cast(coalesce(sum(" + value + "), 0) as bigint) // 3 as " + Col(call, 0) + per_node;
		}
		if (a == "triangle_count") {
			return sql + " select \"n\".\"k\" as " + Col(call, 0) + ", cast(" + value + " as bigint) as " +
			       Col(call, 1) + per_node;
		}
		if (a == "local_clustering_coefficient") {
			return sql + " select \"n\".\"k\" as " + Col(call, 0) + ", " + value + " as " + Col(call, 1) + per_node;
		}
		return sql + " select coalesce(avg(" + value + "), 0.0) as " + Col(call, 0) + per_node;
	}
	if (a == "reachable" || a == "distance") {
		// One search per source (all nodes, or only the first ends the query can use); every node reaches itself.
		bool reach = a == "reachable";
		std::string sources = "null";
		if (!sources_sql.empty()) {
			sql += ", \"lumo_src\" as (select coalesce(list(\"i\"), []) as \"l\" from \"lumo_n\" where \"k\" in (" +
			       sources_sql + "))";
			sources = "(select \"l\" from \"lumo_src\")";
		}
		std::string flags = std::string(call.directed ? "true" : "false") + ", ";
		if (!reach) {
			flags += std::string(call.weighted ? "true" : "false") + ", ";
		}
		sql += ", \"lumo_dist\" as (select unnest(lumo_graph_" + a + "(\"c\".\"n\", \"l\".\"edges\", " + flags + sources +
		       ")) as \"p\" from (select list({'s': \"si\", 'd': \"di\", 'w': " +
		       (reach ? "cast(1 as double)" : "\"w\"") + "}) as \"edges\" from \"lumo_e\") as \"l\", \"lumo_cnt\" as \"c\")";
		return sql + " select \"nu\".\"k\" as " + Col(call, 0) + ", \"nv\".\"k\" as " + Col(call, 1) +
		       (reach ? "" : ", \"x\".\"p\".\"d\" as " + Col(call, 2)) +
		       " from \"lumo_dist\" as \"x\" join \"lumo_n\" as \"nu\" on \"nu\".\"i\" = \"x\".\"p\".\"u\" join "
		       "\"lumo_n\" as \"nv\" on \"nv\".\"i\" = \"x\".\"p\".\"v\"";
	}
	if (a == "pagerank" || a == "eigenvector_centrality" || a == "betweenness_centrality") {
		auto run = EngineOf(call);
		sql += ", " + RunCte(call, run.engine, run.params, run.seed);
		return sql + " select \"n\".\"k\" as " + Col(call, 0) + ", \"r\".\"v\"[\"n\".\"i\" + 1] as " + Col(call, 1) +
		       " from \"lumo_n\" as \"n\", \"lumo_run\" as \"r\"";
	}
	if (Is(call, {"weakly_connected_component", "is_connected", "louvain", "infomap", "label_propagation", "leiden"})) {
		auto run = EngineOf(call);
		sql += ", " + RunCte(call, run.engine, run.params, run.seed) + ", " + LabelCte();
		if (a == "is_connected") {
			return sql + " select count(distinct \"lab\") <= 1 as " + Col(call, 0) + " from \"lumo_lab\"";
		}
		return sql + " " + LabelSql(call);
	}
	if (a == "is_acyclic") {
		sql += ", " + RunCte(call, "is_acyclic", {}, 0);
		return sql + " select \"v\"[1] = 1 as " + Col(call, 0) + " from \"lumo_run\"";
	}
	if (a == "min_bound" || a == "max_bound") {
		sql += ", " + RunCte(call, "diameter", {}, 0);
		return sql + " select cast(\"v\"[" + std::string(a == "min_bound" ? "1" : "2") + "] as bigint) as " + Col(call, 0) +
		       " from \"lumo_run\"";
	}
	ThrowInvalid("internal error: graph algorithm \"" + Excerpt(a) + "\" has no SQL form");
}

} // namespace lumo
