// lumo: reads a graph-algorithm node into a GraphCall. Every algorithm of the catalogue is listed here with its
// result columns and the parameters it takes; option values are accepted only as checked numbers, flags or aliases.
#include "lumo/graph/graph_call.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

#include <cmath>
#include <map>

namespace lumo {

namespace {

// How the text of a `param_` option is read: NUMBER and FLAG end up in the parameter's `number` (a
// flag as 1 or 0), NODE_SET in its `alias`, and FULL in either, depending on what the text looks
// like.
enum class ParamKind { NUMBER, FLAG, NODE_SET, FULL };

// What ReadGraphCall checks a node against. The order of `columns` matters, since the node must
// list the same names in the same positions; `parameters` is matched by exact name, in any order.
struct AlgorithmShape {
	std::vector<std::pair<const char *, GraphColumnType>> columns;
	std::vector<std::pair<const char *, ParamKind>> parameters;
	//! Any further keyword is accepted (and has no effect).
	bool extra_keywords = false;
};

using C = GraphColumnType;
using P = ParamKind;

// Shared by the algorithms that work on pairs of nodes. The names are matched as written after
// `param_`, so the trailing underscore of `from_` is part of the option's name.
const std::vector<std::pair<const char *, ParamKind>> PAIR_SELECTION = {
    {"full", P::FULL}, {"from_", P::NODE_SET}, {"to", P::NODE_SET}, {"between", P::NODE_SET}};

// Both lists are taken by value, so extending PAIR_SELECTION for one algorithm leaves the shared
// list as it is: `reachable` gets its four entries plus `use_cache`, `distance` still has four.
std::vector<std::pair<const char *, ParamKind>> With(std::vector<std::pair<const char *, ParamKind>> base,
                                                     std::vector<std::pair<const char *, ParamKind>> more) {
	base.insert(base.end(), more.begin(), more.end());
	return base;
}

// The table is built at the first call and lives until the program ends, so references into it
// stay valid while a call is read. An entry gives columns, then parameters, then optionally `true`
// for extra_keywords. A new algorithm needs an entry here, or ReadGraphCall rejects its name.
const std::map<std::string, AlgorithmShape> &Algorithms() {
	static const std::map<std::string, AlgorithmShape> shapes = {
	    {"num_nodes", {{{"count", C::BIGINT}}, {}}},
	    {"num_edges", {{{"count", C::BIGINT}}, {}}},
	    {"degree", {{{"node", C::NODE}, {"node_degree", C::BIGINT}}, {{"of", P::NODE_SET}}}},
	    {"indegree", {{{"node", C::NODE}, {"node_indegree", C::BIGINT}}, {{"of", P::NODE_SET}}}},
	    {"outdegree", {{{"node", C::NODE}, {"node_outdegree", C::BIGINT}}, {{"of", P::NODE_SET}}}},
	    {"weighted_degree", {{{"node", C::NODE}, {"node_weighted_degree", C::DOUBLE}}, {{"of", P::NODE_SET}}}},
	    {"weighted_indegree", {{{"node", C::NODE}, {"node_weighted_indegree", C::DOUBLE}}, {{"of", P::NODE_SET}}}},
	    {"weighted_outdegree", {{{"node", C::NODE}, {"node_weighted_outdegree", C::DOUBLE}}, {{"of", P::NODE_SET}}}},
	    {"degree_centrality", {{{"node", C::NODE}, {"centrality", C::DOUBLE}}, {{"of", P::NODE_SET}}}},
	    {"pagerank",
	     {{{"node", C::NODE}, {"score", C::DOUBLE}},
	      {{"damping_factor", P::NUMBER}, {"tolerance", P::NUMBER}, {"max_iter", P::NUMBER}, {"diagnostic_info", P::FLAG}}}},
	    {"eigenvector_centrality",
	     {{{"node", C::NODE}, {"centrality", C::DOUBLE}},
	      {{"tolerance", P::NUMBER}, {"max_iter", P::NUMBER}, {"diagnostic_info", P::FLAG}}}},
	    {"betweenness_centrality",
	     {{{"node", C::NODE}, {"centrality", C::DOUBLE}}, {{"num_pivots", P::NUMBER}, {"diagnostic_info", P::FLAG}}}},
	    {"reachable", {{{"node_u", C::NODE}, {"node_v", C::NODE}}, With(PAIR_SELECTION, {{"use_cache", P::FLAG}}), true}},
	    {"distance", {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"score", C::DOUBLE}}, PAIR_SELECTION}},
	    {"weakly_connected_component",
	     {{{"node", C::NODE}, {"component_id", C::BIGINT}}, {{"of", P::NODE_SET}, {"use_cache", P::FLAG}}, true}},
	    {"min_bound", {{{"value", C::BIGINT}}, {}}},
	    {"max_bound", {{{"value", C::BIGINT}}, {}}},
	    {"is_connected", {{{"connected", C::BOOLEAN}}, {{"use_cache", P::FLAG}}, true}},
	    {"is_acyclic", {{{"acyclic", C::BOOLEAN}}, {}}},
	    {"jaccard_similarity", {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"score", C::DOUBLE}}, PAIR_SELECTION}},
	    {"cosine_similarity", {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"score", C::DOUBLE}}, PAIR_SELECTION}},
	    {"adamic_adar", {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"score", C::DOUBLE}}, PAIR_SELECTION}},
	    {"preferential_attachment", {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"score", C::DOUBLE}}, PAIR_SELECTION}},
	    {"infomap",
	     {{{"node", C::NODE}, {"community_label", C::BIGINT}},
	      {{"max_levels", P::NUMBER},
	       {"max_sweeps", P::NUMBER},
	       {"level_tolerance", P::NUMBER},
	       {"sweep_tolerance", P::NUMBER},
	       {"teleportation_rate", P::NUMBER},
	       {"visit_rate_tolerance", P::NUMBER},
	       {"randomization_seed", P::NUMBER},
	       {"diagnostic_info", P::FLAG}}}},
	    {"louvain",
	     {{{"node", C::NODE}, {"community_label", C::BIGINT}},
	      {{"max_levels", P::NUMBER},
	       {"max_sweeps", P::NUMBER},
	       {"level_tolerance", P::NUMBER},
	       {"sweep_tolerance", P::NUMBER},
	       {"randomization_seed", P::NUMBER},
	       {"diagnostic_info", P::FLAG}}}},
	    {"label_propagation",
	     {{{"node", C::NODE}, {"community_label", C::BIGINT}},
	      {{"max_sweeps", P::NUMBER},
	       {"sweep_tolerance", P::NUMBER},
	       {"randomization_seed", P::NUMBER},
	       {"diagnostic_info", P::FLAG}}}},
	    {"leiden",
	     {{{"node", C::NODE}, {"community_label", C::BIGINT}},
	      {{"resolution", P::NUMBER}, {"max_levels", P::NUMBER}, {"of", P::NODE_SET}}}},
	    {"local_clustering_coefficient", {{{"node", C::NODE}, {"coefficient", C::DOUBLE}}, {{"of", P::NODE_SET}}}},
	    {"average_clustering_coefficient", {{{"coefficient", C::DOUBLE}}, {}}},
	    {"neighbor", {{{"node", C::NODE}, {"neighbor_node", C::NODE}}, {{"of", P::NODE_SET}}}},
	    {"inneighbor", {{{"node", C::NODE}, {"inneighbor_node", C::NODE}}, {{"of", P::NODE_SET}}}},
	    {"outneighbor", {{{"node", C::NODE}, {"outneighbor_node", C::NODE}}, {{"of", P::NODE_SET}}}},
	    {"common_neighbor",
	     {{{"node_u", C::NODE}, {"node_v", C::NODE}, {"common_neighbor_node", C::NODE}}, PAIR_SELECTION}},
	    {"triangle", {{{"node_a", C::NODE}, {"node_b", C::NODE}, {"node_c", C::NODE}}, {{"full", P::FULL}}}},
	    {"unique_triangle", {{{"node_a", C::NODE}, {"node_b", C::NODE}, {"node_c", C::NODE}}, {{"full", P::FULL}}}},
	    {"num_triangles", {{{"count", C::BIGINT}}, {}}},
	    {"triangle_count", {{{"node", C::NODE}, {"triangle_count", C::BIGINT}}, {{"of", P::NODE_SET}}}},
	};
	return shapes;
}

