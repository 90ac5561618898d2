/*
 * Supplies the report tests with their input and runs kqtagreport on it. Input comes in two forms:
 * a directory tree of sample files under awkward names, to be scanned for real, and a part put
 * together in memory from given records, whose end record is counted from them. A finished part
 * can then have its closing keys exchanged to imitate a walk that did or did not finish. The file
 * helpers work on raw bytes, so line breaks and invalid UTF-8 survive.
 */
#include "ReportFixture.h"

#include <fstream>
#include <sstream>

namespace kq::test {

namespace fs = std::filesystem;

// The order matters: fillMixedTree pairs these by index with its list of source files, so a new
// name needs a source of the same kind at the same place.
const std::vector<std::string>& hostileNames() {
    static const std::vector<std::string> names = {
        "<img src=x onerror=alert(1)>.pdf", "</script><script>alert(2)</script>.docx",
        "\"quoted\" & 'single'.docx",       "line\nbreak.doc",
        "rtl\xE2\x80\xAEgpj.exe.pdf",       "not-utf8-\xFF\xFE.jpg",
        "comma,\"and\"\r\nquote.xlsx",
    };
    return names;
}

void fillMixedTree(ScanTree& tree, const std::string& top) {
    const fs::path examples = KQ_EXAMPLES_DIR;
    const std::vector<std::string> kinds = {"budget.xls",          "budget.xlsx",         "letter.doc",
                                            "letter.docx",         "slides.ppt",          "slides.pptx",
                                            "photo-tagged.jpg",    "photo-untagged.jpg",  "report-tagged.pdf",
                                            "report-untagged.pdf", "letter-untagged.docx"};
    for (const std::string& name : kinds) tree.copy(examples / name, top + "/" + name);
    // "a/..." comes before "a.pdf" in the walk but after it in plain byte order.
    tree.copy(examples / "report-tagged.pdf", top + "/a.pdf");
    tree.copy(examples / "letter.doc", top + "/a/inner.doc");
    tree.copy(examples / "letter.docx", top + "/a/b/deep.docx");
    tree.copy(examples / "budget.xlsx", top + "/a-b/side.xlsx");
    tree.copy(examples / "photo-tagged.jpg", top + "/A/upper.jpg");
    // Odd numbers are PDFs and even ones Word files, dealt over five folders: 7 becomes
    // many/d2/f7.pdf. Each folder so holds both kinds.
    for (int i = 0; i < 24; ++i) {
        tree.copy(examples / (i % 2 ? "report-untagged.pdf" : "letter.docx"),
                  top + "/many/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + (i % 2 ? ".pdf" : ".docx"));
    }
    const std::vector<std::string> sources = {"report-tagged.pdf",   "letter.docx",      "letter.docx", "letter.doc",
                                              "report-untagged.pdf", "photo-tagged.jpg", "budget.xlsx"};
    for (std::size_t i = 0; i < hostileNames().size(); ++i) {
        // As a folder too, for the folder table.
        tree.copy(examples / sources[i], top + "/odd \"dir\",\n<b>/" + hostileNames()[i] + "/" + hostileNames()[i]);
    }
    // Starts with the ZIP signature, as a real .docx does, but no archive follows.
    tree.write(top + "/damaged.docx", "PK\x03\x04 not really");
    tree.write(top + "/notes.txt", "not a kind with rows");
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ProgramResult runReport(const std::vector<std::string>& arguments, const fs::path& directory) {
    return runProgram(std::string(KQ_BIN_DIR) + "/kqtagreport", arguments, directory.string());
}

// Records are sorted by searching their text, so the keys must be spelled without spaces. Folder
// records count as rows but not as files: two file rows, one of them unreadable, and one folder
// give files_seen 2, rows 3, unreadable_files 1 and unreadable_directories 1.
std::string jsonlPart(const std::vector<std::string>& records, const std::string& endKeys, const std::string& scanKeys,
                      bool check) {
    std::size_t files = 0, unreadableFiles = 0, folders = 0;
    for (const std::string& record : records) {
        if (record.find("\"kind\":\"directory\"") != std::string::npos) {
            ++folders;
            continue;
        }
        ++files;
        unreadableFiles += record.find("\"status\":\"unreadable\"") != std::string::npos;
    }
    std::string part =
        "{\"kqtagscan_scan\":{\"version\":\"1.0.0\",\"started\":\"2026-12-19T10:00:00Z\",\"format\":"
        "\"jsonl\",\"paths\":[\"s\"],\"follow\":false,\"check\":" +
        std::string(check ? "true" : "false") + ",\"png\":false,\"fast\":false" + scanKeys + "}}\n";
    for (const std::string& record : records) part += record + "\n";
    part += "{\"kqtagscan_end\":{\"files_seen\":" + std::to_string(files) + ",\"files_read\":" + std::to_string(files) +
            ",\"rows\":" + std::to_string(records.size()) + ",\"unreadable_files\":" + std::to_string(unreadableFiles) +
            ",\"unreadable_in_walk\":0,\"unreadable_directories\":" + std::to_string(folders) + endKeys + "}}\n";
    return part;
}

std::string withEndKeys(const std::string& part, const std::string& keys) {
    // Searched from the back, so the same text inside an earlier record is not taken for the end
    // record.
    std::size_t end = part.rfind("{\"kqtagscan_end\":");
    std::size_t close = part.rfind("}}");
    if (end == std::string::npos || close == std::string::npos || close < end) return part;
    std::size_t complete = part.find(",\"complete\":", end);
    // Everything from "complete" up to the closing braces is dropped; without that key nothing is,
    // and `keys` go in just before the braces. They must therefore be empty or start with a comma.
    std::size_t cut = complete == std::string::npos ? close : complete;
    return part.substr(0, cut) + keys + part.substr(close);
}

}  // namespace kq::test
