#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/kqtagwrite/TagRequest.h"

namespace kq::tagwrite {

// One command-line option. The table of these is the only definition of the options: parsing
// and --help both come from it.
struct OptionDefinition {
    const char* name;       // without the leading "--"
    const char* valueName;  // shown in --help; null for a switch, which takes no value
    const char* help;
    // Stores the value in the request; false when the value is not acceptable.
    bool (*apply)(TagRequest& request, std::string_view value);
};

std::span<const OptionDefinition> optionTable();
std::string helpText();

struct ParsedCommandLine {
    enum class Outcome { kRun, kHelp, kVersion, kUsageError } outcome = Outcome::kUsageError;
    TagRequest request;
    std::string error;  // for kUsageError
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace kq::tagwrite
