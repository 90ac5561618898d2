/*
 * Drives a ReorderWindow with real threads and checks that results come out in the order the jobs
 * went in, however the workers finish. Jobs go in through push or pushAll, workers take them with
 * a sequence number and hand that number back with the result, and the window calls the collector
 * from inside the completing call. The remaining tests pin down the two edges: a late oldest job
 * holds back the finished ones after it, and stop releases threads that would otherwise wait.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "tools/kqtagscan/ReorderWindow.h"

namespace kq::scan {
namespace {

// One job at a time, and in batches as the scanner moves them: the same order and the same bound.
class ReorderWindowModes : public ::testing::TestWithParam<bool> {};

TEST_P(ReorderWindowModes, ManyWorkersDeliverInOrderWithinTheBound) {
    const bool batched = GetParam();
    constexpr int kJobs = 20000;
    constexpr std::size_t kCapacity = 64;
    constexpr unsigned kWorkers = 8;
    ReorderWindow<int, int> window(kCapacity, kWorkers);
    std::atomic<int> pushed{0};
    std::atomic<int> delivered{0};
    std::atomic<int> widest{0};
    std::atomic<std::size_t> largestBatch{0};
    std::vector<int> results;  // written by one deliverer at a time
    auto collect = [&](int result) {
        results.push_back(result);
        ++delivered;
    };

    std::vector<std::thread> workers;
    for (unsigned w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            // Seeded by worker number, so each worker yields at different points, about one round
            // in eight, and jobs finish out of order.
            std::minstd_rand random(w);
            if (!batched) {
                while (auto job = window.take()) {
                    if (random() % 8 == 0) std::this_thread::yield();
                    window.complete(job->first, job->second * 3, collect);
                }
                return;
            }
            ReorderWindow<int, int>::Batch batch;
            std::vector<int> done;
            while (window.takeSome(batch)) {
                if (batch.jobs.size() > largestBatch) {
                    largestBatch = batch.jobs.size();
                }
                if (random() % 8 == 0) std::this_thread::yield();
                for (int job : batch.jobs) done.push_back(job * 3);
                window.completeAll(batch.first, done, collect);
                // The vector is reused for the next batch, so completeAll has to empty it or old
                // results would be delivered again.
                EXPECT_TRUE(done.empty());
            }
        });
    }
    std::vector<int> burst;
    for (int i = 0; i < kJobs; ++i) {
        if (batched) {
            burst.push_back(i);
            // The second condition sends a last burst shorter than 20, which would otherwise stay
            // behind if kJobs were not a multiple of 20.
            if (burst.size() == 20 || i == kJobs - 1) {
                ASSERT_TRUE(window.pushAll(burst));
            }
            EXPECT_TRUE(burst.size() < 20);
        } else {
            ASSERT_TRUE(window.push(i));
        }
        pushed = i + 1;
        // Counts jobs accepted but not yet delivered; only this thread writes `widest`, so
        // comparing and then storing loses nothing.
        int ahead = pushed - delivered.load();
        if (ahead > widest) widest = ahead;
    }
    window.close();
    window.waitUntilDone();
    window.stop();
    // Joining comes before `results` is read, so the checks below need no lock.
    for (auto& worker : workers) worker.join();

    ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(results[static_cast<std::size_t>(i)], i * 3) << i;
    // `delivered` is counted just after a delivery, so the producer may be one ahead of it (a
    // burst of pushes: the whole burst).
    EXPECT_LE(widest.load(), static_cast<int>(kCapacity) + (batched ? 20 : 1));
    // A worker never takes more than its share of what was waiting.
    if (batched) {
        // Here 64 / (2 * 8) = 4 jobs at most.
        EXPECT_LE(largestBatch.load(), kCapacity / (2 * kWorkers));
    }
}

INSTANTIATE_TEST_SUITE_P(OneOrMany, ReorderWindowModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Batched") : std::string("Single"); });

TEST(ReorderWindowTest, LaterResultsWaitForTheOldest) {
    // Room for all three jobs, since this one thread pushes them before taking any and a full
    // window would block it.
    ReorderWindow<int, int> window(4);
    std::vector<int> results;
    auto collect = [&](int result) { results.push_back(result); };
    ASSERT_TRUE(window.push(1));
    ASSERT_TRUE(window.push(2));
    ASSERT_TRUE(window.push(3));
    auto first = window.take();
    auto second = window.take();
    auto third = window.take();
    ASSERT_TRUE(first && second && third);
    window.complete(third->first, 30, collect);
    window.complete(second->first, 20, collect);
    EXPECT_TRUE(results.empty());
    // Completing the oldest job delivers all three results within this one call.
    window.complete(first->first, 10, collect);
    EXPECT_EQ(results, (std::vector<int>{10, 20, 30}));
    window.close();
    window.waitUntilDone();
}

TEST(ReorderWindowTest, StopReleasesABlockedProducerAndWorkers) {
    ReorderWindow<int, int> window(2);
    std::atomic<bool> holding{false};
    // This worker keeps the oldest job unfinished, so the window fills and the producer blocks.
    std::thread stuck([&] {
        EXPECT_TRUE(window.take().has_value());
        holding = true;
        // Takes jobs without completing them, so the loop ends only through stop.
        while (window.take()) {}
    });
    std::thread producer([&] {
        int i = 0;
        while (window.push(i++)) {}
    });
    while (!holding) std::this_thread::yield();
    window.stop();
    producer.join();
    stuck.join();
    // Must return although no job was ever completed.
    window.waitUntilDone();
    EXPECT_FALSE(window.push(99));
}

}  // namespace
}  // namespace kq::scan
