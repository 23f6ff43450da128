// lumo: lumo_has_onnxruntime and lumo_gnn_infer, in-database inference of an exported GNN.
//
// lumo_gnn_infer reads the concept's rows and the graph's edges on a short-lived connection, rebuilds the node
// features exactly as the library's feature encoder does from its JSON form (same word hash, feature keys sorted
// by code point, state keyed "<Concept>.<name>"), runs the model through ONNX Runtime and turns its logits into
// one prediction row per node, in table order.
#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/onnx/access.hpp"
#include "lumo/onnx/json.hpp"
#include "lumo/onnx/model_file.hpp"
#include "lumo/onnx/ort_runtime.hpp"
#include "lumo/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

namespace {

const char *const kInfer = "lumo_gnn_infer";
constexpr int kHashBuckets = 16;

std::string OverridePath(ClientContext &context) {
	return TextSetting(context, "lumo_onnxruntime_override_path");
}

void HasOnnxRuntime(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	// With external access off no library is opened, so the runtime is not available to this connection.
	bool available = onnx::ExternalAccessEnabled(context) && onnx::RuntimeAvailable(OverridePath(context));
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = available;
	ConstantVector::SetNull(result, false);
}

//! The 32-bit signed 33-multiplier hash over the word's UTF-8 bytes (bytes read as signed), bucketed with a floor
//! modulo: the encoder's text features.
int HashBucket(const std::string &word) {
	uint32_t h = 5381;
	for (unsigned char b : word) {
		int32_t c = b >= 128 ? static_cast<int32_t>(b) - 256 : static_cast<int32_t>(b);
		h = h * 33u + static_cast<uint32_t>(c);
	}
	int64_t signed_h = h >= 2147483648u ? static_cast<int64_t>(h) - 4294967296LL : static_cast<int64_t>(h);
	int64_t bucket = signed_h % kHashBuckets;
	return static_cast<int>(bucket < 0 ? bucket + kHashBuckets : bucket);
}

//! Length of the whitespace character starting at text[i] (as Python's str.split sees whitespace), else 0.
size_t SpaceAt(const std::string &text, size_t i) {
	auto c = static_cast<unsigned char>(text[i]);
	if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
		return 1;
	}
	auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
	if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
		return 2;
	}
	if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) {
		return 3; // U+1680
	}
	if (c == 0xE2 && byte(1) == 0x80 &&
	    (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
		return 3; // U+2000..U+200A, U+2028, U+2029, U+202F
	}
	if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) {
		return 3; // U+205F
	}
	if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
		return 3; // U+3000
	}
	return 0;
}

void HashWords(const std::string &text, double *counts) {
	size_t i = 0;
	std::string word;
	while (i < text.size()) {
		size_t space = SpaceAt(text, i);
		if (space) {
			if (!word.empty()) {
				counts[HashBucket(word)] += 1.0;
				word.clear();
			}
			i += space;
			continue;
		}
		word += text[i++];
	}
	if (!word.empty()) {
		counts[HashBucket(word)] += 1.0;
	}
}

//! The text a non-text value takes in the encoder's category maps: DuckDB's text, except that a whole double is
//! written without its ".0", as the library's Arrow reader writes it.
std::string CategoryText(const Value &value) {
	auto text = value.ToString();
	auto type = value.type().id();
	if ((type == LogicalTypeId::DOUBLE || type == LogicalTypeId::FLOAT) && text.size() > 2 &&
	    text.compare(text.size() - 2, 2, ".0") == 0) {
		text.resize(text.size() - 2);
	}
	return text;
}

struct Feature {
	enum class Kind { NUMERIC, CATEGORY, DATETIME, TEXT };
	Kind kind;
	std::string name;
	std::string column;
	double mean = 0, std = 1;
	const onnx::JsonValue *category_map = nullptr;
};

struct InferBindData : public TableFunctionData {
	std::string model_path, concept_name, edges_sql, encoder_json, task_type, library_path;
	//! The caller's time zone: date parts of a TIMESTAMPTZ are read in it, as the caller's own statement would.
	std::string time_zone;
};

struct InferState : public GlobalTableFunctionState {
	std::vector<std::string> ids;
	std::vector<double> probs;
	std::vector<int64_t> labels;
	std::vector<double> values;
	idx_t offset = 0;
};

