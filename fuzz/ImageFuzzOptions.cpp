// Sanitizer settings for the image decoder fuzzers. A few header bytes may declare an image up
// to the pixel-buffer cap (1 GiB), which the loaders allocate and clear even when the data then
// proves short; ASan's default quarantine would keep several such freed buffers resident at
// once, until libFuzzer's RSS limit reports an out-of-memory that no single input causes.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is ASan's hook.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
