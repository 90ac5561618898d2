/*
 * Builds the complete audit page as one HTML string from a scan's header, the totals of its end
 * record and the counts gathered from its rows. renderPage sets the order: the append functions
 * each add a section to the same growing string, and the smaller helpers return fragments for
 * them. Text that comes from the scan is joined and shortened while still plain and passes through
 * htmlText when it enters the markup. The script and style strings are made once, because the
 * policy in the head carries hashes of exactly the text their elements hold. Cards, sections and
 * charts refer to one another by element id, so an id changed in one place must change in the
 * others.
 */
#include "tools/kqtagreport/ReportPage.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/kqtagreport/HtmlText.h"
#include "tools/kqtagreport/PageAssets.h"
#include "tools/kqtagreport/Sha256.h"

namespace kq::audit {

namespace {

// Base64 for a SHA-256 digest only. 32 bytes make ten groups of three and leave two bytes over, so
// the result is 40 characters, three more and one "=", 44 in all. The tail is written for exactly
// two left-over bytes; a digest of another length would need its own ending.
std::string base64Of(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= digest.size(); i += 3) {
        std::uint32_t group = std::uint32_t{digest[i]} << 16 | std::uint32_t{digest[i + 1]} << 8 | digest[i + 2];
        // The shift binds tighter than the mask, so each turn takes six bits, from the top of the
        // 24-bit group down: shifts 18, 12, 6 and 0.
        for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[group >> shift & 63];
    }
    // Here i is 30, and bytes 30 and 31 fill the upper 16 of the 24 bits. The third character
    // below then holds the last four of them and two zero bits, and "=" stands for the byte that
    // is not there.
    std::uint32_t group = std::uint32_t{digest[i]} << 16 | std::uint32_t{digest[i + 1]} << 8;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += '=';
    return text;
}

// The single quotes belong to the policy's syntax: without them a browser would not read the text
// as a hash.
std::string hashSource(std::string_view text) { return "'sha256-" + base64Of(sha256(text)) + "'"; }

std::string number(std::uint64_t value) { return std::to_string(value); }

// Text for people, with one decimal: 1 of 3 gives "33.3 %". A whole of zero has no share, so a
// dash stands in its place and nothing is divided by zero.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// The same share as a bare number for the data-v attribute, where percent's dash and sign would
// not sort as a number. Six decimals keep apart shares that look alike when rounded for display; 1
// of 3 gives "0.333333", and an empty whole gives "0".
std::string ratio(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0";
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// Sizes in steps of 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 kB". Whole bytes get no
// decimal.
std::string bytesText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition keeps unit inside kUnits. Past the last one the number just grows, so
    // the largest 64-bit count reads "18446.7 PB".
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

// At most `limit` bytes, cut where a character starts, for chart labels; the full name is in the
// bar's title.
std::string shortened(const std::string& text, std::size_t limit) {
    // Give this plain text and escape the result: cutting text already escaped could split an
    // entity. The ellipsis comes on top of the limit.
    if (text.size() <= limit) return text;
    // text[limit] exists because the text is longer than the limit. While it is a UTF-8
    // continuation byte the cut moves back, so a two-byte character at positions 27 and 28 is left
    // out whole when the limit is 28.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
}

// One line of a bar chart. The three counts are exclusive and add up to the bar's files.
// ChartBars::add fills the fields by position, so their order matters.
struct Bar {
    std::string label;
    std::uint64_t tagged = 0;
    std::uint64_t untagged = 0;
    std::uint64_t unreadable = 0;
    // A bar that sums many (the other folders): it sets no scale for the rest, and is drawn to
    // its own where it would be longer than the longest of them.
    bool sum = false;
};

// Horizontal stacked bars with a title and a text alternative, drawn to one scale.
std::string barChart(const std::string& id, const std::string& title, const std::string& description,
                     const std::vector<Bar>& bars) {
    // The bars get 520 - 170 - 70 = 280 units: labels end left of 170, and the last 70 leave room
    // for the share written after a full bar.
    constexpr int kWidth = 520, kLabel = 170, kRow = 22, kBarSpace = kWidth - kLabel - 70;
    // Starts at 1 so that a chart whose bars are all empty does not divide by zero.
    std::uint64_t largest = 1;
    for (const Bar& bar : bars) {
        if (!bar.sum) largest = std::max(largest, bar.tagged + bar.untagged + bar.unreadable);
    }
    int height = static_cast<int>(bars.size()) * kRow + 6;
    // The title and desc ids are made from id and are what aria-labelledby points to, so each
    // chart on the page needs an id of its own.
    std::string svg = "<svg role=\"img\" aria-labelledby=\"" + id + "-t " + id + "-d\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " + std::to_string(height) + "\"><title id=\"" + id + "-t\">" +
                      htmlText(title) + "</title><desc id=\"" + id + "-d\">" + htmlText(description) + "</desc>";
    int y = 3;
    for (const Bar& bar : bars) {
        std::uint64_t total = bar.tagged + bar.untagged + bar.unreadable;
        // With a largest ordinary bar of 400 files, a sum of 300 is drawn to the common scale and
        // is 210 units long. A sum of 1000 would run out of the chart, so it gets 1000 as its
        // scale, fills the 280 units and says so in its title.
        bool ownScale = bar.sum && total > largest;
        std::uint64_t scale = ownScale ? total : largest;
        svg += std::string(ownScale ? "<g class=\"rest\">" : "<g>") + "<title>" + htmlText(bar.label) + ": " +
               number(bar.tagged) + " tagged, " + number(bar.untagged) + " untagged" +
               (bar.unreadable ? ", " + number(bar.unreadable) + " unreadable" : std::string()) +
               (ownScale ? " (" + number(total) + " files, drawn to a scale of its own)" : std::string()) + "</title>";
        svg += "<text x=\"" + std::to_string(kLabel - 6) + "\" y=\"" + std::to_string(y + 15) +
               "\" text-anchor=\"end\">" + htmlText(shortened(bar.label, 28)) + "</text>";
        double x = kLabel;
        // Draws one part of the bar at x and moves x to its end, so the calls below must stay in
        // the order the parts are to appear. A count of zero draws nothing.
        auto segment = [&](std::uint64_t count, const char* kind) {
            if (count == 0) return;
            double width = static_cast<double>(kBarSpace) * static_cast<double>(count) / static_cast<double>(scale);
            char rect[160];
            // A part is drawn at least one unit wide so that a few files among thousands stay
            // visible, but x moves on by the true width. The parts after it therefore stay to
            // scale and may cover a little of it.
            std::snprintf(rect, sizeof rect, "<rect class=\"%s\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"16\"/>",
                          kind, x, y + 2, std::max(width, 1.0));
            svg += rect;
            x += width;
        };
        segment(bar.tagged, "t");
        segment(bar.untagged, "u");
        segment(bar.unreadable, "x");
        // x is now the end of the last part, so the share stands just right of the bar. It is the
        // share of all the bar's files, unreadable ones included.
        svg += "<text x=\"" + std::to_string(static_cast<int>(x) + 6) + "\" y=\"" + std::to_string(y + 15) + "\">" +
               percent(bar.tagged, total) + "</text></g>";
        y += kRow;
    }
    return svg + "</svg>";
}

// The edition is the text after the version number ("desktop", "server", "(Unknown product)").
struct VersionCount {
    std::string edition;
    std::string version;
    std::uint64_t count;
};

// The versions, grouped by edition; within one, in the order of their text.
std::vector<VersionCount> versionsByEdition(const ScanTotals& totals) {
    // The first space divides the text: "1.2 server" gives version "1.2" and edition "server".
    // Text without a space is all version.
    std::vector<VersionCount> entries;
    for (const auto& [text, count] : totals.versions) {
        std::size_t space = text.find(' ');
        std::string version = text.substr(0, space);
        // Several spaces before the edition are skipped. If nothing but spaces follows, the start
        // is set to text.size(), for which substr returns an empty string; npos there would make
        // it throw.
        std::string edition = space == std::string::npos
                                  ? ""
                                  : text.substr(text.find_first_not_of(' ', space) == std::string::npos
                                                    ? text.size()
                                                    : text.find_first_not_of(' ', space));
        // An empty edition gets a name here, so such versions form a group of their own and still
        // have a readable label.
        entries.push_back({edition.empty() ? "(no edition)" : edition, version, count});
    }
    // Must be stable: only editions are compared, and the order that totals.versions gave is what
    // orders the versions within one.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const VersionCount& a, const VersionCount& b) { return a.edition < b.edition; });
    return entries;
}

// One bar for each version, drawn to one scale; the editions take three colours in turn.
std::string versionChart(const ScanTotals& totals) {
    if (totals.versions.empty()) return "<p class=\"none\">No tagged file names a version.</p>";
    std::vector<VersionCount> entries = versionsByEdition(totals);
    constexpr int kWidth = 520, kLabel = 200, kRow = 20, kBarSpace = kWidth - kLabel - 60;
    std::uint64_t largest = 1;
    for (const VersionCount& e : entries) largest = std::max(largest, e.count);
    // The height follows the number of versions, since each gets a bar and none are summed as in
    // folderChart.
    int height = static_cast<int>(entries.size()) * kRow + 6;
    // The description is collected as plain text and escaped once, as a whole, when it goes into
    // the desc element.
    std::string description = "Tagged files by version, grouped by edition:";
    for (const VersionCount& e : entries)
        description += " " + e.edition + " " + e.version + ": " + number(e.count) + ";";
    std::string svg = "<svg role=\"img\" aria-labelledby=\"versions-t versions-d\" width=\"" + std::to_string(kWidth) +
                      "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                      std::to_string(height) +
                      "\"><title id=\"versions-t\">Versions by edition</title><desc id=\"versions-d\">" +
                      htmlText(description) + "</desc>";
    // Editions in the order they are first met. An edition's place here picks its colour, so all
    // its bars share one; the fourth edition has index 3 and takes the first colour again.
    std::vector<std::string> editions;
    int y = 3;
    for (const VersionCount& e : entries) {
        auto known = std::find(editions.begin(), editions.end(), e.edition);
        // Taken before push_back, which may invalidate the iterator. For a new edition this is the
        // old size of the list, which is the index it is about to get.
        std::size_t editionIndex = static_cast<std::size_t>(known - editions.begin());
        if (known == editions.end()) editions.push_back(e.edition);
        // At least one unit, so that a version with a single file still shows beside one with many
        // thousands.
        double width =
            std::max(1.0, static_cast<double>(kBarSpace) * static_cast<double>(e.count) / static_cast<double>(largest));
        char rect[200];
        std::snprintf(rect, sizeof rect, "<rect class=\"%s\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"14\"/>",
                      editionIndex % 3 == 0   ? "t"
                      : editionIndex % 3 == 1 ? "e1"
                                              : "e2",
                      kLabel, y + 2, width);
        svg += "<g><text x=\"" + std::to_string(kLabel - 6) + "\" y=\"" + std::to_string(y + 14) +
               "\" text-anchor=\"end\">" + htmlText(shortened(e.version + " " + e.edition, 30)) + "</text>" + rect +
               "<text x=\"" + std::to_string(kLabel + static_cast<int>(width) + 6) + "\" y=\"" +
               std::to_string(y + 14) + "\">" + number(e.count) + "</text></g>";
        y += kRow;
    }
    return svg + "</svg>";
}

// With one tree scanned, folders are named below it; with several, in full.
std::string folderLabel(const ScanHeader& scan, const std::string& folder) {
    // Paths named by a list have no common root, and several roots could hold folders of the same
    // name below them, so in both cases the full path is needed to tell folders apart.
    if (scan.paths.size() != 1 || scan.filesFrom) return folder;
    const std::string& root = scan.paths.front();
    if (folder == root) return "(top level)";
    // The prefix must end in "/" or a neighbour would match: below "/srv/data" the folder
    // "/srv/data/img" becomes "img", while "/srv/database" keeps its full name. A root of "/"
    // already ends in one and gets no second.
    std::string prefix = root.ends_with('/') ? root : root + "/";
    return folder.starts_with(prefix) ? folder.substr(prefix.size()) : folder;
}

std::string pathCell(const std::string& path) { return "<td class=\"path\">" + htmlText(path) + "</td>"; }

// Only the paths and details of the entries are escaped here. The id, title, detailHead and
// unknownNote go into the markup as they are, so callers must pass fixed text or numbers. The
// heading's id is the id with "-h" added, which is what the cards link to.
std::string attentionSection(const std::string& id, const std::string& title, const std::string& detailHead,
                             const AttentionList& list, const std::string& unknownNote) {
    std::string html = "<section aria-labelledby=\"" + id + "-h\"><h3 id=\"" + id + "-h\">" + title + " (" +
                       number(list.total) + ")</h3>";
    // A note means the scan could not tell, which differs from having found nothing. It therefore
    // comes before the test for an empty list, which would otherwise print "None."
    if (!unknownNote.empty()) return html + "<p class=\"note\">" + unknownNote + "</p></section>";
    if (list.total == 0) return html + "<p class=\"none\">None.</p></section>";
    // The column head mentions folders only when a folder is among the entries shown.
    bool folders = std::any_of(list.shown.begin(), list.shown.end(), [](const auto& entry) { return entry.folder; });
    html += "<table id=\"" + id + "\"><thead><tr><th scope=\"col\">" + (folders ? "File or folder" : "File") +
            "</th><th scope=\"col\">" + detailHead + "</th></tr></thead><tbody>";
    // A folder's path ends in "/", as in the scan's csv, so that it cannot pass for a file's.
    for (const auto& entry : list.shown) {
        html += "<tr" + std::string(entry.folder ? " class=\"folder\"" : "") + ">" +
                pathCell(entry.folder && !entry.path.ends_with('/') ? entry.path + "/" : entry.path) + "<td>" +
                htmlText(entry.detail) + "</td></tr>";
    }
    html += "</tbody></table>";
    // total counts every entry, shown holds only those kept up to the limit. With 250 found and
    // 100 kept, the note says 150 more.
    if (list.total > list.shown.size()) {
        html += "<p class=\"note\">" + number(list.total - list.shown.size()) + " more not shown (--limit " +
                number(list.shown.size()) + ").</p>";
    }
    return html + "</section>";
}

// A card leads to the table or list that shows what it counts.
std::string card(const std::string& key, const std::string& label, const std::string& value,
                 const std::string& target) {
    // The target must be the id of an element that the page really has. The key marks the figure
    // for programs and tests to find; where totalsData has the same figure, it uses the same key.
    return "<a class=\"card\" href=\"#" + target + "\"><span class=\"n\" data-key=\"" + key + "\">" + value +
           "</span><span class=\"l\">" + label + "</span></a>";
}

std::string incompleteBanner(const std::vector<std::string>& stopped, std::size_t partCount) {
    std::string html = "<div class=\"banner\" role=\"alert\" id=\"incomplete\"><strong>Incomplete scan.</strong> ";
    // A scan in one part is described directly; counting "1 of the 1 parts" would say nothing.
    // With shards, one line for each stopped part follows in a list.
    if (partCount == 1 && stopped.size() == 1) {
        html += htmlText(stopped.front()) + ". The files it had not reached are missing from every figure below.";
        return html + "</div>\n";
    }
    html += number(stopped.size()) + " of the " + number(partCount) +
            (stopped.size() == 1 ? " parts was stopped before its walk finished"
                                 : " parts were stopped before their walks finished") +
            "; the files not reached are missing from every figure below.<ul>";
    for (const std::string& line : stopped) html += "<li>" + htmlText(line) + "</li>";
    return html + "</ul></div>\n";
}

// The steps of the page, in the order it shows them.

// A style or script element's text: the file on lines of its own. The policy's hash is of this
// text, so the element and the policy are given the same string.
std::string elementText(std::string_view file) { return "\n" + std::string(file); }

// No network, and no script or style but the page's own, named by hash.
std::string securityPolicy(const std::string& script, const std::string& style) {
    // The hashes cover the text of the style and script elements only. A style attribute or an
    // inline event handler would be refused by the browser, so markup on this page has to use
    // classes and SVG attributes such as width instead.
    return "default-src 'none'; script-src " + hashSource(script) + "; style-src " + hashSource(style) +
           "; img-src 'none'; base-uri 'none'; form-action 'none'";
}

// What was scanned, in one line of plain text.
std::string scopeText(const ScanHeader& scan) {
    // Paths "a" and "b" with a list "l.txt" give "a, b, files listed in l.txt". The result is not
    // escaped; that is left to the caller, after any shortening.
    std::string paths;
    for (const std::string& path : scan.paths) paths += (paths.empty() ? "" : ", ") + path;
    if (scan.filesFrom) paths += (paths.empty() ? "files listed in " : ", files listed in ") + scan.filesFromName;
    return paths;
}

void appendHead(std::string& html, const ScanHeader& scan, bool incomplete, const std::string& script,
                const std::string& style) {
    html += "<!DOCTYPE html>\n<html lang=\"en\" class=\"no-js\">\n<head>\n<meta charset=\"utf-8\">\n";
    // A policy in a meta element governs only what comes after it, so it has to stand before the
    // style element.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + securityPolicy(script, style) + "\">\n";
    html +=
        "<meta name=\"referrer\" content=\"no-referrer\">\n<meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n";
    html += "<meta name=\"generator\" content=\"kqtagreport\">\n";
    // Shortened first, then escaped. Nothing may be added between the style tags and the string,
    // not even a line break, or the hash in the policy no longer matches and the page loses its
    // styles.
    html += "<title>Tag audit of " + htmlText(shortened(scopeText(scan), 120)) + (incomplete ? " (incomplete)" : "") +
            "</title>\n<style>" + style + "</style>\n</head>\n<body>\n";
}

// The scan's options that change what it reports, as given on its command line.
std::string optionsText(const ScanHeader& scan) {
    std::string flags;
    // Only the first element spells out std::pair; the others are converted to the type deduced
    // from it.
    for (auto [on, name] :
         {std::pair{scan.check, "--check"}, {scan.follow, "--follow"}, {scan.png, "--png"}, {scan.fast, "--fast"}}) {
        if (on) flags += (flags.empty() ? "" : " ") + std::string(name);
    }
    return flags.empty() ? std::string("none") : "<code>" + flags + "</code>";
}

// What was scanned, when, by which program, with which options and in how many parts.
void appendScope(std::string& html, const ScanHeader& scan, const PageOptions& options, bool incomplete) {
    // An incomplete scan is marked in the heading as well as in the title and the banner, so a
    // printed or quoted part of the page still shows it.
    html += std::string("<header><h1>Trimora tag audit") + (incomplete ? " (incomplete)" : "") +
            "</h1><dl class=\"scope\">";
    html += "<dt>Scanned</dt><dd>";
    for (std::size_t i = 0; i < scan.paths.size(); ++i)
        html += (i ? ", " : "") + std::string("<code>") + htmlText(scan.paths[i]) + "</code>";
    // Paths and a list may both be given; the comma is written only when paths came before.
    if (scan.filesFrom)
        html += std::string(scan.paths.empty() ? "" : ", ") + "the files listed in <code>" +
                htmlText(scan.filesFromName) + "</code>";
    html += "</dd><dt>Started</dt><dd><time datetime=\"" + htmlText(scan.started) + "\">" + htmlText(scan.started) +
            "</time></dd>";
    html += "<dt>Program</dt><dd>kqtagscan " + htmlText(scan.version) + "</dd>";
    html += "<dt>Options</dt><dd>" + optionsText(scan) + "</dd>";
    html += "<dt>Parts</dt><dd>" +
            (options.partCount > 1 ? number(options.partCount) + " shards, joined" : std::string("one scan")) + "</dd>";
    html += "</dl></header>\n";
}

// Every record, unreadable folders included, as the scan's summary counts its rows.
std::uint64_t recordCount(const ScanTotals& totals) { return totals.rows + totals.unreadableFolders; }

// Combines two sources: files seen, files read and the unreadable counts come from the end record,
// the other figures from the rows themselves.
std::string totalCards(const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals) {
    // Unsigned, so this relies on tagged and unreadable rows being separate and together no more
    // than all rows. With 100 rows, 60 tagged and 5 unreadable, 35 are untagged.
    std::uint64_t untagged = totals.rows - totals.tagged - totals.unreadable;
    std::string html = "<div class=\"cards\">";
    html += card("files_seen", "files seen", number(end.filesSeen), "folders-h");
    html += card("files_read", "files read", number(end.filesRead), "folders-h");
    // Includes unreadable folders, which totals.rows does not. With 100 file rows and 2 such
    // folders this card says 102, while the tagged share below is still taken of 100.
    html += card("rows", "rows", number(recordCount(totals)), "folders-h");
    html += card("tagged", "tagged", number(totals.tagged), "kinds");
    html += card("untagged", "untagged", number(untagged), "kinds");
    html += card("tagged_share", "of the files tagged", percent(totals.tagged, totals.rows), "kinds");
    html += card("unreadable_files", "unreadable files", number(end.unreadableFiles), "unreadable-h");
    html += card("unreadable_directories", "unreadable directories", number(end.unreadableDirectories), "unreadable-h");
    // Without --check these counts were never made, and a card showing 0 would read as a result.
    if (scan.check) {
        html += card("changed_since_optimized", "changed since optimization", number(totals.changed), "changed-h");
        html += card("copies_disagree", "copies disagree", number(totals.copiesDisagree), "disagree-h");
    }
    // Rows of earlier versions give the size of tagged files only; the label says which files count.
    std::string bytesLabel =
        totals.sizedRows == totals.rows
            ? std::string("in the files scanned")
            : "in " + number(totals.sizedRows) + " of " + number(totals.rows) + " files (the rest give no size)";
    html += card("bytes", bytesLabel, bytesText(totals.bytes), "folders-h");
    return html + "</div>";
}

// The table's id is the target of the tagged, untagged and share cards.
std::string kindTable(const ScanTotals& totals) {
    std::string html =
        "<table id=\"kinds\"><caption class=\"note\">Files by kind</caption><thead><tr><th scope=\"col\">Kind</th>"
        "<th scope=\"col\" class=\"num\">Files</th><th scope=\"col\" class=\"num\">Tagged</th><th scope=\"col\" "
        "class=\"num\">Untagged</th>";
    // The same test decides the cell in each row below; head and rows must agree or the columns
    // shift.
    if (totals.statusSeen) html += "<th scope=\"col\" class=\"num\">Unreadable</th>";
    html += "<th scope=\"col\" class=\"num\">Tagged share</th></tr></thead><tbody>";
    for (const auto& [kind, counts] : totals.kinds) {
        html += "<tr><th scope=\"row\">" + htmlText(kind) + "</th><td class=\"num\">" + number(counts.files) +
                "</td><td class=\"num\" data-kind-tagged=\"" + htmlText(kind) + "\">" + number(counts.tagged) +
                "</td><td class=\"num\">" + number(counts.files - counts.tagged - counts.unreadable) + "</td>";
        if (totals.statusSeen) html += "<td class=\"num\">" + number(counts.unreadable) + "</td>";
        html += "<td class=\"num\">" + percent(counts.tagged, counts.files) + "</td></tr>";
    }
    return html + "</tbody></table>";
}

void appendTotals(std::string& html, const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals) {
    html += "<section aria-labelledby=\"totals-h\"><h2 id=\"totals-h\">Totals</h2>";
    html += totalCards(scan, end, totals);
    html += kindTable(totals);
    html += "</section>\n";
}

// A chart's bars and the text alternative that says the same in words.
class ChartBars {
public:
    explicit ChartBars(std::string description) : description_(std::move(description)) {}

    // files is the whole and the untagged count is what remains: 10 files, 6 tagged and 1
    // unreadable leave 3. Tagged and unreadable together must not exceed files, or the unsigned
    // difference wraps. The bar and its words are added in one call so that the drawing and its
    // text alternative cannot differ.
    void add(const std::string& label, std::uint64_t files, std::uint64_t tagged, std::uint64_t unreadable,
             bool sum = false) {
        bars_.push_back({label, tagged, files - tagged - unreadable, unreadable, sum});
        description_ += " " + label + " " + number(tagged) + " of " + number(files) + " tagged;";
    }

    std::string chart(const std::string& id, const std::string& title) const {
        return barChart(id, title, description_, bars_);
    }

private:
    std::string description_;
    std::vector<Bar> bars_;
};

std::string kindChart(const ScanTotals& totals) {
    ChartBars bars("Files by kind:");
    for (const auto& [kind, counts] : totals.kinds) bars.add(kind, counts.files, counts.tagged, counts.unreadable);
    return bars.chart("by-kind", "Tagged and untagged files by kind");
}

// The top-level folders with most files, a bar each, and one bar that sums the rest.
std::string folderChart(const ScanHeader& scan, const ScanTotals& totals) {
    // A copy, since the folders have to be ordered by size while totals stays as it is. The stable
    // sort leaves folders of equal size in their former order, so the same totals give the same
    // chart.
    std::vector<std::pair<std::string, FolderCounts>> top(totals.topFolders.begin(), totals.topFolders.end());
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
    constexpr std::size_t kTopBars = 12;
    ChartBars bars("Files by top-level folder:");
    FolderCounts rest;
    std::size_t restCount = 0;
    for (std::size_t i = 0; i < top.size(); ++i) {
        const FolderCounts& c = top[i].second;
        if (i < kTopBars) {
            bars.add(folderLabel(scan, top[i].first), c.files, c.tagged, c.unreadable);
        } else {
            rest.files += c.files;
            rest.tagged += c.tagged;
            rest.unreadable += c.unreadable;
            ++restCount;
        }
    }
    // With 15 folders there are 12 bars and one named "3 more folders". The last argument marks it
    // as a sum, which lets barChart give it its own scale instead of shrinking the other bars.
    if (restCount > 0) bars.add(number(restCount) + " more folders", rest.files, rest.tagged, rest.unreadable, true);
    return bars.chart("by-folder", "Tagged and untagged files by top-level folder");
}

void appendCharts(std::string& html, const ScanHeader& scan, const ScanTotals& totals) {
    html += "<section aria-labelledby=\"charts-h\"><h2 id=\"charts-h\">Charts</h2>";
    // The class names are those barChart gives its rectangles, so the key takes its colours from
    // the same style rules.
    html += "<p class=\"key\"><span class=\"t\">tagged</span><span class=\"u\">untagged</span>";
    if (totals.statusSeen) html += "<span class=\"x\">unreadable</span>";
    html += "</p><div class=\"charts\">";
    html += "<figure><figcaption>By kind</figcaption>" + kindChart(totals) + "</figure>";
    html += "<figure><figcaption>By top-level folder</figcaption>" + folderChart(scan, totals) + "</figure>";
    html += "<figure><figcaption>Versions by edition</figcaption>" + versionChart(totals) + "</figure>";
    html += "</div></section>\n";
}

// The folders the table shows: with more than it holds, those with most files, in path order,
// and the rest summed.
struct FolderSelection {
    // Points into totals.folders and owns nothing, so a selection must not outlive the totals or
    // be kept while they change.
    std::vector<const std::pair<const std::string, FolderCounts>*> shown;
    std::size_t hidden = 0;
    FolderCounts hiddenCounts;
};

FolderSelection selectFolders(const ScanTotals& totals, std::size_t maxRows) {
    FolderSelection selection;
    std::vector<const std::pair<const std::string, FolderCounts>*>& shown = selection.shown;
    for (const auto& entry : totals.folders) shown.push_back(&entry);
    // When everything fits, nothing is sorted or summed, and the folders stay in the order
    // totals.folders holds them.
    if (shown.size() <= maxRows) return selection;
    // Largest first, to decide which folders stay. With equal counts at the cut, the stable sort
    // keeps the one that came first.
    std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->second.files > b->second.files; });
    // The sums must be taken before the resize below, which drops these entries. With 5 folders
    // and room for 3, hidden becomes 2 and the two smallest are added up, so the table's columns
    // still account for every folder.
    for (std::size_t i = maxRows; i < shown.size(); ++i) {
        const FolderCounts& c = shown[i]->second;
        selection.hiddenCounts.files += c.files;
        selection.hiddenCounts.tagged += c.tagged;
        selection.hiddenCounts.changed += c.changed;
        selection.hiddenCounts.unreadable += c.unreadable;
        selection.hiddenCounts.bytes += c.bytes;
        ++selection.hidden;
    }
    shown.resize(maxRows);
    // Back to path order, so that a folder and those below it stand near each other again.
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return selection;
}

