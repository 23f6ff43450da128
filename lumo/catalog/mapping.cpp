// lumo: parser of the catalog mapping strings. Names are written verbatim by the library, so a name holding one of
// the separators would shift the fields: such names are refused rather than guessed at.
#include "lumo/catalog/mapping.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

// Turns storage mapping text into a StorageMapping, or throws with an excerpt of the text and the
// reason. LooksLikeMapping tells prefixed text from a plain column name, ParseMapping handles the
// prefixed forms and ColumnMapping the plain ones. The prefix fixes the kind, and the rest is cut
// from its end towards its start, with names checked as they are taken out.
static bool StartsWith(const std::string &s, const std::string &prefix) {
	return s.compare(0, prefix.size(), prefix) == 0;
}

bool LooksLikeMapping(const std::string &text) {
	return StartsWith(text, "FK:") || StartsWith(text, "FKT:") || StartsWith(text, "JT:") || StartsWith(text, "JV:");
}

[[noreturn]] static void Refuse(const std::string &context, const std::string &text, const std::string &why) {
	ThrowInvalid(context + ": invalid storage mapping \"" + Excerpt(text) + "\": " + why);
}

static void CheckName(const std::string &name, const std::string &what, const std::string &context,
                      const std::string &text) {
	if (name.empty()) {
		Refuse(context, text, what + " is empty");
	}
	for (char c : name) {
		if (c == ':' || c == '!' || c == '#' || c == '@') {
			Refuse(context, text, what + " \"" + name + "\" contains '" + std::string(1, c) + "'");
		}
		if (c == '\0') {
			Refuse(context, text, what + " contains a NUL byte");
		}
	}
}

// A plain column is not split into fields, so separators such as ':' are allowed here, unlike in
// ParseMapping.
StorageMapping ColumnMapping(const std::string &column, const std::string &context) {
	if (column.empty()) {
		ThrowInvalid(context + ": column name is empty");
	}
	if (column.find('\0') != std::string::npos) {
		ThrowInvalid(context + ": column name contains a NUL byte");
	}
	StorageMapping m;
	m.kind = StorageMapping::Kind::COLUMN;
	m.column = column;
	return m;
}

// For example, "JT:edges:src:dst!a,b#w@q-" gives table edges, source key src, target key dst,
// index columns a and b, value column w, a qualified source and an unqualified target.
StorageMapping ParseMapping(const std::string &text, const std::string &context) {
	StorageMapping m;
	if (StartsWith(text, "FK:") || StartsWith(text, "FKT:")) {
		bool target_side = StartsWith(text, "FKT:");
		m.kind = target_side ? StorageMapping::Kind::FKT : StorageMapping::Kind::FK;
		// All text after the prefix is one column name; a further ':' in it is refused by
		// CheckName.
		m.column = text.substr(target_side ? 4 : 3);
		CheckName(m.column, "column", context, text);
		return m;
	}
	bool is_jt = StartsWith(text, "JT:");
	if (!is_jt && !StartsWith(text, "JV:")) {
		Refuse(context, text, "expected FK:, FKT:, JT: or JV:");
	}
	m.kind = is_jt ? StorageMapping::Kind::JT : StorageMapping::Kind::JV;
	std::string rest = text.substr(3);
	// Parse order: flags after '@', then '#' value, then '!' indexes, then the ':' fields.
	auto at = rest.find('@');
	if (at != std::string::npos) {
		if (!is_jt) {
			Refuse(context, text, "a JV mapping takes no '@' flags");
		}
		std::string flags = rest.substr(at + 1);
		rest = rest.substr(0, at);
		// Both sides must be given, source first. A second '@' ends up in the flags and fails the
		// length test.
		if (flags.size() != 2 || (flags[0] != 'q' && flags[0] != '-') || (flags[1] != 'q' && flags[1] != '-')) {
			Refuse(context, text, "flags must be two of 'q' and '-', got \"" + flags + "\"");
		}
		m.source_qualified = flags[0] == 'q';
		m.target_qualified = flags[1] == 'q';
	}
	// Cutting '#' before '!' fixes their order in the text: in "t:s:d#w!a" the value column would
	// be "w!a", which CheckName refuses.
	auto hash = rest.find('#');
	if (hash != std::string::npos) {
		if (!is_jt) {
			Refuse(context, text, "a JV mapping takes no '#' value column");
		}
		m.value_column = rest.substr(hash + 1);
		rest = rest.substr(0, hash);
		CheckName(m.value_column, "value column", context, text);
	}
	auto bang = rest.find('!');
	if (bang != std::string::npos) {
		for (auto &idx : SplitOn(rest.substr(bang + 1), ',')) {
			CheckName(idx, "index column", context, text);
			m.index_columns.push_back(idx);
		}
		rest = rest.substr(0, bang);
	}
	auto parts = SplitOn(rest, ':');
	// A ':' inside a name makes a fourth field and is refused here, before any field is assigned.
	if (parts.size() != 3) {
		Refuse(context, text, "expected <table>:<source key>:<" + std::string(is_jt ? "target key" : "value column") +
		                          ">, found " + std::to_string(parts.size()) + " field(s)");
	}
	m.table = parts[0];
	m.source_key = parts[1];
	CheckName(m.table, "table", context, text);
	CheckName(m.source_key, "source key", context, text);
	if (is_jt) {
		m.target_key = parts[2];
		CheckName(m.target_key, "target key", context, text);
	} else {
		m.value_column = parts[2];
		CheckName(m.value_column, "value column", context, text);
	}
	return m;
}

} // namespace lumo
