#include "ReportFixture.h"

#include <fstream>
#include <sstream>

namespace kq::testing {

namespace fs = std::filesystem;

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
    tree.write(top + "/damaged.docx", "PK\x03\x04 not really");
    tree.write(top + "/notes.txt", "not a kind with rows");
}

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

}  // namespace kq::testing
