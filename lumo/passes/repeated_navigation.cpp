// lumo: one variable for a navigation through a key column named more than once in a query (see the header).
#include "lumo/passes/repeated_navigation.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>

namespace lumo {

namespace {

//! Names of the variables read under a negation or in a case arm's conditions (`negated`), of those read in a
//! disjunction outside them (`disjoined`), and of those read outside both (`plain`); `armed` names those of
//! `negated` that a case arm's conditions read.
struct QuantifiedReads {
	std::set<std::string> negated;
	std::set<std::string> armed;
	//! Those read under a negation outside case arms.
	std::set<std::string> under_not;
	std::set<std::string> disjoined;
	std::set<std::string> plain;
};

//! `plain`: whether a read here, outside negations and disjunctions, makes the query's own row need the variable
//! (a filter of the query itself, not an aggregate's, an embedded query's or a case arm's).
void CollectQuantified(const AstNode &node, bool negated, bool disjoined, bool plain, QuantifiedReads &out,
                       bool armed = false, bool under_not = false) {
	bool negation = node.Is(NodeKind::CALL) && node.name == "NOT";
	negated = negated || negation;
	under_not = under_not || (negation && !armed);
	disjoined = disjoined || node.Is(NodeKind::OR);
	plain = plain && !IsAggregateCall(node) && !node.Is(NodeKind::QUERY) && !node.Is(NodeKind::SET_OPERATION);
	if (node.Is(NodeKind::CALL) && node.name.empty()) {
		// A case arm: its conditions quantify what only they read.
		for (auto &child : node.children) {
			bool conditions = child->Is(NodeKind::FILTERS);
			CollectQuantified(*child, negated || conditions, disjoined, false, out, conditions || armed, under_not);
		}
		return;
	}
	if (under_not && node.Is(NodeKind::VARIABLE)) {
		out.under_not.insert(node.name);
	}
	if (under_not &&
	    (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP))) {
		out.under_not.insert(node.value);
	}
	if (armed && node.Is(NodeKind::VARIABLE)) {
		out.armed.insert(node.name);
	}
	if (armed && (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP))) {
		out.armed.insert(node.value);
	}
	auto *names = negated ? &out.negated : disjoined ? &out.disjoined : plain ? &out.plain : nullptr;
	if (names && node.Is(NodeKind::VARIABLE)) {
		names->insert(node.name);
	}
	if (names && (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) ||
	              node.Is(NodeKind::VALUE_MEMBERSHIP))) {
		names->insert(node.value);
	}
	for (auto &child : node.children) {
		CollectQuantified(*child, negated, disjoined, plain, out, armed, under_not);
	}
}

//! Names of the variables read where a navigation stays quantified on its own: under a negation, in a disjunction,
//! in a case arm or in an embedded query.
void CollectQuantifiedReads(const AstNode &node, bool quantified, std::set<std::string> &out) {
	quantified = quantified || (node.Is(NodeKind::CALL) && (node.name == "NOT" || node.name.empty())) ||
	             node.Is(NodeKind::OR) || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION);
	if (quantified && node.Is(NodeKind::VARIABLE)) {
		out.insert(node.name);
	}
	if (quantified &&
	    (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP))) {
		out.insert(node.value);
	}
	for (auto &child : node.children) {
		CollectQuantifiedReads(*child, quantified, out);
	}
}

//! Whether `name` stands in a field this pass does not rewrite: a packed bridge read
//! (jt_<source>\x01<member>\x01<alias>) names its variables inside its value. Only whole names count: "Person_1"
//! is not named by a read of "Person_10".
bool NamedElsewhere(const AstNode &node, const std::string &name) {
	if (node.Is(NodeKind::MEMBER)) {
		auto first = node.value.find('\x01');
		auto last = node.value.rfind('\x01');
		bool source = first != std::string::npos && node.value.compare(0, first, "jt_" + name) == 0;
		bool alias = first != std::string::npos && node.value.compare(last + 1, std::string::npos, name) == 0;
		if (source || alias) {
			return true;
		}
	}
	for (auto &child : node.children) {
		if (NamedElsewhere(*child, name)) {
			return true;
		}
	}
	return false;
}

void Rename(AstNode &node, const std::string &from, const std::string &to) {
	if (node.Is(NodeKind::VARIABLE) && node.name == from) {
		node.name = to;
	}
	if ((node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) &&
	    node.value == from) {
		node.value = to;
	}
	if (node.Is(NodeKind::CONSTANT) && node.name.empty() && node.value == from) {
		node.value = to; // the target of a membership test
	}
	for (auto &child : node.children) {
		Rename(*child, from, to);
	}
}

//! Whether `node` is a variable's optional flag.
bool IsOptionalFlag(const AstNode &node) {
	return node.Is(NodeKind::CONSTANT) && node.name == "optional";
}

//! The one path read of a navigation variable (optional or not), or nullptr.
const AstNode *PathOf(const AstNode &variable) {
	if (variable.children.empty() || variable.children.size() > 2 ||
	    (variable.children.size() == 2 && !IsOptionalFlag(*variable.children[1]))) {
		return nullptr;
	}
	const AstNode *read = variable.children[0].get();
	if (read->Is(NodeKind::NAMED) && read->children.size() == 1) {
		read = read->children[0].get();
	}
	return read->Is(NodeKind::MEMBER) ? read : nullptr;
}