unique_ptr<FunctionData> InferBind(ClientContext &context, TableFunctionBindInput &input,
                                   vector<LogicalType> &return_types, vector<string> &names) {
	onnx::RequireExternalAccess(context, kInfer);
	onnx::RefuseInsideTransaction(context, kInfer);
	if (input.inputs.size() != 5) {
		ThrowInvalid(std::string(kInfer) +
		             " takes five arguments: model_path, concept, edges_sql, encoder_json, task_type");
	}
	static const char *what[] = {"model_path", "concept", "edges_sql", "encoder_json", "task_type"};
	std::string texts[5];
	for (size_t i = 0; i < 5; i++) {
		auto &value = input.inputs[i];
		if (value.IsNull()) {
			ThrowInvalid(std::string(kInfer) + ": " + what[i] + " must not be NULL");
		}
		if (value.type().id() != LogicalTypeId::VARCHAR) {
			ThrowInvalid(std::string(kInfer) + ": " + what[i] + " must be text");
		}
		texts[i] = StringValue::Get(value);
	}
	auto &task = texts[4];
	if (task != "binary_classification" && task != "multiclass_classification" && task != "regression") {
		ThrowInvalid(std::string(kInfer) + ": task_type must be 'binary_classification', "
		                                   "'multiclass_classification' or 'regression', not " +
		             QuoteLiteral(Excerpt(task)));
	}
	auto data = make_uniq<InferBindData>();
	Value zone;
	if (context.TryGetCurrentSetting("TimeZone", zone) && !zone.IsNull()) {
		data->time_zone = zone.ToString();
	}
	data->model_path = texts[0];
	data->concept_name = texts[1];
	data->edges_sql = texts[2];
	data->encoder_json = texts[3];
	data->task_type = task;
	data->library_path = OverridePath(context);
	CheckSingleSelect(std::string(kInfer) + ": edges_sql", data->edges_sql);
	names = {"id", "probs", "predicted_labels", "predicted_value"};
	return_types = {LogicalType::VARCHAR, LogicalType::DOUBLE, LogicalType::BIGINT, LogicalType::DOUBLE};
	return std::move(data);
}

bool ListHas(const onnx::JsonValue *list, const std::string &text) {
	if (!list || list->kind != onnx::JsonValue::Kind::ARRAY) {
		return false;
	}
	for (auto &item : list->items) {
		if (item.kind == onnx::JsonValue::Kind::STRING && item.text == text) {
			return true;
		}
	}
	return false;
}

std::vector<std::string> Names(const onnx::JsonValue &doc, const char *key) {
	std::vector<std::string> out;
	auto list = doc.Find(key);
	if (list && list->kind == onnx::JsonValue::Kind::ARRAY) {
		for (auto &item : list->items) {
			if (item.kind == onnx::JsonValue::Kind::STRING) {
				out.push_back(item.text);
			}
		}
	}
	return out;
}

const onnx::JsonValue *Keyed(const onnx::JsonValue &doc, const char *map_key, const std::string &qualified) {
	auto map = doc.Find(map_key);
	if (!map || map->kind != onnx::JsonValue::Kind::OBJECT) {
		return nullptr;
	}
	return map->Find(qualified);
}

