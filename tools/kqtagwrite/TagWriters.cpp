#include "tools/kqtagwrite/TagWriters.h"

#include <array>

#include "common/Exception.h"

namespace kq::tagwrite {

namespace {

constexpr std::array kWriters = {
    TagWriter{"Office", isOfficeDocument, writeOfficeTag},
    TagWriter{"PDF", isPdfDocument, writePdfTag},
};

}  // namespace

const TagWriter* writerFor(const std::filesystem::path& file) {
    for (const TagWriter& writer : kWriters) {
        if (writer.handles(file)) return &writer;
    }
    return nullptr;
}

std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return e.fullText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace kq::tagwrite
