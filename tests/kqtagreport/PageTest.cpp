// The page: its totals are kqtagscan's --summary, and names from the share stay text.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "ReportFixture.h"
#include "tools/kqtagreport/Sha256.h"

namespace kq::testing {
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
    EXPECT_NE(csp.find("script-src 'sha256-" + base64(reportgen::sha256(code)) + "'"), std::string::npos) << csp;
    std::size_t styleOpen = page.find("<style>") + 7;
    std::string style = page.substr(styleOpen, page.find("</style>", styleOpen) - styleOpen);
    EXPECT_NE(csp.find("style-src 'sha256-" + base64(reportgen::sha256(style)) + "'"), std::string::npos) << csp;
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

}  // namespace
}  // namespace kq::testing
