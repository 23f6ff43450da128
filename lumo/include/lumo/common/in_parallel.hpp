//===----------------------------------------------------------------------===//
// lumo: work cut into pieces that threads take in turn
//
// A step of an aggregate's finalize that is worth spreading over threads (sorting a graph's edges, numbering its
// keys) hands out its pieces one at a time to a few threads, the calling thread among them, and waits for them.
//===----------------------------------------------------------------------===//
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {

//! Runs `work(i)` for each i below `count` on up to `workers` threads, this one among them. The first exception
//! thrown stops the rest and is rethrown once every thread has ended.
template <class WORK>
void InParallel(size_t workers, size_t count, WORK work) {
	std::atomic<size_t> next {0};
	std::exception_ptr failure;
	std::mutex failure_lock;
	auto run = [&]() {
		try {
			for (size_t i = next++; i < count; i = next++) {
				work(i);
			}
		} catch (...) {
			std::lock_guard<std::mutex> guard(failure_lock);
			if (!failure) {
				failure = std::current_exception();
			}
			next = count;
		}
	};
	std::vector<std::thread> helpers;
	for (size_t w = 1; w < std::min(workers, count); w++) {
		try {
			helpers.emplace_back(run);
		} catch (...) {
			break; // fewer threads do the work
		}
	}
	run();
	for (auto &helper : helpers) {
		helper.join();
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
}

} // namespace lumo
