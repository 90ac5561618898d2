/*
 * Writes only the name columns; an exception ends it quietly.
 */
#include "tools/kqtagread/FileTagReader.h"

namespace kq {

void FileTagReader::readPdf() {
    try {
        writeNameColumns();
    } catch (...) {
    }
}

}  // namespace kq
