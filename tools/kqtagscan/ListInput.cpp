/*
 * Cuts the buffered text at each separator and calls fill() only when no whole entry is left.
 */
#include "tools/kqtagscan/ListInput.h"

namespace kq::scan {

bool ListInput::next(std::string& entry) {
    for (;;) {
        std::size_t end = buffer_.find(separator_, start_);
        if (end != std::string::npos) {
            entry.assign(buffer_, start_, end - start_);
            start_ = end + 1;
            return true;
        }
        if (ended_) {
            // The last entry may lack its separator.
            if (start_ == buffer_.size()) return false;
            entry.assign(buffer_, start_);
            start_ = buffer_.size();
            return true;
        }
        // Drops the entries already handed out and keeps the partial one, which the next chunk
        // continues.
        buffer_.erase(0, start_);
        start_ = 0;
        if (!fill() && !ended_) return false;
    }
}

}  // namespace kq::scan
