// lumo: evaluating from the change. When every table the rules read or write still holds the rows the last
// evaluation left (checked by count and two sums of row hashes over the rows it saw, lumo_table_mark in mark.cpp)
// and the rest of each table is rows appended since, the rules derive only what those rows add, semi-naively, and
// the write-back writes only the changed rows. Anything else (a deleted or updated row, changed rules or catalog,
// rules that are not monotone in their inputs) takes a full evaluation.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/datalog/mark.hpp"
#include "lumo/common/error.hpp"
#include "lumo/state.hpp"

#include <functional>

namespace lumo {
namespace datalog {
namespace evaluation {

//! What must stay the same for a record to apply: the rules and how every concept and member is stored.
std::string Evaluator::Signature() const {
	std::string out;
	auto add = [&](const std::string &part) {
		out += std::to_string(part.size()) + ":" + part;
	};
	for (auto &rule : rules) {
		add(rule.name);
		add(rule.text);
	}
	for (auto &c : snapshot.concepts) {
		add(c.first);
		add(c.second.table);
		for (auto &k : c.second.keys) {
			add(k);
		}
		add(c.second.synthetic ? "s" : "t");
	}
	for (auto &m : snapshot.members) {
		auto &s = m.second.storage;
		add(m.first.first + "." + m.first.second);
		add(std::to_string(static_cast<int>(s.kind)) + s.column + "|" + s.table + "|" + s.source_key + "|" +
		    s.target_key + "|" + s.value_column + (s.source_qualified ? "|q" : "|") + (s.target_qualified ? "q" : ""));
		for (auto &i : s.index_columns) {
			add(i);
		}
	}
	for (auto &v : snapshot.views) {
		add(v.first);
		add(v.second);
	}
	return out;
}

//! The columns a mark of `request` hashes: every column the table named stores (none that DuckDB computes).
const std::set<std::string> *Evaluator::ReadColumns() {
	if (read_columns_known) {
		return read_columns_all ? nullptr : &read_columns;
	}
	read_columns_known = true;
	for (auto &rule : rules) {
		ForEachRulePart(rule, [&](const AstNode &part) {
			read_columns_all = read_columns_all || !ReadFields(part, 0, read_fields);
		});
		for (auto &head : rule.heads) {
			read_fields.push_back(LowerAscii(head.relation.member));
			read_fields.push_back(LowerAscii(head.relation.concept_name));
		}
	}
	if (read_columns_all) {
		return nullptr;
	}
	read_columns = ReadNames(snapshot, rules);
	// A concept variable reads its table's key; a member whose name the text holds anywhere (as a constant naming
	// it to a function too) reads its storage.
	for (auto &c : snapshot.concepts) {
		for (auto &key : c.second.keys) {
			read_columns.insert(LowerAscii(key));
		}
		read_columns.insert(LowerAscii(KeyColumn(c.second)));
	}
	for (auto &item : snapshot.members) {
		auto &s = item.second.storage;
		if (s.IsBridge()) {
			bridge_storage.insert(LowerAscii(s.table));
		}
		auto member = LowerAscii(item.second.member);
		bool named = false;
		for (auto &field : read_fields) {
			named = named || (!member.empty() && field.find(member) != std::string::npos);
		}
		if (named) {
			for (auto &column : {s.column, s.source_key, s.target_key, s.value_column}) {
				read_columns.insert(LowerAscii(column));
			}
			for (auto &column : s.index_columns) {
				read_columns.insert(LowerAscii(column));
			}
		}
	}
	return &read_columns;
}

std::vector<std::string> Evaluator::HashedColumns(const MarkRequest &request) {
	std::vector<std::string> hashed;
	auto &of = request.columns_of.empty() ? request.table : request.columns_of;
	// Without the columns other rules derive and these never read: those rules' write-backs leave these rules'
	// record standing. In a concept table, without the columns these rules never name either: no change to one
	// reaches what they derive, and the text columns users keep beside the facts cost the most to hash.
	auto table = LowerAscii(of);
	auto read = ReadColumns();
	if (read && bridge_storage.count(table)) {
		read = nullptr;
	}
	auto &cached = CachedColumns(of);
	for (int pass = 0; pass < 2 && hashed.empty(); pass++) {
		for (auto &column : cached.Logical()) {
			auto name = LowerAscii(column.Name());
			if (column.Generated() || options.unhashed.count(std::make_pair(table, name))) {
				continue;
			}
			bool named = !read || pass == 1 || read->count(name);
			for (size_t f = 0; !named && f < read_fields.size(); f++) {
				named = read_fields[f].find(name) != std::string::npos;
			}
			if (named) {
				hashed.push_back(column.Name());
			}
		}
	}
	return hashed;
}

//! The mark of `table`'s rows `where` (empty: all), those below row id `end` apart: one lumo_table_mark, a struct.
static std::string MarkOf(const std::string &table, int64_t end, const std::string &columns, const std::string &where) {
	return "lumo_table_mark(" + std::to_string(end) + ", rowid, " + columns + ") AS m FROM " + Q(table) + where;
}

//! A sum as a statement gives it: a HUGEINT on lumo's own connection, its text through the library.
static hugeint_t SumOf(const Value &value) {
	return value.DefaultCastAs(LogicalType::HUGEINT).GetValue<hugeint_t>();
}

bool Evaluator::StoredMarks(const std::vector<MarkRequest> &requests,
                            std::vector<std::pair<TableMark, TableMark>> &out) {
	if (!own_context) {
		return false;
	}
	std::vector<StoredMarkRequest> stored(requests.size());
	for (size_t i = 0; i < requests.size(); i++) {
		stored[i].columns = HashedColumns(requests[i]);
		stored[i].end = requests[i].end;
		stored[i].from = requests[i].from;
	}
	bool read = false;
	auto &context = *own_context;
	context.RunFunctionInTransaction([&]() {
		for (size_t i = 0; i < requests.size(); i++) {
			auto entry = ReadEntry(context, requests[i].table);
			if (!entry || entry->type != CatalogType::TABLE_ENTRY) {
				return;
			}
			stored[i].table = &entry->Cast<TableCatalogEntry>();
		}
		read = MarkStoredTables(context, stored, out);
	});
	return read;
}

std::vector<std::pair<TableMark, TableMark>> Evaluator::Marks(const std::vector<MarkRequest> &requests) {
	std::vector<std::pair<TableMark, TableMark>> out(requests.size());
	if (requests.empty() || StoredMarks(requests, out)) {
		return out;
	}
	// One statement for every table, so that all are read at one moment; their scans run side by side.
	std::string sql;
	for (size_t i = 0; i < requests.size(); i++) {
		auto &request = requests[i];
		auto where = request.from == std::numeric_limits<int64_t>::min()
		                 ? std::string()
		                 : " WHERE rowid >= " + std::to_string(request.from);
		std::string hashed;
		for (auto &column : HashedColumns(request)) {
			hashed += (hashed.empty() ? "" : ", ") + Q(column);
		}
		sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) + " AS i, " +
		       MarkOf(request.table, request.end, hashed, where);
	}
	auto r = Sql("SELECT i, m.c, m.s1, m.s2, m.ca, m.s1a, m.s2a, m.e FROM (" + sql + ")" +
	             (requests.size() == 1 ? "" : " ORDER BY i"));
	for (idx_t row = 0; row < r->RowCount(); row++) {
		auto i = r->GetValue(0, row).GetValue<int64_t>();
		auto &old_part = out[i].first;
		auto &all = out[i].second;
		old_part.count = r->GetValue(1, row).GetValue<int64_t>();
		old_part.sum1 = SumOf(r->GetValue(2, row));
		old_part.sum2 = SumOf(r->GetValue(3, row));
		old_part.end = requests[i].end;
		all.count = r->GetValue(4, row).GetValue<int64_t>();
		all.sum1 = SumOf(r->GetValue(5, row));
		all.sum2 = SumOf(r->GetValue(6, row));
		all.end = r->GetValue(7, row).GetValue<int64_t>();
	}
	return out;
}

TableMark Evaluator::MarkAppended(const std::string &table, const TableMark &before) {
	// Rows a transaction appends carry row ids above every committed one until it commits.
	auto appended = Marks({{table, 0, std::string(), before.end}})[0].second;
	TableMark mark = before;
	mark.count += appended.count;
	mark.sum1 += appended.sum1;
	mark.sum2 += appended.sum2;
	return mark;
}

//! Every table the rules read, with how they read it: `variable_tables` are read through a concept variable
//! (restricted by key when they grow), `bridge_tables` through a bridge member. False when a read cannot be
//! restricted to new rows; `monotone` false when new rows may also take facts away (negation, an aggregate).
bool Evaluator::CollectReads(bool &monotone) {
	bool ok = true;
	monotone = true;
	// `defaulted`: under a default (COALESCE, "|"), which gives a value where the value read is missing.
	std::function<void(const Rule &, const AstNode &, bool, bool, size_t)> walk =
	    [&](const Rule &rule, const AstNode &node, bool in_filter, bool defaulted, size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			ok = false;
			return;
		}
		if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
			auto entry = snapshot.FindConcept(node.value);
			if (!entry || entry->synthetic) {
				ok = false;
			} else {
				variable_tables[LowerAscii(entry->table)] = entry->table;
			}
		}
		if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			auto alias = rule.aliases.find(node.value);
			if (alias == rule.aliases.end()) {
				ok = false;
			} else if (!entry) {
				// A plain column of the variable's own table (its key): covered by the variable's restriction.
			} else if (entry->storage.IsBridge()) {
				bridge_tables[LowerAscii(entry->storage.table)] = entry->storage.table;
			} else {
				// A column read: it must live in the table of the variable it is read through, which that
				// variable's restriction then covers.
				auto owner = snapshot.FindConcept(entry->concept_name);
				auto through = snapshot.FindConcept(alias->second);
				if (!owner || !through || !EqualsIgnoreCase(owner->table, through->table)) {
					ok = false;
				}
			}
			auto rel = entry ? relations.find(entry->concept_name + "." + entry->member) : relations.end();
			if (in_filter && rel != relations.end() && rel->second.has_semiring) {
				monotone = false; // a condition on a value that improves may stop holding
			}
			if (defaulted && rel != relations.end() && rel->second.ref.kind == RelationRef::Kind::COLUMN) {
				// A derived value that new rows give where there was none replaces the default read in its place:
				// what the rule derived from the default must go.
				monotone = false;
			}
		}
		bool filter = in_filter || node.Is(NodeKind::FILTERS);
		bool defaults = defaulted || node.Is(NodeKind::OR) ||
		                (node.Is(NodeKind::CALL) && (LowerAscii(node.name) == "coalesce" || LowerAscii(node.name) == "ifnull"));
		for (auto &child : node.children) {
			walk(rule, *child, filter, defaults, depth + 1);
		}
	};
	for (auto &rule : rules) {
		// An aggregate in a head is the semiring's own addition when it is that min or max: what the rounds
		// combine anyway. Any other aggregate (one in a filter above all: a count over the new rows alone is not
		// the count), and any negation, may lose a fact when rows come.
		bool aggregated_head = false;
		bool semiring_aggregate = true;
		for (auto &head : rule.heads) {
			if (head.aggregated) {
				auto op = head.value && head.value->Is(NodeKind::CALL) ? LowerAscii(head.value->name) : std::string();
				aggregated_head = true;
				semiring_aggregate = semiring_aggregate && rule.has_semiring && (op == "min" || op == "max") &&
				                     LowerAscii(rule.semiring.add_op) == op;
			}
		}
		for (auto &read : rule.reads) {
			monotone = monotone && !read.negated &&
			           (!read.aggregated || (!read.in_body && aggregated_head && semiring_aggregate));
		}
		for (auto &head : rule.heads) {
			monotone = monotone && (!head.aggregated || semiring_aggregate);
			ok = ok && head.kind != Head::Kind::ENTITY;
		}
		ForEachRulePart(rule, [&](const AstNode &part) { walk(rule, part, false, false, 0); });
	}
	return ok;
}

