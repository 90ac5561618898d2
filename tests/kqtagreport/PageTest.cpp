// The page: its totals are kqtagscan's --summary, and names from the share stay text.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ReportFixture.h"
#include "shard/ShardFilter.h"
#include "tools/kqtagreport/FlatJson.h"
#include "tools/kqtagreport/Sha256.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

// "  label: N" lines of the summary, the nesting kept in the key ("tagged/word").
std::map<std::string, std::uint64_t> summaryCounts(const std::string& text) {
    std::map<std::string, std::uint64_t> counts;
    std::istringstream lines(text);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        std::size_t indent = line.find_first_not_of(' ');
        std::size_t colon = line.rfind(": ");
        if (indent == std::string::npos || line == "kqtagscan summary") continue;
        if (colon == std::string::npos) {
            section = line.substr(indent);
            continue;
        }
        std::string label = line.substr(indent, colon - indent);
        if (indent == 2) section = label;
        std::string key = indent == 2 ? label : section + "/" + label;
        counts[key] = std::stoull(line.substr(colon + 2));
    }
    return counts;
}

std::string cardValue(const std::string& page, const std::string& key) {
    std::smatch match;
    std::regex card("data-key=\"" + key + "\">([^<]*)<");
    return std::regex_search(page, match, card) ? match[1].str() : "(none)";
}

nlohmann::json embeddedTotals(const std::string& page) {
    std::string open = "<script type=\"application/json\" id=\"kq-totals\">";
    std::size_t start = page.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    return nlohmann::json::parse(page.substr(start, page.find("</script>", start) - start));
}

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override { fillMixedTree(tree_, "top"); }
    ScanTree tree_;
};

TEST_F(PageTest, TotalsEqualTheScanSummaryForOneScanAndForShards) {
    // A missing operand is an unreadable file that the walk meets, in every shard.
    std::vector<std::string> scan = {"--no-progress", "--format", "jsonl", "--check", "top", "gone.pdf"};
    std::vector<std::string> summaryRun = scan;
    summaryRun.push_back("--summary");
    ProgramResult summary = runScanner(summaryRun, tree_.root());
    ASSERT_EQ(summary.exitCode, 1) << summary.err;
    auto expected = summaryCounts(summary.err.substr(summary.err.find("kqtagscan summary")));
    ASSERT_GT(expected["tagged"], 0u);
    ASSERT_GE(expected["unreadable files"], 1u);  // the missing operand, and damaged files where rows say so

    std::vector<std::vector<std::string>> inputs(2);
    std::vector<std::string> whole = scan;
    whole.push_back("--meta");
    writeFile(tree_.root() / "whole.jsonl", runScanner(whole, tree_.root()).out);
    inputs[0] = {"whole.jsonl"};
    for (int k = 0; k < 4; ++k) {
        std::vector<std::string> part = whole;
        part.insert(part.end(), {"--shard", std::to_string(k) + "/4"});
        std::string name = "part" + std::to_string(k) + ".jsonl";
        writeFile(tree_.root() / name, runScanner(part, tree_.root()).out);
        inputs[1].push_back(name);
    }
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.front());
        std::vector<std::string> arguments = input;
        arguments.insert(arguments.end(), {"-o", "page.html"});
        ProgramResult report = runReport(arguments, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        std::string page = readFile(tree_.root() / "page.html");
        nlohmann::json totals = embeddedTotals(page);
        for (auto [label, key] : {std::pair{"files seen", "files_seen"},
                                  {"files read", "files_read"},
                                  {"rows written", "rows"},
                                  {"tagged", "tagged"},
                                  {"changed since optimization", "changed_since_optimized"},
                                  {"unreadable files", "unreadable_files"},
                                  {"unreadable directories", "unreadable_directories"}}) {
            EXPECT_EQ(cardValue(page, key), std::to_string(expected.at(label))) << label;
            EXPECT_EQ(totals.value(key, -1), static_cast<long long>(expected.at(label))) << label;
        }
        std::size_t kinds = 0, versions = 0;
        for (const auto& [key, count] : expected) {
            if (key.starts_with("tagged/")) {
                ++kinds;
                EXPECT_EQ(totals["tagged_by_kind"].value(key.substr(7), -1), static_cast<long long>(count)) << key;
            } else if (key.starts_with("tagged by version/")) {
                ++versions;
                EXPECT_EQ(totals["tagged_by_version"].value(key.substr(18), -1), static_cast<long long>(count)) << key;
            }
        }
        EXPECT_EQ(totals["tagged_by_kind"].size(), kinds);
        EXPECT_EQ(totals["tagged_by_version"].size(), versions);
        EXPECT_GT(versions, 1u);
    }
}

