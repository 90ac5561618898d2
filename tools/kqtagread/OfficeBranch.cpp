/*
 * Writes only the name columns; any exception is swallowed here.
 */
#include "tools/kqtagread/FileTagReader.h"

namespace kq {

void FileTagReader::readOffice() {
    try {
        writeNameColumns();
    } catch (...) {
    }
}

}  // namespace kq
