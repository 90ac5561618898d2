// Sanitizer settings for the image decoder fuzzers. A header may declare an image up to the
// pixel-buffer cap (1 GiB) in a few bytes; the buffer is allocated before the data proves
// short, and the freed buffers would otherwise sit in ASan's quarantine with their poisoned
// shadow resident, until libFuzzer's RSS limit calls it an out-of-memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
