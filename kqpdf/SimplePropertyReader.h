#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq::pdf::xmp {

// One simple text property read from a packet's own bytes, without the XMP toolkit, whose lock
// lets one caller of the process in at a time. It answers only where it is sure to give the
// toolkit's answer: for packets of the shapes that writers produce, checked as strictly as the
// toolkit checks them (well-formed XML, the RDF forms the toolkit accepts, no duplicate
// property). Anything else, a structured or qualified value of the property, rdf:parseType or
// rdf:value on it, a namespace declared on it, unusual markup anywhere in the packet, is left
// to the toolkit.
class SimplePropertyReader {
public:
    SimplePropertyReader(std::string_view ns, std::string_view name) : ns_(ns), name_(name) {}

    // The property's value, "" when the packet surely holds no such property; nullopt when
    // only the toolkit can tell.
    std::optional<std::string> read(std::string_view packet) const;

private:
    std::string ns_;
    std::string name_;
};

}  // namespace kq::pdf::xmp