//! The features of the concept that the encoder knows, each with the physical column it reads.
std::vector<Feature> ConceptFeatures(const onnx::JsonValue &doc, const std::string &concept_name,
                                     const std::map<std::string, std::string> &columns,
                                     const std::function<std::string(const std::string &)> &column_of) {
	std::vector<Feature> features;
	std::set<std::string> seen;
	auto add = [&](Feature feature) {
		if (seen.insert(feature.name).second) {
			features.push_back(std::move(feature));
		}
	};
	auto present = [&](const std::string &column) { return columns.count(LowerAscii(column)) > 0; };
	for (auto &name : Names(doc, "category")) {
		auto map = Keyed(doc, "category_maps", concept_name + "." + name);
		auto column = column_of(name);
		if (map && map->kind == onnx::JsonValue::Kind::OBJECT && present(column)) {
			Feature f {Feature::Kind::CATEGORY, name, column};
			f.category_map = map;
			add(std::move(f));
		}
	}
	auto numeric = Names(doc, "continuous");
	auto integers = Names(doc, "integer");
	numeric.insert(numeric.end(), integers.begin(), integers.end());
	for (auto &name : numeric) {
		auto stats = Keyed(doc, "continuous_stats", concept_name + "." + name);
		auto column = column_of(name);
		if (!stats || !present(column)) {
			continue;
		}
		if (stats->kind != onnx::JsonValue::Kind::ARRAY || stats->items.size() != 2 ||
		    stats->items[0].kind != onnx::JsonValue::Kind::NUMBER ||
		    stats->items[1].kind != onnx::JsonValue::Kind::NUMBER) {
			ThrowInvalid(std::string(kInfer) + ": continuous_stats of " + concept_name + "." + name +
			             " must be a pair of numbers");
		}
		Feature f {Feature::Kind::NUMERIC, name, column};
		f.mean = stats->items[0].number;
		f.std = stats->items[1].number;
		add(std::move(f));
	}
	for (auto &name : Names(doc, "datetime")) {
		auto column = column_of(name);
		if (ListHas(doc.Find("datetime_columns"), concept_name + "." + name) && present(column)) {
			add(Feature {Feature::Kind::DATETIME, name, column});
		}
	}
	for (auto &name : Names(doc, "text")) {
		auto dims = Keyed(doc, "text_dims", concept_name + "." + name);
		auto column = column_of(name);
		if (!dims || !present(column)) {
			continue;
		}
		if (dims->kind != onnx::JsonValue::Kind::NUMBER || dims->number != kHashBuckets) {
			ThrowInvalid(std::string(kInfer) + ": the text feature " + concept_name + "." + name +
			             " is encoded by a sentence model, which cannot be reproduced inside DuckDB");
		}
		add(Feature {Feature::Kind::TEXT, name, column});
	}
	return features;
}

//! True for the integer types whose every value a BIGINT holds: their keys match by value, as their texts would.
bool FitsBigint(const std::string &sql_type) {
	static const std::set<std::string> kTypes = {"TINYINT",  "SMALLINT",  "INTEGER", "BIGINT",
	                                             "UTINYINT", "USMALLINT", "UINTEGER"};
	return kTypes.count(sql_type) > 0;
}

//! The concept's rows in table order: each key's text (the prediction rows' id), the key itself when the key
//! column is an integer type, and the feature matrix.
struct NodeRows {
	std::vector<std::string> ids;
	bool integer_keys = false;
	std::vector<int64_t> int_ids;
	std::vector<float> x; // row-major [rows, cols]
	int64_t cols = 1;
};

//! Walks a materialized result chunk by chunk, with the row number of each chunk's first row.
template <class Fn>
void ForEachChunk(MaterializedQueryResult &result, const std::atomic<bool> &interrupted, Fn &&fn) {
	idx_t first = 0;
	for (auto &chunk : result.Collection().Chunks()) {
		ThrowIfInterrupted(interrupted);
		fn(chunk, first);
		first += chunk.size();
	}
}

//! A column of a chunk in DuckDB's unified form, read as T; a NULL cell reads as nullptr.
template <class T>
struct ColumnCells {
	UnifiedVectorFormat format;
	ColumnCells(DataChunk &chunk, idx_t column) {
		chunk.data[column].ToUnifiedFormat(chunk.size(), format);
	}
	const T *operator[](idx_t row) const {
		auto at = format.sel->get_index(row);
		return format.validity.RowIsValid(at) ? UnifiedVectorFormat::GetData<T>(format) + at : nullptr;
	}
};

//! A category feature's codes by the value's text, looked up by hash rather than through the JSON object.
std::unordered_map<std::string, double> CategoryCodes(const onnx::JsonValue &map) {
	std::unordered_map<std::string, double> codes;
	for (auto &member : map.members) {
		// The first member of a repeated name wins, as the JSON object's own look-up gives it.
		codes.emplace(member.first, member.second.kind == onnx::JsonValue::Kind::NUMBER ? member.second.number : 0.0);
	}
	return codes;
}

