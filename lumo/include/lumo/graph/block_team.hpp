//===----------------------------------------------------------------------===//
// lumo: a team of threads kept for the rounds of an iterative algorithm
//
// ForBlocks starts its threads afresh at every call; an algorithm that runs a parallel step per round (PageRank
// runs dozens) would start and join threads that often, and on a busy machine each start waits for the scheduler.
// A team starts its helpers once and hands each round's blocks to whichever thread claims them first: the caller
// works through the blocks too and waits only for blocks a helper has claimed, never for a helper that has not
// woken yet, so a round takes no longer than the caller alone would.
//===----------------------------------------------------------------------===//
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace lumo {

class BlockTeam {
public:
	//! A team of `threads` threads in all: the caller of Run and threads - 1 helpers (fewer if the system gives
	//! fewer).
	explicit BlockTeam(int32_t threads) {
		for (int32_t t = 1; t < threads; t++) {
			try {
				helpers.emplace_back([this]() { Serve(); });
			} catch (...) {
				break; // fewer threads do the work
			}
		}
	}
	~BlockTeam() {
		{
			std::lock_guard<std::mutex> guard(lock);
			stopping = true;
		}
		wake.notify_all();
		for (auto &helper : helpers) {
			helper.join();
		}
	}
	BlockTeam(const BlockTeam &) = delete;
	BlockTeam &operator=(const BlockTeam &) = delete;

	//! Runs body(block, first, last) for each of `blocks` fixed ranges of 0..count, as ForBlocks does, and returns
	//! when every block has run. The body must not throw.
	template <class BODY>
	void Run(size_t count, size_t blocks, BODY &&body) {
		Round round {count, blocks, &body, [](void *f, size_t b, size_t first, size_t last) {
			             (*static_cast<typename std::remove_reference<BODY>::type *>(f))(b, first, last);
		             }};
		if (helpers.empty() || blocks <= 1) {
			for (size_t b = 0; b < blocks; b++) {
				round.call(round.body, b, count * b / blocks, count * (b + 1) / blocks);
			}
			return;
		}
		uint64_t mine;
		{
			std::lock_guard<std::mutex> guard(lock);
			current = round;
			mine = ++generation;
			done.store(0, std::memory_order_relaxed);
			ticket.store(mine << 32, std::memory_order_release);
		}
		wake.notify_all();
		Work(mine, round);
		std::unique_lock<std::mutex> guard(lock);
		finished.wait(guard, [&]() { return done.load(std::memory_order_acquire) == blocks; });
	}

private:
	struct Round {
		size_t count;
		size_t blocks;
		void *body;
		void (*call)(void *body, size_t block, size_t first, size_t last);
	};

	//! Claims and runs blocks of round `mine` until none is left or a later round has begun. A claim is the ticket
	//! (round in the high half, next block in the low) moved on by one, so a thread still looking at an earlier
	//! round can claim nothing of a later one.
	void Work(uint64_t mine, const Round &round) {
		for (;;) {
			auto seen = ticket.load(std::memory_order_acquire);
			auto block = seen & 0xFFFFFFFFULL;
			if ((seen >> 32) != mine || block >= round.blocks) {
				return;
			}
			if (!ticket.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) {
				continue;
			}
			round.call(round.body, block, round.count * block / round.blocks,
			           round.count * (block + 1) / round.blocks);
			if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == round.blocks) {
				std::lock_guard<std::mutex> guard(lock);
				finished.notify_one();
			}
		}
	}
	//! A helper: waits for each new round and works through what is left of it.
	void Serve() {
		uint64_t seen = 0;
		for (;;) {
			Round round;
			uint64_t mine;
			{
				std::unique_lock<std::mutex> guard(lock);
				wake.wait(guard, [&]() { return stopping || generation != seen; });
				if (stopping) {
					return;
				}
				seen = mine = generation;
				round = current;
			}
			Work(mine, round);
		}
	}

	std::vector<std::thread> helpers;
	std::mutex lock;
	std::condition_variable wake, finished;
	//! Under `lock`: the round being run, its number, and whether the team is ending.
	Round current {0, 0, nullptr, nullptr};
	uint64_t generation = 0;
	bool stopping = false;
	std::atomic<uint64_t> ticket {0};
	std::atomic<size_t> done {0};
};

} // namespace lumo
