// lumo: ONNX Runtime through its C API, opened with dlopen. The declarations below are our own, written from the
// runtime's documented C API: opaque handles, the two entries of the API base, and typed views of the entries of
// the API table that lumo calls, read by their position in the table's first (frozen) version.
#include "lumo/onnx/ort_runtime.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/library_loader.hpp"

#include "duckdb/common/exception.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace lumo {
namespace onnx {

namespace {

// Runs a graph model through ONNX Runtime on a worker thread and returns its output as floats.
// RunGraphModel copies or moves the request into a shared DetachedRun, starts the worker and polls
// for its end or an interrupt. The worker calls RunGraphModelHere, which opens the library if
// needed, builds a session from the model's bytes, wraps the two inputs, runs and copies the
// result out. The library, its entries and its environment live in one Runtime shared by all runs
// and opened under its lock; RuntimeAvailable goes through the same opening. Handles of a single
// run belong to a RunScope.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

// The runtime hands out a pointer to its own struct, so the order and signatures of these members
// must match its layout.
struct OrtApiBase {
	const void *(*GetApi)(uint32_t version);
	const char *(*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase *(*)();

// Enumerations of the C API, as plain ints.
constexpr int kLoggingLevelError = 3;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
constexpr int kGraphOptimizeAll = 99;
// The positions used in Api's constructor belong to the table that GetApi returns for this
// version; change the two together.
constexpr uint32_t kApiVersion = 1;

using GetErrorMessageFn = const char *(*)(const OrtStatus *);
using CreateEnvFn = OrtStatus *(*)(int, const char *, OrtEnv **);
using CreateSessionFromArrayFn = OrtStatus *(*)(const OrtEnv *, const void *, size_t, const OrtSessionOptions *,
                                                OrtSession **);
using RunFn = OrtStatus *(*)(OrtSession *, const OrtRunOptions *, const char *const *, const OrtValue *const *, size_t,
                             const char *const *, size_t, OrtValue **);
using CreateRunOptionsFn = OrtStatus *(*)(OrtRunOptions **);
using RunOptionsSetTerminateFn = OrtStatus *(*)(OrtRunOptions *);
using CreateSessionOptionsFn = OrtStatus *(*)(OrtSessionOptions **);
using SetOptimizationLevelFn = OrtStatus *(*)(OrtSessionOptions *, int);
using SetThreadsFn = OrtStatus *(*)(OrtSessionOptions *, int);
using CreateTensorFn = OrtStatus *(*)(const OrtMemoryInfo *, void *, size_t, const int64_t *, size_t, int, OrtValue **);
using GetTensorMutableDataFn = OrtStatus *(*)(OrtValue *, void **);
using GetElementTypeFn = OrtStatus *(*)(const OrtTensorTypeAndShapeInfo *, int *);
using GetDimensionsCountFn = OrtStatus *(*)(const OrtTensorTypeAndShapeInfo *, size_t *);
using GetDimensionsFn = OrtStatus *(*)(const OrtTensorTypeAndShapeInfo *, int64_t *, size_t);
using GetTypeAndShapeFn = OrtStatus *(*)(const OrtValue *, OrtTensorTypeAndShapeInfo **);
using CreateCpuMemoryInfoFn = OrtStatus *(*)(int, int, OrtMemoryInfo **);
using ReleaseStatusFn = void (*)(OrtStatus *);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo *);
using ReleaseSessionFn = void (*)(OrtSession *);
using ReleaseValueFn = void (*)(OrtValue *);
using ReleaseTypeAndShapeFn = void (*)(OrtTensorTypeAndShapeInfo *);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions *);
using ReleaseRunOptionsFn = void (*)(OrtRunOptions *);

// Treats the table as an array of pointers and reinterprets the one at index. Fn has to be the
// exact signature of that entry, since the cast accepts whatever type it is given. It also relies
// on function and data pointers having the same size, as they do where dlopen is used.
template <class Fn>
Fn Entry(const void *api, size_t index) {
	return reinterpret_cast<Fn>(static_cast<void *const *>(api)[index]);
}

//! The entries lumo calls, looked up once.
struct Api {
	GetErrorMessageFn GetErrorMessage;
	CreateEnvFn CreateEnv;
	CreateSessionFromArrayFn CreateSessionFromArray;
	RunFn Run;
	CreateSessionOptionsFn CreateSessionOptions;
	SetOptimizationLevelFn SetSessionGraphOptimizationLevel;
	SetThreadsFn SetIntraOpNumThreads;
	SetThreadsFn SetInterOpNumThreads;
	CreateRunOptionsFn CreateRunOptions;
	RunOptionsSetTerminateFn RunOptionsSetTerminate;
	CreateTensorFn CreateTensorWithDataAsOrtValue;
	GetTensorMutableDataFn GetTensorMutableData;
	GetElementTypeFn GetTensorElementType;
	GetDimensionsCountFn GetDimensionsCount;
	GetDimensionsFn GetDimensions;
	GetTypeAndShapeFn GetTensorTypeAndShape;
	CreateCpuMemoryInfoFn CreateCpuMemoryInfo;
	ReleaseStatusFn ReleaseStatus;
	ReleaseMemoryInfoFn ReleaseMemoryInfo;
	ReleaseSessionFn ReleaseSession;
	ReleaseValueFn ReleaseValue;
	ReleaseTypeAndShapeFn ReleaseTensorTypeAndShapeInfo;
	ReleaseSessionOptionsFn ReleaseSessionOptions;
	ReleaseRunOptionsFn ReleaseRunOptions;

