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

    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w));
            while (auto job = window.take()) {
                if (random() % 8 == 0) std::this_thread::yield();
                window.complete(job->first, job->second * 3);
            }
        });
    }
    std::thread producer([&] {
        for (int i = 0; i < kJobs; ++i) {
            ASSERT_TRUE(window.push(i));
            int ahead = ++pushed - delivered.load();
            int seen = widest.load();
            while (ahead > seen && !widest.compare_exchange_weak(seen, ahead)) {
            }
        }
        window.close();
    });
    int expected = 0;
    while (auto result = window.next()) {
        ASSERT_EQ(*result, expected * 3);
        ++expected;
        ++delivered;
    }
    producer.join();
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(expected, kJobs);
    // `delivered` is counted just after next() returns, so the producer may be one ahead of it.
    EXPECT_LE(widest.load(), static_cast<int>(kCapacity) + 1);
}

TEST(ReorderWindowTest, StopReleasesABlockedProducerAndWorkers) {
    ReorderWindow<int, int> window(2);
    std::atomic<bool> pushRefused{false};
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) {
            if (!window.push(i)) {
                pushRefused = true;
                return;
            }
        }
    });
    std::thread worker([&] {
        while (auto job = window.take()) window.complete(job->first, job->second);
    });
    while (!window.next(false)) std::this_thread::yield();  // the window is full from here on
    window.stop();
    producer.join();
    worker.join();
    EXPECT_TRUE(pushRefused.load());
    EXPECT_FALSE(window.next());
}

TEST(ReorderWindowTest, NonWaitingNextReturnsNothingUntilTheOldestIsDone) {
    ReorderWindow<int, int> window(4);
    ASSERT_TRUE(window.push(1));
    ASSERT_TRUE(window.push(2));
    auto first = window.take();
    auto second = window.take();
    ASSERT_TRUE(first && second);
    window.complete(second->first, 20);
    EXPECT_FALSE(window.next(false));
    window.complete(first->first, 10);
    EXPECT_EQ(window.next(false), 10);
    EXPECT_EQ(window.next(false), 20);
    window.close();
    EXPECT_TRUE(window.finished());
    EXPECT_FALSE(window.next());
}

}  // namespace
}  // namespace kq::scan
