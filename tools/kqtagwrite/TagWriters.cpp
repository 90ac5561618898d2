#include "tools/kqtagwrite/TagWriters.h"

#include <array>
#include <new>

#include "common/Exception.h"

namespace kq::tagwrite {

namespace {

constexpr std::array kWriters = {
    TagWriter{"Office", "not an Office document: neither a compound file nor an OOXML package", isOfficeDocument,
              writeOfficeTag},
    TagWriter{"PDF", "not a PDF", isPdfDocument, writePdfTag},
    TagWriter{"JPEG", "not a JPEG image", isJpegImage, writeJpegTag},
    TagWriter{"PNG", "not a PNG image", isPngImage, writePngTag},
};

std::string plainWords(const TagWriter& writer, ReadFailure failure) {
    switch (failure) {
        case ReadFailure::kVanished: return "no such file";
        case ReadFailure::kPermissionDenied: return "permission denied";
        case ReadFailure::kNotOfItsKind: return writer.notOfItsKind;
        case ReadFailure::kDamaged: return "the file is damaged";
        case ReadFailure::kEncrypted: return "the file is encrypted or password-protected";
        case ReadFailure::kTooLarge: return "the file is too large for the limits";
        case ReadFailure::kUnsupported: return "the file is of a form this program does not support";
        case ReadFailure::kNone: break;
    }
    return "the tag was not written";
}

}  // namespace

const TagWriter* writerFor(const std::filesystem::path& file) {
    for (const TagWriter& writer : kWriters) {
        if (writer.handles(file)) return &writer;
    }
    return nullptr;
}

std::string describeFailure(const TagWriter& writer, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EntryInZipNotFoundException& e) {
        return "the package lacks a part that it needs (" + e.fullText() + ")";
    } catch (const Exception& e) {
        return plainWords(writer, e.failure()) + " (" + e.fullText() + ")";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the tag was not written";
    }
}

}  // namespace kq::tagwrite
