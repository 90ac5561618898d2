#pragma once

#include <cstdint>
#include <memory>

#include "common/InputFile.h"
#include "common/ReadFailure.h"
#include "kqpdf/kqpdftag/kqpdftag.h"

namespace kq::report {

// A PDF's tag, read the way the program links it: through libkqpdftag's exported function
// (kqtagread, which says only whether there is a tag), or through the PDF room in process
// (kqtagscan, tests, fuzzers), which also says why a file could not be read. Either way the
// document is read through `file` alone: the exported function is given the descriptor's name,
// which it reads through the descriptor, so that it needs no /proc. False when there is no tag;
// `failure` is then set when the file could not be checked.
bool readPdfTag(const std::shared_ptr<const InputFile>& file, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
                PDFVersionInfo& version, ReadFailure& failure);

}  // namespace kq::report
