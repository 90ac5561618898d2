/*
 * Wraps iconv to convert text between UTF-8 and a numbered code page. Each call opens its own
 * descriptor, runs the input through a fixed buffer and closes the descriptor on return, so calls
 * share no state.
 */
#include "cfb/detail/CodePageConverter.h"

#include <cerrno>
#include <iconv.h>

namespace kq::cfb::detail {

namespace {

// One iconv conversion, owned for its duration.
class Converter {
public:
    Converter(const char* to, const char* from) : handle_(::iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) ::iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open reports failure as (iconv_t)-1.
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)

    // Unconvertible input is replaced by `replacement` and skipped one byte at a time.
    std::string run(std::string_view input, std::string_view replacement) {
        std::string output;
        char buffer[1024];
        // iconv takes a non-const pointer for its input but does not write through it.
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            std::size_t result = ::iconv(handle_, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            // E2BIG only means that the buffer is full; iconv has advanced in and inLeft, so the
            // next round continues with an emptied buffer.
            if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
                output += replacement;
                // Stepping over a byte guarantees progress; the call below then returns the
                // descriptor to its initial state.
                ++in;
                --inLeft;
                ::iconv(handle_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return output;
    }

private:
    iconv_t handle_;
};

std::string codePageName(uint16_t codePage) { return "CP" + std::to_string(codePage); }

}  // namespace

std::optional<std::string> fromCodePage(std::string_view bytes, uint16_t codePage) {
    // The target comes first, then the source; the temporary name lives until the constructor
    // returns.
    Converter converter("UTF-8", codePageName(codePage).c_str());
    if (!converter.valid()) return std::nullopt;
    return converter.run(bytes, "\xEF\xBF\xBD");
}

std::optional<std::string> toCodePage(std::string_view utf8, uint16_t codePage) {
    Converter converter(codePageName(codePage).c_str(), "UTF-8");
    if (!converter.valid()) return std::nullopt;
    return converter.run(utf8, "?");
}

}  // namespace kq::cfb::detail