// Starts with a space, so that it can be appended straight to a message.
std::string Where(const AstNode &node) {
	return " at offset " + std::to_string(node.offset);
}

// Only these six spellings count; "TRUE" or "yes" is no flag. On false, `value` is left untouched.
bool ReadFlag(const std::string &text, bool &value) {
	if (text == "1" || text == "true" || text == "True") {
		value = true;
		return true;
	}
	if (text == "0" || text == "false" || text == "False") {
		value = false;
		return true;
	}
	return false;
}

// Accepts a text only if CheckConstant classes it as an integer or a real and strtod then reads it
// to the end as a finite number. The first check matters because strtod alone would also take
// "inf", "nan", hexadecimal and leading blanks.
bool ReadNumber(const std::string &text, double &value) {
	if (text.empty()) {
		return false;
	}
	CheckedConstant constant;
	// Whatever CheckConstant throws just means "not a number" here, so that the caller can raise
	// an error that names the parameter and its offset.
	try {
		constant = CheckConstant(text);
	} catch (...) {
		return false;
	}
	if (constant.kind != CheckedConstant::Kind::INTEGER && constant.kind != CheckedConstant::Kind::REAL) {
		return false;
	}
	char *end = nullptr;
	// A number too large for a double comes back as infinity and is refused below. `value` has
	// been written by then, so a caller may use it only when the result is true.
	value = std::strtod(text.c_str(), &end);
	return end && *end == '\0' && std::isfinite(value);
}