	// An index counts pointers from the start of the table: with 8-byte pointers, Run at 9 is read
	// from byte 72. The order of the assignments does not matter, but each index must stay paired
	// with its type.
	explicit Api(const void *table) {
		GetErrorMessage = Entry<GetErrorMessageFn>(table, 2);
		CreateEnv = Entry<CreateEnvFn>(table, 3);
		CreateSessionFromArray = Entry<CreateSessionFromArrayFn>(table, 8);
		Run = Entry<RunFn>(table, 9);
		CreateSessionOptions = Entry<CreateSessionOptionsFn>(table, 10);
		SetSessionGraphOptimizationLevel = Entry<SetOptimizationLevelFn>(table, 23);
		SetIntraOpNumThreads = Entry<SetThreadsFn>(table, 24);
		SetInterOpNumThreads = Entry<SetThreadsFn>(table, 25);
		CreateRunOptions = Entry<CreateRunOptionsFn>(table, 39);
		RunOptionsSetTerminate = Entry<RunOptionsSetTerminateFn>(table, 46);
		CreateTensorWithDataAsOrtValue = Entry<CreateTensorFn>(table, 49);
		GetTensorMutableData = Entry<GetTensorMutableDataFn>(table, 51);
		GetTensorElementType = Entry<GetElementTypeFn>(table, 60);
		GetDimensionsCount = Entry<GetDimensionsCountFn>(table, 61);
		GetDimensions = Entry<GetDimensionsFn>(table, 62);
		GetTensorTypeAndShape = Entry<GetTypeAndShapeFn>(table, 65);
		CreateCpuMemoryInfo = Entry<CreateCpuMemoryInfoFn>(table, 69);
		ReleaseStatus = Entry<ReleaseStatusFn>(table, 93);
		ReleaseMemoryInfo = Entry<ReleaseMemoryInfoFn>(table, 94);
		ReleaseSession = Entry<ReleaseSessionFn>(table, 95);
		ReleaseValue = Entry<ReleaseValueFn>(table, 96);
		ReleaseTensorTypeAndShapeInfo = Entry<ReleaseTypeAndShapeFn>(table, 99);
		ReleaseSessionOptions = Entry<ReleaseSessionOptionsFn>(table, 100);
		ReleaseRunOptions = Entry<ReleaseRunOptionsFn>(table, 97);
	}
};

//! The process-wide runtime: the opened library, its API and the one environment. Handles are never closed.
struct Runtime {
	// Held while OpenLocked reads or sets the members below. Once api and env are set they do not
	// change, so runs use them without the lock.
	std::mutex lock;
	std::unique_ptr<Api> api;
	OrtEnv *env = nullptr;
	std::string opened_path;
};

// The static is built on the first call, and the language makes that first call safe among
// threads.
Runtime &GetRuntime() {
	static Runtime runtime;
	return runtime;
}

const char *kInstallHint = "install the onnxruntime package (pip install onnxruntime) to run models inside DuckDB";

//! Opens the library and its environment once; returns an empty string on success, else why not.
std::string OpenLocked(Runtime &rt, const std::string &path) {
	// The first successful opening decides for the whole process: a later call with a different
	// path gets the library that is already open. A failed attempt stores nothing in rt, so the
	// next call tries again.
	if (rt.api && rt.env) {
		return "";
	}
	OpenedLibrary library;
	if (!path.empty()) {
		library = OpenLibrary(path);
	} else {
		// The name with the major version is tried first. Each try overwrites library, so when
		// both fail the message below carries the failure of the last name.
		for (auto name : {"libonnxruntime.so.1", "libonnxruntime.so"}) {
			library = OpenLibraryNamed(name);
			if (library.handle) {
				break;
			}
		}
	}
	if (!library.handle) {
		return std::string("ONNX Runtime could not be opened") + (path.empty() ? "" : " from " + path) + " (" +
		       library.failure + ")";
	}
	auto get_base = LibraryEntry<GetApiBaseFn>(library.handle, "OrtGetApiBase");
	if (!get_base) {
		return "the library at " + path + " is not ONNX Runtime (it has no OrtGetApiBase)";
	}
	const OrtApiBase *base = get_base();
	const void *table = base ? base->GetApi(kApiVersion) : nullptr;
	if (!table) {
		return "the ONNX Runtime library does not offer API version 1";
	}
	// Kept in a local until the environment exists, so that rt gets api and env together and no
	// caller sees one without the other.
	auto api = std::unique_ptr<Api>(new Api(table));
	OrtEnv *env = nullptr;
	OrtStatus *status = api->CreateEnv(kLoggingLevelError, "lumo", &env);
	if (status) {
		// The text belongs to the status, so it is copied before the status is released.
		std::string message = api->GetErrorMessage(status);
		api->ReleaseStatus(status);
		return "ONNX Runtime could not create its environment: " + message;
	}
	rt.api = std::move(api);
	rt.env = env;
	rt.opened_path = path;
	return "";
}


//! Releases every handle it holds when it goes out of scope, whatever the way out.
struct RunScope {
	// A reference into the Runtime, whose Api stays in place once opened and so outlives the
	// scope.
	const Api &api;
	OrtSessionOptions *options = nullptr;
	OrtSession *session = nullptr;
	OrtRunOptions *run_options = nullptr;
	OrtMemoryInfo *memory = nullptr;
	OrtValue *inputs[2] = {nullptr, nullptr};
	OrtValue *output = nullptr;
	OrtTensorTypeAndShapeInfo *shape = nullptr;

