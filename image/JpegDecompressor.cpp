#include "image/JpegDecompressor.h"

#include <jerror.h>

#include "image/DecoderMessage.h"
#include "image/PixelBuffer.h"

namespace kq {

JpegDecompressor::JpegDecompressor(InputStream& stream) {
    info_.err = jpeg_std_error(&errors_);
    errors_.error_exit = &JpegDecompressor::fatalError;
    info_.client_data = this;
    bool ready = guarded([&] {
        jpeg_create_decompress(&info_);
        created_ = true;
        // The library's own working memory (progressive coefficients) obeys the image cap;
        // a decode narrows it further once the pixel buffer is known.
        info_.mem->max_memory_to_use = static_cast<long>(kMaxPixelBufferBytes);
        progress_.progress_monitor = &JpegDecompressor::monitorProgress;
        info_.progress = &progress_;
        installSource(stream);
    });
    if (!ready) fail();
}

JpegDecompressor::~JpegDecompressor() {
    if (created_) jpeg_destroy_decompress(&info_);
}

void JpegDecompressor::fail() const {
    if (streamFailure_) std::rethrow_exception(streamFailure_);
    throw DecoderMessage(decoder_message::kJpegReadError);
}

JpegDecompressor& JpegDecompressor::owner(j_common_ptr info) {
    return *static_cast<JpegDecompressor*>(info->client_data);
}

void JpegDecompressor::fatalError(j_common_ptr info) { std::longjmp(owner(info).jump_, 1); }

void JpegDecompressor::monitorProgress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxScans) ERREXIT(info, JERR_BAD_PROGRESSION);
}

void JpegDecompressor::installSource(InputStream& stream) {
    if (info_.src == nullptr) {
        auto* source = static_cast<Source*>(
            (*info_.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info_), JPOOL_PERMANENT, sizeof(Source)));
        source->buffer = static_cast<JOCTET*>(
            (*info_.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info_), JPOOL_PERMANENT, kBufferSize));
        info_.src = &source->manager;
    }
    auto* source = reinterpret_cast<Source*>(info_.src);
    source->manager.init_source = &JpegDecompressor::initSource;
    source->manager.fill_input_buffer = &JpegDecompressor::fillInputBuffer;
    source->manager.skip_input_data = &JpegDecompressor::skipInputData;
    source->manager.resync_to_restart = &jpeg_resync_to_restart;
    source->manager.term_source = &JpegDecompressor::termSource;
    source->stream = &stream;
    source->startOfFile = false;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = nullptr;
}

void JpegDecompressor::initSource(j_decompress_ptr info) { reinterpret_cast<Source*>(info->src)->startOfFile = true; }

boolean JpegDecompressor::fillInputBuffer(j_decompress_ptr info) {
    auto* source = reinterpret_cast<Source*>(info->src);
    std::size_t got = 0;
    bool streamFailed = false;
    // An exception must not unwind through the library: keep it and fail the decode.
    try {
        got = source->stream->read(source->buffer, kBufferSize);
    } catch (...) {
        owner(reinterpret_cast<j_common_ptr>(info)).streamFailure_ = std::current_exception();
        streamFailed = true;
    }
    if (streamFailed) ERREXIT(info, JERR_FILE_READ);
    if (got == 0) {
        if (source->startOfFile) ERREXIT(info, JERR_INPUT_EMPTY);
        WARNMS(info, JWRN_JPEG_EOF);
        // A fake end-of-image marker lets the library finish with what it has.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = got;
    source->startOfFile = false;
    return TRUE;
}

void JpegDecompressor::skipInputData(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* manager = info->src;
    auto remaining = static_cast<std::size_t>(count);
    while (remaining > manager->bytes_in_buffer) {
        remaining -= manager->bytes_in_buffer;
        fillInputBuffer(info);
    }
    manager->next_input_byte += remaining;
    manager->bytes_in_buffer -= remaining;
}

void JpegDecompressor::termSource(j_decompress_ptr) {}

}  // namespace kq