bool Evaluator::PlanIncremental() {
	signature = Signature();
	// The tables to mark: those read, and those the relations live in.
	// Rules that are not monotone, or a relation that is not idempotent, are derived afresh whenever a table
	// changed, and not at all when none did.
	bool monotone = true;
	bool eligible = CollectReads(monotone) && snapshot.views.empty();
	bool afresh = !monotone;
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind == RelationRef::Kind::ENTITY) {
			eligible = false;
			continue;
		}
		afresh = afresh || !rel.Idempotent();
		if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
			written_tables[LowerAscii(rel.entry->storage.table)] = rel.entry->storage.table;
		} else {
			auto owner = snapshot.FindConcept(rel.entry->concept_name);
			if (!owner) {
				eligible = false;
				continue;
			}
			written_tables[LowerAscii(owner->table)] = owner->table;
		}
	}
	std::map<std::string, std::string> all = variable_tables;
	all.insert(bridge_tables.begin(), bridge_tables.end());
	all.insert(written_tables.begin(), written_tables.end());
	PrefetchFacts(all);
	for (auto &item : all) {
		// Only base tables have row ids to mark (a view, or a table made in another schema, has none here).
		auto &columns = CachedColumns(item.second);
		bool hashable = false;
		// The columns' types are the record's too: a mark may hash a value alike under two types.
		auto types = item.first;
		for (auto &column : columns.Logical()) {
			hashable = hashable || !column.Generated();
			eligible = eligible && !EqualsIgnoreCase(column.Name(), "rowid");
			types += "|" + column.Name() + " " + column.Type().ToString();
		}
		signature += std::to_string(types.size()) + ":" + types;
		eligible = eligible && hashable;
	}
	if (!eligible) {
		return false; // these rules always take the full road: nothing to mark
	}
	auto previous = options.record;
	eligible = eligible && previous && previous->signature == signature && previous->tables.size() == all.size();
	// Read before any table is marked. A commit is counted as DuckDB reports it and again once its statement
	// ended, so a count read here that a later commit leaves behind always differs from the next one read.
	if (own_context) {
		data_version = GetDatabaseState(*own_context).data_version.load();
		data_version_known = true;
	}
	if (eligible && RecordStands(*previous, all)) {
		// Nothing but the rule engine's own write-backs committed since: the relations are current, unread.
		start_marks = previous->tables;
		incremental = true;
		return true;
	}
	// Every table is marked in one statement, each from where the record's rows end. Once a table differs, the
	// evaluation is a full one: a written table is then marked only after its write-back.
	std::vector<const TableMark *> befores;
	std::vector<MarkRequest> requests;
	for (auto &item : all) {
		const TableMark *before = nullptr;
		if (eligible) {
			auto it = previous->tables.find(item.first);
			before = it == previous->tables.end() ? nullptr : &it->second;
		}
		befores.push_back(before);
		if (before || !written_tables.count(item.first)) {
			requests.push_back({item.second, before ? before->end : 0, std::string()});
		}
	}
	auto marks = Marks(requests);
	size_t index = 0, next_mark = 0;
	// Rows held at the record and rows appended since, over every table; whether a table a rule writes held any.
	int64_t held = 0, appended = 0;
	bool derived_held = false;
	for (auto &item : all) {
		auto before = eligible ? befores[index] : nullptr;
		bool marked = befores[index++] || !written_tables.count(item.first);
		auto *mark = marked ? &marks[next_mark++] : nullptr;
		if (!before && written_tables.count(item.first)) {
			start_marks[item.first] = TableMark();
			eligible = false;
			continue;
		}
		auto &old_part = mark->first;
		start_marks[item.first] = mark->second;
		if (!before || !old_part.SameRows(*before)) {
			eligible = false;
			continue;
		}
		if (mark->second.count != old_part.count) {
			grown[item.first] = before->end;
		}
		held += old_part.count;
		appended += mark->second.count - old_part.count;
		if (written_tables.count(item.first) && old_part.count != 0) {
			derived_held = true;
		}
	}
	// Starting from the change costs as much as starting afresh when every derived pair is yet to come (rules
	// declared before the facts were loaded, above all) or when as many rows were appended as were there; the full
	// road has the faster rounds then: take it.
	bool from_change = eligible && (grown.empty() || (!afresh && appended < held && derived_held));
	if (!from_change || !AppendedRowsFit(all)) {
		if (eligible && !from_change && afresh && !grown.empty() && appended < held && derived_held) {
			PlanKeyedRefresh(all);
		}
		grown.clear();
		return true;
	}
	incremental = true;
	MakeGrownDeltas(all);
	return true;
}

