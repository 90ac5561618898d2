#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kq::scan {

// Jobs go in, in order, from one producer; any number of workers take them and hand back results
// in any order; the results come out in job order through a delivery function. At most `capacity`
// jobs are between push() and delivery at any time, so memory stays bounded however long the run
// is: the producer waits while the oldest unfinished job holds the window.
//
// There is no writer thread: the worker whose result completes the oldest ones delivers them,
// while the others go on reading. Hand-offs between threads cost a wake-up each, and on a busy
// machine a woken thread can wait milliseconds for a core, so they are kept few: the producer is
// woken only when a quarter of the window has drained, which leaves the workers the other three
// quarters to go on with while it wakes.
template <typename Job, typename Result>
class ReorderWindow {
public:
    explicit ReorderWindow(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    // Waits for room; false once stop() was called.
    bool push(Job job) {
        std::unique_lock lock(mutex_);
        if (!stopped_ && pushed_ - delivered_ == slots_.size()) {
            producerWaiting_ = true;
            roomFreed_.wait(lock, [&] { return stopped_ || pushed_ - delivered_ < slots_.size(); });
            producerWaiting_ = false;
        }
        if (stopped_) return false;
        Slot& slot = slots_[pushed_ % slots_.size()];
        slot.job = std::move(job);
        slot.result.reset();
        ++pushed_;
        if (waitingWorkers_ > 0) jobAdded_.notify_one();
        return true;
    }

    // No more jobs will come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        jobAdded_.notify_all();
        allDelivered_.notify_all();
    }

    // Ends the run early: waiting calls return, and nothing more is handed out or delivered.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        roomFreed_.notify_all();
        jobAdded_.notify_all();
        allDelivered_.notify_all();
    }

    // For a worker: the next job and its sequence number, or nothing when the run is over.
    std::optional<std::pair<std::uint64_t, Job>> take() {
        std::unique_lock lock(mutex_);
        ++waitingWorkers_;
        jobAdded_.wait(lock, [&] { return stopped_ || taken_ < pushed_ || closed_; });
        --waitingWorkers_;
        if (stopped_ || taken_ == pushed_) return std::nullopt;
        std::uint64_t sequence = taken_++;
        return std::pair{sequence, std::move(*slots_[sequence % slots_.size()].job)};
    }

    // Hands back a job's result. When it makes the oldest results ready and no other worker is
    // delivering, this worker calls deliver(result) for each of them in order, without holding
    // the window, so one delivery at a time runs and each sees the ones before it.
    template <typename Deliver>
    void complete(std::uint64_t sequence, Result result, Deliver&& deliver) {
        std::unique_lock lock(mutex_);
        slots_[sequence % slots_.size()].result = std::move(result);
        if (delivering_) return;  // the worker that is delivering will find it
        delivering_ = true;
        for (;;) {
            Slot& slot = slots_[delivered_ % slots_.size()];
            if (stopped_ || delivered_ == pushed_ || !slot.result) break;
            Result ready = std::move(*slot.result);
            slot.result.reset();
            slot.job.reset();
            ++delivered_;
            if (producerWaiting_ && pushed_ - delivered_ <= slots_.size() - slots_.size() / 4) roomFreed_.notify_one();
            lock.unlock();
            deliver(ready);
            lock.lock();
        }
        delivering_ = false;
        if (closed_ && delivered_ == pushed_) allDelivered_.notify_all();
    }

    // Waits until every job pushed before close() was delivered, or until stop().
    void waitUntilDone() {
        std::unique_lock lock(mutex_);
        allDelivered_.wait(lock, [&] { return stopped_ || (closed_ && delivered_ == pushed_ && !delivering_); });
    }

private:
    struct Slot {
        std::optional<Job> job;
        std::optional<Result> result;
    };

    std::mutex mutex_;
    std::condition_variable roomFreed_;
    std::condition_variable jobAdded_;
    std::condition_variable allDelivered_;
    std::vector<Slot> slots_;
    std::uint64_t pushed_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t delivered_ = 0;
    int waitingWorkers_ = 0;
    bool producerWaiting_ = false;
    bool delivering_ = false;
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace kq::scan
