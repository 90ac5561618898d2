/*
 * Lets libjpeg pull a JPEG out of an InputStream while bounding the work a decode may cost. The
 * constructor wires the error, progress and source callbacks to one object, which each callback
 * that needs it finds again through client_data. Fatal errors jump back into guarded(), and fail()
 * then turns the flags the callbacks left behind into the exception to throw. The source callbacks
 * count the bytes handed over, and the progress callback weighs the blocks decoded against them.
 * checkScanWork() applies the total block limit earlier, from the markers alone, and needs a
 * header already read.
 */
#include "image/JpegDecompressor.h"

#include <algorithm>
#include <cstring>
#include <jerror.h>

#include "image/DecoderMessage.h"
#include "image/ImageWarnings.h"
#include "image/JpegMarkers.h"
#include "image/PixelBuffer.h"
#include "image/detail/JpegByteWalker.h"

namespace kq::image {

JpegDecompressor::JpegDecompressor(InputStream& stream) {
    info_.err = jpeg_std_error(&errors_);
    errors_.error_exit = &JpegDecompressor::fatalError;
    errors_.output_message = &JpegDecompressor::outputMessage;
    info_.client_data = this;
    // The error manager and client_data must be in place first, since creation itself can fail and
    // reports through them. Creation clears the rest of the structure, so the progress monitor and
    // the source can only be attached afterwards.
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
    // The stream's own exception wins: the library error raised because of it would only hide the
    // cause.
    if (streamFailure_) std::rethrow_exception(streamFailure_);
    if (overWorked_) throw decoder_message::tooMuchWork();
    throw DecoderMessage(decoder_message::kJpegReadError);
}

JpegDecompressor& JpegDecompressor::owner(j_common_ptr info) {
    return *static_cast<JpegDecompressor*>(info->client_data);
}

// The jump target is set by guarded(), so library calls that can fail belong inside it; outside,
// the jump would go to a frame that is gone.
void JpegDecompressor::fatalError(j_common_ptr info) { std::longjmp(owner(info).jump_, 1); }

void JpegDecompressor::outputMessage(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    emitImageWarning(text);
}

void JpegDecompressor::monitorProgress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxScans) ERREXIT(info, JERR_BAD_PROGRESSION);
    // Called before each step of input: the first call of a scan counts what it will visit.
    JpegDecompressor& self = owner(info);
    // Each scan is added once, when its number first exceeds the last one counted and its
    // components are known.
    if (decompress->input_scan_number > self.countedScan_ && decompress->comps_in_scan > 0) {
        self.countedScan_ = decompress->input_scan_number;
        uint64_t blocks = 0;
        if (decompress->comps_in_scan == 1) {
            const jpeg_component_info* component = decompress->cur_comp_info[0];
            blocks = uint64_t{component->width_in_blocks} * component->height_in_blocks;
        } else {
            // An interleaved scan visits whole MCUs: 640 x 480 with 2x2 luma sampling has 40 x 30
            // MCUs of 6 blocks, so 7200 visits.
            blocks = uint64_t{decompress->MCUs_per_row} * decompress->MCU_rows_in_scan *
                     static_cast<uint64_t>(decompress->blocks_in_MCU);
        }
        self.scanBlocks_ += blocks;
        self.currentScanBlocks_ = blocks;
        if (self.scanBlocks_ > kMaxScanBlocks) ERREXIT(info, JERR_BAD_PROGRESSION);
    }
    if (!self.exhausted_ && self.blocksDecoded() > kFreeBlocks + kBlocksPerByte * self.bytesConsumed()) {
        // Set before the error exit, which does not return; fail() uses it to choose its message.
        self.overWorked_ = true;
        ERREXIT(info, JERR_BAD_PROGRESSION);
    }
}

uint64_t JpegDecompressor::blocksDecoded() const {
    uint64_t finished = scanBlocks_ - currentScanBlocks_;
    if (info_.total_iMCU_rows == 0) return finished;
    uint64_t rows = std::min<uint64_t>(info_.input_iMCU_row, info_.total_iMCU_rows);
    // Finished scans count in full, the current one by its share of rows: at row 10 of 30, a
    // 7200-block scan counts 2400.
    return finished + currentScanBlocks_ * rows / info_.total_iMCU_rows;
}

uint64_t JpegDecompressor::bytesConsumed() const {
    std::size_t held = info_.src != nullptr ? info_.src->bytes_in_buffer : 0;
    // Bytes still in the buffer are not consumed yet: 8192 given with 1000 unread makes 7192. The
    // fake end marker is never added to bytesGiven_, so held can be the larger, and the
    // subtraction would wrap.
    return bytesGiven_ > held ? bytesGiven_ - held : 0;
}

