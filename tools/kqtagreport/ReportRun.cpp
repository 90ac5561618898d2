/*
 * Turns the parts named on the command line into one output: a joined scan, a workbook or an HTML
 * page. Parts are opened first and the output is checked against them; the merger then yields
 * their rows one at a time to whichever form was chosen. Rows can be taken only once, so totals
 * and workbook are filled in the same loop, and the merger's end totals and stopped parts are
 * asked for after it. The output is committed last, and an error on the way becomes one message
 * and an exit status.
 */
#include <iostream>
#include <memory>
#include <system_error>

#include "common/Failure.h"
#include "tools/kqtagreport/AuditWorkbook.h"
#include "tools/kqtagreport/CommandLine.h"
#include "tools/kqtagreport/OutputFile.h"
#include "tools/kqtagreport/PartError.h"
#include "tools/kqtagreport/PartFiles.h"
#include "tools/kqtagreport/PartMerger.h"
#include "tools/kqtagreport/ReportPage.h"
#include "tools/kqtagreport/ReportRun.h"
#include "tools/kqtagreport/ScanTotals.h"
#include "tools/kqtagreport/ScratchFolder.h"

namespace {

using namespace kq::audit;

std::string partName(const std::string& name) { return name == "-" ? "standard input" : name; }
std::string outputName(const std::string& name) { return name.empty() || name == "-" ? "standard output" : name; }

// In the one form of every program's messages; `path` is a part, the output, or "FILE:LINE".
void complain(const std::string& path, const std::string& what) {
    std::cerr << kq::failureMessage("kqtagreport", path, what) << "\n";
}

// The library writes the workbook to a name of its choosing, in a folder nobody else can touch;
// the finished file then goes out as the page does, whole or not at all.
void writeWorkbook(const ReportOptions& options, PartMerger& merger, OutputFile& out) {
    const ScanHeader& scan = merger.scan();
    ScratchFolder scratch;
    const std::string name = "audit.xlsx";
    // The limit of 0 leaves the attention lists without entries, while their totals and the other
    // counters still grow.
    ScanTotals totals(scan, options.depth, 0);
    {
        // The inner block destroys the book before copyTo below reads the file that it wrote.
        AuditWorkbook book(scan, scratch.path() + "/" + name, scratch.path(),
                           options.sheetRows == 0 ? AuditWorkbook::kMaxRowsPerSheet : options.sheetRows);
        while (const PartRow* row = merger.next()) {
            totals.add(*row);
            book.add(*row);
        }
        WorkbookOptions about;
        about.depth = options.depth;
        about.partCount = options.parts.size();
        // Read after the loop, once the merger has run out of rows and so has met each stopped
        // part.
        about.incomplete = merger.stoppedParts();
        book.finish(merger.totals(), totals, about);
    }
    scratch.copyTo(name, out);
}

int run(const ReportOptions& options) {
    OpenParts open;
    std::vector<std::unique_ptr<PartReader>> parts;
    for (const std::string& name : options.parts) {
        try {
            open.open(name);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::is_a_directory) {
                complain(partName(name), "a directory, not a part: name the files that kqtagscan --meta wrote");
            } else {
                complain(partName(name), error.code().message());
            }
            return kExitBadInput;
        }
    }
    // Before a part is read, so that nothing is written either.
    if (auto same = inputNamedBy(options.output, open.descriptors())) {
        // The index counts descriptors, and it fits options.parts because the loop above opened
        // one part per name, in order, or returned.
        const std::string& part = options.parts[*same];
        complain(options.output, "the same file as the part " +
                                     (part == "-" ? std::string("read from standard input") : part) +
                                     ", which the output would replace");
        return kExitUsage;
    }
    for (std::size_t i = 0; i < options.parts.size(); ++i) {
        // The readers use descriptors held by `open`, which is declared before them and the merger
        // and is therefore destroyed after both.
        parts.push_back(std::make_unique<PartReader>(partName(options.parts[i]), open.descriptors()[i]));
        parts.back()->keepText(options.join);
        parts.back()->refuseIncomplete(options.join);
    }
    // Counted now, since the move on the next line leaves the vector empty.
    std::size_t partCount = parts.size();
    PartMerger merger(std::move(parts));
    const ScanHeader& scan = merger.scan();
    if (!options.join && scan.format != PartFormat::kJsonl) {
        throw PartError(partName(options.parts.front()), 1,
                        "a scan in " + scan.formatName + "; the report reads --format jsonl (--join joins any format)");
    }

    // Held by pointer so that it can be built inside its own try block, where a refusal gets its
    // own message, and still live through the writing below.
    std::unique_ptr<OutputFile> out;
    try {
        out = std::make_unique<OutputFile>(options.output);
    } catch (const OutputRefused& error) {
        complain(outputName(options.output), error.what());
        return kExitUsage;
    } catch (const std::system_error& error) {
        complain(outputName(options.output), error.code().message());
        return kExitUsage;
    }
    try {
        if (options.join) {
            out->write(merger.headerText());
            while (const PartRow* row = merger.next()) {
                out->write(row->text);
                // Whoever read the pipe has gone, so the remaining rows are not merged; this ends
                // as a success and skips the commit.
                if (out->pipeClosed()) return kExitSuccess;
            }
        } else if (options.xlsx) {
            writeWorkbook(options, merger, *out);
        } else {
            ScanTotals totals(scan, options.depth, options.limit);
            while (const PartRow* row = merger.next()) totals.add(*row);
            PageOptions page;
            page.depth = options.depth;
            page.partCount = partCount;
            page.incomplete = merger.stoppedParts();
            out->write(renderPage(scan, merger.totals(), totals, page));
        }
        // Reached only when the chosen form was written in full; an exception above jumps past it.
        out->commit();
    } catch (const std::system_error& error) {
        complain(outputName(options.output), error.code().message());
        return kExitUsage;
    } catch (const WorkbookError& error) {
        complain(outputName(options.output), error.message());
        return kExitUsage;
    }
    return kExitSuccess;
}

}  // namespace

namespace kq::audit {

// Maps what leaves run to an exit status: a PartError carries its own place and means bad input,
// while running out of memory has no path to name.
int reportMain(int argc, char** argv) {
    ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    try {
        return run(*parsed.options);
    } catch (const PartError& error) {
        complain(error.place(), error.whatIsWrong());
        return kExitBadInput;
    } catch (const std::bad_alloc&) {
        complain({}, "out of memory");
        return kExitUsage;
    }
}

}  // namespace kq::audit
