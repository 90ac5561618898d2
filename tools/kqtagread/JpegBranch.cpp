#include "tools/kqtagread/FileTagReader.h"

namespace kq {

void FileTagReader::readJpeg() {
    try {
        writeNameColumns();
    } catch (...) {
    }
}

}  // namespace kq