std::string folderTableHead() {
    std::string html =
        "<table id=\"folders\"><thead><tr><th scope=\"col\"><button type=\"button\">Folder</button></th>";
    // The order of these columns is the order in which folderRow writes its cells; change both
    // together. The buttons and data attributes are there for the page's script.
    for (auto [label, key] : {std::pair{"Files", "files"},
                              {"Tagged share", "share"},
                              {"Changed", "changed"},
                              {"Unreadable", "unreadable"},
                              {"Bytes", "bytes"}}) {
        html += "<th scope=\"col\" class=\"num\" data-numeric data-col=\"" + std::string(key) +
                "\"><button type=\"button\">" + label + "</button></th>";
    }
    return html + "</tr></thead><tbody>";
}

// Each cell holds its value for sorting (data-v) beside its text.
std::string folderRow(const ScanHeader& scan, const std::string& nameHtml, const FolderCounts& c) {
    // nameHtml is put in as markup, so a folder's name must be escaped by the caller, as
    // appendFolders does.
    std::string html = "<tr><th scope=\"row\" class=\"path\">" + nameHtml + "</th>";
    html += "<td class=\"num\" data-v=\"" + number(c.files) + "\">" + number(c.files) + "</td>";
    html += "<td class=\"num\" data-v=\"" + ratio(c.tagged, c.files) + "\">" + percent(c.tagged, c.files) + "</td>";
    // An unchecked scan still gets a cell, since the head has the column in any case, and a value
    // of 0 so that sorting finds a number there.
    if (scan.check) html += "<td class=\"num\" data-v=\"" + number(c.changed) + "\">" + number(c.changed) + "</td>";
    else html += "<td class=\"num none\" data-v=\"0\">not checked</td>";
    html += "<td class=\"num\" data-v=\"" + number(c.unreadable) + "\">" + number(c.unreadable) + "</td>";
    // The value is the plain byte count because the text cannot be sorted: "900 B" would come
    // after "1.5 kB" by its digits, though 900 is less than 1500.
    html += "<td class=\"num\" data-v=\"" + number(c.bytes) + "\">" + bytesText(c.bytes) + "</td></tr>";
    return html;
}

