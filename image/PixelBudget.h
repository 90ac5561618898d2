#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kq::image {

class PixelBudget;

// A share of a PixelBudget, given back when the lease goes (or shrinks).
class PixelLease {
public:
    PixelLease() = default;
    ~PixelLease();
    PixelLease(PixelLease&& other) noexcept;
    PixelLease& operator=(PixelLease&& other) noexcept;
    PixelLease(const PixelLease&) = delete;
    PixelLease& operator=(const PixelLease&) = delete;

    std::size_t bytes() const { return bytes_; }
    // Gives back what is held above bytes.
    void shrinkTo(std::size_t bytes);

private:
    friend class PixelBudget;
    PixelLease(PixelBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

    PixelBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// The bytes that the image decoders of several threads may hold at once, for pixel buffers and
// the decoding libraries' large working memory. Each decode takes its whole share in one lease
// before it allocates, waiting while the others hold too much, so memory stays within the
// budget however many decode at once; one decode never holds two leases, so none waits on
// itself.
class PixelBudget {
public:
    // total must be at least the largest share one decode can ask for (kMaxPixelBufferBytes).
    explicit PixelBudget(std::size_t total) : total_(total) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Waits until bytes fit beside what the others hold. More than the total throws
    // DecoderMessage "Out of memory".
    PixelLease take(std::size_t bytes);

    std::size_t total() const { return total_; }
    // The most ever held at once.
    std::size_t peak() const;

private:
    friend class PixelLease;
    void giveBack(std::size_t bytes);

    const std::size_t total_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

}  // namespace kq::image
