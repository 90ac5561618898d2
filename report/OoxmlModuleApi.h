#pragma once

// The entry points of kqtagread's package module, which holds the OOXML road (ZIP, XML) so that
// the program loads it, and the XML library with it, only when it meets a package. Results:
// 1 the record was read, 0 there is none, -1 reading failed (the accessor then stays as it is).
// Both sides are built together, so the records are the accessor's own.

#include "filetag/IFileTag.h"

extern "C" {

// A package's tag accessor, holding a use of the XML library, reading the program's open file
// through a descriptor of its own (a copy of fd); null when it cannot be made. The path is the
// file's name as pathText() gives it.
void* kqtagread_ooxml_open(int fd, const char* path);
int kqtagread_ooxml_version(void* tag, kq::filetag::IFileTag::VersionInfo* version);
int kqtagread_ooxml_size(void* tag, kq::filetag::IFileTag::LastOptimizedSize* size);
int kqtagread_ooxml_settings(void* tag, kq::filetag::IFileTag::SettingsInfo* settings);
// After a read that failed because no temporary file could be made: the system's reason, for
// the program to say; null after any other result.
const char* kqtagread_ooxml_temporary_file_failure(void* tag);
void kqtagread_ooxml_close(void* tag);
}
