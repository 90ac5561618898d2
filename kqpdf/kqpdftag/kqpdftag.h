/* The optimization tag of PDF documents: query, read and write.
 *
 * Every call stands alone and keeps nothing after it returns; no function throws. Records are
 * owned by the caller. Usable from C and C++. */
#ifndef KQPDFTAG_KQPDFTAG_H
#define KQPDFTAG_KQPDFTAG_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#if defined(_WIN32)
typedef wchar_t KQPDFPathChar; /* UTF-16 */
#if defined(KQPDFTAG_BUILDING)
#define KQPDFTAG_API __declspec(dllexport)
#else
#define KQPDFTAG_API __declspec(dllimport)
#endif
#else
typedef char KQPDFPathChar; /* the path's native bytes */
#define KQPDFTAG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The optimizer's settings as the tag keeps them. */
typedef struct PDFSettingsInfo {
    int32_t level;  /* 0..15; only the low 4 bits are stored */
    int32_t amount; /* 0..65535; only the low 16 bits are stored */
    bool allowJPEG;
    bool allowResizing;
    bool deletePieceInfo;
} PDFSettingsInfo;

/* The optimizer version that wrote the tag. */
typedef struct PDFVersionInfo {
    int32_t major;
    int32_t minor;
    int32_t build;
    bool server; /* server edition; false for the desktop edition */
} PDFVersionInfo;

/* True when the PDF carries a complete, well-formed tag and opens without a password. */
KQPDFTAG_API bool KQPDFTagIsAlreadyOptimized(const KQPDFPathChar* path);

/* On true all three outputs hold the tag; on false they are left exactly as passed. */
KQPDFTAG_API bool KQPDFTagRead(const KQPDFPathChar* path, PDFSettingsInfo* settings, int64_t* lastOptimizedSize,
                               PDFVersionInfo* version);

/* Records `settings`, version 7.9.9 of the given edition and the file's size, replacing the file
 * once, with the last pass's complete result. False when any step failed; the file is then
 * unchanged, whichever pass failed. */
KQPDFTAG_API bool KQPDFTagWrite(const KQPDFPathChar* path, const PDFSettingsInfo* settings, bool server);

#ifdef __cplusplus
}
#endif

#endif
