#include "tools/kqtagwrite/TagWriters.h"

#include <array>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/Exception.h"
#include "filetag/XmlAccess.h"

namespace kq::tagwrite {

namespace {

constexpr std::array kWriters = {
    TagWriter{"Office", isOfficeDocument, writeOfficeTag},
};

}  // namespace

const TagWriter* writerFor(const std::filesystem::path& file) {
    for (const TagWriter& writer : kWriters) {
        if (writer.handles(file)) return &writer;
    }
    return nullptr;
}

std::string describeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return e.fullText();
    } catch (const xercesc::SAXException& e) {
        return "XML parse error: " + xml::fromXml(e.getMessage());
    } catch (const xercesc::XMLException& e) {
        return "XML error: " + xml::fromXml(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        return "DOM error: " + xml::fromXml(e.getMessage());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace kq::tagwrite
