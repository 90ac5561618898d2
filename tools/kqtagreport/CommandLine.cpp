/*
 * Turns the arguments into ReportOptions, or into an exit code when the program should end at
 * once. The CLI library fills the options while it parses, and help, version and bad arguments
 * leave it as exceptions, which are mapped to this program's own exit codes. Rules that involve
 * more than one option are applied after that, once all the values are known.
 */
#include "tools/kqtagreport/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>

namespace kq::audit {

namespace {

constexpr const char* kDescription =
    "Writes one self-contained HTML page on a scan from the JSON lines that `kqtagscan --format\n"
    "jsonl --meta` prints: of one scan, or of all the parts of a sharded one, in any order. With\n"
    "--xlsx, or an output FILE ending in .xlsx, writes a workbook instead: the totals, every row\n"
    "with typed cells, the files that need a look and the folders. With --join, prints instead\n"
    "what one kqtagscan run would have printed for the parts, in their format (kq, csv or jsonl),\n"
    "byte for byte.";

constexpr const char* kFooter =
    "Parts must come from the same kqtagscan version, PATHs and options, and be shards 0 to N-1 of\n"
    "one split, each once. A part that does not fit, is cut short or holds something that is not a\n"
    "row ends the run with `kqtagreport: FILE:LINE: what is wrong` and status 1, and so does a part\n"
    "of a stopped scan under --join (a page of one says it is incomplete); a file named by --output\n"
    "is then left as it was. An --output that is one of the parts is refused.\n"
    "\n"
    "Exit status: 0 done, 1 bad input, 2 usage errors or when the output cannot be written.\n";

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
    // The calls below bind their options to these members, so one that is not given keeps its
    // default from ReportOptions.
    ReportOptions options;
    CLI::App app(kDescription, "kqtagreport");
    // Options begin with "-" everywhere: on Windows a path may begin with "/".
    app.allow_windows_style_options(false);
    app.footer(kFooter);
    app.get_formatter()->column_width(24);
    app.set_version_flag("--version", std::string("kqtagreport ") + KQ_VERSION);
    app.add_option("PART", options.parts, "kqtagscan --meta output: files, or - for standard input (the default)");
    app.add_option("-o,--output", options.output, "Write to FILE, whole or not at all (default: standard output)");
    app.add_flag("--join", options.join, "Print the parts joined, as one kqtagscan run would have, instead of a page");
    app.add_flag("--xlsx", options.xlsx, "Write a workbook (.xlsx) instead of a page; the default for FILE.xlsx");
    // For tests of the split across sheets, which would otherwise take a million rows.
    app.add_option("--sheet-rows", options.sheetRows)
        ->group("")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1048575}));
    // A value outside a range is a parse error, so --depth 0 ends with kExitUsage just as an
    // unknown option does.
    app.add_option("--depth", options.depth, "Folders in the table go this deep below each PATH (default 2)")
        ->check(CLI::Range(1u, 64u));
    app.add_option("--limit", options.limit, "At most N files in each list of files that need a look (default 1000)")
        ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // exit prints the text asked for and returns the exception's code, which is 0 for a plain
        // --help.
        return {std::nullopt, app.exit(help) == 0 ? kExitSuccess : kExitUsage};
    } catch (const CLI::CallForVersion& version) {
        return {std::nullopt, app.exit(version) == 0 ? kExitSuccess : kExitUsage};
    } catch (const CLI::ParseError& error) {
        // One line that names the fault, as the other programs write it, not the whole option list.
        std::string text = "kqtagreport: " + std::string(error.what()) + "\nTry 'kqtagreport --help'\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        // The library's own error numbers are not passed on, since callers are promised status 2
        // for usage errors.
        return {std::nullopt, kExitUsage};
    }
    if (options.parts.empty()) options.parts.emplace_back("-");
    // The last five characters, lowered in case, decide: "Report.XLSX" gives ".xlsx" and counts as
    // a workbook. A shorter name has no such ending, and the size check keeps the subtraction from
    // wrapping.
    std::string extension = options.output.size() >= 5 ? options.output.substr(options.output.size() - 5) : "";
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With --join the ending is ignored, so --join -o all.xlsx writes the joined rows to that
    // file; only an explicit --xlsx clashes with --join below.
    if (extension == ".xlsx" && !options.join) options.xlsx = true;
    if (options.xlsx && options.join) {
        std::string text =
            "kqtagreport: --join writes the scan in its own format, not a workbook\nTry 'kqtagreport --help'\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return {std::nullopt, kExitUsage};
    }
    return {std::move(options), kExitSuccess};
}

}  // namespace kq::audit
