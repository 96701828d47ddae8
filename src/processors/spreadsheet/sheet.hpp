#pragma once

// What the two workbook readers share: the shown corner of the first sheet and how it becomes text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/utf8.hpp"

namespace zenfold::processors::spreadsheet {

inline constexpr std::uint32_t kRowsShown = 30;
inline constexpr std::uint32_t kColumnsShown = 20;

// One cell of the shown corner: its text, or the index of a shared string not yet looked up.
struct CornerCell
{
    std::string text;
    std::optional<std::uint32_t> shared_string;
};

// The used range, in zero-based rows and columns. Empty when the sheet holds no cell.
struct UsedRange
{
    std::uint64_t first_row = 0;
    std::uint64_t first_column = 0;
    std::uint64_t height = 0;
    std::uint64_t width = 0;

    bool contains(std::uint64_t row, std::uint64_t column) const
    {
        return row >= first_row && row - first_row < height && column >= first_column && column - first_column < width;
    }
};

// The first sheet as a reader found it. `range` is absent when the sheet's cells could not be read.
struct FirstSheet
{
    std::string name;
    std::optional<UsedRange> range;
    std::array<std::array<CornerCell, kColumnsShown>, kRowsShown> corner;

    // Places a cell's text when it lies in the shown corner.
    void put(std::uint64_t row, std::uint64_t column, std::string text);
    void put_shared(std::uint64_t row, std::uint64_t column, std::uint32_t index);

    // The shared-string indices the corner refers to, ascending and without repeats.
    std::vector<std::uint32_t> shared_strings_needed() const;
    // Fills in the looked-up shared strings; `strings` holds one text per index of shared_strings_needed().
    void resolve_shared(const std::vector<std::uint32_t>& indices, const std::vector<std::string>& strings);
};

// Tracks the smallest and largest cell positions seen, for a sheet that does not state its used range.
class RangeTracker
{
public:
    void see(std::uint64_t row, std::uint64_t column);
    UsedRange range() const;

private:
    bool any_ = false;
    std::uint64_t min_row_ = 0, max_row_ = 0, min_column_ = 0, max_column_ = 0;
};

// A reader's finding: the first sheet, or none when the workbook lists no sheet. Errors are the bare reason.
using Workbook = std::optional<FirstSheet>;

// The text of the first sheet: header, shown rows and the truncation note.
std::string render(const Workbook& workbook);

// A number as plain decimal: shortest text that reads back to the same value, no exponent, no fraction when whole.
std::string number_text(double value);

// The readers build cell text from UTF-16 and code page units.
using utf8::append_utf8;

// Day number of an ISO 8601 date and/or time text ("2024-01-15", "2024-01-15T10:30:00", "10:30:00") in the
// 1900 date system, or nothing when the text is not such a date.
std::optional<double> iso_day_number(std::string_view text);

// Format readers, each reporting the bare reason on failure.
Result<Workbook> read_xlsx_file(const std::string& path);
Result<Workbook> read_xlsx_data(std::string_view data);
Result<Workbook> read_xls_file(const std::string& path);
Result<Workbook> read_xls_data(std::string_view data);

} // namespace zenfold::processors::spreadsheet
