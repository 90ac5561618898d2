#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "tools/kqtagscan/ReorderWindow.h"

namespace kq::scan {
namespace {

TEST(ReorderWindowTest, ManyWorkersDeliverInOrderWithinTheBound) {
    constexpr int kJobs = 20000;
    constexpr std::size_t kCapacity = 16;
    ReorderWindow<int, int> window(kCapacity);
    std::atomic<int> pushed{0};
    std::atomic<int> delivered{0};
    std::atomic<int> widest{0};
    std::vector<int> results;  // written by one deliverer at a time

    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w));
            while (auto job = window.take()) {
                if (random() % 8 == 0) std::this_thread::yield();
                window.complete(job->first, job->second * 3, [&](int result) {
                    results.push_back(result);
                    ++delivered;
                });
            }
        });
    }
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(window.push(i));
        int ahead = ++pushed - delivered.load();
        if (ahead > widest) widest = ahead;
    }
    window.close();
    window.waitUntilDone();
    window.stop();
    for (auto& worker : workers) worker.join();

    ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(results[static_cast<std::size_t>(i)], i * 3) << i;
    // `delivered` is counted just after a delivery, so the producer may be one ahead of it.
    EXPECT_LE(widest.load(), static_cast<int>(kCapacity) + 1);
}

TEST(ReorderWindowTest, LaterResultsWaitForTheOldest) {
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
        while (window.take()) {
        }
    });
    std::thread producer([&] {
        int i = 0;
        while (window.push(i++)) {
        }
    });
    while (!holding) std::this_thread::yield();
    window.stop();
    producer.join();
    stuck.join();
    window.waitUntilDone();
    EXPECT_FALSE(window.push(99));
}

}  // namespace
}  // namespace kq::scan
