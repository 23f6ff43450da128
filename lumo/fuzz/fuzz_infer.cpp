// lumo fuzz target: the argument handling of in-database inference, lumo_gnn_infer and lumo_onnx_quantile_regress.
// The first byte picks the function; fields (split at 0x1F) are its arguments. Queries and model paths are picked
// from lists (what a valid SELECT reads is DuckDB's to judge); the concept, encoder and task are the input's own text.
#include "fuzz_support.hpp"

#include <cstdint>

namespace {

const std::vector<const char *> PATHS = {"/tmp", "/dev/null", "/nonexistent/model.onnx", "", "/etc/passwd", "."};
const std::vector<const char *> X_SQL = {
    "SELECT rid AS id, x FROM lumo_fz_pts WHERE y IS NOT NULL ORDER BY rid",
    "SELECT 1 AS id",
    "SELECT 'a' AS id, 1.5 AS x",
    "SELECT 1.5 AS id, x FROM lumo_fz_pts",
    "SELECT rid AS id, x, x * x AS x2 FROM lumo_fz_pts",
    "SELECT 1; DROP TABLE lumo_fz_pts",
    "",
};
const std::vector<const char *> Y_SQL = {
    "SELECT y FROM lumo_fz_pts WHERE y IS NOT NULL ORDER BY rid", "SELECT 1.0", "SELECT NULL::DOUBLE",
    "SELECT 'y'", "SELECT 1.0; DROP TABLE lumo_fz_pts", "",
};
const std::vector<const char *> EDGE_SQL = {
    "SELECT src, dst FROM lumo_fz_edge", "SELECT 1", "SELECT src, dst FROM lumo_fz_edge; DROP TABLE lumo_fz_edge",
    "SELECT 'a', 'zz'", "",
};
const std::vector<const char *> TASKS = {"binary_classification", "multiclass_classification", "regression", ""};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	auto &h = lumo::fuzz::GetHarness();
	lumo::fuzz::RunSetupStatements(
	    h, {"CREATE TABLE lumo_fz_pts (rid BIGINT, x DOUBLE, y DOUBLE)",
	        "INSERT INTO lumo_fz_pts SELECT i, i / 10.0, i / 5.0 + 1 FROM range(1, 41) t(i)",
	        "CREATE TABLE lumo_fz_node (id VARCHAR, name VARCHAR, score DOUBLE)",
	        "INSERT INTO lumo_fz_node VALUES ('a', 'x y', 1.0), ('b', NULL, 2.5), ('c', 'z', NULL)",
	        "CREATE TABLE lumo_fz_edge (src VARCHAR, dst VARCHAR)",
	        "INSERT INTO lumo_fz_edge VALUES ('a', 'b'), ('b', 'c'), ('c', 'a')",
	        "SELECT lumo_register_concept('Node', 'lumo_fz_node', 'id', '')",
	        "SELECT lumo_register_property(c, m, col) FROM (VALUES ('Node', 'name', 'name'), "
	        "('Node', 'score', 'score')) AS t(c, m, col)"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0) {
		return 0;
	}
	auto &h = lumo::fuzz::GetHarness();
	auto fields = lumo::fuzz::SplitFields(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
	using lumo::fuzz::Choice;
	using lumo::fuzz::Field;
	using lumo::fuzz::Literal;
	if (data[0] % 2 == 0) {
		auto sql = "SELECT * FROM lumo_onnx_quantile_regress(" + Literal(Choice(Field(fields, 0), PATHS)) + ", " +
		           Literal(Choice(Field(fields, 1), X_SQL)) + ", " + Literal(Choice(Field(fields, 2), Y_SQL)) + ")";
		lumo::fuzz::RunCall(h, sql, "lumo_onnx_quantile_regress");
		return 0;
	}
	// lumo_gnn_infer(model_path, concept, edges_sql, encoder_json, task_type); a sixth field makes a sixth argument.
	if (!lumo::fuzz::AllText(fields, {1, 3, 4, 5})) {
		return 0; // not valid UTF-8: no VARCHAR can carry it to lumo
	}
	auto &task = Field(fields, 4);
	std::string sql = "SELECT * FROM lumo_gnn_infer(" + Literal(Choice(Field(fields, 0), PATHS)) + ", " +
	                  Literal(Field(fields, 1)) + ", " + Literal(Choice(Field(fields, 2), EDGE_SQL)) + ", " +
	                  Literal(Field(fields, 3)) + ", " + Literal(task.size() == 1 ? Choice(task, TASKS) : task.c_str()) +
	                  (fields.size() > 5 ? ", " + Literal(Field(fields, 5)) : std::string()) + ")";
	lumo::fuzz::RunCall(h, sql, "lumo_gnn_infer");
	return 0;
}
