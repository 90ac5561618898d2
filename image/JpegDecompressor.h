#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <jpeglib.h>

#include "common/InputStream.h"

namespace kq::image {

// A libjpeg decompressor reading an InputStream in 4096-byte blocks, whose fatal-error exit
// jumps back into guarded() instead of ending the process. Warnings keep the library's
// default rule (the first one of a decompressor is shown) and go to emitImageWarning().
class JpegDecompressor {
public:
    // No more scans than this are decoded, and all scans together visit no more DCT blocks
    // than kMaxScanBlocks (under half a second of decoding): each scan costs a pass over the
    // blocks of its components even when it holds no data, so a 10 KB file of 999 empty scans
    // over 16384 x 16384 pixels took 36 s. Beyond either bound the decode fails. Any image
    // within the memory cap, progressive by the usual scripts (6 to 10 scans), stays within.
    static constexpr int kMaxScans = 1000;
    static constexpr uint64_t kMaxScanBlocks = uint64_t{1} << 25;
    // Images whose multi-scan coefficient buffer reaches this size have their scans counted from
    // the markers before the library allocates (and zeroes) the buffer; see checkScanWork.
    static constexpr std::size_t kScanPrecheckBytes = std::size_t{16} << 20;
    // While data remains, the blocks decoded so far may not exceed kFreeBlocks plus
    // kBlocksPerByte for each byte consumed, so the work stays in proportion to the file: a
    // 150-byte header can declare a gigapixel, and a marker met inside a scan leaves the rest of
    // it to decode as zeros without reading anything. Huffman-coded data spends at least a bit
    // per block and scan (the flattest progressive images come to about 50 visits a byte); only
    // hostile, cut or flat arithmetic-coded images reach the bound, and beyond it the decode
    // fails as too large for the limits. Once the data has run out the rest costs nothing to
    // check (see exhausted()), so a file cut short still decodes.
    static constexpr uint64_t kFreeBlocks = uint64_t{1} << 18;
    static constexpr uint64_t kBlocksPerByte = 256;

    // The stream must outlive the decompressor. Throws DecoderMessage "JPEG read error"
    // when the library cannot be set up.
    explicit JpegDecompressor(InputStream& stream);
    ~JpegDecompressor();
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;

    jpeg_decompress_struct& info() { return info_; }

    // Runs step with the error trap armed; false when the library failed fatally. A failure
    // leaves step by a non-local jump, so step must hold no object with a destructor.
    template <class Step>
    bool guarded(Step&& step) {
        if (setjmp(jump_) != 0) return false;
        step();
        return true;
    }

    // After guarded() returned false: rethrows what the stream threw, if that caused the
    // failure; throws DecoderMessage "Too much decoding work" when the work bound stopped it,
    // and otherwise "JPEG read error".
    [[noreturn]] void fail() const;

    // True once the library asked for data past the end of the stream (it was given an
    // end-of-image marker instead). From then on, a decode that is inside a scan's entropy-coded
    // data can only go on with zeros up to that marker: nothing that follows can fail.
    bool exhausted() const { return exhausted_; }

    // The coefficient buffer the library keeps for a multi-scan image (0 for one scan). Valid
    // after the header was read.
    std::size_t coefficientBytes();
    // After the header was read: counts the blocks that all scans of the image would visit,
    // from the markers of the stream that starts at `start`, and throws DecoderMessage "JPEG
    // read error" when they exceed kMaxScanBlocks. The stream is left where it was.
    void checkScanWork(InputStream& stream, int64_t start);

private:
    struct Source {
        jpeg_source_mgr manager;
        InputStream* stream;
        JOCTET* buffer;
        bool startOfFile;
    };
    static constexpr std::size_t kBufferSize = 4096;

    static JpegDecompressor& owner(j_common_ptr info);
    [[noreturn]] static void fatalError(j_common_ptr info);
    static void outputMessage(j_common_ptr info);
    static void monitorProgress(j_common_ptr info);
    static void initSource(j_decompress_ptr info);
    static boolean fillInputBuffer(j_decompress_ptr info);
    static void skipInputData(j_decompress_ptr info, long count);
    static void termSource(j_decompress_ptr info);

    void installSource(InputStream& stream);

    jpeg_decompress_struct info_{};
    jpeg_error_mgr errors_{};
    jpeg_progress_mgr progress_{};
    std::jmp_buf jump_{};
    // The blocks decoded so far, estimated from the progress through the current scan.
    uint64_t blocksDecoded() const;
    // The bytes the library has taken from the stream.
    uint64_t bytesConsumed() const;

    std::exception_ptr streamFailure_;
    bool created_ = false;
    bool exhausted_ = false;
    bool overWorked_ = false;
    int countedScan_ = 0;
    uint64_t scanBlocks_ = 0;
    uint64_t currentScanBlocks_ = 0;
    uint64_t bytesGiven_ = 0;
};

}  // namespace kq::image
