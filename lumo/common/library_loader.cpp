// lumo: opening the engines' shared libraries at run time (see library_loader.hpp).
#include "lumo/common/library_loader.hpp"

#include "lumo/common/error.hpp"

#include "duckdb/main/settings.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace lumo {

// Decides whether a shared library may be configured, and opens it with dlopen.
// CheckLibraryPathSetting chains the checks: permission first, then the path's text, then the file
// itself, each refusing through ThrowInvalid. The opening functions report failure in what they
// return instead: OpenLibrary and OpenLibraryNamed share Open, which fills in either a handle or a
// failure text.
bool ExternalAccessEnabled(duckdb::ClientContext &context) {
	return duckdb::Settings::Get<duckdb::EnableExternalAccessSetting>(context);
}

std::string TextSetting(duckdb::ClientContext &context, const char *name) {
	duckdb::Value value;
	if (context.TryGetCurrentSetting(name, value) && !value.IsNull()) {
		return value.ToString();
	}
	return "";
}

bool IsRegularFile(const std::string &path) {
	struct stat info;
	return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void CheckLibrarySettingAllowed(duckdb::ClientContext &context, const std::string &setting) {
	if (!ExternalAccessEnabled(context)) {
		ThrowInvalid(setting + " cannot be set while enable_external_access is false");
	}
	if (duckdb::Settings::Get<duckdb::LockConfigurationSetting>(context)) {
		ThrowInvalid(setting + " cannot be set while the configuration is locked");
	}
}

// c_str() stops at the first NUL, so stat and dlopen would see a shorter path than the string
// holds.
void CheckPathText(const std::string &what, const std::string &path) {
	if (path.find('\0') != std::string::npos) {
		ThrowInvalid(what + " must not hold a NUL character");
	}
}

void CheckLibraryPathSetting(duckdb::ClientContext &context, const std::string &setting,
                             const duckdb::Value &parameter) {
	CheckLibrarySettingAllowed(context, setting);
	// NULL, like the empty string below, needs no file, but is accepted only after the permission
	// check.
	if (parameter.IsNull()) {
		return;
	}
	auto path = parameter.ToString();
	CheckPathText(setting, path);
	if (!path.empty() && !IsRegularFile(path)) {
		ThrowInvalid(setting + " must name a regular file: " + Excerpt(path, 0, 200));
	}
}

static OpenedLibrary Open(const std::string &file) {
	OpenedLibrary opened;
	// RTLD_NOW resolves function symbols here, so a missing one fails the open and not a later
	// call.
	opened.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!opened.handle) {
		const char *why = dlerror();
		opened.failure = why ? why : "dlopen failed";
	}
	return opened;
}

OpenedLibrary OpenLibrary(const std::string &path) {
	// Without a slash the dynamic linker would search its own directories for the name, and could open another file
	// than the one the setting's check found in the working directory.
	return Open(path.find('/') == std::string::npos ? "./" + path : path);
}

OpenedLibrary OpenLibraryNamed(const char *soname) {
	return Open(soname);
}

// RTLD_NOLOAD gives a handle only if the library is already loaded, else null; a handle found this
// way still adds to its reference count.
void *MappedLibrary(const char *soname) {
	return dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void *LibraryEntryAddress(void *handle, const char *symbol) {
	return dlsym(handle, symbol);
}

} // namespace lumo
