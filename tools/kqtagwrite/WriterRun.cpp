#include "tools/kqtagwrite/WriterRun.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Exception.h"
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
        print(stderr, "kqtagwrite: " + file + ": no tag can be written into this kind of file\n");
        return kFailed;
    }
    // The path is resolved once, its links judged by their owners; the writers open what was judged.
    auto resolved = std::make_shared<const TrustedPath>(command.request.file, command.request.replacement.links);
    if (!resolved->refusal().empty()) {
        print(stderr, "kqtagwrite: " + file + ": " + resolved->refusal() + "\n");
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
        // Writers behind the PDF library's interface report only that they failed.
        std::string reason = replacement.refusal().empty()
                                 ? describeFailure(*writer, std::current_exception())
                                 : ReplacementRefusedException().message() + ": " + replacement.refusal();
        print(stderr, "kqtagwrite: " + file + ": " + reason + "\n");
        return kFailed;
    }
    if (int signal = stop::requested()) return stop::exitStatus(signal);
    if (outcome.brokeSignature) {
        print(stderr,
              "kqtagwrite: " + file + ": warning: the file was digitally signed; its signature no longer verifies\n");
    }
    return kSuccess;
}

}  // namespace kq::tagwrite