NodeRows ReadNodes(Connection &con, const InferBindData &bind, const std::string &table, const std::string &key,
                   bool integer_key, const std::vector<Feature> &features, const std::atomic<bool> &interrupted) {
	// Numbers come as DOUBLE and texts as VARCHAR, so that each column is read straight from its vector.
	std::string select = "SELECT " + std::string(integer_key ? "CAST(" + QuoteIdent(key) + " AS BIGINT)"
	                                                        : "CAST(" + QuoteIdent(key) + " AS VARCHAR)");
	for (auto &f : features) {
		auto col = QuoteIdent(f.column);
		switch (f.kind) {
		case Feature::Kind::NUMERIC:
			select += ", TRY_CAST(" + col + " AS DOUBLE)";
			break;
		case Feature::Kind::CATEGORY:
			select += ", " + col;
			break;
		case Feature::Kind::DATETIME: {
			auto ts = "TRY_CAST(" + col + " AS TIMESTAMP)";
			for (auto part : {"year(", "month(", "day(", "isodow("}) {
				select += ", CAST(" + std::string(part) + ts + ") AS DOUBLE)";
			}
			break;
		}
		case Feature::Kind::TEXT:
			select += ", lower(CAST(" + col + " AS VARCHAR))";
			break;
		}
	}
	select += " FROM " + QuoteIdent(table);
	auto result = RunChecked(con, kInfer, select);
	idx_t rows = result->RowCount();

	NodeRows nodes;
	nodes.integer_keys = integer_key;
	nodes.ids.reserve(rows);
	if (integer_key) {
		nodes.int_ids.reserve(rows);
	}
	auto null_key = [&]() {
		ThrowInvalid(std::string(kInfer) + ": the key column " + QuoteIdent(key) + " of " + QuoteIdent(table) +
		             " holds NULL");
	};
	ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t) {
		if (integer_key) {
			ColumnCells<int64_t> keys(chunk, 0);
			for (idx_t r = 0; r < chunk.size(); r++) {
				auto k = keys[r];
				if (!k) {
					null_key();
				}
				nodes.int_ids.push_back(*k);
				nodes.ids.push_back(std::to_string(*k));
			}
			return;
		}
		ColumnCells<string_t> keys(chunk, 0);
		for (idx_t r = 0; r < chunk.size(); r++) {
			auto k = keys[r];
			if (!k) {
				null_key();
			}
			nodes.ids.push_back(k->GetString());
		}
	});

	// Feature keys and their column blocks, sorted by key as the encoder assembles them.
	std::vector<std::pair<std::string, std::vector<double>>> blocks;
	idx_t field = 1;
	for (auto &f : features) {
		switch (f.kind) {
		case Feature::Kind::NUMERIC: {
			std::vector<double> v(rows);
			ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t first) {
				ColumnCells<double> cells(chunk, field);
				for (idx_t r = 0; r < chunk.size(); r++) {
					auto cell = cells[r];
					double raw = cell && std::isfinite(*cell) ? *cell : 0.0; // NaN and +-inf are missing
					v[first + r] = (raw - f.mean) / f.std;
				}
			});
			blocks.emplace_back(f.name, std::move(v));
			field++;
			break;
		}
		case Feature::Kind::CATEGORY: {
			std::vector<double> v(rows);
			auto codes = CategoryCodes(*f.category_map);
			auto code_of = [&](const std::string &text) {
				auto found = codes.find(text);
				return found == codes.end() ? 0.0 : found->second;
			};
			bool text_column = result->types[field].id() == LogicalTypeId::VARCHAR;
			ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t first) {
				if (text_column) {
					ColumnCells<string_t> cells(chunk, field);
					for (idx_t r = 0; r < chunk.size(); r++) {
						auto cell = cells[r];
						v[first + r] = code_of(cell ? cell->GetString() : "missing");
					}
					return;
				}
				for (idx_t r = 0; r < chunk.size(); r++) {
					auto value = chunk.GetValue(field, r);
					auto type = value.type().id();
					bool missing = value.IsNull() || ((type == LogicalTypeId::DOUBLE || type == LogicalTypeId::FLOAT) &&
					                                  std::isnan(value.GetValue<double>()));
					v[first + r] = code_of(missing ? "missing" : CategoryText(value)); // NULL and NaN alike
				}
			});
			blocks.emplace_back(f.name, std::move(v));
			field++;
			break;
		}
		case Feature::Kind::DATETIME: {
			std::vector<double> year(rows), month(rows), day(rows), dow(rows);
			ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t first) {
				ColumnCells<double> y(chunk, field), m(chunk, field + 1), d(chunk, field + 2), w(chunk, field + 3);
				for (idx_t r = 0; r < chunk.size(); r++) {
					if (!y[r]) {
						continue; // a missing date gives four zeros
					}
					year[first + r] = (*y[r] - 2000.0) / 10.0;
					month[first + r] = (*m[r] - 1.0) / 12.0;
					day[first + r] = (*d[r] - 1.0) / 31.0;
					dow[first + r] = (*w[r] - 1.0) / 7.0;
				}
			});
			blocks.emplace_back(f.name + "_year", std::move(year));
			blocks.emplace_back(f.name + "_month", std::move(month));
			blocks.emplace_back(f.name + "_day", std::move(day));
			blocks.emplace_back(f.name + "_dayofweek", std::move(dow));
			field += 4;
			break;
		}
		case Feature::Kind::TEXT: {
			std::vector<std::vector<double>> dims(kHashBuckets, std::vector<double>(rows));
			double counts[kHashBuckets];
			ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t first) {
				ColumnCells<string_t> cells(chunk, field);
				for (idx_t r = 0; r < chunk.size(); r++) {
					auto cell = cells[r];
					if (!cell) {
						continue;
					}
					std::fill(counts, counts + kHashBuckets, 0.0);
					HashWords(cell->GetString(), counts);
					for (int d = 0; d < kHashBuckets; d++) {
						dims[d][first + r] = counts[d];
					}
				}
			});
			for (int d = 0; d < kHashBuckets; d++) {
				blocks.emplace_back(f.name + "_dim_" + std::to_string(d), std::move(dims[d]));
			}
			field++;
			break;
		}
		}
	}
	std::stable_sort(blocks.begin(), blocks.end(),
	                 [](const std::pair<std::string, std::vector<double>> &a,
	                    const std::pair<std::string, std::vector<double>> &b) { return a.first < b.first; });
	nodes.cols = blocks.empty() ? 1 : static_cast<int64_t>(blocks.size());
	nodes.x.assign(rows * static_cast<idx_t>(nodes.cols), 0.0f);
	for (idx_t c = 0; c < blocks.size(); c++) {
		ThrowIfInterrupted(interrupted);
		auto &block = blocks[c].second;
		for (idx_t r = 0; r < rows; r++) {
			nodes.x[r * blocks.size() + c] = static_cast<float>(block[r]);
		}
	}
	return nodes;
}