bool Evaluator::RecordStands(const EvaluationRecord &previous, const std::map<std::string, std::string> &tables) {
	if (!data_version_known || !previous.data_version_known || previous.data_version != data_version) {
		return false;
	}
	for (auto &item : tables) {
		if (!previous.tables.count(item.first)) {
			return false;
		}
	}
	return true;
}

bool Evaluator::AppendedRowsFit(const std::map<std::string, std::string> &all) {
	// New rows: in a bridge a rule writes they would be facts no rule derived; in a concept table a relation's
	// column is written, new rows must leave that column empty.
	for (auto &item : grown) {
		auto table = all.at(item.first);
		auto after = "rowid >= " + std::to_string(item.second);
		if (written_tables.count(item.first)) {
			bool concept_table = variable_tables.count(item.first) && !bridge_tables.count(item.first);
			for (auto &rel_item : relations) {
				auto &rel = rel_item.second;
				if (rel.ref.kind == RelationRef::Kind::BRIDGE &&
				    EqualsIgnoreCase(rel.entry->storage.table, table)) {
					concept_table = false;
				}
				if (rel.ref.kind == RelationRef::Kind::COLUMN && concept_table &&
				    Count("SELECT COUNT(*) FROM " + Q(table) + " WHERE " + after + " AND " +
				          Q(rel.entry->storage.column) + " IS NOT NULL") != 0) {
					concept_table = false;
				}
			}
			if (!concept_table) {
				return false;
			}
		}
		if (variable_tables.count(item.first) && bridge_tables.count(item.first)) {
			return false; // one table read both ways: keep to the full road
		}
	}
	return true;
}

