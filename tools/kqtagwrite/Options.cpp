/*
 * Turns the program's arguments into a TagRequest and builds the help text. The parser looks each
 * option up in a constant table and calls the row's function, which checks the value and stores it
 * in the request, or returns false and leaves the request as it was. Values are judged one at a
 * time during the loop; whether the options suit the kind of file is asked only after it, once the
 * one FILE is known. The request's optional fields stay empty unless named, which is how the
 * writers tell "off" or 0 from "not given".
 */
#include "tools/kqtagwrite/Options.h"

#include <array>
#include <charconv>
#include <limits>

#include "common/PathText.h"
#include "common/TrustedPath.h"
#include "filetag/TagEncoding.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

// The whole text must be one plain decimal number within low to high, both included. The sign test
// comes first because from_chars accepts a minus, so "-0" would otherwise pass as 0. With a range
// of 0 to 15, "15" gives 15, "16" is out of range, "15x" leaves end short of the text's end, and a
// number too large for the type comes back as an error.
template <typename Number>
std::optional<Number> decimal(std::string_view text, Number low, Number high) {
    Number value{};
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

// Exact and case-sensitive: "On", "1" or an empty text gives no value, which the callers report as
// a bad one.
std::optional<bool> onOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// The field is a template argument, not a parameter, so each instantiation is a plain function
// that fits the table's apply pointer.
template <std::optional<bool> PdfChanges::*Field>
bool setPdfSwitch(TagRequest& request, std::string_view value) {
    auto parsed = onOff(value);
    if (!parsed) return false;
    request.pdf.*Field = parsed;
    return true;
}

template <std::optional<int32_t> PdfChanges::*Field, int32_t High>
bool setPdfNumber(TagRequest& request, std::string_view value) {
    auto parsed = decimal<int32_t>(value, 0, High);
    if (!parsed) return false;
    request.pdf.*Field = parsed;
    return true;
}

template <std::optional<bool> SettingsChanges::*Field>
bool setSwitch(TagRequest& request, std::string_view value) {
    auto parsed = onOff(value);
    if (!parsed) return false;
    request.settings.*Field = parsed;
    return true;
}

// Settings numbers are stored in 16 bits, the JPEG quality in 4.
template <std::optional<int32_t> SettingsChanges::*Field, int32_t High>
bool setNumber(TagRequest& request, std::string_view value) {
    auto parsed = decimal<int32_t>(value, 0, High);
    if (!parsed) return false;
    request.settings.*Field = parsed;
    return true;
}

// Kept apart from the settings, since only images have this bit; imageUsageError refuses it for
// other files once FILE is known.
bool setOptimized(TagRequest& request, std::string_view value) {
    auto parsed = onOff(value);
    if (!parsed) return false;
    request.optimized = parsed;
    return true;
}

bool setVersion(TagRequest& request, std::string_view value) {
    // The stored reader is lenient; the command line takes only the exact text form.
    auto parsed = filetag::tagcodec::versionFromText(value);
    // Turning the parsed version back into text and comparing refuses any spelling the reader
    // accepts but would not itself produce.
    if (!parsed || filetag::tagcodec::versionToText(*parsed) != value) return false;
    request.version = parsed;
    return true;
}

// The upper limit is the type's own, so only a number that overflows 64 signed bits is too large
// here.
bool setLastOptimizedSize(TagRequest& request, std::string_view value) {
    auto parsed = decimal<int64_t>(value, 0, std::numeric_limits<int64_t>::max());
    if (!parsed) return false;
    request.lastOptimizedSize = filetag::IFileTag::LastOptimizedSize{*parsed};
    return true;
}

// For this and the other switches the parser passes an empty value, which is ignored; being named
// is what counts.
bool allowOwnerChange(TagRequest& request, std::string_view) {
    request.replacement.allowOwnerChange = true;
    return true;
}

// Also rules out the fallback for a signed PDF: when the update cannot be built, the PDF writer
// fails instead of rewriting the file.
bool writeIncrementally(TagRequest& request, std::string_view) {
    request.incremental = true;
    return true;
}

// A permission, not an order: a signed PDF that can take an incremental update still gets one.
bool breakSignatures(TagRequest& request, std::string_view) {
    request.breakSignatures = true;
    return true;
}

bool breakHardLinks(TagRequest& request, std::string_view) {
    request.replacement.allowBreakingLinks = true;
    return true;
}

// The last of the two link options given wins.
bool followAnyLink(TagRequest& request, std::string_view) {
    request.replacement.links = LinkTrust::kAny;
    return true;
}

bool followNoLink(TagRequest& request, std::string_view) {
    request.replacement.links = LinkTrust::kNone;
    return true;
}

// Writers for other containers add their options here; each reads the request fields it knows.
constexpr std::array kOptions = {
    OptionDefinition{"tag-version", "D|SMAJOR.MINOR.BUILD",
                     "optimizer version, D for the desktop and S for the server edition (e.g. D7.0.5)", setVersion},
    OptionDefinition{"last-optimized-size", "BYTES", "file size right after the optimization", setLastOptimizedSize},
    OptionDefinition{"crop", "on|off", "settings: crop", setSwitch<&SettingsChanges::crop>},
    OptionDefinition{"flatten", "on|off", "settings: flatten", setSwitch<&SettingsChanges::flatten>},
    OptionDefinition{"allow-resizing", "on|off", "settings: allow resizing",
                     setSwitch<&SettingsChanges::allowResizing>},
    OptionDefinition{"allow-jpeg", "on|off", "settings: allow JPEG", setSwitch<&SettingsChanges::allowJPEG>},
    OptionDefinition{"jpeg-quality", "0-15", "settings: JPEG quality (also an image tag's)",
                     setNumber<&SettingsChanges::jpegQuality, 15>},
    OptionDefinition{"optimized", "on|off", "JPEG, PNG: the image tag's optimized bit", setOptimized},
    OptionDefinition{"dpi", "0-65535", "settings: resolution in dots per inch",
                     setNumber<&SettingsChanges::dpi, 65535>},
    OptionDefinition{"target-width", "0-65535", "settings: target width",
                     setNumber<&SettingsChanges::targetWidth, 65535>},
    OptionDefinition{"target-height", "0-65535", "settings: target height",
                     setNumber<&SettingsChanges::targetHeight, 65535>},
    // A PDF's tag records version 7.9.9 and its measured size; these name the rest.
    OptionDefinition{"server", nullptr, "PDF: record the server edition", setServer},
    OptionDefinition{"desktop", nullptr, "PDF: record the desktop edition (the default)", setDesktop},
    OptionDefinition{"level", "0-15", "PDF settings: level", setPdfNumber<&PdfChanges::level, 15>},
    OptionDefinition{"amount", "0-65535", "PDF settings: amount", setPdfNumber<&PdfChanges::amount, 65535>},
    OptionDefinition{"delete-piece-info", "on|off", "PDF settings: delete piece info",
                     setPdfSwitch<&PdfChanges::deletePieceInfo>},
    OptionDefinition{"incremental", nullptr,
                     "PDF: append the tag as an incremental update, keeping every byte of the file (as a signed "
                     "PDF always is)",
                     writeIncrementally},
    // Without these a write that cannot keep the owner, or would split hard links, is refused.
    OptionDefinition{"allow-owner-change", nullptr,
                     "write even when the file's owner or group cannot be kept (the writer becomes its owner)",
                     allowOwnerChange},
    OptionDefinition{"break-hard-links", nullptr, "write a file that has other hard links (they keep the old content)",
                     breakHardLinks},
    OptionDefinition{"break-signatures", nullptr,
                     "write a signed file whose signature the write cannot keep (it no longer verifies)",
                     breakSignatures},
    // Without these a symbolic link on the way to FILE is followed only when the caller owns it, in
    // a folder only the caller or root can change.
    OptionDefinition{"follow-any-link", nullptr, "follow symbolic links on the way to FILE whoever owns them",
                     followAnyLink},
    OptionDefinition{"no-follow", nullptr, "refuse FILE when any symbolic link lies on the way to it", followNoLink},
};

// The name comes without dashes and must match in full; abbreviations are not found.
const OptionDefinition* findOption(std::string_view name) {
    for (const OptionDefinition& option : kOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

}  // namespace

// The table has static storage, so the span stays valid for the program's whole run.
std::span<const OptionDefinition> optionTable() { return kOptions; }

std::string helpText() {
    std::string text =
        "usage: kqtagwrite [OPTION VALUE]... FILE\n"
        "\n"
        "Writes the optimization tag of FILE. The existing tag is kept except for the records and\n"
        "settings that options name; a settings option starts from the stored settings, or from all\n"
        "zero when there are none. At least one option is required; a value may also follow an\n"
        "option after \"=\" (--dpi=150).\n"
        "\n"
        "Options:\n";
    std::size_t width = 0;
    for (const OptionDefinition& option : kOptions) {
        // The extra one is the space between the option and its value name.
        std::size_t valueWidth = option.valueName == nullptr ? 0 : std::string_view(option.valueName).size() + 1;
        // The 2 is for the leading dashes. For tag-version that makes 11 + 21 + 2 = 34, the widest
        // row.
        width = std::max(width, std::string_view(option.name).size() + valueWidth + 2);
    }
    for (const OptionDefinition& option : kOptions) {
        std::string left = std::string("--") + option.name;
        if (option.valueName != nullptr) left += std::string(" ") + option.valueName;
        // width is at least left.size(), so the unsigned subtraction cannot wrap. The widest row
        // gets two spaces before its help; "--dpi 0-65535", 13 characters long, gets 34 - 13 + 2 =
        // 23.
        text += "  " + left + std::string(width - left.size() + 2, ' ') + option.help + "\n";
    }
    // This and --version are handled by the parser itself and have no row in the table, so they
    // did not count towards width; the padding relies on some row being at least as long.
    std::string help = "--help";
    text += "  " + help + std::string(width - help.size() + 2, ' ') + "print this help and exit\n";
    std::string version = "--version";
    text += "  " + version + std::string(width - version.size() + 2, ' ') + "print the program's version and exit\n";
    text += "\n";
    text += TrustedPath::callersOwnRule();
    text +=
        "The new file is read back, and replaces FILE only when its tag reads as written.\n"
        "\n"
        "Exit status: 0 when the tag was written, 1 when writing failed, 2 for a usage error.\n";
    return text;
}

// Stops at the first error, or at the first request for help or the version, so what stands later
// is not looked at. The request is complete only when the outcome is kRun.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    ParsedCommandLine result;
    // Returns a copy of the result with whatever fields were already set, so callers must look at
    // the outcome before the request.
    auto fail = [&](std::string message) {
        result.outcome = ParsedCommandLine::Outcome::kUsageError;
        result.error = std::move(message);
        return result;
    };
    bool onlyFiles = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // An empty argument and a lone "-" count as file names, as does everything after "--".
        if (onlyFiles || argument.size() < 2 || argument.substr(0, 1) != "-") {
            files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            onlyFiles = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            result.outcome = ParsedCommandLine::Outcome::kHelp;
            return result;
        }
        if (argument == "--version") {
            result.outcome = ParsedCommandLine::Outcome::kVersion;
            return result;
        }
        // A file name that starts with a dash therefore needs "--" before it.
        if (argument.substr(0, 2) != "--") return fail("unknown option " + std::string(argument));
        std::string_view name = argument.substr(2);
        std::optional<std::string_view> value;
        // Splits at the first "=", so a value may hold more of them: "dpi=150" becomes "dpi" and
        // "150". "--dpi=" has a value, an empty one, and so does not take the next argument.
        if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionDefinition* option = findOption(name);
        if (option == nullptr) return fail("unknown option --" + std::string(name));
        // An option without a value name is a switch: present or not.
        if (option->valueName == nullptr) {
            // Even "--server=" is refused, because an empty value is still a value.
            if (value) return fail("option --" + std::string(name) + " takes no value");
            value = "";
        }
        if (!value) {
            if (i + 1 >= argc) return fail("option --" + std::string(name) + " needs a value");
            // The next argument is taken whatever it looks like: "--dpi --crop on" fails with
            // '--crop' as an invalid value for --dpi. Advancing i keeps it from being parsed
            // again.
            value = argv[++i];
        }
        // A repeated option overwrites the earlier value. The message below adds valueName, which
        // is null for a switch, so a switch's function must return true.
        if (!option->apply(result.request, *value)) {
            return fail("invalid value '" + std::string(*value) + "' for --" + std::string(name) + " (" +
                        option->valueName + ")");
        }
    }
    if (files.size() != 1) return fail(files.empty() ? "no FILE given" : "only one FILE may be given");
    if (!result.request.changesSomething()) return fail("nothing to write: name at least one record");
    // Must be set before the two checks below, which find the kind of file from it.
    result.request.file = pathFromText(files.front());
    if (auto error = kindUsageError(result.request)) return fail(*error);
    if (auto error = imageUsageError(result.request)) return fail(*error);
    result.outcome = ParsedCommandLine::Outcome::kRun;
    return result;
}

// The tests ask whether a field was named, not whether it is on, so "off" and 0 are stored too.
// With stored crop on and dpi 150, a request for dpi 96 gives crop on and dpi 96. Applying it
// twice changes nothing more, which the Office read-back relies on: settings read from the new
// file must stay equal after it.
void SettingsChanges::applyTo(filetag::IFileTag::SettingsInfo& s) const {
    if (crop) s.crop = *crop;
    if (flatten) s.flatten = *flatten;
    if (allowResizing) s.allowResizing = *allowResizing;
    if (allowJPEG) s.allowJPEG = *allowJPEG;
    if (jpegQuality) s.jpegQuality = *jpegQuality;
    if (dpi) s.dpi = *dpi;
    if (targetWidth) s.targetWidth = *targetWidth;
    if (targetHeight) s.targetHeight = *targetHeight;
}

}  // namespace kq::tagwrite