//! How an edge end's type label relates to the concept: its own name, a placeholder ("Node", "None", empty or
//! NULL: the end belongs to whichever concept holds the key), or another concept. Quotes around the label are
//! ignored.
enum class EndLabel { OWN, PLACEHOLDER, OTHER };

EndLabel ClassifyLabel(const string_t *label, const std::string &concept_name) {
	if (!label) {
		return EndLabel::PLACEHOLDER;
	}
	auto data = label->GetData();
	size_t b = 0, e = label->GetSize();
	while (b < e && data[b] == '\'') {
		b++;
	}
	while (e > b && data[e - 1] == '\'') {
		e--;
	}
	auto same = [&](const char *text, size_t size) { return e - b == size && std::memcmp(data + b, text, size) == 0; };
	if (b == e || same("Node", 4) || same("None", 4)) {
		return EndLabel::PLACEHOLDER;
	}
	return same(concept_name.data(), concept_name.size()) ? EndLabel::OWN : EndLabel::OTHER;
}

//! Row positions by key: a repeated key gives its last row, as in the library. Integer keys in a compact range
//! are looked up in a table indexed by value, others by their value in a key table; text keys by their text in a
//! key table over the node ids, so that no look-up copies a string. Filling the key table for millions of rows
//! takes a while: an interrupt of the query stops it.
class NodePositions {
public:
	NodePositions(const NodeRows &nodes, bool by_value_p, const std::atomic<bool> &interrupted)
	    : by_value(by_value_p), nodes(nodes) {
		if (by_value && !nodes.int_ids.empty()) {
			auto bounds = std::minmax_element(nodes.int_ids.begin(), nodes.int_ids.end());
			low = *bounds.first;
			// The span may exceed int64's range (keys at both ends): compare in unsigned arithmetic.
			uint64_t span = static_cast<uint64_t>(*bounds.second) - static_cast<uint64_t>(low);
			if (span < 4 * static_cast<uint64_t>(nodes.int_ids.size()) + 1024) {
				dense.assign(span + 1, -1);
				for (size_t i = 0; i < nodes.int_ids.size(); i++) {
					dense[static_cast<uint64_t>(nodes.int_ids[i]) - static_cast<uint64_t>(low)] =
					    static_cast<int64_t>(i);
				}
				return;
			}
		}
		size_t rows = by_value ? nodes.int_ids.size() : nodes.ids.size();
		if (rows >= NO_KEY) {
			ThrowInvalid(std::string(kInfer) + ": too many nodes");
		}
		auto hash_of = [this](uint32_t row) { return Probe(row).hash; };
		slots.Reserve(rows, hash_of);
		// The last row of a key is the first met walking backwards.
		for (size_t i = rows; i-- > 0;) {
			ThrowIfInterrupted(interrupted, i, 1 << 16);
			auto row = static_cast<uint32_t>(i);
			auto probe = Probe(row);
			slots.Insert(probe, row, [&](uint32_t at) { return SameText(at, probe); }, hash_of);
		}
	}
	//! The row of an integer key, or -1.
	int64_t Of(int64_t key) const {
		if (!dense.empty()) {
			uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(low);
			return at < dense.size() ? dense[at] : -1;
		}
		return Row(KeyProbe::Of(key));
	}
	//! The row of a text key, or -1.
	int64_t Of(const string_t &key) const {
		return Row(KeyProbe::Of(key.GetData(), key.GetSize()));
	}

private:
	KeyProbe Probe(uint32_t row) const {
		return by_value ? KeyProbe::Of(nodes.int_ids[row]) : KeyProbe::Of(std::string_view(nodes.ids[row]));
	}
	bool SameText(uint32_t row, const KeyProbe &p) const {
		return std::string_view(nodes.ids[row]) == p.Text();
	}
	int64_t Row(const KeyProbe &p) const {
		auto row = slots.Find(p, [&](uint32_t at) { return SameText(at, p); });
		return row == NO_KEY ? -1 : static_cast<int64_t>(row);
	}

