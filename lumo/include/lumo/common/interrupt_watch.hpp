//===----------------------------------------------------------------------===//
// lumo: passing an interrupt of the caller's statement on to work that cannot see DuckDB's flag by itself
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb/common/exception.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace lumo {

//! Throws DuckDB's own interrupted error once the caller's interrupt flag is up.
inline void ThrowIfInterrupted(const std::atomic<bool> &interrupted) {
	if (interrupted.load(std::memory_order_relaxed)) {
		throw duckdb::InterruptException();
	}
}

//! The same, looked at once every `every` steps of a long loop over `step`.
inline void ThrowIfInterrupted(const std::atomic<bool> &interrupted, uint64_t step, uint64_t every = 1024) {
	if (step % every == 0) {
		ThrowIfInterrupted(interrupted);
	}
}

//! While it lives, a watcher thread polls an interrupt flag (the caller's ClientContext::interrupted) and calls
//! `on_interrupt` at every poll that finds it up: lumo's own connection is told to stop, or a foreign library's
//! run is asked to terminate. The action may run more than once and must be safe to repeat. The watcher is joined
//! before the destructor returns, so the action never outlives what it refers to.
class InterruptWatch {
public:
	InterruptWatch(const std::atomic<bool> &flag, std::function<void()> on_interrupt,
	               std::chrono::milliseconds period = std::chrono::milliseconds(20))
	    : action(std::move(on_interrupt)), watcher([this, &flag, period]() {
		      std::unique_lock<std::mutex> guard(lock);
		      while (!done) {
			      if (flag.load(std::memory_order_relaxed)) {
				      action();
			      }
			      wake.wait_for(guard, period);
		      }
	      }) {
	}
	~InterruptWatch() {
		{
			std::lock_guard<std::mutex> guard(lock);
			done = true;
		}
		wake.notify_all();
		watcher.join();
	}
	InterruptWatch(const InterruptWatch &) = delete;
	InterruptWatch &operator=(const InterruptWatch &) = delete;

private:
	std::function<void()> action;
	std::mutex lock;
	std::condition_variable wake;
	bool done = false;
	std::thread watcher;
};

} // namespace lumo
