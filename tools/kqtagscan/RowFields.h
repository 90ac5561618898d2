#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kq::scan {

// A file's report values as typed fields: numbers, switches, a version, which columns read "<error>". This is what
// the cache keeps of a row, so that a cached row is formatted again by the row formatter from values of their
// columns' types, and no text read from a cache reaches the output as it was stored.
struct RowFields {
    enum class Product : std::int64_t { kDesktop = 0, kServer = 1, kUnknown = 2 };
    struct Version {
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t build = 0;
        Product product = Product::kDesktop;
        bool operator==(const Version&) const = default;
    };

    bool optimized = false;
    std::optional<Version> version;
    // Indexed by report column; only the number and switch columns are used (a switch is 0 or 1).
    std::array<std::optional<std::int64_t>, 15> numbers{};
    std::uint32_t errors = 0;  // bit n: column n read "<error>"

    bool operator==(const RowFields&) const = default;

    // The reader's values for `path` as fields; none when a value is not of its column's form or the fields would
    // not give the same values again (the row is then not kept).
    static std::optional<RowFields> of(const std::string& path, const std::map<int, std::string>& values);
    // Whether every field is of its column's type and range, as a stored row must be to be used.
    bool wellFormed() const;
    // The values the row reader gives for such a file at `path`, name columns included.
    std::map<int, std::string> values(const std::string& path) const;
};

// The report columns that hold a number, and those that hold a switch (on/off).
bool isNumberColumn(int column);
bool isSwitchColumn(int column);

}  // namespace kq::scan
