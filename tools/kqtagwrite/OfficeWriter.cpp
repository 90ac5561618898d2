#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/Exception.h"
#include "common/InputFile.h"
#include "filetag/CreateFileTag.h"
#include "filetag/FileTagOLE.h"
#include "filetag/TagEncoding.h"
#include "filetag/XmlAccess.h"
#include "filetag/XmlPlatform.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

// Runs `body` with the XML library started. The library's own exceptions hold its memory, so they
// become ours before the library is terminated.
template <typename Body>
auto withXmlLibrary(Body&& body) -> decltype(body()) {
    filetag::XmlPlatformUse xml;
    try {
        return body();
    } catch (const xercesc::SAXException& e) {
        throw kqXMLException(Exception::text(filetag::xml::fromXml(e.getMessage())));
    } catch (const xercesc::XMLException& e) {
        throw kqXMLException(Exception::text(filetag::xml::fromXml(e.getMessage())));
    } catch (const xercesc::DOMException& e) {
        throw kqDOMException(Exception::text(filetag::xml::fromXml(e.getMessage())));
    }
}

}  // namespace

void writeOfficeTag(const TagRequest& request, WriteOutcome& outcome) {
    withXmlLibrary([&] {
        // One open of the document: the type check, the signature check, the read and the
        // rewrite's source all go through it, and the new file replaces only that file.
        std::shared_ptr<const InputFile> file = openNamedFile(request);
        std::shared_ptr<filetag::IFileTag> tag = filetag::createFileTag(file);
        // A compound file keeps the version in two bytes, four bits a number; a package keeps
        // its text, which holds any of them.
        if (request.version && std::dynamic_pointer_cast<filetag::FileTagOLE>(tag)) {
            const filetag::IFileTag::VersionInfo& v = *request.version;
            for (int32_t number : {v.major, v.minor, v.build}) {
                if (number > 15) {
                    throw UsageError("--tag-version " + filetag::tagcodec::versionToText(v) +
                                     " does not fit a compound-file document's tag, which keeps major, minor and "
                                     "build as 0-15 each");
                }
            }
        }
        // Looked at before the write changes what it would find. Which parts a signature's
        // references cover is not worked out, so any signature counts as one the write breaks.
        if (isDigitallySigned(file)) {
            if (!request.breakSignatures) throw SignedFileRefusal();
            outcome.brokeSignature = true;
        }
        if (request.version) tag->setVersion(*request.version);
        if (request.lastOptimizedSize) tag->setLastOptimizedSize(*request.lastOptimizedSize);
        if (request.settings.any()) {
            filetag::IFileTag::SettingsInfo settings;
            tag->getSettings(settings);
            request.settings.applyTo(settings);
            tag->setSettings(settings);
        }
        tag->write();
    });
}

namespace {

std::string officeTagMismatch(const TagRequest& request, filetag::IFileTag& tag) {
    if (request.version) {
        filetag::IFileTag::VersionInfo version;
        if (!tag.getVersion(version)) return "the new file holds no version record";
        if (!(version == *request.version)) return "its version reads " + filetag::tagcodec::versionToText(version);
    }
    if (request.lastOptimizedSize) {
        filetag::IFileTag::LastOptimizedSize size;
        if (!tag.getLastOptimizedSize(size)) return "the new file holds no size record";
        if (!(size == *request.lastOptimizedSize)) return "its last optimized size reads " + std::to_string(size.size);
    }
    if (request.settings.any()) {
        filetag::IFileTag::SettingsInfo settings;
        if (!tag.getSettings(settings)) return "the new file holds no settings record";
        filetag::IFileTag::SettingsInfo expected = settings;
        request.settings.applyTo(expected);
        if (!(expected == settings)) return "its settings read otherwise than written";
    }
    return {};
}

}  // namespace

std::string readBackOfficeTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    return withXmlLibrary([&] {
        std::shared_ptr<filetag::IFileTag> tag = filetag::createFileTag(written);
        return officeTagMismatch(request, *tag);
    });
}

}  // namespace kq::tagwrite