// The bytes on the page are those the files take on disk, tagged, untagged and unreadable alike,
// for the whole scan and for each folder.
TEST_F(PageTest, BytesAreTheSizesOfEveryFileScanned) {
    std::string part = runScanner({"--no-progress", "--meta", "--format", "jsonl", "top"}, tree_.root()).out;
    writeFile(tree_.root() / "scan.jsonl", part);
    std::uint64_t onDisk = 0, inMany = 0;
    std::size_t rows = 0;
    std::istringstream lines(part);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json row = nlohmann::json::parse(line);
        if (!row.contains("path")) continue;
        std::string path = row["path"];
        if (row.contains("path_base64")) {
            ASSERT_TRUE(audit::decodeBase64(row["path_base64"].get<std::string>(), path));
        }
        std::uint64_t size = fs::file_size(tree_.root() / path);
        onDisk += size;
        if (path.starts_with("top/many/")) inMany += size;
        ++rows;
    }
    ASSERT_GT(rows, 40u);
    ProgramResult report = runReport({"scan.jsonl", "--depth", "1"}, tree_.root());
    ASSERT_EQ(report.exitCode, 0) << report.err;
    EXPECT_EQ(embeddedTotals(report.out).value("bytes", std::uint64_t{0}), onDisk);
    EXPECT_NE(report.out.find("<span class=\"l\">in the files scanned</span>"), std::string::npos);
    EXPECT_NE(report.out.find("<th scope=\"row\" class=\"path\">many</th>"), std::string::npos);
    std::regex manyRow(
        "<th scope=\"row\" class=\"path\">many</th>(<td[^>]*>[^<]*</td>){4}<td class=\"num\" data-v=\"([0-9]+)\">");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(report.out, match, manyRow));
    EXPECT_EQ(std::stoull(match[2].str()), inMany);
}

TEST_F(PageTest, HostileNamesStayTextAndOnlyThePagesOwnScriptRuns) {
    writeFile(tree_.root() / "scan.jsonl",
              runScanner({"--no-progress", "--meta", "--check", "--format", "jsonl", "top"}, tree_.root()).out);
    ProgramResult report = runReport({"scan.jsonl", "--depth", "3"}, tree_.root());
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::string& page = report.out;

    // Exactly two script elements: the totals as data, and the page's own code.
    std::size_t scripts = 0;
    for (std::size_t at = 0; (at = page.find("<script", at)) != std::string::npos; ++at) ++scripts;
    EXPECT_EQ(scripts, 2u);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("alert(2)</script>"), std::string::npos);
    // Shown as text, each character visible for what it is.
    for (const char* shown : {"&lt;img src=x onerror=alert(1)&gt;.pdf", "&lt;/script&gt;&lt;script&gt;alert(2)",
                              "&quot;quoted&quot; &amp; &#39;single&#39;.docx", "line\u27E8U+000A\u27E9break.doc",
                              "rtl\xE2\x9F\xA8U+202E\xE2\x9F\xA9gpj.exe.pdf", "not-utf8-\xEF\xBF\xBD\xEF\xBF\xBD.jpg",
                              "odd &quot;dir&quot;,\xE2\x9F\xA8U+000A\xE2\x9F\xA9&lt;b&gt;"}) {
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(page.find("\xE2\x80\xAE"), std::string::npos);  // no live right-to-left override

    // The policy names the inline script and style by their hashes and allows nothing else.
    std::smatch policy;
    ASSERT_TRUE(
        std::regex_search(page, policy, std::regex("http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\"")));
    std::string csp = policy[1];
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    std::size_t open = page.rfind("<script>") + 8;
    std::string code = page.substr(open, page.find("</script>", open) - open);
    EXPECT_NE(csp.find("script-src 'sha256-" + base64(audit::sha256(code)) + "'"), std::string::npos) << csp;
    std::size_t styleOpen = page.find("<style>") + 7;
    std::string style = page.substr(styleOpen, page.find("</style>", styleOpen) - styleOpen);
    EXPECT_NE(csp.find("style-src 'sha256-" + base64(audit::sha256(style)) + "'"), std::string::npos) << csp;
}