void appendFolders(std::string& html, const ScanHeader& scan, const ScanTotals& totals, const PageOptions& options) {
    html += "<section class=\"long\" aria-labelledby=\"folders-h\"><h2 id=\"folders-h\">Folders to depth " +
            number(options.depth) + "</h2>";
    // The same condition as in folderLabel: only then are the names in the table relative, and the
    // reader needs to be told to what.
    if (scan.paths.size() == 1 && !scan.filesFrom) {
        html += "<p class=\"note\">Below <code>" + htmlText(scan.paths.front()) + "</code>.</p>";
    }
    html +=
        "<div class=\"filter\"><label for=\"folder-filter\">Filter folders</label><input id=\"folder-filter\" "
        "type=\"search\" "
        "autocomplete=\"off\" placeholder=\"part of a folder's path\"><output id=\"folder-count\" "
        "aria-live=\"polite\"></output></div>";
    html += folderTableHead();
    FolderSelection selection = selectFolders(totals, options.maxFolderRows);
    for (const auto* entry : selection.shown)
        html += folderRow(scan, htmlText(folderLabel(scan, entry->first)), entry->second);
    // The row for the folders left out comes last and goes through folderRow too, so its share is
    // worked out from the summed counts, not averaged.
    if (selection.hidden > 0)
        html += folderRow(scan, "(" + number(selection.hidden) + " smaller folders)", selection.hiddenCounts);
    html += "</tbody></table>";
    // Looks in totals.folders, not in the selection, so the note appears even when the entry for
    // the other folders is itself among those summed as hidden.
    if (totals.folders.count(ScanTotals::kOtherFolders) != 0) {
        html += "<p class=\"note\">More than " + number(ScanTotals::kMaxFolders) +
                " folders: those met after that many are counted under (other folders).</p>";
    }
    html += "</section>\n";
}

