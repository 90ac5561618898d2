#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "tools/kqtagreport/CommandLine.h"
#include "tools/kqtagreport/OutputFile.h"
#include "tools/kqtagreport/PartError.h"
#include "tools/kqtagreport/PartMerger.h"
#include "tools/kqtagreport/ReportPage.h"
#include "tools/kqtagreport/ScanTotals.h"

namespace {

using namespace kq::reportgen;

// Descriptors of the parts, closed when the run ends.
class OpenParts {
public:
    ~OpenParts() {
        for (int fd : fds_) ::close(fd);
    }
    int open(const std::string& name) {
        if (name == "-") return 0;
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), name);
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

void complain(const std::string& text) { std::cerr << "kqtagreport: " << text << "\n"; }

int run(const ReportOptions& options) {
    OpenParts open;
    std::vector<std::unique_ptr<PartReader>> parts;
    for (const std::string& name : options.parts) {
        int fd = 0;
        try {
            fd = open.open(name);
        } catch (const std::system_error& error) {
            complain(name + ": " + error.code().message());
            return kExitBadInput;
        }
        parts.push_back(std::make_unique<PartReader>(name == "-" ? "standard input" : name, fd));
        parts.back()->keepText(options.join);
    }
    std::size_t partCount = parts.size();
    PartMerger merger(std::move(parts));
    const ScanHeader& scan = merger.scan();
    if (!options.join && scan.format != PartFormat::kJsonl) {
        throw PartError(options.parts.front(), 1,
                        "a scan in " + scan.formatName + "; the report reads --format jsonl (--join joins any format)");
    }

    std::unique_ptr<OutputFile> out;
    try {
        out = std::make_unique<OutputFile>(options.output);
    } catch (const std::system_error& error) {
        complain(options.output + ": " + error.code().message());
        return kExitUsage;
    }
    try {
        if (options.join) {
            out->write(merger.headerText());
            while (const PartRow* row = merger.next()) {
                out->write(row->text);
                if (out->pipeClosed()) return kExitSuccess;
            }
        } else {
            ScanTotals totals(scan, options.depth, options.limit);
            while (const PartRow* row = merger.next()) totals.add(*row);
            out->write(renderPage(scan, merger.totals(), totals, PageOptions{options.depth, partCount}));
        }
        out->commit();
    } catch (const std::system_error& error) {
        complain((options.output.empty() ? std::string("standard output") : options.output) + ": " +
                 error.code().message());
        return kExitUsage;
    }
    return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    try {
        return run(*parsed.options);
    } catch (const PartError& error) {
        complain(error.message());
        return kExitBadInput;
    } catch (const std::bad_alloc&) {
        complain("out of memory");
        return kExitUsage;
    }
}
