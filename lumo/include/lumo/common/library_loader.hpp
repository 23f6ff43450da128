//===----------------------------------------------------------------------===//
// lumo: opening the engines' shared libraries at run time
//
// HiGHS, ONNX Runtime and NetworKit are never linked: each is opened on first use from a path the Python library
// sets after LOAD, or found already mapped into the process. What they share lives here: the rule for who may set
// a library path, the one way a file is opened, and the typed lookup of an entry. Each engine keeps its own
// messages for a library that is missing or wrong, since only it knows what to install.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"

#include <string>

namespace lumo {

//! Whether the connection may read files and open libraries: DuckDB's enable_external_access.
bool ExternalAccessEnabled(duckdb::ClientContext &context);

//! The text of a VARCHAR setting; empty when it is unset or NULL.
std::string TextSetting(duckdb::ClientContext &context, const char *name);

//! Whether `path` names a regular file (a link to one counts).
bool IsRegularFile(const std::string &path);

//! Refuses a path holding a NUL character, naming `what`: the system would open the file named by the text before
//! it, another file than the one given.
void CheckPathText(const std::string &what, const std::string &path);

//! Refuses a change of the library-path setting `setting` unless external access is on and the configuration is
//! unlocked, so that a connection that has locked itself down cannot be pointed at another file.
void CheckLibrarySettingAllowed(duckdb::ClientContext &context, const std::string &setting);

//! The check of SET on a library-path setting: allowed as above, and a non-empty path must name a regular file
//! (empty goes back to the default).
void CheckLibraryPathSetting(duckdb::ClientContext &context, const std::string &setting,
                             const duckdb::Value &parameter);

//! One attempt to open a shared library: the handle, or dlerror's account of why not.
struct OpenedLibrary {
	void *handle = nullptr;
	std::string failure;
};

//! Opens the file at `path` with RTLD_NOW | RTLD_LOCAL; a relative path is taken from the working directory, never
//! searched for along the dynamic linker's path. Callers check access and that it names a regular file before they
//! call this. Handles are never closed.
OpenedLibrary OpenLibrary(const std::string &path);

//! Opens the library `soname` wherever the dynamic linker's search finds it (an engine's default when no path is
//! set), with the same flags.
OpenedLibrary OpenLibraryNamed(const char *soname);

//! The copy of the library `soname` that the process has already mapped (a Python package imported it), opening
//! no file; null when there is none.
void *MappedLibrary(const char *soname);

//! The address of the entry `symbol` of an opened library, or null when it has none.
void *LibraryEntryAddress(void *handle, const char *symbol);

//! The entry `symbol` of an opened library as a function pointer of type F, or null when it has none.
template <class F>
F LibraryEntry(void *handle, const char *symbol) {
	return reinterpret_cast<F>(LibraryEntryAddress(handle, symbol));
}

} // namespace lumo
