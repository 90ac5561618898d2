// kq-identity-check FILE OTHER: the identity checks of the Windows room compare the volume serial
// and the whole 64-bit file index. Two files whose indexes agree in their low 16 bits cannot be
// made on demand, so the status looked at is altered above those bits instead: the open must
// refuse it as another file. Prints each failed check; exits 1 when one failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/InputFile.h"
#include "common/SystemFiles.h"
#include "common/windows/FileNodes.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
}

// The status the walk takes of a name: its file's node, through one handle opened only to look.
bool lookAt(const wchar_t* name, struct stat& status, kq::win32::FileIdentity& identity) {
    HANDLE handle =
        ::CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    kq::win32::FileNode node;
    bool known = kq::win32::fileNodeOf(handle, node, nullptr) && kq::win32::identityOf(handle, identity, nullptr);
    ::CloseHandle(handle);
    if (known) kq::win32::fillStatus(node, status);
    return known;
}

bool opens(const std::filesystem::path& path, const struct stat& seen) {
    std::string why;
    return kq::InputFile::tryOpen(path, kq::InputFile::Links::kRefuse, seen, why) != nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    using kq::win32::FileIdentity;
    // Every bit of the index and of the serial survives the status; indexes that differ only
    // above bit 16, or only above bit 32, stay apart.
    const FileIdentity kCases[] = {{0x1234ABCDu, 0x1},
                                   {0x1234ABCDu, 0x10001},
                                   {0x1234ABCDu, 0x100000001},
                                   {0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFF},
                                   {0x1234ABCDu, 0x8000800080008000}};
    for (const FileIdentity& one : kCases) {
        struct stat status {};
        kq::win32::storeIdentity(one, status);
        expect(kq::win32::identityOf(status) == one, "an identity kept in a status reads back whole");
        for (const FileIdentity& other : kCases) {
            struct stat second {};
            kq::win32::storeIdentity(other, second);
            expect((kq::win32::identityOf(status) == kq::win32::identityOf(second)) == (one == other),
                   "statuses of different identities compare apart");
        }
    }

    struct stat seen {};
    FileIdentity identity;
    if (!lookAt(argv[1], seen, identity)) {
        std::fprintf(stderr, "FAIL: cannot look at the file\n");
        return 1;
    }
    expect(kq::win32::identityOf(seen) == identity, "the walk's status holds the handle's whole identity");
    expect(opens(argv[1], seen), "the file looked at opens");
    for (std::uint64_t bit :
         {std::uint64_t{1} << 16, std::uint64_t{1} << 31, std::uint64_t{1} << 32, std::uint64_t{1} << 63}) {
        struct stat swapped = seen;
        kq::win32::storeIdentity(FileIdentity{identity.volume, identity.index ^ bit}, swapped);
        expect(!opens(argv[1], swapped), "a file whose index differs only above its low 16 bits is refused");
    }
    struct stat otherVolume = seen;
    kq::win32::storeIdentity(FileIdentity{identity.volume ^ 0x80000000u, identity.index}, otherVolume);
    expect(!opens(argv[1], otherVolume), "the same index on another volume is refused");
    struct stat other {};
    FileIdentity otherIdentity;
    expect(lookAt(argv[2], other, otherIdentity) && !(otherIdentity == identity), "two files differ");
    expect(!opens(argv[1], other), "another file's status is refused");
    // A descriptor's identity, by which a rewrite checks that a name it reopens is the file it read
    // (the C runtime's fstat has no file index at all).
    int first = kq::openForReading(argv[1]);
    int second = kq::openForReading(argv[2]);
    std::uint64_t device[2] = {};
    std::uint64_t index[2] = {};
    expect(first >= 0 && second >= 0 && kq::fileIdentityOf(first, device[0], index[0]) &&
               kq::fileIdentityOf(second, device[1], index[1]),
           "a descriptor's identity is known");
    expect(FileIdentity{device[0], index[0]} == identity, "a descriptor's identity is its file's");
    expect(FileIdentity{device[1], index[1]} == otherIdentity, "another descriptor's identity is its own file's");
    kq::closeDescriptor(first);
    kq::closeDescriptor(second);
    return failures == 0 ? 0 : 1;
}
