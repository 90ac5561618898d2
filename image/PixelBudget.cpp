/*
 * Shares one byte total between threads: take() blocks until a request fits, and the lease it
 * returns gives the bytes back through giveBack(), which wakes the waiters.
 */
#include "image/PixelBudget.h"

#include <algorithm>
#include <utility>

#include "image/DecoderMessage.h"

namespace kq::image {

PixelLease::~PixelLease() { shrinkTo(0); }

PixelLease::PixelLease(PixelLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PixelLease& PixelLease::operator=(PixelLease&& other) noexcept {
    if (this != &other) {
        shrinkTo(0);
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void PixelLease::shrinkTo(std::size_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->giveBack(bytes_ - bytes);
    bytes_ = bytes;
}

PixelLease PixelBudget::take(std::size_t bytes) {
    // Such a request could never fit, so waiting for it would not end.
    if (bytes > total_) throw decoder_message::outOfMemory();
    std::unique_lock lock(mutex_);
    // With a total of 100 and 70 held, a request for 40 waits until at most 60 are held.
    freed_.wait(lock, [&] { return held_ + bytes <= total_; });
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return PixelLease(this, bytes);
}

std::size_t PixelBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void PixelBudget::giveBack(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    // Waiters want different amounts, so waking just one could pick a request that still does not
    // fit.
    freed_.notify_all();
}

}  // namespace kq::image
