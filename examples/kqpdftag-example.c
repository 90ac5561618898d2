/* Reads, or with --write records, the optimization tag of a PDF through libkqpdftag.
 *
 *   cc kqpdftag-example.c $(pkg-config --cflags --libs kqpdftag) -o kqpdftag-example
 *   kqpdftag-example FILE.pdf            prints the tag, exit 1 when there is none
 *   kqpdftag-example --write FILE.pdf    tags the file as the desktop edition would */
#include <kqpdftag/kqpdftag.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static int readTag(const char* path) {
    PDFSettingsInfo settings = {0};
    PDFVersionInfo version = {0};
    int64_t size = 0;
    if (!KQPDFTagRead(path, &settings, &size, &version)) {
        fprintf(stderr, "kqpdftag-example: %s: no tag\n", path);
        return 1;
    }
    printf("version %d.%d.%d %s\n", version.major, version.minor, version.build, version.server ? "server" : "desktop");
    printf("last optimized size %" PRId64 "\n", size);
    printf("level %d amount %d allowJPEG %d allowResizing %d deletePieceInfo %d\n", settings.level, settings.amount,
           settings.allowJPEG, settings.allowResizing, settings.deletePieceInfo);
    return 0;
}

static int writeTag(const char* path) {
    PDFSettingsInfo settings = {0};
    settings.level = 5;
    settings.amount = 150;
    settings.allowJPEG = true;
    settings.deletePieceInfo = true;
    if (!KQPDFTagWrite(path, &settings, false)) {
        fprintf(stderr, "kqpdftag-example: %s: could not write the tag\n", path);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2) return readTag(argv[1]);
    if (argc == 3 && strcmp(argv[1], "--write") == 0) return writeTag(argv[2]);
    fprintf(stderr, "usage: kqpdftag-example [--write] FILE.pdf\n");
    return 2;
}