void appendAttention(std::string& html, const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals) {
    html +=
        "<section class=\"long\" aria-labelledby=\"attention-h\"><h2 id=\"attention-h\">Files that need a look</h2>";
    // Empty when the scan did check; otherwise attentionSection shows this sentence in place of
    // both lists.
    std::string noCheck = scan.check ? "" : "Not checked: the scan ran without --check.";
    html += attentionSection("changed", "Changed since optimized", "Last optimized → current size", totals.changedFiles,
                             noCheck);
    html += attentionSection("disagree", "Copies disagree", "Version", totals.disagreeingFiles, noCheck);
    // Needed when there are rows but none carried a status. With no rows at all that proves
    // nothing about the program, so the list is shown as it is.
    std::string noStatus =
        totals.statusSeen || totals.rows == 0
            ? ""
            : "This kqtagscan names no unreadable file in its rows; its diagnostics on standard error do. " +
                  number(end.unreadableFiles) + " in all.";
    // A copy, because totals is const and the heading's number may have to change. Where rows give
    // no status, the list cannot count unreadable files, so the end record's number is used and
    // the folders are added: 3 files and 1 folder give 4.
    AttentionList unreadableList = totals.unreadableFiles;
    if (!noStatus.empty()) unreadableList.total = end.unreadableFiles + totals.unreadableFolders;
    html += attentionSection("unreadable", "Unreadable", "Why", unreadableList, noStatus);
    html += "</section>\n";
}