TEST_F(PageTest, RowsThatNameTheirStatusListTheUnreadableWithTheirReason) {
    // Rows as a kqtagscan that says per row whether a file could be checked writes them.
    std::string part =
        "{\"kqtagscan_scan\":{\"version\":\"1.0.0\",\"started\":\"2026-12-19T10:00:00Z\",\"format\":\"jsonl\","
        "\"paths\":[\"s\"],\"follow\":false,\"check\":false,\"png\":false,\"fast\":false}}\n"
        "{\"path\":\"s/a/good.pdf\",\"kind\":\"pdf\",\"optimized\":true,\"version\":\"7.0.5  desktop\","
        "\"current_size\":10,\"status\":\"tagged\"}\n"
        "{\"path\":\"s/a/locked <i>.docx\",\"kind\":\"word\",\"optimized\":false,\"status\":\"unreadable\","
        "\"reason\":\"encrypted or password-protected\"}\n"
        "{\"path\":\"s/b/cut.pdf\",\"kind\":\"pdf\",\"optimized\":false,\"status\":\"unreadable\","
        "\"reason\":\"damaged\"}\n"
        "{\"path\":\"s/b/plain.pdf\",\"kind\":\"pdf\",\"optimized\":false,\"status\":\"untagged\"}\n"
        "{\"kqtagscan_end\":{\"files_seen\":4,\"files_read\":4,\"rows\":4,\"unreadable_files\":2,"
        "\"unreadable_in_walk\":0,\"unreadable_directories\":0}}\n";
    writeFile(tree_.root() / "status.jsonl", part);
    ProgramResult report = runReport({"status.jsonl", "--limit", "1"}, tree_.root());
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::string& page = report.out;
    EXPECT_EQ(cardValue(page, "unreadable_files"), "2");
    EXPECT_EQ(cardValue(page, "untagged"), "1");
    EXPECT_NE(page.find("<h3 id=\"unreadable-h\">Unreadable (2)</h3>"), std::string::npos);
    EXPECT_NE(page.find("s/a/locked &lt;i&gt;.docx</td><td>encrypted or password-protected</td>"), std::string::npos);
    EXPECT_EQ(page.find("cut.pdf</td>"), std::string::npos) << "beyond --limit 1";
    EXPECT_NE(page.find("1 more not shown (--limit 1)"), std::string::npos);
    EXPECT_NE(page.find("<th scope=\"col\" class=\"num\">Unreadable</th>"), std::string::npos);
}

std::string fileRow(const std::string& path, const std::string& kind, const std::string& keys) {
    std::size_t slash = path.rfind('/');
    return "{\"path\":\"" + path + "\",\"kind\":\"" + kind + "\",\"directory\":\"" + path.substr(0, slash) +
           "\",\"name\":\"" + path.substr(slash + 1) + "\"," + keys + "}";
}

std::string folderRecord(const std::string& path, const std::string& reason) {
    std::size_t slash = path.rfind('/');
    return "{\"path\":\"" + path + "\",\"kind\":\"directory\",\"directory\":\"" + path.substr(0, slash) +
           "\",\"name\":\"" + path.substr(slash + 1) + "\",\"status\":\"unreadable\",\"reason\":\"" + reason + "\"}";
}

// The rows of the Unreadable list, as "path|why".
std::vector<std::string> unreadableList(const std::string& page) {
    std::size_t start = page.find("<table id=\"unreadable\">");
    std::string table = start == std::string::npos ? "" : page.substr(start, page.find("</table>", start) - start);
    std::vector<std::string> entries;
    std::regex row("<td class=\"path\">([^<]*)</td><td>([^<]*)</td>");
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        entries.push_back((*it)[1].str() + "|" + (*it)[2].str());
    return entries;
}