void MergeInQuery(AstNode &query, const Catalog &catalog, std::map<std::string, std::string> concept_of) {
	AstNode *concepts = nullptr;
	for (auto &section : query.children) {
		if (section->Is(NodeKind::CONCEPTS)) {
			concepts = section.get();
		}
	}
	if (concepts) {
		for (auto &c : concepts->children) {
			concept_of[c->name] = c->value;
		}
		// Whether `c` navigates from another variable through a member stored as one of `kinds`.
		auto stored_as = [&](const AstNode &c, std::initializer_list<StorageMapping::Kind> kinds) {
			auto *path = PathOf(c);
			if (!path || NamedElsewhere(query, c.name)) {
				return false;
			}
			auto source = concept_of.find(path->value);
			if (source == concept_of.end()) {
				return false;
			}
			auto entry = catalog.FindMember(source->second, path->name);
			return entry && std::find(kinds.begin(), kinds.end(), entry->storage.kind) != kinds.end();
		};
		auto through_key = [&](const AstNode &c) {
			return stored_as(c, {StorageMapping::Kind::FK, StorageMapping::Kind::COLUMN});
		};
		// A navigation through a bridge may reach several entities. The query's own rows read it through one join of
		// the bridge per source and member, so two of its variables with the same path read the same entity of each
		// row: they are made one, and a navigation on from it (a friend's friend) joins once too; so do two reads in
		// one aggregate, or in an aggregate and the query's filters. Where a negation, a disjunction, a case arm or
		// an embedded query reads one (or one read on from it), it stays its own.
		auto through_bridge = [&](const AstNode &c) {
			return stored_as(c, {StorageMapping::Kind::JT, StorageMapping::Kind::FKT});
		};
		// The variables read where a navigation quantifies its own, with those a navigation read there starts from
		// (renamed as variables merge).
		std::set<std::string> quantified;
		auto collect_quantified = [&]() {
			quantified.clear();
			for (auto &section : query.children) {
				if (!section->Is(NodeKind::CONCEPTS)) {
					CollectQuantifiedReads(*section, false, quantified);
				}
			}
			for (bool grew = true; grew;) {
				grew = false;
				for (auto &c : concepts->children) {
					auto *path = PathOf(*c);
					if (path && quantified.count(c->name) && quantified.insert(path->value).second) {
						grew = true;
					}
				}
			}
		};
		auto same_entity = [&](const AstNode &a, const AstNode &b) {
			if (through_key(a) && through_key(b)) {
				return true;
			}
			return through_bridge(a) && through_bridge(b) && !quantified.count(a.name) && !quantified.count(b.name);
		};
		// A disjunction's arm holds only where the entity its navigation reaches is there, so arms that read the
		// same navigation through a key can share its one join. A negation or a case arm quantifies its own, unless
		// the navigation is also read plainly: the row then needs the entity, the same one the negation tests.
		// Case arms that test the same navigation through a key (the same chain written twice, as a shown value and a
		// grouping key) each test the one entity it reaches, joined beside the row: they share its join too, unless
		// a negation outside the arms reads it.
		auto may_share = [&](const AstNode &a, const AstNode &b) {
			QuantifiedReads reads;
			for (auto &section : query.children) {
				if (!section->Is(NodeKind::CONCEPTS)) {
					CollectQuantified(*section, false, false, section->Is(NodeKind::FILTERS), reads);
				}
			}
			bool armed = reads.armed.count(a.name) && reads.armed.count(b.name) && !reads.under_not.count(a.name) &&
			             !reads.under_not.count(b.name) && through_key(a) && through_key(b);
			return (!reads.negated.count(a.name) && !reads.negated.count(b.name)) || reads.plain.count(a.name) ||
			       reads.plain.count(b.name) || armed;
		};
		// Merging one pair can make the navigations from them equal in turn: repeat until nothing merges.
		for (bool merged = true; merged;) {
			merged = false;
			collect_quantified();
			auto &list = concepts->children;
			for (size_t i = 0; i < list.size() && !merged; i++) {
				for (size_t j = i + 1; j < list.size() && !merged; j++) {
					auto &kept = *list[i];
					auto &twin = *list[j];
					// (Two optional navigations along one path reach the same entity or both none; one optional
					// and one required do not stand for the same rows.)
					if (kept.value != twin.value || kept.name == twin.name || !same_entity(kept, twin) ||
					    kept.children.size() != twin.children.size() ||
					    !std::equal(kept.children.begin(), kept.children.end(), twin.children.begin(),
					                [](const std::unique_ptr<AstNode> &a, const std::unique_ptr<AstNode> &b) {
						                return PrintAst(*a) == PrintAst(*b);
					                }) ||
					    !may_share(kept, twin)) {
						continue;
					}
					auto from = twin.name;
					list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
					Rename(query, from, kept.name);
					merged = true;
				}
			}
		}
	}
	// Embedded queries list their own variables.
	std::function<void(AstNode &)> nested = [&](AstNode &node) {
		for (auto &child : node.children) {
			if (child->Is(NodeKind::QUERY)) {
				MergeInQuery(*child, catalog, concept_of);
			} else {
				nested(*child);
			}
		}
	};
	nested(query);
}

} // namespace

void MergeRepeatedNavigations(AstNode &root, const Catalog &catalog) {
	if (root.Is(NodeKind::QUERY)) {
		MergeInQuery(root, catalog, {});
		return;
	}
	if (root.Is(NodeKind::SET_OPERATION)) {
		// Each member of a set operation is a query of its own, with its own variables.
		for (auto &member : root.children) {
			MergeRepeatedNavigations(*member, catalog);
		}
	}
}

} // namespace lumo
