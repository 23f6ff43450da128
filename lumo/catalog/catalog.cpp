// lumo: the semantic catalog's lookups and the name checks shared by its registration functions.
#include "lumo/catalog/catalog.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

// Looks up concepts and members in the semantic catalog and checks names given to registration
// functions. A member lookup tries the concept itself and then climbs its parents, and the rule
// lookup starts from that result and climbs further. Lookups answer with pointers into the
// catalog's own containers, or null when nothing matches, so Clear leaves earlier results
// dangling.
const ConceptEntry *Catalog::FindConcept(const std::string &name) const {
	auto it = concepts.find(name);
	return it == concepts.end() ? nullptr : &it->second;
}

static const MemberEntry *FindMemberIn(const Catalog &catalog, const std::string &concept_name,
                                       const std::string &member, std::set<std::string> &seen) {
	if (!seen.insert(concept_name).second) {
		return nullptr; // a cycle of parents: each concept is searched once
	}
	auto it = catalog.members.find({concept_name, member});
	if (it != catalog.members.end()) {
		return &it->second;
	}
	auto concept_entry = catalog.FindConcept(concept_name);
	if (!concept_entry) {
		return nullptr;
	}
	// Depth first in the listed order: the first parent's whole ancestry is searched before the
	// second parent, so parent order decides between two inherited members of the same name.
	for (auto &parent : concept_entry->parents) {
		if (auto found = FindMemberIn(catalog, parent, member, seen)) {
			return found;
		}
	}
	return nullptr;
}

const MemberEntry *Catalog::FindMember(const std::string &concept_name, const std::string &member) const {
	std::set<std::string> seen;
	return FindMemberIn(*this, concept_name, member, seen);
}

static bool SameKeys(const ConceptEntry &a, const ConceptEntry &b) {
	if (a.keys.size() != b.keys.size()) {
		return false;
	}
	for (size_t i = 0; i < a.keys.size(); i++) {
		if (!EqualsIgnoreCase(a.keys[i], b.keys[i])) {
			return false;
		}
	}
	return true;
}

// Climbs from the nearest declaration to the highest one stored the same way. If Employee and its
// parent Person both have keys (id) and map the member to columns "name" and "NAME", the answer is
// Person's entry.
const MemberEntry *Catalog::FindRuleMember(const std::string &concept_name, const std::string &member) const {
	auto entry = FindMember(concept_name, member);
	std::set<std::string> seen;
	// Other storage kinds are returned as found. The set of visited holders ends the climb when
	// parents form a cycle.
	while (entry && (entry->storage.kind == StorageMapping::Kind::COLUMN ||
	                 entry->storage.kind == StorageMapping::Kind::FK) &&
	       seen.insert(entry->concept_name).second) {
		auto holder = FindConcept(entry->concept_name);
		if (!holder || holder->synthetic) {
			break;
		}
		const MemberEntry *up = nullptr;
		for (auto &parent : holder->parents) {
			auto candidate = FindMember(parent, member);
			auto owner = candidate ? FindConcept(candidate->concept_name) : nullptr;
			// A step up needs the same kind, column and ordered key list, names compared without
			// case; synthetic concepts are never climbed to.
			if (candidate && candidate != entry && owner && !owner->synthetic &&
			    candidate->storage.kind == entry->storage.kind &&
			    EqualsIgnoreCase(candidate->storage.column, entry->storage.column) && SameKeys(*owner, *holder)) {
				up = candidate;
				break;
			}
		}
		if (!up) {
			break;
		}
		entry = up;
	}
	return entry;
}

void Catalog::Clear() {
	concepts.clear();
	members.clear();
	relationship_properties.clear();
	views.clear();
	view_columns.clear();
	view_tables.clear();
	constraints.clear();
}

void CheckName(const std::string &function, const std::string &what, const std::string &value) {
	if (value.empty()) {
		ThrowInvalid(function + ": " + what + " must not be empty");
	}
	if (value.find('\0') != std::string::npos) {
		ThrowInvalid(function + ": " + what + " contains a NUL byte");
	}
}

std::vector<std::string> ParseNameList(const std::string &function, const std::string &what, const std::string &text,
                                       bool allow_empty_list) {
	std::vector<std::string> out;
	// Settled before splitting, so a permitted empty list gives no names instead of failing as an
	// empty entry.
	if (text.empty()) {
		if (!allow_empty_list) {
			ThrowInvalid(function + ": " + what + " must not be empty");
		}
		return out;
	}
	for (auto &part : SplitOn(text, ',')) {
		if (part.empty()) {
			ThrowInvalid(function + ": " + what + " \"" + Excerpt(text) + "\" has an empty entry");
		}
		CheckName(function, what, part);
		out.push_back(part);
	}
	return out;
}

} // namespace lumo
