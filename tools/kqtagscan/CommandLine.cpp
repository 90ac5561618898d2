/*
 * Turns the argument list into a ScanOptions, or into an exit code when the program should end at
 * once. CLI11 fills the options that need no further work directly, while the format, shard, list
 * file and cache go through local variables first and are moved over once parsing has succeeded.
 * Rules that involve two options are checked after the parse but inside the same try block, so
 * their failures take the same path as CLI11's own. A caller gets either options with the success
 * code or no options and the code to exit with.
 */
#include "tools/kqtagscan/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "shard/ShardFilter.h"
#include "tools/kqtagscan/Scanner.h"

namespace kq::scan {

namespace {

// Shown by --help ahead of the options. The row order it promises does not depend on --jobs, so a
// change to how rows are ordered has to be made here as well.
constexpr const char* kDescription =
    "Writes the Trimora tag report for every file under each PATH (a file, or a directory walked\n"
    "recursively): the kqtagread header, then one row per Office, JPEG or PDF file. Rows come in a\n"
    "fixed order whatever the number of jobs: in each directory, entries sorted by the bytes of\n"
    "their names, a directory's contents where the directory sorts.";

// Shown by --help after the options. It repeats rules that other code carries out, such as the
// formats, the shard rule and the exit codes, and must change along with them. As an example of
// the shard rule, a path whose hash is 10 belongs to shard 1 of 3, because 10 modulo 3 is 1.
constexpr const char* kFooter =
    "Formats:\n"
    "  kq     exactly what `kqtagread -h` and then `kqtagread FILE` for each file would print\n"
    "  csv    RFC 4180: one header line, CRLF line ends, fields quoted when they hold a comma, a\n"
    "         quote or a line break, quotes doubled; names are written as their own bytes\n"
    "  jsonl  one JSON object per file: numbers as numbers, switches as booleans, missing columns\n"
    "         left out, columns that failed listed under \"errors\", then the file's \"size\". A\n"
    "         path, directory or name that is not UTF-8 is written with U+FFFD in place of the bad\n"
    "         bytes, and its exact bytes follow in base64 under the same key with \"_base64\" appended.\n"
    "\n"
    "csv and jsonl say for each file whether it is tagged, untagged or unreadable (and why), and\n"
    "have a record for each folder that could not be read.\n"
    "\n"
    "Sharding: a file belongs to shard K of N when the 64-bit FNV-1a hash of its path, as written\n"
    "in the report, is K modulo N. Give every shard the same PATH arguments; the outputs of shards\n"
    "0 to N-1 together hold every row once; run them with --meta, and `kqtagreport --join` puts\n"
    "them together as one scan would have printed them.\n"
    "\n"
    "Exit status: 0 when every file and folder found was checked, 1 when some could not be (the\n"
    "rows and standard error say which), 2 for usage errors or when the output cannot be written,\n"
    "128 + N when stopped by signal N (standard error, the summary and the --meta end record then\n"
    "say that the output is incomplete).\n";

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
    ScanOptions options;
    // hardware_concurrency() may return 0 when the number of cores is not known, and the scan
    // needs at least one job.
    options.jobs = std::max(1u, std::thread::hardware_concurrency());
    // These locals hold what CLI11 reads before it is converted. An empty string means that the
    // option was not given, so an explicitly empty value counts as absent too.
    std::string format = "kq";
    std::string shard;
    bool noProgress = false;
    std::string filesFrom;
    std::string cache;

    CLI::App app(kDescription, "kqtagscan");
    // Options begin with "-" everywhere: on Windows a path may begin with "/".
    app.allow_windows_style_options(false);
    app.footer(kFooter);
    app.get_formatter()->column_width(24);
    app.add_option("PATH", options.paths, "Files and directories to report on");
    // The range check covers a value given on the command line, not the default set above.
    app.add_option("-j,--jobs", options.jobs, "Files read at once (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_option("--format", format, "Output format: kq (default), csv or jsonl")
        ->check(CLI::IsMember({"kq", "csv", "jsonl"}));
    app.add_flag("-L,--follow", options.followLinks,
                 "Follow symbolic links inside the tree (directory cycles are skipped)");
    app.add_flag("--no-progress", noProgress, "No progress line on standard error");
    app.add_flag("--summary", options.summary, "Print totals to standard error at the end");
    app.add_option("--files-from", filesFrom, "Read the files to report on from FILE (- for standard input)");
    app.add_flag("-0,--null", options.nulSeparated, "Entries of --files-from end with NUL, not a line break");
    app.add_option("--shard", shard, "Keep only the files of shard K of N (K from 0 to N-1)");
    app.add_flag("--check", options.check, "csv, jsonl: add 'changed since optimized' and 'copies disagree'");
    app.add_flag("--png", options.png, "Also report PNG files, by their \"kqVl\" tag chunk");
    app.add_flag("--fast", options.fast, "Image tags from the header alone, without decoding the image");
    app.add_flag("--meta", options.meta,
                 "Write a first record (version, start time, operands, options) and a last one (totals) "
                 "for kqtagreport; in kq and csv, each row behind a frame");
    app.add_option("--cache", cache, "Keep rows in the SQLite database FILE; read only changed files again");
    app.set_version_flag("--version", "kqtagscan " KQ_VERSION, "Print the program's version and exit");

    try {
        app.parse(argc, argv);
        if (!shard.empty()) {
            // parseShard gives nothing for text it cannot accept. The throw lands in the
            // ParseError handler below, like a fault found by CLI11 itself.
            options.shard = kq::shard::parseShard(shard);
            if (!options.shard) throw CLI::ValidationError("--shard", "expected K/N with 0 <= K < N");
        }
        if (!filesFrom.empty()) options.filesFrom = filesFrom;
        if (!cache.empty()) options.cache = cache;
        // This has to follow the move of filesFrom into the options, as it tests the moved value.
        if (options.nulSeparated && !options.filesFrom) throw CLI::ValidationError("-0", "needs --files-from");
        // PATH is not marked as required for CLI11, since --files-from can stand in for it; only
        // here are both known.
        if (options.paths.empty() && !options.filesFrom) throw CLI::RequiredError("PATH or --files-from");
        // The format is still the default "kq" when --format was not given, so --check on its own
        // is refused too.
        if (options.check && format == "kq") throw CLI::ValidationError("--check", "needs --format csv or jsonl");
    } catch (const CLI::CallForHelp& help) {
        // CLI11 reports --help and --version by throwing, and app.exit() prints the text. Both
        // types derive from ParseError, so their handlers must stand before that one, or asking
        // for help would end as a usage error.
        return {std::nullopt, app.exit(help) == 0 ? kExitSuccess : kExitUsage};
    } catch (const CLI::CallForVersion& version) {
        return {std::nullopt, app.exit(version) == 0 ? kExitSuccess : kExitUsage};
    } catch (const CLI::ParseError& error) {
        // One line that names the fault, not the whole option list.
        std::string text = "kqtagscan: " + std::string(error.what()) + "\nTry 'kqtagscan --help'\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return {std::nullopt, kExitUsage};
    }
    options.progress = !noProgress;
    options.format = format == "csv"     ? OutputFormat::kCsv
                     : format == "jsonl" ? OutputFormat::kJsonl
                                         : OutputFormat::kKq;
    // The locals bound to the parser are not needed after this point, so the options can be moved
    // out.
    return {std::move(options), kExitSuccess};
}

}  // namespace kq::scan
