#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kq::scan {

// Jobs go in, in order, from one producer; any number of workers take them and hand back results
// in any order; the results come out in job order through a delivery function. At most `capacity`
// jobs are between push and delivery at any time, so memory stays bounded however long the run
// is: the producer waits while the oldest unfinished job holds the window.
//
// There is no writer thread: the worker whose results complete the oldest ones delivers them,
// while the others go on reading. Hand-offs between threads cost a wake-up each, and on a busy
// machine a woken thread can wait milliseconds for a core, so they are kept few: jobs move in
// batches when there are many waiting (a rescan from a cache finishes a file in microseconds, so
// one lock per file would be most of its work), and the producer is woken only when a quarter of
// the window has drained, which leaves the workers the other three quarters to go on with.
template <typename Job, typename Result>
class ReorderWindow {
public:
    struct Batch {
        std::uint64_t first = 0;  // sequence number of jobs[0]; the others follow it
        std::vector<Job> jobs;
    };

    // `workers` sizes the batches: a worker takes at most its share of what is waiting, so that
    // no worker sits idle while another holds a queue of its own.
    explicit ReorderWindow(std::size_t capacity, unsigned workers = 1)
        : slots_(capacity == 0 ? 1 : capacity), shareDivisor_(2 * std::max(1u, workers)) {}
    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    // Waits for room; false once stop() was called.
    bool push(Job job) {
        std::vector<Job> one;
        one.push_back(std::move(job));
        return pushAll(one);
    }

    // Moves every job in, in order, waiting for room as often as needed; the vector is left
    // empty. False once stop() was called.
    bool pushAll(std::vector<Job>& jobs) {
        std::unique_lock lock(mutex_);
        std::size_t next = 0;
        while (next < jobs.size()) {
            if (!stopped_ && pushed_ - delivered_ == slots_.size()) {
                producerWaiting_ = true;
                roomFreed_.wait(lock, [&] { return stopped_ || pushed_ - delivered_ < slots_.size(); });
                producerWaiting_ = false;
            }
            if (stopped_) break;
            while (next < jobs.size() && pushed_ - delivered_ < slots_.size()) {
                Slot& slot = slots_[pushed_ % slots_.size()];
                slot.job = std::move(jobs[next++]);
                slot.result.reset();
                ++pushed_;
            }
            // One worker is woken; it wakes the next if it leaves jobs behind, so the cost of
            // waking many falls on the workers rather than on the producer, which every job waits for.
            if (waitingWorkers_ > 0) jobAdded_.notify_one();
        }
        jobs.clear();
        return !stopped_;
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

    // For a worker: the next jobs, at least one and at most kMaxBatch; false when the run is over.
    bool takeSome(Batch& batch) {
        batch.jobs.clear();
        std::unique_lock lock(mutex_);
        ++waitingWorkers_;
        jobAdded_.wait(lock, [&] { return stopped_ || taken_ < pushed_ || closed_; });
        --waitingWorkers_;
        if (stopped_ || taken_ == pushed_) return false;
        std::uint64_t waiting = pushed_ - taken_;
        std::uint64_t count = std::clamp<std::uint64_t>(waiting / shareDivisor_, 1, kMaxBatch);
        batch.first = taken_;
        for (std::uint64_t i = 0; i < count; ++i)
            batch.jobs.push_back(std::move(*slots_[(taken_ + i) % slots_.size()].job));
        taken_ += count;
        return true;
    }

    // One job at a time: its sequence number and the job.
    std::optional<std::pair<std::uint64_t, Job>> take() {
        std::unique_lock lock(mutex_);
        ++waitingWorkers_;
        jobAdded_.wait(lock, [&] { return stopped_ || taken_ < pushed_ || closed_; });
        --waitingWorkers_;
        if (stopped_ || taken_ == pushed_) return std::nullopt;
        std::uint64_t sequence = taken_++;
        return std::pair{sequence, std::move(*slots_[sequence % slots_.size()].job)};
    }

    // Hands back the results of the jobs numbered first, first + 1, ... When they make the
    // oldest results ready and no other worker is delivering, this worker calls deliver(result)
    // for each of them in order, without holding the window, so one delivery at a time runs and
    // each sees the ones before it.
    template <typename Deliver>
    void completeAll(std::uint64_t first, std::vector<Result>& results, Deliver&& deliver) {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < results.size(); ++i)
            slots_[(first + i) % slots_.size()].result = std::move(results[i]);
        results.clear();
        deliverReady(lock, deliver);
    }

    template <typename Deliver>
    void complete(std::uint64_t sequence, Result result, Deliver&& deliver) {
        std::unique_lock lock(mutex_);
        slots_[sequence % slots_.size()].result = std::move(result);
        deliverReady(lock, deliver);
    }

    // Waits until every job pushed before close() was delivered, or until stop().
    void waitUntilDone() {
        std::unique_lock lock(mutex_);
        allDelivered_.wait(lock, [&] { return stopped_ || (closed_ && delivered_ == pushed_ && !delivering_); });
    }

private:
    static constexpr std::uint64_t kMaxBatch = 4;

    struct Slot {
        std::optional<Job> job;
        std::optional<Result> result;
    };

    template <typename Deliver>
    void deliverReady(std::unique_lock<std::mutex>& lock, Deliver& deliver) {
        if (delivering_) return;  // the worker that is delivering will find them
        delivering_ = true;
        std::vector<Result> ready;
        for (;;) {
            // Everything ready is moved out under one lock and delivered outside it.
            while (!stopped_ && delivered_ + ready.size() < pushed_) {
                Slot& slot = slots_[(delivered_ + ready.size()) % slots_.size()];
                if (!slot.result) break;
                ready.push_back(std::move(*slot.result));
                slot.result.reset();
                slot.job.reset();
            }
            if (ready.empty()) break;
            lock.unlock();
            for (Result& result : ready) {
                if (stopped_.load(std::memory_order_relaxed)) break;
                deliver(result);
            }
            lock.lock();
            // Counted as delivered only now, so that at most `capacity` jobs are ever between push
            // and delivery, those being delivered included.
            delivered_ += ready.size();
            ready.clear();
            if (producerWaiting_ && pushed_ - delivered_ <= slots_.size() - slots_.size() / 4) roomFreed_.notify_one();
        }
        delivering_ = false;
        if (closed_ && delivered_ == pushed_) allDelivered_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable roomFreed_;
    std::condition_variable jobAdded_;
    std::condition_variable allDelivered_;
    std::vector<Slot> slots_;
    const std::uint64_t shareDivisor_;
    std::uint64_t pushed_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t delivered_ = 0;
    int waitingWorkers_ = 0;
    bool producerWaiting_ = false;
    bool delivering_ = false;
    bool closed_ = false;
    // Written under the lock; also read during a delivery, which runs without it.
    std::atomic<bool> stopped_{false};
};

}  // namespace kq::scan
