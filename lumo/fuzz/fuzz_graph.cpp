// lumo fuzz target: the graph engine's entry points, lumo_graph_run, lumo_graph_distance and the streamed road
// (lumo_graph_collect over node and edge rows, then lumo_graph_value per node), with hostile arguments.
// Fields (split at 0x1F): the algorithm, the node count, the edges (numbers separated by commas, read three at a time
// as source, target and weight), directed, the parameters (numbers separated by commas) and the seed (or, for the
// distance, the sources); for the streamed road a seventh field picks text keys and weights. The first byte picks
// the function. Node counts between 2,000 and the engine's own limit are
// brought below 2,000, so that every input runs within the time limit while the refusals past the limit stay reachable.
#include "fuzz_support.hpp"

#include <cstdint>

namespace {

const std::vector<const char *> ALGORITHMS = {
    "pagerank", "eigenvector_centrality", "betweenness_centrality", "weakly_connected_component", "louvain",
    "infomap", "label_propagation", "leiden", "is_acyclic", "diameter", "triangles", "clustering", "",
};

std::vector<std::string> Numbers(const std::string &field) {
	std::vector<std::string> out;
	std::string current;
	for (size_t i = 0; i <= field.size(); i++) {
		if (i < field.size() && field[i] != ',') {
			current += field[i];
			continue;
		}
		if (!current.empty()) {
			out.push_back(current);
		}
		current.clear();
	}
	return out;
}

int64_t NodeCount(const std::string &field) {
	auto n = lumo::fuzz::IntegerOf(field);
	return n > 2000 && n <= 100000000 ? n % 2000 : n;
}

std::string Edges(const std::string &field) {
	auto numbers = Numbers(field);
	std::string out = "CAST([";
	for (size_t i = 0; i + 1 < numbers.size() && i < 3 * 200; i += 3) {
		out += (i ? ", " : "") + std::string("{'s': ") + std::to_string(lumo::fuzz::IntegerOf(numbers[i])) +
		       ", 'd': " + std::to_string(lumo::fuzz::IntegerOf(numbers[i + 1])) +
		       ", 'w': " + lumo::fuzz::DoubleLiteral(i + 2 < numbers.size() ? numbers[i + 2] : "1") + "}";
	}
	return out + "] AS STRUCT(s BIGINT, d BIGINT, w DOUBLE)[])";
}

std::string List(const std::string &field, bool integers) {
	std::string out = "[";
	auto numbers = Numbers(field);
	for (size_t i = 0; i < numbers.size() && i < 64; i++) {
		out += (i ? ", " : "") +
		       (integers ? std::to_string(lumo::fuzz::IntegerOf(numbers[i])) : lumo::fuzz::DoubleLiteral(numbers[i]));
	}
	return out + (integers ? "]::BIGINT[]" : "]::DOUBLE[]");
}

//! Node rows (tag 1) for keys 0 .. nodes - 1 and edge rows (tag 0), as text keys or integers.
std::string CollectRows(int64_t nodes, const std::string &field, bool text) {
	auto key = [&](int64_t k) { return text ? lumo::fuzz::Literal(std::to_string(k)) : std::to_string(k); };
	std::string rows = "(1, " + key(0) + ", " + key(0) + ", CAST(NULL AS DOUBLE))";
	for (int64_t i = 1; i < nodes && i < 2000; i++) {
		rows += ", (1, " + key(i) + ", " + key(i) + ", NULL)";
	}
	auto numbers = Numbers(field);
	for (size_t i = 0; i + 1 < numbers.size() && i < 3 * 200; i += 3) {
		rows += ", (0, " + key(lumo::fuzz::IntegerOf(numbers[i])) + ", " + key(lumo::fuzz::IntegerOf(numbers[i + 1])) +
		        ", " + lumo::fuzz::DoubleLiteral(i + 2 < numbers.size() ? numbers[i + 2] : "1") + ")";
	}
	// The first row is a node row for key 0 always, so that the VALUES list has a row to type its columns by; an
	// input with no nodes keeps only its edge rows.
	auto where = nodes > 0 ? std::string() : std::string(" WHERE NOT (t = 1 AND s = ") + key(0) + ")";
	return "SELECT * FROM (VALUES " + rows + ") AS v(t, s, d, w)" + where;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	lumo::fuzz::GetHarness();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0) {
		return 0;
	}
	auto &h = lumo::fuzz::GetHarness();
	auto fields = lumo::fuzz::SplitFields(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
	using lumo::fuzz::Field;
	auto directed = Field(fields, 3).empty() || Field(fields, 3)[0] % 2 ? "true" : "false";
	if (data[0] % 3 == 2) {
		auto &name = Field(fields, 0);
		auto algorithm = name.size() == 1 || !lumo::fuzz::IsText(name) ? std::string(lumo::fuzz::Choice(name, ALGORITHMS))
		                                                              : name;
		auto &choice = Field(fields, 6);
		bool text = !choice.empty() && choice[0] % 2;
		auto weighted = !choice.empty() && (choice[0] / 2) % 2 ? "true" : "false";
		auto sql = "WITH r AS (" + CollectRows(NodeCount(Field(fields, 1)), Field(fields, 2), text) +
		           "), g AS (SELECT lumo_graph_collect(" + lumo::fuzz::Literal(algorithm) + ", " + directed + ", " +
		           List(Field(fields, 4), false) + ", " + std::to_string(lumo::fuzz::IntegerOf(Field(fields, 5))) +
		           ", " + weighted + ", t, s, d, w) AS h FROM r) SELECT r.s, lumo_graph_value(g.h, r.s) FROM g, r "
		           "WHERE r.t = 1 ORDER BY r.s";
		lumo::fuzz::RunCall(h, sql, "lumo_graph_collect");
	} else if (data[0] % 3 == 0) {
		auto &name = Field(fields, 0);
		auto algorithm = name.size() == 1 || !lumo::fuzz::IsText(name) ? std::string(lumo::fuzz::Choice(name, ALGORITHMS))
		                                                              : name;
		auto sql = "SELECT lumo_graph_run(" + lumo::fuzz::Literal(algorithm) + ", " +
		           std::to_string(NodeCount(Field(fields, 1))) + ", " + Edges(Field(fields, 2)) + ", " + directed +
		           ", " + List(Field(fields, 4), false) + ", " + std::to_string(lumo::fuzz::IntegerOf(Field(fields, 5))) +
		           ")";
		lumo::fuzz::RunCall(h, sql, "lumo_graph_run");
	} else {
		auto weighted = Field(fields, 0).empty() || Field(fields, 0)[0] % 2 ? "true" : "false";
		auto sql = "SELECT lumo_graph_distance(" + std::to_string(NodeCount(Field(fields, 1))) + ", " +
		           Edges(Field(fields, 2)) + ", " + directed + ", " + weighted + ", " +
		           (Field(fields, 5).empty() ? std::string("NULL") : List(Field(fields, 5), true)) + ")";
		lumo::fuzz::RunCall(h, sql, "lumo_graph_distance");
	}
	return 0;
}