void Evaluator::MakeGrownDeltas(const std::map<std::string, std::string> &all) {
	for (auto &item : grown) {
		auto table = all.at(item.first);
		// The rows appended since the record, as the mark saw them. (A view would save the copy, but the planner
		// then guesses a fifth of the table for it, and the first rounds' joins cost more than the copy.)
		auto delta = Fresh("g");
		auto after = " WHERE rowid >= " + std::to_string(item.second) +
		             " AND rowid < " + std::to_string(start_marks.at(item.first).end);
		// Made once a statement names it: a closure's walk reads the rows where they lie.
		if (bridge_tables.count(item.first)) {
			Defer(delta, "CREATE TEMP TABLE " + Q(delta) + " AS SELECT * FROM " + Q(table) + after);
			Copied(delta, table);
		} else {
			// Read through concept variables: the new rows' keys (a concept over this table names its key).
			std::string key;
			for (auto &c : snapshot.concepts) {
				if (!c.second.synthetic && EqualsIgnoreCase(c.second.table, table)) {
					key = KeyColumn(c.second);
				}
			}
			Defer(delta, "CREATE TEMP TABLE " + Q(delta) + " AS SELECT " + Q(key) + " AS k FROM " + Q(table) + after);
			Copied(delta, table, {{"k", key}});
		}
		grown_deltas[item.first] = delta;
	}
}