	bool by_value;
	const NodeRows &nodes;
	int64_t low = 0;
	std::vector<int64_t> dense;
	KeySlots slots;
};

//! The graph's edges between two nodes of the concept, as row positions: row 0 sources, row 1 targets. Edge ends
//! are matched by value when the node keys and both edge ends are integers, else by their text.
std::vector<int64_t> ReadEdges(Connection &con, const InferBindData &bind, const NodeRows &nodes,
                               int64_t &edge_count, const std::atomic<bool> &interrupted) {
	auto from = " FROM (\n" + bind.edges_sql + "\n) AS lumo_x_edges";
	bool integer_ends = false;
	if (nodes.integer_keys) {
		auto described = RunChecked(con, std::string(kInfer) + ": edges_sql", "DESCRIBE SELECT src, dst" + from);
		integer_ends = described->RowCount() == 2;
		for (idx_t r = 0; r < described->RowCount(); r++) {
			integer_ends = integer_ends && FitsBigint(described->GetValue(1, r).ToString());
		}
	}
	auto end_type = integer_ends ? " AS BIGINT)" : " AS VARCHAR)";
	auto sql = "SELECT CAST(src" + std::string(end_type) + ", CAST(src_type AS VARCHAR), CAST(dst" + end_type +
	           ", CAST(dst_type AS VARCHAR)" + from;
	auto result = RunChecked(con, std::string(kInfer) + ": edges_sql", sql);
	NodePositions positions(nodes, integer_ends, interrupted);
	std::vector<int64_t> sources, targets;
	sources.reserve(result->RowCount());
	targets.reserve(result->RowCount());
	ForEachChunk(*result, interrupted, [&](DataChunk &chunk, idx_t) {
		ColumnCells<string_t> src_types(chunk, 1), dst_types(chunk, 3);
		auto add = [&](idx_t r, int64_t s, int64_t d) {
			if (s < 0 || d < 0 || ClassifyLabel(src_types[r], bind.concept_name) == EndLabel::OTHER ||
			    ClassifyLabel(dst_types[r], bind.concept_name) == EndLabel::OTHER) {
				return;
			}
			sources.push_back(s);
			targets.push_back(d);
		};
		if (integer_ends) {
			ColumnCells<int64_t> src(chunk, 0), dst(chunk, 2);
			for (idx_t r = 0; r < chunk.size(); r++) {
				if (src[r] && dst[r]) {
					add(r, positions.Of(*src[r]), positions.Of(*dst[r]));
				}
			}
			return;
		}
		ColumnCells<string_t> src(chunk, 0), dst(chunk, 2);
		for (idx_t r = 0; r < chunk.size(); r++) {
			if (src[r] && dst[r]) {
				add(r, positions.Of(*src[r]), positions.Of(*dst[r]));
			}
		}
	});
	edge_count = static_cast<int64_t>(sources.size());
	sources.insert(sources.end(), targets.begin(), targets.end());
	return sources;
}

