#pragma once

#include <qpdf/InputSource.hh>

#include <cstddef>
#include <string>
#include <vector>

namespace kq::pdf {

// Reads a file for qpdf through a descriptor, a block at a time, and serves the library's many
// small reads, seeks and end-of-line searches from the block held. Rebuilding a damaged file's
// cross-reference table seeks and reads once per line, which through stdio cost a system read
// of a whole buffer per line (about a second per megabyte); from the block it costs a copy.
// Reads stop at the size the file had when it was opened.
class BlockInputSource final : public InputSource {
public:
    static constexpr std::size_t kBlockSize = 256 * 1024;

    // Takes the descriptor, which it closes. Throws std::runtime_error when fstat fails.
    BlockInputSource(int fd, std::string name);
    ~BlockInputSource() override;
    BlockInputSource(const BlockInputSource&) = delete;
    BlockInputSource& operator=(const BlockInputSource&) = delete;

    qpdf_offset_t findAndSkipNextEOL() override;
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override { position_ = 0; }
    size_t read(char* buffer, size_t length) override;
    void unreadCh(char) override;

private:
    // Makes the block that holds offset (which must be below size_) the held one.
    void load(qpdf_offset_t offset);
    // The held bytes from offset on, loading the block first when needed; empty at the end.
    std::pair<const char*, std::size_t> bytesAt(qpdf_offset_t offset);

    int fd_;
    std::string name_;
    qpdf_offset_t size_ = 0;
    qpdf_offset_t position_ = 0;
    std::vector<char> block_;
    qpdf_offset_t blockStart_ = 0;
    std::size_t blockLength_ = 0;
};

}  // namespace kq::pdf