// Folders the scan could not read are listed with the unreadable files, in walk order, whether
// the scan came whole or in shards; they are no file of any kind and count in no file total, but
// in the folder they lie in, as its unreadable entries.
TEST_F(PageTest, UnreadableFoldersAreListedWithTheFiles) {
    const std::vector<std::string> records = {
        fileRow("s/a/good.pdf", "pdf", R"("optimized":true,"version":"7.0.5  desktop","size":10,"status":"tagged")"),
        folderRecord("s/a/locked", "permission denied"),
        fileRow("s/a/zz.doc", "word", R"("optimized":false,"size":20,"status":"unreadable","reason":"damaged")"),
        folderRecord("s/b", "vanished"),
        folderRecord("s/c <b>", "permission denied"),
        fileRow("s/d.pdf", "pdf", R"("optimized":false,"size":30,"status":"untagged")"),
    };
    const std::vector<std::string> listed = {"s/a/locked/|permission denied", "s/a/zz.doc|damaged", "s/b/|vanished",
                                             "s/c &lt;b&gt;/|permission denied"};
    writeFile(tree_.root() / "one.jsonl", jsonlPart(records));
    // The same records split as kqtagscan --shard splits them: by the hash of each path.
    std::vector<std::vector<std::string>> shards(3);
    for (const std::string& record : records) {
        std::string path = nlohmann::json::parse(record)["path"];
        for (std::uint64_t k = 0; k < shards.size(); ++k) {
            if (shard::inShard(shard::ShardSpec{k, shards.size()}, path)) shards[k].push_back(record);
        }
    }
    for (std::size_t k = 0; k < shards.size(); ++k) {
        std::string shard = ",\"shard\":{\"index\":" + std::to_string(k) + ",\"count\":3}";
        // What the walk met, every shard counts.
        std::string part =
            std::regex_replace(jsonlPart(shards[k], "", shard), std::regex("\"unreadable_directories\":[0-9]+"),
                               "\"unreadable_directories\":3");
        writeFile(tree_.root() / ("s" + std::to_string(k)), part);
    }
    struct ListCase {
        std::vector<std::string> parts;
        std::vector<std::string> limit;
        std::size_t shown;
    };
    for (const ListCase& c : {ListCase{{"one.jsonl"}, {}, 4}, ListCase{{"s2", "s0", "s1"}, {}, 4},
                              ListCase{{"one.jsonl"}, {"--limit", "3"}, 3}}) {
        SCOPED_TRACE(c.parts.front() + " " + std::to_string(c.shown));
        std::vector<std::string> arguments = c.parts;
        arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
        ProgramResult report = runReport(arguments, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        const std::string& page = report.out;
        EXPECT_EQ(unreadableList(page), std::vector<std::string>(listed.begin(), listed.begin() + c.shown));
        EXPECT_NE(page.find("<h3 id=\"unreadable-h\">Unreadable (4)</h3>"), std::string::npos);
        EXPECT_NE(page.find("<th scope=\"col\">File or folder</th>"), std::string::npos);
        EXPECT_EQ(cardValue(page, "rows"), "6");  // as the scan's summary counts them, folders too
        EXPECT_EQ(cardValue(page, "untagged"), "1");
        EXPECT_EQ(cardValue(page, "unreadable_files"), "1");
        EXPECT_EQ(cardValue(page, "unreadable_directories"), "3");
        EXPECT_EQ(page.find(">directory<"), std::string::npos) << "no kind of its own";
        EXPECT_EQ(embeddedTotals(page).value("bytes", -1), 60);
        // Each is counted in the folder it lies in, as a file is: the folder table and the
        // top-level chart add up to the totals.
        std::size_t tableAt = page.find("<table id=\"folders\">");
        std::string table = page.substr(tableAt, page.find("</table>", tableAt) - tableAt);
        std::uint64_t files = 0, unreadable = 0;
        std::regex row("<tr><th scope=\"row\"[^>]*>[^<]*</th>((?:<td[^>]*>[^<]*</td>)+)</tr>");
        std::regex value("data-v=\"([0-9.]+)\"");
        for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
            std::string cells = (*it)[1].str();
            std::vector<std::string> values;
            for (std::sregex_iterator v(cells.begin(), cells.end(), value); v != std::sregex_iterator(); ++v)
                values.push_back((*v)[1].str());
            ASSERT_EQ(values.size(), 5u) << cells;
            files += std::stoull(values[0]);
            unreadable += std::stoull(values[3]);
        }
        EXPECT_EQ(files, 6u);
        EXPECT_EQ(unreadable, 4u);
        std::size_t chartAt = page.find("<svg role=\"img\" aria-labelledby=\"by-folder-t");
        std::string chart = page.substr(chartAt, page.find("</svg>", chartAt) - chartAt);
        std::uint64_t drawn = 0;
        std::regex unreadableBar(", ([0-9]+) unreadable");
        for (std::sregex_iterator it(chart.begin(), chart.end(), unreadableBar), end; it != end; ++it)
            drawn += std::stoull((*it)[1].str());
        EXPECT_EQ(drawn, 4u);
    }
    // The join passes them on in walk order, as the one scan holds them.
    ProgramResult joined = runReport({"--join", "s1", "s2", "s0"}, tree_.root());
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    std::string expected;
    for (const std::string& record : records) expected += record + "\n";
    EXPECT_EQ(joined.out, expected);
}