//! Reads the nodes and edges on `con`, runs the model and turns its logits into prediction rows.
unique_ptr<GlobalTableFunctionState> InferRun(ClientContext &context, const InferBindData &bind, Connection &con,
                                              const std::string &table, const std::string &key,
                                              const std::map<std::string, std::string> &member_columns,
                                              const onnx::JsonValue &doc, const std::string &model_bytes) {
	if (!bind.time_zone.empty()) {
		RunChecked(con, kInfer, "SET TimeZone = " + QuoteLiteral(bind.time_zone));
	}
	std::map<std::string, std::string> columns;
	bool integer_key = false;
	auto described = RunChecked(con, kInfer, "DESCRIBE SELECT * FROM " + QuoteIdent(table));
	for (idx_t r = 0; r < described->RowCount(); r++) {
		auto name = described->GetValue(0, r).ToString();
		columns[LowerAscii(name)] = name;
		if (LowerAscii(name) == LowerAscii(key)) {
			integer_key = FitsBigint(described->GetValue(1, r).ToString());
		}
	}
	auto column_of = [&](const std::string &name) {
		auto found = member_columns.find(name);
		return found == member_columns.end() ? name : found->second;
	};
	auto features = ConceptFeatures(doc, bind.concept_name, columns, column_of);
	auto nodes = ReadNodes(con, bind, table, key, integer_key, features, context.interrupted);
	int64_t edge_count = 0;
	auto edges = ReadEdges(con, bind, nodes, edge_count, context.interrupted);
	auto rows = static_cast<int64_t>(nodes.ids.size());
	auto out = onnx::RunGraphModel(bind.library_path, model_bytes, kInfer, std::move(nodes.x), rows, nodes.cols,
	                               std::move(edges), edge_count, context.interrupted);
	if (out.shape.empty() || out.shape[0] != rows || out.shape.size() > 2) {
		ThrowInvalid(std::string(kInfer) + ": the model returned " + std::to_string(out.shape.size()) +
		             "-dimensional logits that do not hold one row per node");
	}
	size_t classes = out.shape.size() == 2 ? static_cast<size_t>(out.shape[1]) : 1;
	if (classes == 0) {
		ThrowInvalid(std::string(kInfer) + ": the model returned no output per node");
	}
	auto result = make_uniq<InferState>();
	result->ids = std::move(nodes.ids);
	bool regression = bind.task_type == "regression";
	for (int64_t r = 0; r < rows; r++) {
		const float *row = out.data.data() + static_cast<size_t>(r) * classes;
		if (regression) {
			double v = row[0] > 0.0f ? static_cast<double>(row[0]) : 0.0;
			if (!std::isfinite(v)) {
				ThrowInvalid(std::string(kInfer) + ": the model predicted a value that is not finite");
			}
			result->values.push_back(v);
			result->probs.push_back(1.0);
			result->labels.push_back(v >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v));
			continue;
		}
		float top = row[0];
		size_t best = 0;
		for (size_t c = 1; c < classes; c++) {
			if (row[c] > top) {
				top = row[c];
				best = c;
			}
		}
		double prob = 1.0;
		if (classes > 1) {
			double total = 0;
			for (size_t c = 0; c < classes; c++) {
				total += std::exp(static_cast<double>(row[c]) - top);
			}
			prob = std::exp(static_cast<double>(row[1]) - top) / total;
		}
		result->probs.push_back(prob);
		result->labels.push_back(static_cast<int64_t>(best));
		result->values.push_back(0.0);
	}
	return std::move(result);
}

