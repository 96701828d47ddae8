/*
 * Gathers the top-left corner of a sheet, 30 rows by 20 columns, and turns it into tab-separated
 * text. Cells come in through put() and put_shared(). The latter stores only an index, so
 * shared_strings_needed() and then resolve_shared() with that same index list must run before
 * render(), which reads cell text and ignores pending indices. The used range is held apart from
 * the cells and supplies the totals for the truncation note. The two free conversions serve the
 * readers as they build cell text.
 */
#include "processors/spreadsheet/sheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zenfold::processors::spreadsheet {

void FirstSheet::put(std::uint64_t row, std::uint64_t column, std::string text)
{
    // A cell outside the corner is dropped without notice, so readers can pass every cell they
    // meet. A second write to a position replaces the first.
    if (row < kRowsShown && column < kColumnsShown) {
        corner[row][column] = CornerCell{std::move(text), std::nullopt};
    }
}

void FirstSheet::put_shared(std::uint64_t row, std::uint64_t column, std::uint32_t index)
{
    if (row < kRowsShown && column < kColumnsShown) {
        corner[row][column] = CornerCell{{}, index};
    }
}

std::vector<std::uint32_t> FirstSheet::shared_strings_needed() const
{
    std::vector<std::uint32_t> indices;
    for (const auto& row : corner) {
        for (const auto& cell : row) {
            if (cell.shared_string) {
                indices.push_back(*cell.shared_string);
            }
        }
    }
    // Ascending order is what resolve_shared() needs for its binary search, and it lets a reader
    // stop at the last index. Cells using 7, 2 and 7 give {2, 7}.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

void FirstSheet::resolve_shared(const std::vector<std::uint32_t>& indices, const std::vector<std::string>& strings)
{
    for (auto& row : corner) {
        for (auto& cell : row) {
            if (!cell.shared_string) {
                continue;
            }
            // The position found in indices is also the position in strings: with indices {2, 7},
            // a cell holding 7 takes strings[1].
            auto it = std::lower_bound(indices.begin(), indices.end(), *cell.shared_string);
            auto at = static_cast<std::size_t>(it - indices.begin());
            // An index past the end of the table names no string: the cell reads as empty.
            cell.text = (it != indices.end() && *it == *cell.shared_string && at < strings.size()) ? strings[at] : "";
            cell.shared_string.reset();
        }
    }
}

void RangeTracker::see(std::uint64_t row, std::uint64_t column)
{
    // The first cell sets both ends; starting from the zero defaults would pin the minimum at row
    // 0 and column 0.
    if (!any_) {
        any_ = true;
        min_row_ = max_row_ = row;
        min_column_ = max_column_ = column;
        return;
    }
    min_row_ = std::min(min_row_, row);
    max_row_ = std::max(max_row_, row);
    min_column_ = std::min(min_column_, column);
    max_column_ = std::max(max_column_, column);
}

UsedRange RangeTracker::range() const
{
    if (!any_) {
        return {};
    }
    // Both ends are inclusive, hence the + 1: rows 2 to 5 have a height of 4.
    return UsedRange{min_row_, min_column_, max_row_ - min_row_ + 1, max_column_ - min_column_ + 1};
}

std::string render(const Workbook& workbook)
{
    if (!workbook) {
        return {};
    }
    std::string out = "Sheet: " + workbook->name + "\n";
    if (!workbook->range) {
        return out;
    }
    const UsedRange& range = *workbook->range;
    std::uint64_t rows = std::min<std::uint64_t>(range.height, kRowsShown);
    std::uint64_t columns = std::min<std::uint64_t>(range.width, kColumnsShown);
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::string line;
        bool any = false;
        for (std::uint64_t c = 0; c < columns; ++c) {
            // The tab is added even when the cell has no text, so later columns keep their place.
            if (c > 0) {
                line += '\t';
            }
            if (range.contains(r, c)) {
                const std::string& text = workbook->corner[r][c].text;
                any = any || !text.empty();
                line += text;
            }
        }
        // A row without any text is left out entirely, although its line already holds tabs.
        if (any) {
            out += line;
            out += '\n';
        }
    }
    if (range.height > kRowsShown || range.width > kColumnsShown) {
        out += "\n[Note: Sheet truncated, showing " + std::to_string(rows) + "/" + std::to_string(range.height) +
               " rows and " + std::to_string(columns) + "/" + std::to_string(range.width) + " columns]\n";
    }
    return out;
}

std::string number_text(double value)
{
    // Gives one spelling for NaN, whatever its sign or payload bits.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The shortest round-trip text in fixed notation: at most 309 integer digits or 324 fraction digits.
    char buffer[400];
    // 3.0 becomes "3" and 0.1 stays "0.1"; negative zero keeps its sign as "-0".
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) {
        return {};
    }
    return std::string(buffer, end);
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, which puts the leap day last in
    // the year. For 2024-01-15, y is 2023, doy 320 and doe 8720, so the result is 5 * 146097 +
    // 8720 - 719468 = 19737.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool take_number(std::string_view& text, std::size_t digits, int& value)
{
    if (text.size() < digits) {
        return false;
    }
    // All the requested characters must be used: "1:" read as two digits stops after one and is
    // refused. The view moves on only after success.
    auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    if (error != std::errc() || end != text.data() + digits) {
        return false;
    }
    text.remove_prefix(digits);
    return true;
}

bool take_char(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

} // namespace

std::optional<double> iso_day_number(std::string_view text)
{
    double days = 0;
    // The dash at index 4 tells a date from a bare time such as "10:30:00", which goes on with
    // days at 0.
    if (text.size() >= 10 && text[4] == '-') {
        int year = 0, month = 0, day = 0;
        if (!take_number(text, 4, year) || !take_char(text, '-') || !take_number(text, 2, month) ||
            !take_char(text, '-') || !take_number(text, 2, day) || month < 1 || month > 12 || day < 1 || day > 31) {
            return std::nullopt;
        }
        // Serial 1 is 1900-01-01, and the 1900 system counts a 29 February 1900 that never was, so from March
        // 1900 on the serial is the day count from 1899-12-30.
        days = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
        // 1900-03-01 is day 61 and stays so, while 1900-02-28 moves from 60 to 59 and 1900-01-01
        // from 2 to 1.
        if (days < 61) {
            days -= 1;
        }
        if (!take_char(text, 'T') && !take_char(text, ' ')) {
            return text.empty() ? std::optional<double>(days) : std::nullopt;
        }
    }
    int hour = 0, minute = 0;
    if (!take_number(text, 2, hour) || !take_char(text, ':') || !take_number(text, 2, minute)) {
        return std::nullopt;
    }
    double seconds = 0;
    if (take_char(text, ':')) {
        std::size_t length = 0;
        while (length < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[length])) || text[length] == '.')) {
            ++length;
        }
        // Only digits and dots are passed on, so a sign or exponent cannot be read as part of the
        // seconds. "10:30:" leaves nothing to parse and is refused.
        auto [end, error] = std::from_chars(text.data(), text.data() + length, seconds);
        if (error != std::errc()) {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    // A zone designator is accepted and not applied: the cell shows the wall-clock time it was written with.
    if (!text.empty() && text != "Z" && text.front() != '+' && text.front() != '-') {
        return std::nullopt;
    }
    // 10:30:00 is 37800 seconds, or 0.4375 of a day, so "2024-01-15T10:30:00" gives 45306.4375.
    return days + (hour * 3600.0 + minute * 60.0 + seconds) / 86400.0;
}

} // namespace zenfold::processors::spreadsheet
