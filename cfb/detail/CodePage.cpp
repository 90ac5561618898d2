#include "cfb/detail/CodePage.h"

#include <cerrno>
#include <iconv.h>

#include "cfb/Types.h"
#include "common/TextConversion.h"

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
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            std::size_t result = ::iconv(handle_, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
                output += replacement;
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

std::string decodeCodePage(ByteView bytes, uint16_t codePage) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (codePage == kCodePageUnicode) {
        std::u16string units;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(getU16(&bytes[i])));
        return text::utf16ToUtf8(units);
    }
    if (codePage == kCodePageUtf8) return text::isValidUtf8(raw) ? std::string(raw) : text::windows1252ToUtf8(raw);
    if (codePage == kCodePageWindows1252) return text::windows1252ToUtf8(raw);
    Converter converter("UTF-8", codePageName(codePage).c_str());
    if (!converter.valid()) return text::windows1252ToUtf8(raw);
    return converter.run(raw, "\xEF\xBF\xBD");
}

Bytes encodeCodePage(std::string_view utf8, uint16_t codePage) {
    std::string encoded;
    if (codePage == kCodePageUnicode) {
        Bytes out;
        for (char16_t unit : text::utf8ToUtf16(utf8)) appendU16(out, unit);
        return out;
    }
    if (codePage == kCodePageUtf8) {
        encoded = std::string(utf8);
    } else if (codePage == kCodePageWindows1252) {
        encoded = text::utf8ToWindows1252(utf8);
    } else {
        Converter converter(codePageName(codePage).c_str(), "UTF-8");
        encoded = converter.valid() ? converter.run(utf8, "?") : text::utf8ToWindows1252(utf8);
    }
    return Bytes(encoded.begin(), encoded.end());
}

}  // namespace kq::cfb::detail
