// kq-pdf-write FILE: records in FILE, through kqpdftag.dll, the tag that examples/kqpdftag-example
// --write records (level 5, amount 150, JPEG allowed, piece info deleted, desktop edition), and
// reads it back; exit 0 when both calls succeed.
#include <cstdio>

#include "kqpdf/kqpdftag/kqpdftag.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    PDFSettingsInfo settings{};
    settings.level = 5;
    settings.amount = 150;
    settings.allowJPEG = true;
    settings.deletePieceInfo = true;
    if (!KQPDFTagWrite(argv[1], &settings, false)) return 1;
    PDFSettingsInfo read{};
    PDFVersionInfo version{};
    int64_t size = 0;
    if (!KQPDFTagRead(argv[1], &read, &size, &version)) return 1;
    std::printf("%d.%d.%d %lld %d %d\n", version.major, version.minor, version.build, static_cast<long long>(size),
                read.level, read.amount);
    return 0;
}