std::size_t JpegDecompressor::coefficientBytes() {
    if (!jpeg_has_multiple_scans(&info_)) return 0;
    std::size_t bytes = 0;
    for (int c = 0; c < info_.num_components; ++c) {
        const jpeg_component_info& component = info_.comp_info[c];
        auto roundUp = [](std::size_t value, int multiple) {
            auto m = static_cast<std::size_t>(multiple > 0 ? multiple : 1);
            return (value + m - 1) / m * m;
        };
        // The buffer holds whole MCUs, so sizes round up to the sampling factor. A 17 x 17 image
        // with 2x2 luma has 3 x 3 luma blocks, stored as 4 x 4.
        bytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                 roundUp(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return bytes;
}

void JpegDecompressor::checkScanWork(InputStream& stream, int64_t start) {
    // The library has already read ahead into its own buffer, so its next fill must continue from
    // exactly this position.
    int64_t resume = stream.tell();
    stream.seek(start, SeekFromStart);
    detail::JpegByteWalker bytes(stream);
    uint64_t total = 0;
    int scans = 0;
    bool over = false;
    // Markers are walked as the library would meet them; whatever the walk cannot read stops
    // it, and the library reports that file as it always would.
    if (bytes.next() == 0xFF && bytes.next() == jpeg::kSoi) {
        while (!over && bytes.passNextFF()) {
            int code = bytes.next();
            while (code == 0xFF) code = bytes.next();
            if (code < 0 || code == JPEG_EOI) break;
            // A stuffed zero, a restart or a marker without a length.
            if (code == jpeg::kStuffedZero || code == jpeg::kTem || jpeg::isRestart(code)) continue;
            int length = bytes.next16();
            // A segment's length includes its own two bytes, so a smaller value is malformed.
            if (length < 2) break;
            if (code != jpeg::kSos) {
                if (!bytes.skip(static_cast<std::size_t>(length - 2))) break;
                continue;
            }
            int count = bytes.next();
            // A scan header has a fixed length for its component count: 3 components need 12.
            if (count <= 0 || length != 6 + 2 * count) break;
            uint64_t blocks = 0;
            for (int i = 0; i < count; ++i) {
                int id = bytes.next();
                bytes.next();
                for (int c = 0; c < info_.num_components; ++c) {
                    if (info_.comp_info[c].component_id == id) {
                        blocks += uint64_t{info_.comp_info[c].width_in_blocks} * info_.comp_info[c].height_in_blocks;
                        break;
                    }
                }
            }
            if (!bytes.skip(3)) break;
            total += blocks;
            // A one-component 16384 x 16384 image has 4194304 blocks, so 8 full scans just reach
            // kMaxScanBlocks and the ninth goes over.
            over = ++scans > kMaxScans || total > kMaxScanBlocks;
            // The entropy-coded data that follows ends at the first marker that is neither a
            // stuffed zero nor a restart; the loop goes on from there.
        }
    }
    stream.seek(resume, SeekFromStart);
    if (over) throw DecoderMessage(decoder_message::kJpegReadError);
}

void JpegDecompressor::installSource(InputStream& stream) {
    if (info_.src == nullptr) {
        // Permanent pool memory lasts until jpeg_destroy_decompress(), which releases it with the
        // decompressor.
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
    // An empty buffer makes the library's first read call fillInputBuffer().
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
    // Raised only after the handler has ended, because a long jump out of a catch block would
    // leave the exception unfinished.
    if (streamFailed) ERREXIT(info, JERR_FILE_READ);
    JpegDecompressor& self = owner(reinterpret_cast<j_common_ptr>(info));
    if (got == 0) {
        // No data at all is a fatal error; running out after at least one block is only a warning.
        if (source->startOfFile) ERREXIT(info, JERR_INPUT_EMPTY);
        // This also lifts the blocks-per-byte bound in monitorProgress().
        self.exhausted_ = true;
        WARNMS(info, JWRN_JPEG_EOF);
        // A fake end-of-image marker lets the library finish with what it has.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    } else {
        self.bytesGiven_ += got;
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
    // Skipping 10000 bytes with 3000 buffered takes two refills and ends 2904 bytes into the
    // second. Past the end of the stream each refill still supplies the two marker bytes, so the
    // loop finishes.
    while (remaining > manager->bytes_in_buffer) {
        remaining -= manager->bytes_in_buffer;
        fillInputBuffer(info);
    }
    manager->next_input_byte += remaining;
    manager->bytes_in_buffer -= remaining;
}

void JpegDecompressor::termSource(j_decompress_ptr) {}

}  // namespace kq::image
