#include "tools/kqtagwrite/WriterRun.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Failure.h"
#include "common/PathText.h"
#include "common/ReplacementFile.h"
#include "common/StopSignals.h"
#include "common/TrustedPath.h"
#include "tools/kqtagwrite/Options.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void print(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// A failure's line on standard error, in the one form every program's messages take.
void complain(const std::string& file, const std::string& what, const std::string& detail = {}) {
    print(stderr, failureMessage("kqtagwrite", file, what, detail) + "\n");
}

}  // namespace

int runWriter(int argc, const char* const* argv) {
    // A stop ends the write at its next safe point with nothing of it left on disk.
    stop::install();
    ParsedCommandLine command = parseCommandLine(argc, argv);
    if (command.outcome == ParsedCommandLine::Outcome::kHelp) {
        print(stdout, helpText());
        return kSuccess;
    }
    if (command.outcome == ParsedCommandLine::Outcome::kVersion) {
        print(stdout, "kqtagwrite " KQ_VERSION "\n");
        return kSuccess;
    }
    auto usageError = [](const std::string& message) {
        print(stderr, "kqtagwrite: " + message + "\nTry 'kqtagwrite --help'\n");
        return kUsage;
    };
    if (command.outcome == ParsedCommandLine::Outcome::kUsageError) return usageError(command.error);
    const std::string file = pathText(command.request.file);
    const TagWriter* writer = writerFor(command.request.file);
    if (writer == nullptr) {
        complain(file, "no tag can be written into this kind of file");
        return kFailed;
    }
    // The path is resolved once, its links judged by their owners; the writers open what was judged.
    auto resolved = std::make_shared<const TrustedPath>(command.request.file, command.request.replacement.links);
    if (!resolved->refusal().empty()) {
        complain(file, resolved->refusal());
        return kFailed;
    }
    command.request.resolved = resolved;
    ReplacementScope replacement(command.request.replacement);
    const TagRequest& request = command.request;
    replacement.checkBeforeCommit([writer, &request](int descriptor, const std::filesystem::path&) {
        return readBackFailure(*writer, request, descriptor);
    });
    WriteOutcome outcome;
    try {
        writer->write(command.request, outcome);
    } catch (const UsageError& error) {
        return usageError(file + ": " + error.what());
    } catch (...) {
        if (int signal = stop::requested()) return stop::exitStatus(signal);
        // The rewrite's own refusal says more than what the writer met on its way out.
        if (!replacement.refusal().empty()) {
            complain(file, "the file was not replaced: " + replacement.refusal());
            return kFailed;
        }
        Failure failure = failureOfWrite(*writer, std::current_exception());
        complain(file, failure.what, failure.detail);
        return kFailed;
    }
    if (int signal = stop::requested()) return stop::exitStatus(signal);
    if (outcome.brokeSignature) {
        complain(file, "warning: the file was digitally signed; its signature no longer verifies");
    }
    return kSuccess;
}

}  // namespace kq::tagwrite