unique_ptr<GlobalTableFunctionState> InferInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &bind = input.bind_data->Cast<InferBindData>();
	std::string table, key;
	std::map<std::string, std::string> member_columns;
	{
		auto &state = GetDatabaseState(context);
		std::lock_guard<std::mutex> guard(state.lock);
		auto concept_entry = state.catalog.FindConcept(bind.concept_name);
		if (!concept_entry) {
			ThrowInvalid(std::string(kInfer) + ": unknown concept " + QuoteLiteral(Excerpt(bind.concept_name)));
		}
		if (concept_entry->synthetic) {
			ThrowInvalid(std::string(kInfer) + ": concept " + QuoteLiteral(bind.concept_name) +
			             " has no table of its own");
		}
		if (concept_entry->keys.size() > 1) {
			ThrowInvalid(std::string(kInfer) + ": concept " + QuoteLiteral(bind.concept_name) +
			             " has a composite key; GNN inference needs a single-column key");
		}
		table = concept_entry->table;
		key = concept_entry->keys.empty() ? "id" : concept_entry->keys[0];
		for (auto &entry : state.catalog.members) {
			if (entry.first.first == bind.concept_name && !entry.second.storage.IsBridge() &&
			    entry.second.storage.kind == StorageMapping::Kind::COLUMN && !entry.second.storage.column.empty()) {
				member_columns[entry.first.second] = entry.second.storage.column;
			}
		}
	}
	auto doc = onnx::ParseJson(bind.encoder_json, std::string(kInfer) + ": encoder_json");
	if (doc.kind != onnx::JsonValue::Kind::OBJECT) {
		ThrowInvalid(std::string(kInfer) + ": encoder_json must be a JSON object");
	}
	auto model_bytes = onnx::ReadModelFile(bind.model_path, kInfer);

	Connection con(*context.db);
	// lumo's own connection does not see the caller's interrupt flag: an interrupt is passed on to its queries, and
	// a query stopped that way ends the call with DuckDB's interrupted error rather than a lumo error.
	InterruptWatch relay(context.interrupted, [&con]() { con.Interrupt(); });
	try {
		return InferRun(context, bind, con, table, key, member_columns, doc, model_bytes);
	} catch (std::exception &) {
		ThrowIfInterrupted(context.interrupted);
		throw;
	}
}

void InferScan(ClientContext &context, TableFunctionInput &data, DataChunk &output) {
	auto &state = data.global_state->Cast<InferState>();
	idx_t count = 0;
	auto ids = FlatVector::GetData<string_t>(output.data[0]);
	auto probs = FlatVector::GetData<double>(output.data[1]);
	auto labels = FlatVector::GetData<int64_t>(output.data[2]);
	auto values = FlatVector::GetData<double>(output.data[3]);
	while (state.offset < state.ids.size() && count < STANDARD_VECTOR_SIZE) {
		ids[count] = StringVector::AddString(output.data[0], state.ids[state.offset]);
		probs[count] = state.probs[state.offset];
		labels[count] = state.labels[state.offset];
		values[count] = state.values[state.offset];
		state.offset++;
		count++;
	}
	output.SetCardinality(count);
}

} // namespace

void AddOnnxFunctions(FunctionLists &lists) {
	ScalarFunction has("lumo_has_onnxruntime", {}, LogicalType::BOOLEAN, HasOnnxRuntime);
	has.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(has);
	TableFunction infer(kInfer, {}, InferScan, InferBind, InferInit);
	infer.varargs = LogicalType::ANY;
	lists.tables.push_back(infer);
}

} // namespace lumo