	explicit RunScope(const Api &api_p) : api(api_p) {
	}
	// Releases dependants before what they were made from: the shape before the output, the
	// tensors before the memory description, the session before its options. Handles still null
	// are skipped, so a throw from a halfway step releases just what had been created by then.
	~RunScope() {
		if (shape) {
			api.ReleaseTensorTypeAndShapeInfo(shape);
		}
		if (output) {
			api.ReleaseValue(output);
		}
		for (auto value : inputs) {
			if (value) {
				api.ReleaseValue(value);
			}
		}
		if (memory) {
			api.ReleaseMemoryInfo(memory);
		}
		if (run_options) {
			api.ReleaseRunOptions(run_options);
		}
		if (session) {
			api.ReleaseSession(session);
		}
		if (options) {
			api.ReleaseSessionOptions(options);
		}
	}

	// Takes over the status: null means success, and a failure is released here before the throw,
	// so callers must not touch it again.
	void Check(OrtStatus *status, const std::string &context, const char *step) {
		if (!status) {
			return;
		}
		std::string message = api.GetErrorMessage(status);
		api.ReleaseStatus(status);
		ThrowInvalid(context + ": ONNX Runtime failed to " + step + ": " + message);
	}
};

} // namespace

// Opening is a lasting effect here: after a true answer the library stays loaded and the next run
// finds it ready. Exceptions count as unavailable, so the caller gets a plain yes or no.
bool RuntimeAvailable(const std::string &path) {
	try {
		auto &rt = GetRuntime();
		std::lock_guard<std::mutex> guard(rt.lock);
		return OpenLocked(rt, path).empty();
	} catch (...) {
		return false;
	}
}

//! One model run on this thread; `interrupted` asks the runtime to stop between the model's steps.
static FloatTensor RunGraphModelHere(const std::string &library_path, const std::string &bytes,
                                     const std::string &context, const std::vector<float> &x, int64_t rows,
                                     int64_t cols, const std::vector<int64_t> &edge_index, int64_t edge_count,
                                     const std::atomic<bool> &interrupted) {
	auto &rt = GetRuntime();
	{
		// The lock covers the opening alone; holding it longer would make concurrent runs wait for
		// one another.
		std::lock_guard<std::mutex> guard(rt.lock);
		auto why = OpenLocked(rt, library_path);
		if (!why.empty()) {
			ThrowInvalid(context + " needs ONNX Runtime: " + why + "; " + kInstallHint);
		}
	}
	const Api &api = *rt.api;
	RunScope scope(api);
	scope.Check(api.CreateSessionOptions(&scope.options), context, "create session options");
	// One thread for work inside a step and one across steps keep the model on the calling thread
	// instead of thread pools made for each session.
	scope.Check(api.SetIntraOpNumThreads(scope.options, 1), context, "set its thread count");
	scope.Check(api.SetInterOpNumThreads(scope.options, 1), context, "set its thread count");
	scope.Check(api.SetSessionGraphOptimizationLevel(scope.options, kGraphOptimizeAll), context, "set its options");
	// The session is built from the bytes anew on each call and released with the scope, so
	// loading and optimizing the model is part of the cost of a run.
	scope.Check(api.CreateSessionFromArray(rt.env, bytes.data(), bytes.size(), scope.options, &scope.session), context,
	            "load the model");
	scope.Check(api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &scope.memory), context,
	            "describe CPU memory");
	// The runtime reads the buffers in place and never writes inputs; an empty tensor still needs a valid pointer.
	float x_dummy = 0;
	int64_t e_dummy = 0;
	// The features are rows by cols, row after row; the edge index is two rows of edge_count
	// values each. The caller must pass vectors of matching size: 3 edges need 6 values, which
	// gives 48 bytes. The tensors point into these vectors and do not copy them, so the vectors
	// have to stay alive and unchanged until the run is over.
	int64_t x_shape[2] = {rows, cols};
	int64_t e_shape[2] = {2, edge_count};
	void *x_data = x.empty() ? static_cast<void *>(&x_dummy) : const_cast<float *>(x.data());
	void *e_data = edge_index.empty() ? static_cast<void *>(&e_dummy) : const_cast<int64_t *>(edge_index.data());
	scope.Check(api.CreateTensorWithDataAsOrtValue(scope.memory, x_data, x.size() * sizeof(float), x_shape, 2,
	                                               kElementFloat, &scope.inputs[0]),
	            context, "wrap the feature matrix");
	scope.Check(api.CreateTensorWithDataAsOrtValue(scope.memory, e_data, edge_index.size() * sizeof(int64_t), e_shape,
	                                               2, kElementInt64, &scope.inputs[1]),
	            context, "wrap the edge index");
	// These names are matched to scope.inputs by position, so both arrays must keep the same
	// order. A model without inputs and an output of these names fails in Run.
	const char *input_names[2] = {"x", "edge_index"};
	const char *output_names[1] = {"logits"};
	scope.Check(api.CreateRunOptions(&scope.run_options), context, "create run options");
	OrtStatus *run_status = nullptr;
	{
		// The runtime checks the terminate flag of the run's options between the model's steps: an interrupt of
		// the caller's statement is passed on to it while the run is in progress.
		auto *api_p = &api;
		auto *options = scope.run_options;
		// The inner block ends the watch before the run options can be released, since its
		// callback uses them. A failure to set the flag has nobody to go to from the callback, so
		// its status is just released.
		InterruptWatch watch(interrupted, [api_p, options]() {
			auto status = api_p->RunOptionsSetTerminate(options);
			if (status) {
				api_p->ReleaseStatus(status);
			}
		});
		// scope.output is null on entry, which tells the runtime to allocate the output itself.
		// The status is kept rather than checked at once because an interrupt has to be looked at
		// first.
		run_status = api.Run(scope.session, scope.run_options, input_names, scope.inputs, 2, output_names, 1,
		                     &scope.output);
	}
	// A terminated run comes back as a failed status; checked first, it would be reported as a
	// model error instead of an interrupt. A run that finished in spite of the request is dropped
	// as well.
	if (interrupted.load()) {
		if (run_status) {
			api.ReleaseStatus(run_status);
		}
		throw duckdb::InterruptException();
	}
	scope.Check(run_status, context, "run the model");
	scope.Check(api.GetTensorTypeAndShape(scope.output, &scope.shape), context, "read the output shape");
	int element_type = 0;
	scope.Check(api.GetTensorElementType(scope.shape, &element_type), context, "read the output type");
	// The buffer is read as float below, so another element type has to be refused before that.
	if (element_type != kElementFloat) {
		ThrowInvalid(context + ": the model's output \"logits\" is not FLOAT32");
	}
	size_t dims = 0;
	scope.Check(api.GetDimensionsCount(scope.shape, &dims), context, "read the output shape");
	FloatTensor result;
	result.shape.resize(dims);
	// A scalar has no dimensions: the shape stays empty, count stays 1 and one value is copied.
	if (dims) {
		scope.Check(api.GetDimensions(scope.shape, result.shape.data(), dims), context, "read the output shape");
	}
	size_t count = 1;
	for (auto d : result.shape) {
		// A negative size cast to size_t would turn into a huge count. For a shape of 4 by 3 the
		// count is 12, and a dimension of 0 makes it 0, so nothing is copied.
		if (d < 0) {
			ThrowInvalid(context + ": the model's output has an unknown dimension");
		}
		count *= static_cast<size_t>(d);
	}
	void *out = nullptr;
	scope.Check(api.GetTensorMutableData(scope.output, &out), context, "read the output");
	auto *values = static_cast<const float *>(out);
	// The buffer belongs to scope.output, which is released on return, so the values are copied
	// out here.
	result.data.assign(values, values + count);
	return result;
}

