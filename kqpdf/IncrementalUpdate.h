#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

class QPDF;

namespace kq {

class InputFile;

}  // namespace kq

namespace kq::pdf {

// Where a file's cross-reference data ends: the section that its last startxref names.
struct LastXRefSection {
    enum class Kind { kTable, kStream };
    Kind kind = Kind::kTable;
    int64_t offset = 0;
};

// The section that the last startxref in the file's final kilobyte names, when that offset lies
// inside the file and holds a table ("xref") or an object (a cross-reference stream); nullopt
// otherwise.
std::optional<LastXRefSection> findLastXRefSection(const InputFile& file);

// Whether every in-use entry of the file's cross-reference data gives the offset of the object it
// names ("N G obj" there); an update is built on that data, so it must not be wrong anywhere.
bool crossReferenceOffsetsHold(QPDF& qpdf, const InputFile& file);

// The first object number that no section of the file's cross-reference data uses or reserves.
int firstFreeNumber(QPDF& qpdf);

// The bytes of one incremental update: new revisions of some objects, appended after a file's
// last byte, with a cross-reference section of the kind the file's last one is and a trailer that
// links back to it. Strings and streams are encrypted with the file's own key when it has one.
class IncrementalUpdate {
public:
    // New objects are numbered from `firstFree` (firstFreeNumber() of the file as read).
    IncrementalUpdate(QPDF& qpdf, LastXRefSection last, int64_t originalSize, bool endsWithLineEnd, int firstFree);

    // The object's current state becomes its new revision, under its own number.
    void rewrite(const QPDFObjectHandle& object);
    // An object that the file does not yet have: it is given the next free number.
    void add(const QPDFObjectHandle& object);
    // The update for a file whose final size is `finalSize` (which only sizes the offsets of a
    // cross-reference stream). Throws std::runtime_error for an object it cannot write.
    std::string build(int64_t finalSize);

private:
    struct Revision {
        QPDFObjectHandle object;
        QPDFObjGen written;
    };

    QPDF& qpdf_;
    LastXRefSection last_;
    int64_t originalSize_;
    bool endsWithLineEnd_;
    int nextNumber_;
    std::vector<Revision> revisions_;
    // Objects added here, under the number they are written with.
    std::map<QPDFObjGen, QPDFObjGen> renumbered_;
};

}  // namespace kq::pdf