//! The reads of `rule` that see rows new to this evaluation: of tables that grew, and of relations that earlier
//! components changed. Each becomes one variant of the rule's first round.
std::vector<std::pair<Occurrence, std::string>> Evaluator::ChangedReads(const Rule &rule,
                                                                        const std::set<std::string> &component) {
	std::vector<std::pair<Occurrence, std::string>> out;
	std::set<std::string> seen;
	std::function<void(const AstNode &, size_t)> walk = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			return;
		}
		Occurrence occ;
		std::string delta;
		if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
			auto entry = snapshot.FindConcept(node.value);
			auto it = entry ? grown_deltas.find(LowerAscii(entry->table)) : grown_deltas.end();
			if (it != grown_deltas.end()) {
				occ.by_variable = true;
				occ.alias = node.name;
				occ.concept_name = node.value;
				delta = it->second;
			}
		} else if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) ||
		           node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			if (entry) {
				auto name = entry->concept_name + "." + entry->member;
				auto rel = relations.find(name);
				if (rel == relations.end() && entry->storage.IsBridge()) {
					// A subtype reads its supertype's relationship through the supertype's bridge: what the rules
					// derive there under the supertype's name is what this read sees change.
					auto table = LowerAscii(entry->storage.table);
					for (auto it = relations.begin(); it != relations.end(); ++it) {
						auto *other = it->second.entry;
						if (other && other->member == entry->member && other->storage.IsBridge() &&
						    LowerAscii(other->storage.table) == table) {
							rel = it;
							name = it->first;
							break;
						}
					}
				}
				if (rel != relations.end() && !component.count(name)) {
					if (rel->second.added_rows > 0) {
						occ.relation = name;
						occ.alias = node.value;
						occ.concept_name = rule.aliases.at(node.value);
						occ.by_variable = !entry->storage.IsBridge();
						occ.member = node.name;
						occ.entry = entry;
						delta = rel->second.added;
					}
				} else if (rel == relations.end() && entry->storage.IsBridge()) {
					auto it = grown_deltas.find(LowerAscii(entry->storage.table));
					if (it != grown_deltas.end()) {
						occ.alias = node.value;
						occ.member = node.name;
						occ.entry = entry;
						delta = it->second;
					}
				}
			}
		}
		if (!delta.empty()) {
			auto key = std::string(occ.by_variable ? "v" : "m") + occ.alias + "\x01" + occ.member + "\x01" + delta;
			if (seen.insert(key).second) {
				out.emplace_back(occ, delta);
			}
		}
		for (auto &child : node.children) {
			walk(*child, depth + 1);
		}
	};
	ForEachRulePart(rule, [&](const AstNode &part) { walk(part, 0); });
	return out;
}

//! The write-back from the change: the rows each relation gained or improved, nothing else.
void Evaluator::WriteBackChanges() {
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.added_rows == 0) {
			continue;
		}
		if (rel.ref.kind == RelationRef::Kind::COLUMN) {
			// Each key's values in `added` only improved: the best is its last (and its only one, held once).
			auto best = std::string(rel.semiring.add_op == "MIN" ? "min" : "max");
			auto rows = !rel.stage_behind ? "(SELECT k, v FROM " + Q(rel.state) + " WHERE k IN (SELECT k FROM " +
			                                    Q(rel.added) + "))"
			            : rel.added_once  ? "(SELECT k, v FROM " + Q(rel.added) + ")"
			                              : "(SELECT k, " + best + "(v) AS v FROM " + Q(rel.added) + " GROUP BY k)";
			for (auto &carrier : rel.carriers) {
				UpdateColumn(BaseOf(staged, carrier.first), rel.column, carrier.second, rows, false,
				             rel.stage_behind && rel.added_once);
			}
			continue;
		}
		auto base = Q(BaseOf(staged, rel.state));
		std::string cols, keys, on;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			keys += (i ? ", " : "") + k;
			on += (i ? " AND " : "") + base + "." + k + " = a." + k;
		}
		cols = keys + (rel.Keyed() ? ", " + Q(rel.value_column) : "");
		if (!rel.Keyed()) {
			Sql("INSERT INTO " + base + " (" + cols + ") SELECT " + (rel.added_once ? "" : "DISTINCT ") + cols +
			    " FROM " + Q(rel.added));
			continue;
		}
		auto changed_keys = "(SELECT DISTINCT " + keys + " FROM " + Q(rel.added) + ")";
		Sql("DELETE FROM " + base + " USING " + changed_keys + " a WHERE " + on);
		std::string state_on;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			state_on += (i ? " AND " : "") + std::string("s.") + k + " = a." + k;
		}
		Sql("INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + Q(rel.state) +
		    " s WHERE EXISTS (SELECT 1 FROM " + changed_keys + " a WHERE " + state_on + ")");
	}
}