bool LooksLikeAlias(const std::string &text) {
	// Aliases are checked against the query's variables by the binder; here only their form.
	return !text.empty() && text.size() <= 1024 && text.find('\0') == std::string::npos;
}

} // namespace

// Returns the first parameter of that name, or null if the call did not give it. Extra keywords
// that have no effect are not stored, so they are not found either. The pointer goes into
// `parameters` and is invalid once that vector grows.
const GraphParameter *GraphCall::Find(const std::string &name) const {
	for (auto &p : parameters) {
		if (p.name == name) {
			return &p;
		}
	}
	return nullptr;
}

// The fallback stands in only for a parameter that was not given: a flag passed as False gives 0
// even where the fallback is 1.
double GraphCall::Number(const std::string &name, double fallback) const {
	auto p = Find(name);
	return p ? p->number : fallback;
}

// The mark of a graph algorithm is a last child of kind OPTIONS that repeats the node's own name.
// Whether that name is in the catalogue is not asked here; ReadGraphCall throws for an unknown
// one.
bool IsGraphAlgorithmNode(const AstNode &node) {
	if (!node.Is(NodeKind::MEMBERSHIP) || node.children.empty()) {
		return false;
	}
	auto &last = *node.children.back();
	return last.Is(NodeKind::OPTIONS) && last.name == node.name;
}

