/*
 * Writes a file through a buffer, over a Win32 handle wrapped in a C runtime descriptor. The
 * constructor opens the file or throws; write gathers small pieces in the buffer, and flush hands
 * them to writeOut, which loops over WriteFile. Destruction flushes too but swallows the error, so
 * a caller that must know its data was written has to call flush first.
 */
#include "common/FileOutputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/Exception.h"
#include "common/windows/Win32Files.h"

namespace kq {

namespace {

[[noreturn]] void throwCreateFailure(int error) {
    throw FileCreateException(std::make_unique<ErrnoErrorDetail>(error));
}

// Others may read the file while it is written, as on POSIX; an existing file is emptied, or
// appended to.
int openForWriting(const std::filesystem::path& path, bool append) {
    std::wstring name = win32::longPath(path);
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put each write at the current end
    // of the file.
    HANDLE handle = ::CreateFileW(name.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwCreateFailure(win32::errnoFromWin32(::GetLastError()));
    int fd = win32::descriptorOwning(handle, append ? (_O_WRONLY | _O_APPEND) : _O_WRONLY);
    if (fd < 0) throwCreateFailure(errno);
    return fd;
}

}  // namespace

FileOutputStream::FileOutputStream(const std::filesystem::path& path, bool append)
    : fd_(openForWriting(path, append)) {}

FileOutputStream::~FileOutputStream() {
    try {
        flush();
    } catch (...) {}
    ::_close(fd_);
}

void FileOutputStream::writeOut(const unsigned char* data, std::size_t count) {
    HANDLE handle = win32::handleOf(fd_);
    while (count > 0) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (handle == nullptr || !::WriteFile(handle, data, wanted, &written, nullptr)) {
            int error = handle == nullptr ? EBADF : win32::errnoFromWin32(::GetLastError());
            throw IOException(std::make_unique<ErrnoErrorDetail>(error));
        }
        data += written;
        count -= written;
    }
}

void FileOutputStream::flush() {
    if (used_ == 0) return;
    std::size_t count = used_;
    // Dropped even when the write fails, as stdio does, so a failing stream does not retry the
    // same bytes at every later call.
    used_ = 0;
    writeOut(buffer_.get(), count);
}

// Returns the byte as 0 to 255, so -1 is written and returned as 255.
int FileOutputStream::writeByte(int value) {
    unsigned char byte = static_cast<unsigned char>(value);
    write(&byte, 1);
    return byte;
}

std::size_t FileOutputStream::write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    const auto* data = static_cast<const unsigned char*>(buffer);
    // Earlier bytes go out first, which keeps the order. A count of kBufferSize or more therefore
    // finds the buffer empty and can bypass it; a smaller one now fits.
    if (used_ + count > kBufferSize) flush();
    if (count >= kBufferSize) {
        writeOut(data, count);
        return count;
    }
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
    std::memcpy(buffer_.get() + used_, data, count);
    used_ += count;
    return count;
}

}  // namespace kq