// Folders closed to the scanning user, scanned whole and in shards: each is in the page's list
// once, with the files, as the scan's own records name them.
TEST_F(PageTest, FoldersTheScanCouldNotReadAreListed) {
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "cannot drop root";
    tree_.copy(fs::path(KQ_EXAMPLES_DIR) / "letter.doc", "top/shut/hidden.doc");
    tree_.copy(fs::path(KQ_EXAMPLES_DIR) / "letter.doc", "top/a/inner/hidden.doc");
    fs::permissions(tree_.root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    ::chmod((tree_.root() / "top/shut").c_str(), 0);
    ::chmod((tree_.root() / "top/a/inner").c_str(), 0);
    // Root reads any folder whatever its mode, so the scan runs as another user then.
    auto scan = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--no-progress", "--meta", "--format", "jsonl"});
        if (::geteuid() != 0) return runScanner(arguments, tree_.root());
        std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             std::string(KQ_BIN_DIR) + "/kqtagscan"};
        asNobody.insert(asNobody.end(), arguments.begin(), arguments.end());
        return runProgram("/usr/bin/setpriv", asNobody, tree_.root().string());
    };
    ProgramResult whole = scan({"--summary", "top"});
    EXPECT_EQ(whole.exitCode, 1) << whole.err;
    auto summary = summaryCounts(whole.err.substr(std::min(whole.err.size(), whole.err.find("kqtagscan summary"))));
    writeFile(tree_.root() / "whole.jsonl", whole.out);
    std::vector<std::string> shards;
    for (int k = 0; k < 3; ++k) {
        ProgramResult part = scan({"--shard", std::to_string(k) + "/3", "top"});
        shards.push_back("part" + std::to_string(k));
        writeFile(tree_.root() / shards.back(), part.out);
    }
    for (const auto& parts : {std::vector<std::string>{"whole.jsonl"}, shards}) {
        SCOPED_TRACE(parts.front());
        ProgramResult report = runReport(parts, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        std::vector<std::string> folders;
        for (const std::string& entry : unreadableList(report.out)) {
            if (entry.find("/|") != std::string::npos) folders.push_back(entry);
        }
        EXPECT_EQ(folders, (std::vector<std::string>{"top/a/inner/|permission denied", "top/shut/|permission denied"}));
        EXPECT_EQ(cardValue(report.out, "unreadable_directories"), "2");
        for (auto [label, key] : {std::pair{"files seen", "files_seen"},
                                  {"rows written", "rows"},
                                  {"unreadable directories", "unreadable_directories"}}) {
            EXPECT_EQ(cardValue(report.out, key), std::to_string(summary[label])) << label;
        }
    }
}

// The cells of the by-folder chart's bars: (label, total width of its segments).
std::vector<std::pair<std::string, double>> folderBars(const std::string& page) {
    std::size_t start = page.find("<svg role=\"img\" aria-labelledby=\"by-folder-t");
    std::string svg = page.substr(start, page.find("</svg>", start) - start);
    std::vector<std::pair<std::string, double>> bars;
    std::regex group("<g[^>]*><title>([^<:]*):[^<]*</title>(.*?)</g>");
    std::regex rect("width=\"([0-9.]+)\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), group), end; it != end; ++it) {
        std::string inner = (*it)[2].str();
        double width = 0;
        for (std::sregex_iterator r(inner.begin(), inner.end(), rect); r != std::sregex_iterator(); ++r)
            width += std::stod((*r)[1].str());
        bars.emplace_back((*it)[1].str(), width);
    }
    return bars;
}

