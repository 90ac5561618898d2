#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kq::scan {

// Jobs go in, in order, from one producer; any number of workers take them and hand back results
// in any order; one consumer gets the results back in job order. At most `capacity` jobs are
// between push() and next() at any time, so memory stays bounded however long the run is: the
// producer waits while the oldest unfinished job holds the window.
template <typename Job, typename Result>
class ReorderWindow {
public:
    explicit ReorderWindow(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    // Waits for room; false once stop() was called.
    bool push(Job job) {
        std::unique_lock lock(mutex_);
        roomFreed_.wait(lock, [&] { return stopped_ || pushed_ - delivered_ < slots_.size(); });
        if (stopped_) return false;
        Slot& slot = slots_[pushed_ % slots_.size()];
        slot.job = std::move(job);
        slot.result.reset();
        ++pushed_;
        jobAdded_.notify_one();
        return true;
    }

    // No more jobs will come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        jobAdded_.notify_all();
        resultAdded_.notify_all();
    }

    // Ends the run early: waiting calls return, and nothing more is handed out.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        roomFreed_.notify_all();
        jobAdded_.notify_all();
        resultAdded_.notify_all();
    }

    // For a worker: the next job and its sequence number, or nothing when the run is over.
    std::optional<std::pair<std::uint64_t, Job>> take() {
        std::unique_lock lock(mutex_);
        jobAdded_.wait(lock, [&] { return stopped_ || taken_ < pushed_ || closed_; });
        if (stopped_ || taken_ == pushed_) return std::nullopt;
        std::uint64_t sequence = taken_++;
        return std::pair{sequence, std::move(*slots_[sequence % slots_.size()].job)};
    }

    void complete(std::uint64_t sequence, Result result) {
        std::lock_guard lock(mutex_);
        slots_[sequence % slots_.size()].result = std::move(result);
        if (sequence == delivered_) resultAdded_.notify_one();
    }

    // For the consumer: the result of the oldest job not yet delivered, waiting when it is not
    // ready (or, with wait false, returning nothing); nothing when the run is over.
    std::optional<Result> next(bool wait = true) {
        std::unique_lock lock(mutex_);
        Slot* slot = &slots_[delivered_ % slots_.size()];
        auto ready = [&] { return stopped_ || (delivered_ < pushed_ && slot->result) || (closed_ && delivered_ == pushed_); };
        if (wait) resultAdded_.wait(lock, ready);
        if (stopped_ || delivered_ == pushed_ || !slot->result) return std::nullopt;
        std::optional<Result> result = std::move(slot->result);
        slot->result.reset();
        slot->job.reset();
        ++delivered_;
        roomFreed_.notify_one();
        return result;
    }

    // True once every pushed job was delivered and no more will come.
    bool finished() {
        std::lock_guard lock(mutex_);
        return stopped_ || (closed_ && delivered_ == pushed_);
    }

private:
    struct Slot {
        std::optional<Job> job;
        std::optional<Result> result;
    };

    std::mutex mutex_;
    std::condition_variable roomFreed_;
    std::condition_variable jobAdded_;
    std::condition_variable resultAdded_;
    std::vector<Slot> slots_;
    std::uint64_t pushed_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t delivered_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace kq::scan