// Expects a node that IsGraphAlgorithmNode accepts: it takes the last child as the options without
// looking again. Options may come in any order, so what depends on several of them is checked
// after the loop. The first problem found throws, so a returned call has passed every check.
GraphCall ReadGraphCall(const AstNode &node) {
	GraphCall call;
	call.algorithm = node.name;
	auto &shapes = Algorithms();
	auto shape_it = shapes.find(call.algorithm);
	// Past this point the name is a key of the table, which is why later messages print it without
	// Excerpt.
	if (shape_it == shapes.end()) {
		ThrowInvalid("unknown graph algorithm \"" + Excerpt(call.algorithm) + "\"" + Where(node));
	}
	auto &shape = shape_it->second;
	auto &options = *node.children.back();
	// The first argument is the node's own value and the others are its children before the
	// options. With two arguments there are two children, and the loop runs once.
	call.arguments.push_back(node.value);
	for (size_t i = 0; i + 1 < node.children.size(); i++) {
		auto &arg = *node.children[i];
		if (!arg.Is(NodeKind::CONSTANT) || !arg.name.empty()) {
			ThrowInvalid("malformed AST: a graph algorithm's arguments are [5,,<alias>]" + Where(arg));
		}
		call.arguments.push_back(arg.value);
	}
	// A flag set to 0 would look the same as one left out, so presence is tracked apart from the
	// value.
	bool directed_seen = false, weighted_seen = false;
	for (auto &child : options.children) {
		if (!child->Is(NodeKind::CONSTANT) || !child->children.empty()) {
			ThrowInvalid("malformed AST: graph algorithm options are [5,<name>,<value>]" + Where(*child));
		}
		auto &name = child->name;
		auto &value = child->value;
		// A constant without a name is a result column. They are gathered in the order listed and
		// compared with the shape after the loop.
		if (name.empty()) {
			call.columns.push_back(value);
		} else if (name == "node_concept") {
			call.node_concept = value;
		} else if (name == "edge_concept") {
			call.edge_concept = value;
		} else if (name == "src_concept") {
			call.src_concept = value;
		} else if (name == "dst_concept") {
			call.dst_concept = value;
		} else if (name == "src_rel") {
			call.src_rel = value;
		} else if (name == "dst_rel") {
			call.dst_rel = value;
		} else if (name == "weight_rel") {
			call.weight_rel = value;
		} else if (name == "directed" || name == "weighted") {
			bool flag = false;
			if (!ReadFlag(value, flag)) {
				ThrowInvalid("graph option \"" + name + "\" must be 1 or 0, found \"" + Excerpt(value) + "\"" +
				             Where(*child));
			}
			(name == "directed" ? call.directed : call.weighted) = flag;
			(name == "directed" ? directed_seen : weighted_seen) = true;
		} else if (name == "aggregator") {
			// Case is ignored, and the call receives one of five fixed strings rather than the
			// option's text: "Mean" becomes AVG, and an empty value stays empty.
			auto lower = LowerAscii(value);
			if (lower.empty()) {
				call.aggregate = "";
			} else if (lower == "sum" || lower == "max" || lower == "min") {
				call.aggregate = LowerAscii(lower) == "sum" ? "SUM" : lower == "max" ? "MAX" : "MIN";
			} else if (lower == "mean" || lower == "avg") {
				call.aggregate = "AVG";
			} else {
				ThrowInvalid("unknown graph aggregator \"" + Excerpt(value) +
				             "\"; expected sum, max, min, mean or avg" + Where(*child));
			}
		} else if (name.compare(0, 6, "param_") == 0) {
			GraphParameter p;
			// Drops the six characters of the prefix: `param_max_iter` becomes `max_iter`.
			p.name = name.substr(6);
			p.text = value;
			// Stays null when the algorithm does not list the parameter; otherwise it points into
			// the static table.
			const ParamKind *kind = nullptr;
			for (auto &known : shape.parameters) {
				if (p.name == known.first) {
					kind = &known.second;
				}
			}
			if (!kind) {
				// Extra keywords have no effect, but their values must still be plain constants or aliases.
				if (!shape.extra_keywords) {
					ThrowInvalid(call.algorithm + " takes no parameter \"" + Excerpt(p.name) + "\"" + Where(*child));
				}
				double ignored;
				bool flag;
				if (!ReadNumber(value, ignored) && !ReadFlag(value, flag) && !LooksLikeAlias(value)) {
					ThrowInvalid(call.algorithm + "(" + Excerpt(p.name) + "=...): unreadable value" + Where(*child));
				}
				// Skips the push_back below, so the keyword leaves no trace in the call.
				continue;
			}
			switch (*kind) {
			case ParamKind::NUMBER:
				if (!ReadNumber(value, p.number)) {
					ThrowInvalid(call.algorithm + "(" + p.name + "=...) must be a number, found \"" + Excerpt(value) +
					             "\"" + Where(*child));
				}
				break;
			case ParamKind::FLAG: {
				bool flag = false;
				if (!ReadFlag(value, flag)) {
					ThrowInvalid(call.algorithm + "(" + p.name + "=...) must be True or False, found \"" +
					             Excerpt(value) + "\"" + Where(*child));
				}
				p.number = flag ? 1 : 0;
				break;
			}
			case ParamKind::FULL: {
				bool flag = false;
				// The flag has to be tried first: "True" also has the form of an alias, so the
				// other order would take every flag for a node set.
				if (ReadFlag(value, flag)) {
					p.number = flag ? 1 : 0;
				} else if (LooksLikeAlias(value)) {
					p.alias = value;
				} else {
					ThrowInvalid(call.algorithm + "(full=...) must be True, False or a node set" + Where(*child));
				}
				break;
			}
			case ParamKind::NODE_SET:
				if (!LooksLikeAlias(value)) {
					ThrowInvalid(call.algorithm + "(" + p.name + "=...) must name a node set" + Where(*child));
				}
				p.alias = value;
				break;
			}
			call.parameters.push_back(std::move(p));
		} else {
			ThrowInvalid("unknown graph option \"" + Excerpt(name) + "\"" + Where(*child));
		}
	}
	// These two and the two members below are required; src_concept, dst_concept, weight_rel and
	// aggregator may be missing without an error here.
	if (call.node_concept.empty() || call.edge_concept.empty()) {
		ThrowInvalid("graph algorithm " + call.algorithm + " needs node_concept and edge_concept" + Where(options));
	}
	if (call.src_rel.empty() || call.dst_rel.empty()) {
		ThrowBinder("graph algorithm " + call.algorithm + ": the edge concept \"" + Excerpt(call.edge_concept) +
		            "\" needs its source and destination members (src_rel, dst_rel)");
	}
	if (!directed_seen || !weighted_seen) {
		ThrowInvalid("graph algorithm " + call.algorithm + " needs the options directed and weighted" + Where(options));
	}
	// Equal lengths are needed before the loop below indexes both lists with one counter.
	if (call.columns.size() != shape.columns.size()) {
		ThrowInvalid("graph algorithm " + call.algorithm + " has " + std::to_string(shape.columns.size()) +
		             " result columns, the node lists " + std::to_string(call.columns.size()) + Where(options));
	}
	// Names must agree position by position: for `pagerank`, "score, node" fails at column 1. The
	// types are added in step, so column_types[i] belongs to columns[i].
	for (size_t i = 0; i < shape.columns.size(); i++) {
		if (call.columns[i] != shape.columns[i].first) {
			ThrowInvalid("graph algorithm " + call.algorithm + ": result column " + std::to_string(i + 1) +
			             " is \"" + shape.columns[i].first + "\", the node says \"" + Excerpt(call.columns[i]) + "\"" +
			             Where(options));
		}
		call.column_types.push_back(shape.columns[i].second);
	}
	// Fewer arguments than columns are accepted, more are not: `pagerank` has two columns, so one
	// or two arguments pass and three throw.
	if (call.arguments.size() > call.columns.size()) {
		ThrowBinder("graph algorithm " + call.algorithm + " has " + std::to_string(call.columns.size()) +
		            " result columns but was called with " + std::to_string(call.arguments.size()) + " arguments" +
		            Where(node));
	}
	return call;
}

} // namespace lumo
