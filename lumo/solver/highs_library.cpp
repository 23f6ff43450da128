// lumo: opening HiGHS on first use. A failed open is not remembered, so setting the right path afterwards works in
// the same connection; a successful one is kept for the life of the process.
#include "lumo/solver/highs_library.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/library_loader.hpp"

#include "duckdb.hpp"

#include <mutex>

namespace lumo {

// Hands out one process-wide table of HiGHS entry points, filled by the first call that succeeds.
// That call gets a library handle from the configured path or from a copy already mapped, resolves
// every symbol into a local table, and tries the library out to check its integer width. Only then
// is the shared table written, so a throw at any step leaves it unset. The mutex guards both the
// table and its flag.
static std::mutex open_lock;
static HighsLibrary library;
static bool opened = false;

static const char *INSTALL_HINT = "install a release that ships libhighs.so.1 with `pip install highspy==1.15.1` (or the package's `prescriptive` extra)";

// F is deduced from the slot, so the field's declared type decides how the symbol is called. A
// symbol look-up carries no signature, so that type must match the C function's.
template <class F>
static void Resolve(void *handle, const char *symbol, F &slot) {
	slot = LibraryEntry<F>(handle, symbol);
	if (!slot) {
		ThrowInvalid(std::string("the solver needs HiGHS, but the opened library has no entry ") + symbol +
		             "; " + INSTALL_HINT);
	}
}

static void CheckRegularFile(const char *setting, const std::string &path) {
	if (!IsRegularFile(path)) {
		ThrowInvalid(std::string("the solver needs HiGHS from the Python package highspy, but ") + setting +
		             " does not name a regular file (\"" + path + "\"); " + INSTALL_HINT +
		             ", or SET it to the path of its libhighs.so.1");
	}
}

const HighsLibrary &OpenHighs(duckdb::ClientContext &context) {
	// Held for the whole open: simultaneous first callers wait here, then find the flag set. A
	// throw releases it.
	std::lock_guard<std::mutex> guard(open_lock);
	// Returns before any setting is read, so once a library is open, changing the path or turning
	// external access off has no effect here.
	if (opened) {
		return library;
	}
	auto path = TextSetting(context, "lumo_highs_library");
	void *handle = nullptr;
	std::string failure;
	if (!path.empty() && !ExternalAccessEnabled(context)) {
		// No file is opened once external access is off; only a copy the process has already mapped serves.
		handle = MappedLibrary("libhighs.so.1");
		if (!handle) {
			ThrowInvalid("the solver cannot open the HiGHS library at lumo_highs_library while "
			             "enable_external_access is false");
		}
	} else if (!path.empty()) {
		CheckRegularFile("lumo_highs_library", path);
		auto attempt = OpenLibrary(path);
		handle = attempt.handle;
		if (!handle) {
			failure = " (" + attempt.failure + ")";
		}
	} else {
		handle = MappedLibrary("libhighs.so.1");
	}
	if (!handle) {
		ThrowInvalid("the solver needs HiGHS from the Python package highspy, which could not be opened" +
		             (path.empty() ? std::string(" (no library path set and none loaded in this process)") : failure) +
		             "; " + INSTALL_HINT + ", or SET lumo_highs_library to the path of its libhighs.so.1");
	}
	// Filled locally, so a symbol missing halfway never leaves a partly filled shared table.
	HighsLibrary lib;
	Resolve(handle, "Highs_create", lib.create);
	Resolve(handle, "Highs_destroy", lib.destroy);
	Resolve(handle, "Highs_passMip", lib.pass_mip);
	Resolve(handle, "Highs_passLp", lib.pass_lp);
	Resolve(handle, "Highs_run", lib.run);
	Resolve(handle, "Highs_getModelStatus", lib.get_model_status);
	Resolve(handle, "Highs_getSolution", lib.get_solution);
	Resolve(handle, "Highs_getBasis", lib.get_basis);
	Resolve(handle, "Highs_getObjectiveValue", lib.get_objective_value);
	Resolve(handle, "Highs_getRunTime", lib.get_run_time);
	Resolve(handle, "Highs_getInfinity", lib.get_infinity);
	Resolve(handle, "Highs_getSizeofHighsInt", lib.get_sizeof_highs_int);
	Resolve(handle, "Highs_setBoolOptionValue", lib.set_bool_option);
	Resolve(handle, "Highs_setIntOptionValue", lib.set_int_option);
	Resolve(handle, "Highs_setDoubleOptionValue", lib.set_double_option);
	Resolve(handle, "Highs_setStringOptionValue", lib.set_string_option);
	Resolve(handle, "Highs_getIntInfoValue", lib.get_int_info);
	Resolve(handle, "Highs_getDoubleInfoValue", lib.get_double_info);
	Resolve(handle, "Highs_addRow", lib.add_row);
	Resolve(handle, "Highs_changeRowBounds", lib.change_row_bounds);
	Resolve(handle, "Highs_getDualRay", lib.get_dual_ray);
	Resolve(handle, "Highs_setCallback", lib.set_callback);
	Resolve(handle, "Highs_startCallback", lib.start_callback);
	// The width query takes a HiGHS object, so a throwaway one is made for it.
	void *probe = lib.create();
	if (!probe) {
		ThrowInvalid("the solver needs HiGHS, but Highs_create failed");
	}
	auto width = lib.get_sizeof_highs_int(probe);
	// Destroyed before the width is tested, so that the throw below does not leak it.
	lib.destroy(probe);
	// Index arrays cross this interface as raw pointers, so both sides must agree on the element
	// size. A 64-bit build reports 8 and is refused.
	if (width != 4) {
		ThrowInvalid("the solver needs a HiGHS build with 32-bit HighsInt; the opened library uses " +
		             std::to_string(width) + "-byte integers");
	}
	library = lib;
	opened = true;
	return library;
}

} // namespace lumo