//! The state a full write-back copied `table` from whole, when it wrote every column the mark hashes, else the
//! table. The state's rows are the table's, committed before the write-back began: DuckDB scans them several times
//! faster than the rows the write-back's own transaction appended.
std::string Evaluator::CopiedFrom(const std::string &table) {
	std::string state;
	for (auto &item : relations) {
		auto &rel = item.second;
		bool writes_here = rel.ref.kind == RelationRef::Kind::BRIDGE
		                       ? EqualsIgnoreCase(rel.entry->storage.table, table)
		                       : rel.ref.kind != RelationRef::Kind::ENTITY || !rel.carriers.empty();
		if (!writes_here) {
			continue;
		}
		if (rel.ref.kind != RelationRef::Kind::BRIDGE || (!state.empty() && state != rel.state)) {
			return table;
		}
		state = rel.state;
		std::set<std::string> written;
		for (auto &c : rel.key_columns) {
			written.insert(LowerAscii(c));
		}
		if (rel.Keyed()) {
			written.insert(LowerAscii(rel.value_column));
		}
		for (auto &column : CachedColumns(table).Logical()) {
			if (!column.Generated() && !written.count(LowerAscii(column.Name()))) {
				return table;
			}
		}
	}
	return state.empty() ? table : state;
}

//! The written tables' contents as the write-back left them, read inside its transaction.
void Evaluator::MarkWritten() {
	for (auto &item : written_tables) {
		// From the change, a table only set relations write gained rows and lost none: its mark from the start
		// plus the rows appended.
		bool appended_only = incremental && start_marks.count(item.first);
		// From the change, a table no relation wrote a row to is as it was at the start.
		bool unchanged = appended_only;
		for (auto &rel : relations) {
			auto &r = rel.second;
			bool writes_here = r.ref.kind == RelationRef::Kind::BRIDGE
			                       ? EqualsIgnoreCase(r.entry->storage.table, item.second)
			                       : r.ref.kind != RelationRef::Kind::ENTITY || !r.carriers.empty();
			if (writes_here && (r.ref.kind != RelationRef::Kind::BRIDGE || r.Keyed())) {
				appended_only = false;
			}
			unchanged = unchanged && !(writes_here && r.added_rows > 0);
		}
		if (unchanged) {
			written_marks[item.first] = start_marks.at(item.first);
			unwritten.insert(item.first);
			continue;
		}
		if (appended_only) {
			written_marks[item.first] = MarkAppended(item.second, start_marks.at(item.first));
			continue;
		}
		written_marks[item.first] =
		    Marks({{incremental ? item.second : CopiedFrom(item.second), 0, item.second}})[0].second;
	}
}

std::string Evaluator::KeptGraphCall(Relation &rel, const std::string &rows, KeptAnswer pairs) {
	rel.graph_slot = std::make_shared<KeptGraphSlot>(KEPT_CLOSURE, rel.graph_from, pairs);
	return "SELECT lumo_closure_collect(g, f, t, " + std::to_string(rel.graph_slot->Handle()) + ") FROM (" + rows +
	       ") AS fed";
}

void Evaluator::KeepGraph(Relation &rel) {
	if (rel.graph_slot) {
		if (auto made = rel.graph_slot->Made()) {
			kept_made[rel.ref.name] = made;
		}
		rel.graph_slot.reset();
		return;
	}
	if (!rel.graph_kept || !rel.graph_from || kept_made.count(rel.ref.name)) {
		return;
	}
	// The rounds had nothing to do: the graph still takes the new rows' edges, and new nodes. (Pairs a graph keeps
	// are followed only by a walk: without one, such a graph is read afresh next time.)
	if (rel.graph_later.empty() && rel.relax_nodes.empty()) {
		kept_made[rel.ref.name] = rel.graph_from;
		return;
	}
	if (rel.graph_from->pairs) {
		return;
	}
	if (rel.relax_feeds.empty()) {
		std::string rows;
		for (auto &later : rel.graph_later) {
			rows += (rows.empty() ? "" : " UNION ALL ") + later;
		}
		Sql(KeptGraphCall(rel, rows));
	} else {
		Sql(RelaxedRounds(rel, std::string()));
	}
	KeepGraph(rel);
}