// The totals once more as JSON, for programs that read the page.
std::string totalsData(const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals, bool incomplete) {
    // An ordered object keeps the keys as written here, so the output is the same for the same
    // totals. The figures are raw numbers, without the rounding and units of the cards.
    nlohmann::ordered_json data = {
        {"files_seen", end.filesSeen},
        {"files_read", end.filesRead},
        {"rows", recordCount(totals)},
        {"tagged", totals.tagged},
        {"unreadable_files", end.unreadableFiles},
        {"unreadable_directories", end.unreadableDirectories},
        {"bytes", totals.bytes},
        {"complete", !incomplete},
    };
    // Left out without --check, so that a program can tell "not checked" from a count of 0.
    if (scan.check) data["changed_since_optimized"] = totals.changed;
    // Made an object explicitly: a default value would be null, and a scan with nothing tagged
    // would then give null where a reader expects {}.
    nlohmann::ordered_json byKind = nlohmann::ordered_json::object();
    for (const auto& [kind, counts] : totals.kinds) {
        // Kinds without a tagged file are left out, so a missing kind means none tagged, not that
        // no such file was found.
        if (counts.tagged > 0) byKind[kind] = counts.tagged;
    }
    data["tagged_by_kind"] = std::move(byKind);
    nlohmann::ordered_json byVersion = nlohmann::ordered_json::object();
    for (const auto& [version, count] : totals.versions) byVersion[version] = count;
    data["tagged_by_version"] = std::move(byVersion);
    // The replace handler turns bytes that are not valid UTF-8 into replacement characters; the
    // default would throw and leave no page at all. HTML escapes are not decoded inside a script
    // element, so the JSON gets an escaping of its own instead of htmlText.
    return "<script type=\"application/json\" id=\"kq-totals\">" +
           scriptSafeJson(data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "</script>\n";
}

}  // namespace

// Reads its arguments and returns the finished page; writing it out is the caller's part.
std::string renderPage(const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals,
                       const PageOptions& options) {
    const std::string script = elementText(kPageScript);
    const std::string style = elementText(kPageStyle);
    // Decided by the caller's list of stopped parts alone; EndTotals::complete is not read here.
    // The flag drives the title, the heading, the banner and "complete" in the JSON, so they
    // agree.
    bool incomplete = !options.incomplete.empty();
    std::string html;
    // Room for a usual page, to spare repeated growth; a longer one still fits, as the string
    // grows.
    html.reserve(256 * 1024);
    appendHead(html, scan, incomplete, script, style);
    if (incomplete) html += incompleteBanner(options.incomplete, options.partCount);
    appendScope(html, scan, options, incomplete);
    html += "<main>\n";
    appendTotals(html, scan, end, totals);
    appendCharts(html, scan, totals);
    appendFolders(html, scan, totals, options);
    appendAttention(html, scan, end, totals);
    html += "</main>\n";
    html += totalsData(scan, end, totals, incomplete);
    // The script comes last so that the tables and the JSON it may look for are already in the
    // document when it runs. Like the style, it must stand between its tags unchanged to match its
    // hash.
    html += "<script>" + script + "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace kq::audit
