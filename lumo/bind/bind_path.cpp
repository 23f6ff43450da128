// lumo: the binder's path traversals and regular path queries. A kind-0 variable whose child is the RPQ marker or a
// path repetition reads its rows from lumo_rpq_walk, a derived table in the caller's statement whose constant
// arguments carry the pattern and the SQL of the start nodes, the edges (from the catalog's storage of each
// relationship) and the end nodes. Each key goes with its concept's family (the root of its hierarchy), so that
// entities of two concepts sharing a key value stay two nodes. The walk's ends and a concept bound to its nodes join
// once every variable of the query has its source.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

static const char *RPQ_MARKER = "__lumo_rpq__";

static bool IsIntegerText(const std::string &text) {
	size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
	if (i == text.size() || text.size() - i > 9) {
		return false;
	}
	for (; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	return true;
}

//! The deepest bounded repetition whose edges a walk from pinned starts reads only as far as it can reach.
static constexpr int64_t MAX_REACHED_HOPS = 8;

//! The edges of a repetition of at most `hops` hops from the pinned start nodes `starts_sql` (key, family) that a
//! walk can take: those leaving a node at most hops - 1 steps from a start. A walk from one node over a graph of a
//! million edges then reads the few it reaches, not every edge, each step's nodes computed once. `chained` says
//! whether an edge's target is a node of the start's concept, which a next step leaves from; else only the first
//! step's edges count. The columns are the edge statement's own: source, target, label, value and both families.
//! The keys a bounded repetition from pinned starts can step from: the starts and, for edges that chain, the ends of
//! the first `hops` - 1 steps over `edges_sql` (any superset of the walk's edges serves).
static std::string ReachedFromStarts(const std::string &edges_sql, const std::string &starts_sql, int64_t hops,
                                     bool chained) {
	int64_t steps = chained ? hops - 1 : 0;
	std::string reached = "with \"lumo_walk_reached_0\" as materialized (select \"lumo_walk_start\".\"k\" from (" +
	                      starts_sql + ") AS \"lumo_walk_start\"(\"k\", \"f\"))";
	for (int64_t i = 1; i <= steps; i++) {
		reached += ", \"lumo_walk_reached_" + std::to_string(i) +
		           "\" as materialized (select \"lumo_walk_step\".\"d\" as \"k\" from (" + edges_sql +
		           ") AS \"lumo_walk_step\"(\"s\", \"d\", \"l\", \"v\", \"sf\", \"df\") where \"lumo_walk_step\".\"s\" in "
		           "(select \"k\" from \"lumo_walk_reached_" +
		           std::to_string(i - 1) + "\"))";
	}
	reached += " ";
	for (int64_t i = 0; i <= steps; i++) {
		reached += std::string(i ? " union all " : "") + "select \"k\" from \"lumo_walk_reached_" + std::to_string(i) + "\"";
	}
	return reached;
}

static const AstNode &MarkerChild(const AstNode &marker, size_t i, NodeKind kind) {
	if (marker.children.size() <= i || !marker.children[i]->Is(kind)) {
		ThrowInvalid("malformed AST: path query marker child " + std::to_string(i + 1) + " must be of kind " +
		             std::to_string(static_cast<uint32_t>(kind)) + " at offset " + std::to_string(marker.offset));
	}
	return *marker.children[i];
}

//! The name of the hierarchy a concept belongs to: its first parent's, up to a concept without parents. An entity
//! of a subtype is an entity of its supertype, under one key.
static std::string FamilyOf(const Catalog &catalog, const std::string &concept_name) {
	std::string family = concept_name;
	for (size_t depth = 0; depth < MAX_AST_DEPTH; depth++) {
		auto entry = catalog.FindConcept(family);
		if (!entry || entry->parents.empty()) {
			break;
		}
		family = entry->parents[0];
	}
	return family;
}

//! The tag a walk gives the nodes of a concept, which with the key names one entity. Where some bridge stores an
//! end of the hierarchy as "<Concept>:<key>", the hierarchy's concepts assign their keys apart, so an entity is
//! its own concept's: the tag is the concept's name. Otherwise a subtype's rows share the hierarchy's keys, and an
//! entity is the same node under every concept of it: the tag is the hierarchy's.
static std::string NodeTag(const Catalog &catalog, const std::string &concept_name) {
	auto family = FamilyOf(catalog, concept_name);
	for (auto &entry : catalog.members) {
		auto &member = entry.second;
		auto &m = member.storage;
		if (m.kind == StorageMapping::Kind::JT &&
		    ((m.source_qualified && FamilyOf(catalog, member.concept_name) == family) ||
		     (m.target_qualified && !member.target.empty() && FamilyOf(catalog, member.target) == family))) {
			return concept_name;
		}
	}
	return family;
}

std::string Binder::ConceptKeysSql(const std::string &concept_name, const AstNode &at) const {
	auto entry = catalog.FindConcept(concept_name);
	if (!entry) {
		ThrowBinder("unknown concept \"" + Excerpt(concept_name) + "\" in a path query at offset " +
		            std::to_string(at.offset));
	}
	Variable probe;
	probe.concept_entry = entry;
	auto key = QuoteIdent(KeyColumnOf(probe));
	auto family = QuoteLiteral(NodeTag(catalog, concept_name));
	auto view = catalog.views.find(concept_name);
	if (view != catalog.views.end()) {
		return "select " + key + ", " + family + " from (" + view->second + ") AS \"v\"";
	}
	return "select " + key + ", " + family + " from " + QuoteIdent(entry->table);
}

std::string Binder::PinnedKeysSql(const std::string &concept_name, const std::string &alias,
                                  const AstNode &at) const {
	// A top-level filter `<alias>.<key> = <constant>` pins a walk's end: the walk then starts (or ends) there alone
	// instead of at every row of the concept. The join to the end variable still applies the filter itself. An end
	// of an enclosing query (a walk only an aggregate or an exists test reads) is pinned by that query's filters.
	auto all = ConceptKeysSql(concept_name, at);
	auto entry = catalog.FindConcept(concept_name);
	auto filters = frames.back().filters;
	auto owner = variables.find(alias);
	if (owner != variables.end() && !owner->second.pending && !owner->second.is_value &&
	    owner->second.frame < frames.size() - 1) {
		filters = frames[owner->second.frame].filters;
	}
	if (!entry || !filters || alias.empty() || catalog.views.count(concept_name)) {
		return all;
	}
	Variable probe;
	probe.concept_entry = entry;
	auto key = KeyColumnOf(probe);
	std::vector<const AstNode *> stack;
	for (auto &f : filters->children) {
		stack.push_back(f.get());
	}
	while (!stack.empty()) {
		auto node = stack.back();
		stack.pop_back();
		if (node->Is(NodeKind::AND)) {
			for (auto &child : node->children) {
				stack.push_back(child.get());
			}
			continue;
		}
		if (!node->Is(NodeKind::OPERATOR) || (node->name != "=" && node->name != "==") || node->children.size() != 2) {
			continue;
		}
		for (int side = 0; side < 2; side++) {
			auto &read = *node->children[side];
			auto &constant = *node->children[1 - side];
			if (read.Is(NodeKind::MEMBER) && read.children.empty() && read.value == alias && read.name == key &&
			    constant.Is(NodeKind::CONSTANT) && constant.name.empty()) {
				auto checked = CheckConstant(constant.value);
				if (checked.kind == CheckedConstant::Kind::PARAMETER ||
				    checked.kind == CheckedConstant::Kind::NULL_VALUE) {
					continue;
				}
				return all + " where " + QuoteIdent(key) + " = " + checked.sql;
			}
		}
	}
	return all;
}

//! Whether `concept_name` is `ancestor` or one of its subtypes, through any of its parents.
static bool IsWithin(const Catalog &catalog, const std::string &concept_name, const std::string &ancestor) {
	std::vector<std::string> pending {concept_name};
	for (size_t seen = 0; !pending.empty() && seen < MAX_AST_DEPTH; seen++) {
		auto name = pending.back();
		pending.pop_back();
		if (name == ancestor) {
			return true;
		}
		if (auto entry = catalog.FindConcept(name)) {
			pending.insert(pending.end(), entry->parents.begin(), entry->parents.end());
		}
	}
	return false;
}

//! Whether every node a repetition of `member` from entities of `start_concept` ends at, after at least `min` steps,
//! is an entity of `end_concept`, so that the end concept's keys, read as the walk's ends, keep every path: the
//! member leads to that concept, which has no subtypes and is stored, its ends are bare keys (tagged as the concept's
//! own keys are), and the walk steps only to an entity of it (an end read from the concept's own table, or one
//! checked against its keys, see EdgesSql); a path of no step ends at its start, an entity of the start concept.
bool Binder::EndsAreEveryEntity(const MemberEntry &member, const std::string &start_concept,
                                const std::string &end_concept, const std::string &min) const {
	auto target = catalog.FindConcept(member.target);
	if (!target || target->synthetic || member.target != end_concept || member.storage.target_qualified ||
	    catalog.views.count(end_concept) || (std::stoll(min) <= 0 && start_concept != end_concept)) {
		return false;
	}
	for (auto &other : catalog.concepts) {
		if (other.first != end_concept && IsWithin(catalog, other.first, end_concept)) {
			return false;
		}
	}
	return true;
}

std::string Binder::EdgesSql(const std::vector<std::vector<std::string>> &hops, const AstNode &at,
                             const std::string &from_keys, std::vector<std::string> *checks,
                             std::string *nodes_sql) const {
	std::string sql;
	// The concepts whose entities an edge end must name, each a set of node keys the walk reads.
	std::set<std::string> sets;
	for (auto &hop : hops) {
		auto &label = hop[0];
		auto &source = hop[1];
		auto &relation = hop[2];
		auto member = catalog.FindMember(source, relation);
		auto where = "RPQ label '" + Excerpt(label) + "' (relationship \"" + Excerpt(relation) + "\" of concept \"" +
		             Excerpt(source) + "\", offset " + std::to_string(at.offset) + ")";
		if (!member) {
			ThrowBinder("unknown relationship in " + where);
		}
		auto &m = member->storage;
		if (m.kind == StorageMapping::Kind::JV || member->target.empty()) {
			ThrowBinder(where + " leads to values, not to nodes");
		}
		auto source_entry = catalog.FindConcept(member->concept_name);
		auto target_entry = catalog.FindConcept(member->target);
		if (!source_entry || !target_entry) {
			ThrowBinder("unknown concept of " + where);
		}
		Variable source_probe, target_probe;
		source_probe.concept_entry = source_entry;
		target_probe.concept_entry = target_entry;
		auto source_key = QuoteIdent(KeyColumnOf(source_probe));
		auto target_key = QuoteIdent(KeyColumnOf(target_probe));
		auto label_sql = QuoteLiteral(label);
		// A qualified end names its entity's concept; a bare one, an entity of the member's own end concept.
		auto tag = [&](const std::string &column, bool qualified, const std::string &concept_name) {
			auto own = QuoteLiteral(NodeTag(catalog, concept_name));
			if (!qualified) {
				return own;
			}
			auto text = "CAST(" + QuoteIdent(column) + " AS VARCHAR)";
			return "CASE WHEN contains(" + text + ", ':') THEN regexp_extract(" + text + ", '^([^:]*):', 1) ELSE " + own +
			       " END";
		};
		bool bridge = m.kind == StorageMapping::Kind::JT;
		auto families = ", " + tag(m.source_key, bridge && m.source_qualified, member->concept_name) + ", " +
		                tag(m.target_key, bridge && m.target_qualified, member->target);
		std::string part;
		switch (m.kind) {
		case StorageMapping::Kind::COLUMN:
		case StorageMapping::Kind::FK:
			part = "select " + source_key + ", " + QuoteIdent(m.column) + ", " + label_sql + ", CAST(NULL AS VARCHAR)" +
			       families + " from " + QuoteIdent(source_entry->table);
			break;
		case StorageMapping::Kind::FKT:
			part = "select " + QuoteIdent(m.column) + ", " + target_key + ", " + label_sql + ", CAST(NULL AS VARCHAR)" +
			       families + " from " + QuoteIdent(target_entry->table);
			break;
		case StorageMapping::Kind::JT: {
			// A hierarchy-qualified end stores "<Concept>:<key>": the walk reads the key part, typed as the
			// concept's own key where that is an integer, so that the walk's keys keep the concepts' type.
			auto end = [&](const std::string &column, bool qualified, const ConceptEntry &entry) {
				if (!qualified) {
					return QuoteIdent(column);
				}
				auto text = "regexp_replace(CAST(" + QuoteIdent(column) + " AS VARCHAR), '^[^:]*:', '')";
				return IntegerKeyed(entry) ? "TRY_CAST(" + text + " AS BIGINT)" : text;
			};
			part = "select " + end(m.source_key, m.source_qualified, *source_entry) + ", " +
			       end(m.target_key, m.target_qualified, *target_entry) +
			       ", " + label_sql + ", " +
			       (m.value_column.empty() ? std::string("CAST(NULL AS VARCHAR)")
			                               : "CAST(" + QuoteIdent(m.value_column) + " AS VARCHAR)") +
			       families + " from " + QuoteIdent(m.table);
			break;
		}
		default:
			ThrowBinder("unsupported storage of " + where);
		}
		if (checks && from_keys.empty()) {
			// An edge leads between entities: a stored end that names no row of the end's concept or of its
			// subtypes (a bridge row or a key column left behind by its entity) leads nowhere, as a navigation over
			// the member finds no entity there. The walk checks the ends against the concepts' keys as it numbers
			// its nodes; an end read from the concept's own table needs no check, nor one of a synthetic concept.
			auto set = [&](const ConceptEntry &entry, bool own_row) {
				if (own_row || entry.synthetic) {
					return std::string();
				}
				sets.insert(entry.name);
				return entry.name;
			};
			bool source_row = m.kind == StorageMapping::Kind::COLUMN || m.kind == StorageMapping::Kind::FK;
			checks->insert(checks->end(), {label, set(*source_entry, source_row),
			                               set(*target_entry, m.kind == StorageMapping::Kind::FKT)});
		}
		if (!from_keys.empty()) {
			// The few edges a bounded repetition from pinned starts reaches are checked here instead, against the
			// keys of the target's concept and its subtypes: the walk then reads no node keys. Their starts need
			// no check: the walk steps only from its starts and from targets it reached, entities of the start's
			// concept, whose member this is. The ends are bare here: the entities they name are those of the
			// concepts that share the target's tag.
			std::string where = "\"lumo_walk_edge\".\"s\" in (" + from_keys + ")";
			if (checks && m.kind != StorageMapping::Kind::FKT && !target_entry->synthetic) {
				std::string keys;
				auto target_tag = NodeTag(catalog, target_entry->name);
				for (auto &other : catalog.concepts) {
					if (!other.second.synthetic && IsWithin(catalog, other.first, target_entry->name) &&
					    NodeTag(catalog, other.first) == target_tag) {
						keys += (keys.empty() ? "" : " UNION ALL ") + std::string("select \"k\" from (") +
						        ConceptKeysSql(other.first, at) + ") AS \"lumo_walk_key\"(\"k\", \"f\")";
					}
				}
				where += " and exists (select 1 from (" + keys +
				         ") AS \"lumo_walk_node\"(\"k\") where \"lumo_walk_node\".\"k\" = \"lumo_walk_edge\".\"d\")";
			}
			part = "select * from (" + part + ") AS \"lumo_walk_edge\"(\"s\", \"d\", \"l\", \"v\", \"sf\", \"df\") where " +
			       where;
		}
		sql += (sql.empty() ? "" : " UNION ALL ") + part;
	}
	if (nodes_sql) {
		// Each set: the keys of its concept and of the concept's subtypes.
		for (auto &name : sets) {
			for (auto &other : catalog.concepts) {
				if (!other.second.synthetic && IsWithin(catalog, other.first, name)) {
					*nodes_sql += (nodes_sql->empty() ? "" : " UNION ALL ") + std::string("select \"k\", \"f\", ") +
					              QuoteLiteral(name) + " from (" + ConceptKeysSql(other.first, at) +
					              ") AS \"lumo_walk_key\"(\"k\", \"f\")";
				}
			}
		}
	}
	return sql;
}

void Binder::WalkEndNames(const AstNode &variable, std::set<std::string> &out) {
	if (!variable.Is(NodeKind::VARIABLE)) {
		return;
	}
	// A concept bound to a traversal's nodes ("<var>_node") is joined by that walk, "<var>_tbl".
	static const std::string suffix = "_node";
	auto &name = variable.name;
	if (variable.children.empty() && name.size() > suffix.size() &&
	    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
		out.insert(name.substr(0, name.size() - suffix.size()) + "_tbl");
	}
	for (auto &child : variable.children) {
		if (!child->Is(NodeKind::OPTIONS)) {
			continue;
		}
		auto &options = *child;
		if (options.name == RPQ_MARKER) {
			if (options.children.size() > 3 && options.children[3]->Is(NodeKind::OPTIONS) &&
			    !options.children[3]->name.empty()) {
				out.insert(options.children[3]->name);
			}
		} else if (options.children.size() == 5) {
			for (size_t i = 3; i < 5; i++) {
				if (!options.children[i]->value.empty()) {
					out.insert(options.children[i]->value);
				}
			}
		}
	}
}

void Binder::AddWalkSource(Variable &var, const AstNode &options) {
	std::string regex, selector, k, restrictor, sources_sql, end_sql, mode;
	std::vector<std::string> start_values;
	//! A bounded repetition from pinned starts: its most hops (0 for none) and whether its edges chain.
	int64_t reached_hops = 0;
	bool reached_chained = false;
	std::vector<std::vector<std::string>> hops;
	if (options.name == RPQ_MARKER) {
		mode = "rpq";
		regex = options.value;
		selector = MarkerChild(options, 0, NodeKind::CONSTANT).value;
		k = MarkerChild(options, 1, NodeKind::CONSTANT).value;
		restrictor = MarkerChild(options, 2, NodeKind::CONSTANT).value;
		auto &end = MarkerChild(options, 3, NodeKind::OPTIONS);
		auto &start = MarkerChild(options, 4, NodeKind::OPTIONS);
		auto &start_query = MarkerChild(options, 5, NodeKind::CONSTANT);
		for (size_t i = 6; i < options.children.size(); i++) {
			auto &child = *options.children[i];
			if (child.Is(NodeKind::CONSTANT)) {
				start_values.push_back(child.value);
			} else if (child.Is(NodeKind::OPTIONS) && child.children.size() == 1 &&
			           child.children[0]->Is(NodeKind::CONSTANT)) {
				hops.push_back({child.name, child.value, child.children[0]->value});
			} else {
				ThrowInvalid("malformed AST: a path query's start value or relationship hop expected at offset " +
				             std::to_string(child.offset));
			}
		}
		if (!IsIntegerText(k)) {
			ThrowInvalid("path query k must be an integer, got \"" + Excerpt(k) + "\"");
		}
		if (!start_query.value.empty()) {
			if (start.value.empty()) {
				ThrowInvalid("malformed AST: a path query's start query needs its start concept at offset " +
				             std::to_string(start_query.offset));
			}
			CheckSingleSelect("path query start", start_query.value);
			sources_sql = "select \"k\", " + QuoteLiteral(NodeTag(catalog, start.value)) + " from (\n" +
			              start_query.value + "\n) AS \"s\"(\"k\")";
		} else if (!start.value.empty()) {
			sources_sql = ConceptKeysSql(start.value, start);
		}
		if (!start.value.empty() && !start_values.empty()) {
			ThrowInvalid("malformed AST: a path query starts from a concept or from values, not both, at offset " +
			             std::to_string(options.offset));
		}
		if (!end.value.empty()) {
			end_sql = ConceptKeysSql(end.value, end);
			if (!end.name.empty()) {
				walk_links.push_back({var.name, "dst", end.name});
			}
		}
	} else {
		// [16,<rel>,<min>,[5,,<max|None>][5,,<startC>][5,,<endC>][5,,<startAlias>][5,,<endAlias>]]
		mode = "path";
		if (options.children.size() != 5) {
			ThrowInvalid("malformed AST: a path repetition has five constants at offset " +
			             std::to_string(options.offset));
		}
		for (size_t i = 0; i < 5; i++) {
			MarkerChild(options, i, NodeKind::CONSTANT);
		}
		auto &min = options.value;
		auto &max = options.children[0]->value;
		auto &start_concept = options.children[1]->value;
		auto &end_concept = options.children[2]->value;
		if (!IsIntegerText(min) || (max != "None" && !IsIntegerText(max))) {
			ThrowInvalid("invalid repetition {" + Excerpt(min) + "," + Excerpt(max) + "}: bounds must be integers");
		}
		if (options.name.find('`') != std::string::npos) {
			ThrowInvalid("relationship \"" + Excerpt(options.name) + "\" cannot be repeated: its name holds a backtick");
		}
		regex = "(`" + options.name + "`){" + min + "," + (max == "None" ? std::string() : max) + "}";
		selector = "ALL";
		k = "0";
		restrictor = "ACYCLIC";
		hops.push_back({options.name, start_concept, options.name});
		sources_sql = PinnedKeysSql(start_concept, options.children[3]->value, options);
		end_sql = PinnedKeysSql(end_concept, options.children[4]->value, options);
		auto member = catalog.FindMember(start_concept, options.name);
		if (member && EndsAreEveryEntity(*member, start_concept, end_concept, min) &&
		    end_sql == ConceptKeysSql(end_concept, options)) {
			end_sql.clear();
		}
		// Keys stored qualified by their concept are read as text: the start's key is compared with them only inside
		// the walk, as it compares them.
		if (member && !member->storage.source_qualified && !member->storage.target_qualified && max != "None" &&
		    sources_sql != ConceptKeysSql(start_concept, options)) {
			reached_hops = std::stoll(max);
			reached_chained = member->target == start_concept;
		}
		walk_links.push_back({var.name, "src", options.children[3]->value});
		walk_links.push_back({var.name, "dst", options.children[4]->value});
	}
	std::string from_keys;
	if (reached_hops >= 1 && reached_hops <= MAX_REACHED_HOPS) {
		// A bounded repetition from pinned starts reads only the edges it can reach, found over the stored edges
		// (a superset of the walk's), before its ends are checked.
		from_keys = ReachedFromStarts(EdgesSql(hops, options), sources_sql, reached_hops, reached_chained);
	}
	std::vector<std::string> checks;
	std::string nodes_sql;
	auto edges_sql = EdgesSql(hops, options, from_keys, &checks, &nodes_sql);
	if (!start_values.empty()) {
		// The values name nodes of the concepts the pattern walks: those nodes are the rows they choose from.
		std::set<std::string> concepts;
		for (auto &hop : hops) {
			if (auto member = catalog.FindMember(hop[1], hop[2])) {
				concepts.insert(member->concept_name);
				concepts.insert(member->target);
			}
		}
		for (auto &concept_name : concepts) {
			sources_sql += (sources_sql.empty() ? "" : " UNION ALL ") + ConceptKeysSql(concept_name, options);
		}
	}
	std::string values = "CAST([";
	for (size_t i = 0; i < start_values.size(); i++) {
		values += (i ? ", " : "") + QuoteLiteral(start_values[i]);
	}
	values += "] AS VARCHAR[])";
	std::string check_list = "CAST([";
	for (size_t i = 0; i < checks.size(); i++) {
		check_list += (i ? ", " : "") + QuoteLiteral(checks[i]);
	}
	check_list += "] AS VARCHAR[])";
	auto sql = "select * from lumo_rpq_walk(" + QuoteLiteral(regex) + ", " + QuoteLiteral(selector) + ", " + k + ", " +
	           QuoteLiteral(restrictor) + ", " + QuoteLiteral(sources_sql) + ", " + values + ", " +
	           QuoteLiteral(edges_sql) + ", " + QuoteLiteral(end_sql) + ", " + QuoteLiteral(mode) + ", families := true, nodes := " + QuoteLiteral(nodes_sql) +
	           ", checks := " + check_list + ")";
	var.walk = true;
	var.frame = frames.size() - 1;
	var.source = AddSource(var.name, "", sql, JoinType::CROSS, nullptr);
}

void Binder::BindWalkLinks(const std::set<std::string> &placed) {
	auto &frame = Current();
	auto here = frames.size() - 1;
	// A concept bound to a traversal's nodes arrives as "<var>_node"; its key is the walk's node at each step.
	for (auto &name : placed) {
		static const std::string suffix = "_node";
		if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
			auto walk = variables.find(name.substr(0, name.size() - suffix.size()) + "_tbl");
			if (walk != variables.end() && walk->second.walk) {
				walk_links.push_back({walk->first, "node_id", name});
			}
		}
	}
	for (auto &link : walk_links) {
		auto walk = variables.find(link.walk);
		auto other = variables.find(link.other);
		if (walk == variables.end() || other == variables.end() || other->second.is_value ||
		    other->second.pending || other->second.deferred || other->second.walk || walk->second.pending) {
			continue; // an end given by a table name, or a variable without a row source here
		}
		// One side has its source here, the other here or in an enclosing query, which it correlates with: a walk
		// (or a concept bound to its nodes) that only an aggregate or an exists test reads has its source in that
		// test's own subquery, and still walks between the ends of the outer row.
		auto walk_frame = walk->second.frame, other_frame = other->second.frame;
		if (walk_frame > here || other_frame > here || (walk_frame != here && other_frame != here)) {
			continue;
		}
		frame.select->where.push_back(
		    Expr::Make(ExprType::COMPARISON, "=", ColumnOf(walk->second, link.column), KeyOf(other->second)));
	}
	walk_links.clear();
}

} // namespace lumo