//! What a run on a thread of its own owns: its inputs, its stop flag and its outcome. An interrupted caller leaves
//! the run behind: one step of a model (a large product) can take seconds, which the caller does not wait for.
struct DetachedRun {
	// Owned rather than referenced, because the worker may still read them after the caller has
	// thrown and its arguments are gone.
	std::string library_path, bytes, context;
	std::vector<float> x;
	std::vector<int64_t> edge_index;
	int64_t rows = 0, cols = 0, edge_count = 0;
	// The worker watches this flag and not the caller's, which may no longer exist once the caller
	// has left.
	std::atomic<bool> stop {false};
	// Guards done, failure and out. The inputs need no lock: they are filled in before the thread
	// starts and not changed while it runs.
	std::mutex lock;
	std::condition_variable done_signal;
	bool done = false;
	std::exception_ptr failure;
	FloatTensor out;
};

FloatTensor RunGraphModel(const std::string &library_path, const std::string &bytes, const std::string &context,
                          std::vector<float> x, int64_t rows, int64_t cols, std::vector<int64_t> edge_index,
                          int64_t edge_count, const std::atomic<bool> &interrupted) {
	// The caller and the worker's lambda each hold a reference, so the state lives until the later
	// of the two is finished with it.
	auto run = std::make_shared<DetachedRun>();
	run->library_path = library_path;
	run->bytes = bytes;
	run->context = context;
	run->x = std::move(x);
	run->edge_index = std::move(edge_index);
	run->rows = rows;
	run->cols = cols;
	run->edge_count = edge_count;
	std::thread worker([run]() {
		// The model runs without the lock, with its outcome in locals; otherwise the caller could
		// not wake to look at the interrupt flag. The lock is taken just to publish the outcome.
		FloatTensor out;
		std::exception_ptr failure;
		try {
			out = RunGraphModelHere(run->library_path, run->bytes, run->context, run->x, run->rows, run->cols,
			                        run->edge_index, run->edge_count, run->stop);
		} catch (...) {
			// An exception that left the thread's function would end the process, so it is carried
			// over to the caller.
			failure = std::current_exception();
		}
		std::lock_guard<std::mutex> guard(run->lock);
		run->out = std::move(out);
		run->failure = failure;
		run->done = true;
		run->done_signal.notify_all();
	});
	std::unique_lock<std::mutex> guard(run->lock);
	while (!run->done) {
		// Nothing signals the condition variable when interrupted changes, so the wait is cut into
		// slices of 20 ms; that is about how long an interrupt can go unnoticed. The loop tests
		// done again after each wake, which also covers spurious ones.
		run->done_signal.wait_for(guard, std::chrono::milliseconds(20));
		// done is tested first: a run that has just finished is joined in the normal way instead
		// of being left behind.
		if (!run->done && interrupted.load()) {
			run->stop = true;
			guard.unlock();
			// Destroying a thread that is still joinable ends the process, so it must be detached
			// before the throw. The worker then stops at its next chance, publishes an outcome
			// nobody reads and drops the last reference.
			worker.detach();
			throw duckdb::InterruptException();
		}
	}
	guard.unlock();
	worker.join();
	// A failure of the model takes precedence over an interrupt that arrived late. It cannot be an
	// interrupt raised through stop, because setting stop always leaves this function by the throw
	// above.
	if (run->failure) {
		std::rethrow_exception(run->failure);
	}
	if (interrupted.load()) {
		throw duckdb::InterruptException();
	}
	// out is a member and not a local variable, so without the move the return would copy the
	// tensor.
	return std::move(run->out);
}

} // namespace onnx
} // namespace lumo
