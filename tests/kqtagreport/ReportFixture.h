#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ScanTree.h"

namespace kq::test {

// A tree of every kind the scanner reads, with names that make the walk order and the row
// formats hard: a directory that sorts after a file of the same stem ("a/" after "a.pdf" in
// bytes, before it in the walk), quotes, commas, line breaks, a right-to-left override, bytes
// that are not UTF-8, markup.
void fillMixedTree(ScanTree& tree, const std::string& top);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

ProgramResult runReport(const std::vector<std::string>& arguments, const std::filesystem::path& directory);

// A part as `kqtagscan --meta --format jsonl` writes it around `records` (file rows and folder
// records, one JSON object each, in walk order), its end record counting them; `endKeys` end
// that record (",\"complete\":false"). `scanKeys` are added to the scan record (",\"shard\":…").
std::string jsonlPart(const std::vector<std::string>& records, const std::string& endKeys = "",
                      const std::string& scanKeys = "", bool check = false);

// `part` with the keys that say whether its walk finished replaced by `keys` (none: as an
// earlier version wrote it).
std::string withEndKeys(const std::string& part, const std::string& keys);

// The names with markup, script and the like that the page must show as text.
const std::vector<std::string>& hostileNames();

}  // namespace kq::test
