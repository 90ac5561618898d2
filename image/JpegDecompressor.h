#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <exception>

#include <jpeglib.h>

#include "common/InputStream.h"

namespace kq {

// A libjpeg decompressor reading an InputStream in 4096-byte blocks, whose fatal-error exit
// jumps back into guarded() instead of ending the process. Warnings keep the library's
// default route (the first one is printed on standard error).
class JpegDecompressor {
public:
    // No more scans than this are decoded: each scan may cost a pass over the whole image,
    // so a small file of many empty scans could otherwise take minutes.
    static constexpr int kMaxScans = 1000;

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
    // failure, and otherwise throws DecoderMessage "JPEG read error".
    [[noreturn]] void fail() const;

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
    std::exception_ptr streamFailure_;
    bool created_ = false;
};

}  // namespace kq
