#include "tools/kqtagread/ReaderRun.h"

#include <cstdio>
#include <string>

#include "common/Failure.h"
#include "common/PathText.h"
#include "report/FileTagReader.h"
#include "report/ReportColumns.h"

namespace kq::report {

void runReader(const std::vector<std::filesystem::path>& arguments) noexcept {
    try {
        std::string output;
        if (arguments.size() != 1) {
            output = usageText();
        } else if (arguments[0].native() == std::filesystem::path("-h").native()) {
            output = headerText();
        } else {
            FileTagReader reader(arguments[0]);
            output = reader.rowText();
            // A row cut short by something other than the file says so, so that it is not
            // taken for the file's answer.
            for (const Failure& problem : reader.problems()) {
                std::string line = failureMessage("kqtagread", pathText(arguments[0]), problem.what, problem.detail);
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
        std::fwrite(output.data(), 1, output.size(), stdout);
        std::fflush(stdout);
    } catch (...) {}
}

}  // namespace kq::report