//! After the write-back's commit: every table marked for the next evaluation. A table the rules only read keeps the
//! mark taken when they began, which describes the rows they derived from: rows appended since are derived from
//! the change next time, and any other change differs from the mark and takes the full road. A written table keeps
//! the count and sums its write-back left, read inside that transaction; only where its row ids end is read after
//! the commit, when they are final. A change after the commit then differs from the mark, or, appended to a table
//! the rules write, takes the full road too.
void Evaluator::Record() {
	EvaluationRecord next;
	next.signature = signature;
	next.data_version = data_version;
	next.data_version_known = data_version_known;
	for (auto &item : start_marks) {
		auto written = written_tables.find(item.first);
		if (written == written_tables.end()) {
			next.tables[item.first] = item.second;
			continue;
		}
		auto mark = written_marks.at(item.first);
		if (!unwritten.count(item.first)) {
			mark.end = RowIdEnd(written->second);
		}
		next.tables[item.first] = mark;
	}
	next.kept_graphs = std::move(kept_made);
	next.relax_typed = std::move(relax_typed);
	*options.record = std::move(next);
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo

namespace lumo {
namespace datalog {
namespace evaluation {

namespace {

//! The shape of a rule whose value for an entity X reads only X's row and the rows of `o` that name X.
struct KeyedShape {
	const Rule &rule;
	std::string x, o;
	//! The members of `o` that name X (`o.member == X`).
	std::set<std::string> links;

	bool IsAlias(const std::string &name) const {
		return rule.aliases.count(name) != 0;
	}
	//! `o.member == X`, either way round.
	bool Link(const AstNode &node) {
		if (!node.Is(NodeKind::OPERATOR) || node.name != "=" || node.children.size() != 2) {
			return false;
		}
		for (size_t side = 0; side < 2; side++) {
			auto &read = *node.children[side];
			auto &other = *node.children[1 - side];
			if (read.Is(NodeKind::MEMBER) && read.children.empty() && read.value == o && other.Is(NodeKind::VARIABLE) &&
			    other.children.empty() && other.name == x) {
				links.insert(read.name);
				return true;
			}
		}
		return false;
	}
	//! Constants, and reads of `alias` and its own members, under operators.
	bool ReadsOnly(const AstNode &node, const std::string &alias, size_t depth) const {
		if (depth > 16) {
			return false;
		}
		if (node.Is(NodeKind::CONSTANT)) {
			return node.children.empty() && !IsAlias(node.value);
		}
		if (node.Is(NodeKind::VARIABLE)) {
			return node.children.empty() && node.name == alias;
		}
		if (node.Is(NodeKind::MEMBER)) {
			return node.children.empty() && node.value == alias;
		}
		if (!node.Is(NodeKind::OPERATOR) || node.children.empty()) {
			return false;
		}
		for (auto &child : node.children) {
			if (!ReadsOnly(*child, alias, depth + 1)) {
				return false;
			}
		}
		return true;
	}
	//! `agg(<reads of o>).per(X).where(o.member == X)`.
	bool Aggregate(const AstNode &node) {
		static const std::set<std::string> plain = {"count", "sum", "min", "max", "avg"};
		if (!node.Is(NodeKind::CALL) || !plain.count(LowerAscii(node.name)) || !node.value.empty()) {
			return false;
		}
		bool filtered = false, grouped = false, argument = false;
		for (auto &child : node.children) {
			if (child->Is(NodeKind::FILTERS)) {
				if (filtered || child->children.size() != 1 || !Link(*child->children[0])) {
					return false;
				}
				filtered = true;
			} else if (child->Is(NodeKind::GROUPING)) {
				if (grouped || child->children.size() != 1 || !child->children[0]->Is(NodeKind::VARIABLE) ||
				    !child->children[0]->children.empty() || child->children[0]->name != x) {
					return false;
				}
				grouped = true;
			} else if (!filtered && !grouped && ReadsOnly(*child, o, 0)) {
				argument = true;
			} else {
				return false;
			}
		}
		return filtered && grouped && argument;
	}
	//! A comparison of such an aggregate with a constant.
	bool AggregateFilter(const AstNode &node) {
		static const std::set<std::string> comparisons = {"=", "<>", "!=", "<", "<=", ">", ">="};
		if (!node.Is(NodeKind::OPERATOR) || !comparisons.count(node.name) || node.children.size() != 2) {
			return false;
		}
		for (size_t side = 0; side < 2; side++) {
			if (Aggregate(*node.children[side]) && ReadsOnly(*node.children[1 - side], o, 0) &&
			    node.children[1 - side]->Is(NodeKind::CONSTANT)) {
				return true;
			}
		}
		return false;
	}
};

} // namespace

bool Evaluator::PlanKeyedRefresh(const std::map<std::string, std::string> &all) {
	// One rule, one relation: a value of the rule's subject X, its key a single integer column.
	if (rules.size() != 1 || relations.size() != 1) {
		return false;
	}
	auto &rule = rules[0];
	auto &rel = relations.begin()->second;
	if (rule.has_semiring || rel.has_semiring || rel.ref.kind != RelationRef::Kind::COLUMN || !rel.entry ||
	    rule.heads.size() != 1) {
		return false;
	}
	for (auto &read : rule.reads) {
		if (read.relation == rel.ref.name) {
			return false; // a rule that reads what it derives
		}
	}
	auto &head = rule.heads[0];
	if (head.kind != Head::Kind::VALUE || head.relation.name != rel.ref.name || !head.value || head.target ||
	    !head.extra.empty() || !head.fields.empty()) {
		return false;
	}
	// The body: X and one other variable o, over a plain query.
	const AstNode *filters = nullptr, *concepts = nullptr;
	if (!PlainBody(rule, filters, concepts) || concepts->children.size() != 2) {
		return false;
	}
	KeyedShape shape {rule, head.alias, std::string(), {}};
	std::string o_concept, x_concept;
	for (auto &c : concepts->children) {
		if (!c->Is(NodeKind::VARIABLE) || !c->children.empty() || c->value.empty()) {
			return false;
		}
		(c->name == shape.x ? x_concept : o_concept) = c->value;
		if (c->name != shape.x) {
			shape.o = c->name;
		}
	}
	if (x_concept.empty() || o_concept.empty() || shape.o.empty() || rule.aliases.size() != 2) {
		return false;
	}
	// Each filter: the link, a comparison of the aggregate, or a condition on X's own row. Without the link the
	// body holds for X while any row of o does: appends keep that so only when o held rows already.
	bool linked = false;
	for (auto &f : filters->children) {
		if (shape.Link(*f)) {
			linked = true;
		} else if (!shape.AggregateFilter(*f) && !shape.ReadsOnly(*f, shape.x, 0)) {
			return false;
		}
	}
	bool constant = head.value->Is(NodeKind::CONSTANT) && head.value->children.empty() && !shape.IsAlias(head.value->value);
	if (!constant && !shape.Aggregate(*head.value)) {
		return false;
	}
	if (shape.links.empty()) {
		return false;
	}
	auto x_entry = snapshot.FindConcept(x_concept), o_entry = snapshot.FindConcept(o_concept);
	if (!x_entry || !o_entry || x_entry->synthetic || o_entry->synthetic || x_entry->keys.size() != 1) {
		return false;
	}
	auto x_table = LowerAscii(x_entry->table), o_table = LowerAscii(o_entry->table);
	auto x_key = KeyColumn(*x_entry);
	// The column lives in X's table alone.
	for (auto &c : snapshot.concepts) {
		if (!c.second.synthetic && snapshot.FindRuleMember(c.first, rel.ref.member) == rel.entry &&
		    LowerAscii(c.second.table) != x_table) {
			return false;
		}
	}
	if (rel.entry->storage.IsBridge() || IntegerTypeOf(x_entry->table, x_key).empty() || !all.count(x_table) ||
	    !all.count(o_table)) {
		return false;
	}
	if (!linked) {
		auto held_o = options.record->tables.find(o_table);
		if (held_o == options.record->tables.end() || held_o->second.count == 0) {
			return false;
		}
	}
	for (auto &item : grown) {
		if (item.first != x_table && item.first != o_table) {
			return false;
		}
	}
	// New rows of X leave the column empty (else the value read would be the user's).
	if (!AppendedRowsFit(all)) {
		return false;
	}
	// The keys the appended rows touch: those of new X rows, those new o rows name.
	std::vector<std::string> parts;
	for (auto &item : grown) {
		auto range = " WHERE rowid >= " + std::to_string(item.second) +
		             " AND rowid < " + std::to_string(start_marks.at(item.first).end);
		auto table = Q(all.at(item.first));
		if (item.first == x_table) {
			parts.push_back("SELECT CAST(" + Q(x_key) + " AS BIGINT) AS k FROM " + table + range);
		}
		if (item.first == o_table) {
			for (auto &member : shape.links) {
				auto entry = ResolveMember(snapshot, rule, shape.o, member);
				auto owner = entry ? snapshot.FindConcept(entry->concept_name) : nullptr;
				if (!entry || !owner || LowerAscii(owner->table) != o_table ||
				    (entry->storage.kind != StorageMapping::Kind::COLUMN &&
				     entry->storage.kind != StorageMapping::Kind::FK) ||
				    IntegerTypeOf(o_entry->table, entry->storage.column).empty()) {
					return false;
				}
				parts.push_back("SELECT CAST(" + Q(entry->storage.column) + " AS BIGINT) AS k FROM " + table + range);
			}
		}
	}
	// Few keys, named as constants: DuckDB then reads only their groups.
	const idx_t most = 1000;
	auto keys = Sql("SELECT DISTINCT k FROM (" + UnionAll(parts) + ") WHERE k IS NOT NULL LIMIT " +
	                std::to_string(most + 1));
	if (keys->RowCount() > most) {
		return false;
	}
	std::string list;
	for (idx_t row = 0; row < keys->RowCount(); row++) {
		refresh_key_list.push_back(std::to_string(keys->GetValue(0, row).GetValue<int64_t>()));
		list += (list.empty() ? "" : ", ") + refresh_key_list.back();
	}
	refresh_keys = "(" + (list.empty() ? std::string("NULL") : list) + ")";
	return true;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