// The byte figures count every file a row gives a size for; older rows give it for tagged files
// only, and the page says so. Without --check nothing reads "Changed 0". The folder chart keeps
// its bars readable however many folders there are, and every card leads to what it counts.
TEST_F(PageTest, FiguresCountEveryFileAndSayWhatWasNotChecked) {
    struct SizeCase {
        const char* what;
        std::vector<std::string> rows;
        const char* bytes;
        const char* label;
    };
    std::vector<SizeCase> cases = {
        {"every row with its size",
         {fileRow("s/t.pdf", "pdf", R"("optimized":true,"current_size":1000,"size":1000,"status":"tagged")"),
          fileRow("s/u.doc", "word", R"("optimized":false,"size":2500000,"status":"untagged")"),
          fileRow("s/x.docx", "word", R"("optimized":false,"size":500,"status":"unreadable","reason":"damaged")")},
         "2.5 MB",
         "in the files scanned"},
        {"an earlier version: the current size of tagged files",
         {fileRow("s/t.pdf", "pdf", R"("optimized":true,"current_size":999,"status":"tagged")"),
          fileRow("s/u.doc", "word", R"("optimized":false,"status":"untagged")")},
         "999 B",
         "in 1 of 2 files (the rest give no size)"},
        {"a size that is no count of bytes",
         {fileRow("s/t.pdf", "pdf", R"("optimized":false,"size":-5,"status":"untagged")"),
          fileRow("s/u.pdf", "pdf", R"("optimized":false,"size":99999999999999999999,"status":"untagged")"),
          fileRow("s/v.pdf", "pdf", R"("optimized":false,"size":1.5e3,"status":"untagged")"),
          fileRow("s/w.pdf", "pdf", R"("optimized":false,"size":7,"status":"untagged")")},
         "7 B",
         "in 1 of 4 files (the rest give no size)"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(tree_.root() / "sizes.jsonl", jsonlPart(c.rows));
        ProgramResult report = runReport({"sizes.jsonl"}, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        EXPECT_EQ(cardValue(report.out, "bytes"), c.bytes);
        EXPECT_NE(report.out.find(std::string("<span class=\"l\">") + c.label + "</span>"), std::string::npos);
    }

    // 200 top-level folders of 10 files, one of 30: the twelve largest drawn to one scale, the
    // other 188 in one bar that sets no scale for them.
    std::vector<std::string> rows;
    for (int folder = 0; folder < 201; ++folder) {
        char name[16];
        std::snprintf(name, sizeof name, "s/f%03d", folder);
        for (int file = 0; file < (folder == 7 ? 30 : 10); ++file) {
            char fileName[16];
            std::snprintf(fileName, sizeof fileName, "/%02d.pdf", file);
            rows.push_back(fileRow(std::string(name) + fileName, "pdf",
                                   file % 2 ? R"("optimized":true,"size":1,"status":"tagged")"
                                            : R"("optimized":false,"size":1,"status":"untagged")"));
        }
    }
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "with --check" : "without --check");
        writeFile(tree_.root() / "wide.jsonl", jsonlPart(rows, "", "", check));
        ProgramResult report = runReport({"wide.jsonl"}, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        const std::string& page = report.out;
        auto bars = folderBars(page);
        ASSERT_EQ(bars.size(), 13u);
        EXPECT_EQ(bars[0].first, "f007");
        EXPECT_NEAR(bars[0].second, 280, 1);
        for (std::size_t i = 1; i < 12; ++i) EXPECT_NEAR(bars[i].second, 280.0 / 3, 1) << bars[i].first;
        EXPECT_EQ(bars[12].first, "189 more folders");
        EXPECT_NEAR(bars[12].second, 280, 1);
        EXPECT_NE(page.find("<g class=\"rest\"><title>189 more folders: 945 tagged, 945 untagged (1890 files, drawn to "
                            "a scale of its own)</title>"),
                  std::string::npos);

        // The folder table: counts of changed files only where they were checked.
        std::size_t folders = page.find("<table id=\"folders\">");
        std::string table = page.substr(folders, page.find("</table>", folders) - folders);
        std::size_t notChecked = 0;
        for (std::size_t at = 0; (at = table.find(">not checked</td>", at)) != std::string::npos; ++at) ++notChecked;
        EXPECT_EQ(notChecked, check ? 0u : 201u);
        EXPECT_NE(page.find(check ? "<h3 id=\"changed-h\">Changed since optimized (0)</h3><p class=\"none\">None."
                                  : "Not checked: the scan ran without --check."),
                  std::string::npos);

        // Every card is a link to something on the page.
        std::regex link("<a class=\"card\" href=\"#([^\"]+)\"><span class=\"n\" data-key=\"([^\"]+)\"");
        std::size_t cards = 0;
        for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it, ++cards) {
            EXPECT_NE(page.find("id=\"" + (*it)[1].str() + "\""), std::string::npos) << (*it)[2];
        }
        EXPECT_EQ(cards, check ? 11u : 9u);
        EXPECT_EQ(page.find("<div class=\"card\""), std::string::npos);
    }
}
}  // namespace
}  // namespace kq::test
