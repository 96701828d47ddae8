#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "biff_writer.hpp"
#include "processors/processors.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zenfold::processors::spreadsheet::process_excel;
using zenfold::test::BiffWriter;
using zenfold::test::Bytes;
using zenfold::test::record;

const fs::path kWorkbooks = ZENFOLD_WORKBOOKS_DIR;
const fs::path kDamaged = fs::path(ZENFOLD_WORKBOOKS_DIR).parent_path() / "damaged";

std::string big_text(const std::string& name)
{
    std::string text = "Sheet: " + name + "\n";
    for (int r = 1; r <= 30; ++r) {
        for (int c = 1; c <= 20; ++c) {
            text += "r" + std::to_string(r) + "c" + std::to_string(c) + (c < 20 ? "\t" : "\n");
        }
    }
    return text + "\n[Note: Sheet truncated, showing 30/50 rows and 20/25 columns]\n";
}

std::string wide_text()
{
    std::string text = "Sheet: Wide\n";
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 20; ++c) {
            text += std::to_string(r * 25 + c) + (c < 19 ? "\t" : "\n");
        }
    }
    return text + "\n[Note: Sheet truncated, showing 10/10 rows and 20/25 columns]\n";
}

struct Case
{
    std::string stem; // fixture name without extension
    std::vector<std::string> extensions;
    std::string expected;
};

// Workbooks from SheetJS (.xlsx and BIFF8 .xls) and ExcelJS (.xlsx), all read the same way.
TEST(Spreadsheet, ReadsWorkbooksFromRealProducers)
{
    const std::string types = "Sheet: Types\n"
                              "int\t42\t-7\t0\t\t\t\t\n"
                              "decimal\t0.1\t2.5\t-1234.5678\t\t\t\t\n"
                              "tiny and huge\t0.0000001\t150000000000000000000\t123456789012\t\t\t\t\n"
                              "bool\ttrue\tfalse\t\t\t\t\t\n"
                              "errors\t#DIV/0!\t#N/A\t#NAME?\t#NULL!\t#NUM!\t#REF!\t#VALUE!\n"
                              "date\t45306\t\t\t\t\t\t\n"
                              "text\ttab\there\tline\nfeed\temoji \xF0\x9F\x98\x80 \xC3\xBC\t\t\t\t\n";
    const std::vector<Case> cases = {
        {"sheetjs_basic", {"xlsx", "xls"}, "Sheet: Data\nName\tAmount\nApples\t3\nPears\t2.5\n"},
        {"sheetjs_basic_sst", {"xlsx", "xls"}, "Sheet: Data\nName\tAmount\nApples\t3\nPears\t2.5\n"},
        {"sheetjs_types", {"xlsx", "xls"}, types},
        // Used range C3:E5: A1 to C3 are read, so only row 3 shows, with C3 in the third column.
        {"sheetjs_offset", {"xlsx", "xls"}, "Sheet: Offset\n\t\tc3\n"},
        {"sheetjs_big", {"xlsx", "xls"}, big_text("Big")},
        {"exceljs_big", {"xlsx"}, big_text("Big")},
        {"sheetjs_wide", {"xlsx", "xls"}, wide_text()},
        {"sheetjs_gap", {"xlsx", "xls"}, "Sheet: Gap\none\t1\nthree\t3\n"},
        {"sheetjs_empty_first", {"xlsx", "xls"}, "Sheet: Blank\n"},
        {"sheetjs_formulas", {"xlsx"}, "Sheet: Formulas\n2\t3\t6\tab\tfalse\t#DIV/0!\t\n"},
        // No <dimension>: the cells span B2:C3, so the 2 by 2 corner from A1 is read.
        {"sheetjs_no_dimension", {"xlsx"}, "Sheet: NoDim\n\tb2\n"},
        // The first sheet lives in the part sheet2.xml.
        {"sheetjs_swapped_parts", {"xlsx"}, "Sheet: First\nfirst sheet\n"},
        // Rich-text runs, formulas with cached results, a date with a time, a hyperlink; the first sheet in the
        // workbook's order was made second.
        {"exceljs_types",
         {"xlsx"},
         "Sheet: Shown\nBold and plain\tshared\tshared\t\n8\tX\ttrue\t#N/A\n45306.5\t4\t0.25\tfalse\n#REF!\ta "
         "link\t\t\n"},
    };
    for (const Case& c : cases) {
        for (const std::string& extension : c.extensions) {
            fs::path path = kWorkbooks / (c.stem + "." + extension);
            auto text = process_excel(path);
            ASSERT_TRUE(text) << path << ": " << text.error();
            EXPECT_EQ(*text, c.expected) << path;
        }
    }
}

TEST(Spreadsheet, ExtensionIsCaseInsensitive)
{
    zenfold::test::TempHome home;
    fs::path upper = home.root() / "BASIC.XLSX";
    fs::copy_file(kWorkbooks / "sheetjs_basic.xlsx", upper);
    auto text = process_excel(upper);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->substr(0, 12), "Sheet: Data\n");
}

// Replaces one part of a copy of an .xlsx package.
void replace_part(const fs::path& path, const std::string& part, const std::string& content)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), 0, &error);
    ASSERT_NE(zip, nullptr);
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(zip, part.c_str(), source, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(zip), 0);
}

TEST(Spreadsheet, DamagedWorkbooksFailOrShowTheHeaderOnly)
{
    zenfold::test::TempHome home;
    std::string xlsx = zenfold::test::read_file(kWorkbooks / "sheetjs_basic.xlsx");
    std::string xls = zenfold::test::read_file(kWorkbooks / "sheetjs_big.xls");
    struct Damaged
    {
        std::string name;
        std::string content;
    };
    const std::vector<Damaged> unopenable = {
        {"empty.xlsx", ""},
        {"empty.xls", ""},
        {"garbage.xlsx", "this is not a workbook at all"},
        {"garbage.xls", std::string(4096, '\x7f')},
        {"truncated.xlsx", xlsx.substr(0, xlsx.size() / 2)},
        {"truncated.xls", xls.substr(0, 1024)},
        {"xlsx_named.xls", xlsx},
        {"xls_named.xlsx", xls},
        // Found by fuzzing: a compound-file entry that cannot be opened made libgsf warn on standard error.
        {"unreadable_entry.xls", zenfold::test::read_file(kDamaged / "unreadable_entry.xls")},
    };
    for (const auto& d : unopenable) {
        fs::path path = home.root() / d.name;
        zenfold::test::write_file(path, d.content);
        testing::internal::CaptureStderr();
        auto text = process_excel(path);
        std::string stderr_text = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(text) << d.name << " gave " << *text;
        EXPECT_EQ(text.error().rfind("Failed to open Excel file: ", 0), 0u) << text.error();
        EXPECT_EQ(stderr_text, "") << d.name;
    }

    auto missing = process_excel(home.root() / "missing.xlsx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Failed to open Excel file: ", 0), 0u);

    // The workbook opens, but the first sheet's XML is broken: the header line alone.
    fs::path broken = home.root() / "broken_sheet.xlsx";
    fs::copy_file(kWorkbooks / "sheetjs_basic.xlsx", broken);
    replace_part(broken, "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></row>");
    auto header = process_excel(broken);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, "Sheet: Data\n");

    // No workbook part at all: it cannot be opened.
    fs::path no_workbook = home.root() / "no_workbook.xlsx";
    fs::copy_file(kWorkbooks / "sheetjs_basic.xlsx", no_workbook);
    {
        int error = 0;
        zip_t* zip = zip_open(no_workbook.c_str(), 0, &error);
        ASSERT_NE(zip, nullptr);
        zip_delete(zip, zip_name_locate(zip, "xl/workbook.xml", 0));
        ASSERT_EQ(zip_close(zip), 0);
    }
    EXPECT_FALSE(process_excel(no_workbook));

    auto other = process_excel(home.root() / "sheet.ods");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().rfind("Failed to open Excel file: ", 0), 0u);
}

// ---- Hand-built BIFF8 ---------------------------------------------------------------------------------------

Bytes bof(std::uint16_t kind)
{
    return record(0x0809, BiffWriter().u16(0x0600).u16(kind).u16(0x0DBB).u16(0x07CC).u32(0).u32(0x06).data());
}

Bytes eof()
{
    return record(0x000A, {});
}

Bytes boundsheet(std::uint32_t offset, const std::string& name)
{
    return record(
        0x0085,
        BiffWriter().u32(offset).u8(0).u8(0).u8(static_cast<std::uint8_t>(name.size())).u8(0).latin1(name).data());
}

Bytes cell(std::uint16_t type, std::uint16_t row, std::uint16_t column, const Bytes& rest)
{
    return record(type, BiffWriter().u16(row).u16(column).u16(15).bytes(rest).data());
}

std::uint32_t rk_integer(std::int32_t value, bool hundredths = false)
{
    return (static_cast<std::uint32_t>(value) << 2) | 0x02 | (hundredths ? 0x01 : 0x00);
}

Bytes formula_value(const Bytes& value)
{
    return BiffWriter().bytes(value).u16(0).u32(0).u16(0).data(); // flags, reserved, empty formula
}

// The globals (with the first sheet's offset patched in) followed by the sheet's records.
Bytes workbook(const std::vector<Bytes>& globals_middle, const std::vector<Bytes>& sheet)
{
    Bytes stream = bof(0x0005);
    std::size_t first_boundsheet = stream.size();
    stream.insert(stream.end(), globals_middle.begin()->begin(), globals_middle.begin()->end());
    for (std::size_t i = 1; i < globals_middle.size(); ++i) {
        stream.insert(stream.end(), globals_middle[i].begin(), globals_middle[i].end());
    }
    Bytes end = eof();
    stream.insert(stream.end(), end.begin(), end.end());
    auto offset = static_cast<std::uint32_t>(stream.size());
    for (int k = 0; k < 4; ++k) {
        stream[first_boundsheet + 4 + k] = static_cast<std::uint8_t>(offset >> (8 * k));
    }
    for (const Bytes& r : sheet) {
        stream.insert(stream.end(), r.begin(), r.end());
    }
    return stream;
}

TEST(Spreadsheet, ReadsBiffRecordKindsAndSplitStrings)
{
    zenfold::test::TempHome home;
    // Shared strings: "alpha"; "βeta" as UTF-16 with one rich-text run; "split across" with a phonetic block,
    // cut after "split" by a CONTINUE record whose flag byte switches the rest to UTF-16; "tail".
    Bytes sst = BiffWriter()
                    .u32(4)
                    .u32(4)
                    .u16(5)
                    .u8(0)
                    .latin1("alpha")
                    .u16(4)
                    .u8(0x09)
                    .u16(1)
                    .utf16(u"\u03B2eta")
                    .u32(0)
                    .u16(12)
                    .u8(0x04)
                    .u32(6)
                    .latin1("split")
                    .data();
    Bytes continued = BiffWriter().u8(0x01).utf16(u" across").bytes(Bytes(6, 0xEE)).u16(4).u8(0).latin1("tail").data();
    const std::vector<Bytes> globals = {boundsheet(0, "Crafted"), boundsheet(0, "Other"), record(0x00FC, sst),
                                        record(0x003C, continued)};
    const std::vector<Bytes> sheet = {
        bof(0x0010),
        record(0x0200, BiffWriter().u32(0).u32(5).u16(0).u16(5).u16(0).data()),
        cell(0x027E, 0, 0, BiffWriter().u32(rk_integer(7)).data()),
        cell(0x027E, 0, 1, BiffWriter().u32(rk_integer(123, true)).data()),
        cell(0x0203, 0, 2, BiffWriter().f64(0.5).data()),
        cell(0x00FD, 0, 3, BiffWriter().u32(0).data()),
        cell(0x00FD, 0, 4, BiffWriter().u32(1).data()),
        record(0x00BD, BiffWriter()
                           .u16(1)
                           .u16(0)
                           .u16(15)
                           .u32(rk_integer(1))
                           .u16(15)
                           .u32(rk_integer(2))
                           .u16(15)
                           .u32(rk_integer(3))
                           .u16(2)
                           .data()),
        cell(0x00FD, 1, 3, BiffWriter().u32(2).data()),
        cell(0x00FD, 1, 4, BiffWriter().u32(3).data()),
        cell(0x0006, 2, 0, formula_value(BiffWriter().f64(6.5).data())),
        cell(0x0006, 2, 1, formula_value(BiffWriter().u8(0).bytes(Bytes(5, 0)).u16(0xFFFF).data())),
        record(0x0207, BiffWriter().u16(6).u8(0).latin1("joined").data()),
        cell(0x0006, 2, 2, formula_value(BiffWriter().u8(1).u8(0).u8(1).bytes(Bytes(3, 0)).u16(0xFFFF).data())),
        cell(0x0006, 2, 3, formula_value(BiffWriter().u8(2).u8(0).u8(0x07).bytes(Bytes(3, 0)).u16(0xFFFF).data())),
        cell(0x0204, 2, 4, BiffWriter().u16(7).u8(0).latin1("label \xFC").data()),
        cell(0x0205, 4, 0, BiffWriter().u8(0).u8(0).data()),
        cell(0x0205, 4, 1, BiffWriter().u8(0x2A).u8(1).data()),
        eof(),
    };
    fs::path path = home.root() / "crafted.xls";
    zenfold::test::write_compound_file(path, "Workbook", workbook(globals, sheet));
    auto text = process_excel(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Sheet: Crafted\n"
                     "7\t1.23\t0.5\talpha\t\xCE\xB2"
                     "eta\n"
                     "1\t2\t3\tsplit across\ttail\n"
                     "6.5\tjoined\ttrue\t#DIV/0!\tlabel \xC3\xBC\n"
                     "false\t#N/A\t\t\t\n");
}

// The shared-string table in an SST record and CONTINUE records of at most `limit` bytes each, as Excel splits it:
// a string whose characters do not fit goes on in the next record after a flag byte.
std::vector<Bytes> shared_string_records(const std::vector<std::string>& strings, std::size_t limit)
{
    std::vector<Bytes> records;
    auto count = static_cast<std::uint32_t>(strings.size());
    Bytes current = BiffWriter().u32(count).u32(count).data();
    auto flush = [&](bool inside_string) {
        records.push_back(record(records.empty() ? 0x00FC : 0x003C, current));
        current.clear();
        if (inside_string) {
            current.push_back(0x00); // the rest is one byte a character
        }
    };
    for (const auto& text : strings) {
        if (current.size() + 4 > limit) {
            flush(false);
        }
        Bytes header = BiffWriter().u16(static_cast<std::uint16_t>(text.size())).u8(0).data();
        current.insert(current.end(), header.begin(), header.end());
        for (std::size_t at = 0; at < text.size();) {
            if (current.size() == limit) {
                flush(true);
            }
            std::size_t take = std::min(limit - current.size(), text.size() - at);
            current.insert(current.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
        }
    }
    flush(false);
    return records;
}

// The sheet lies behind a shared-string table of several megabytes, so reaching it follows a long sector chain
// (past the allocation-table sectors the file header lists, into the DIFAT sectors), and its last shown string is
// split across CONTINUE records far into the table. Other globals records before the table put its start well into
// the stream, so going back to it after the sheet does not start from the stream's first sector. Read from a
// stream stored in one piece, from one whose sectors alternate with another stream's, and with 4096-byte sectors.
TEST(Spreadsheet, ReadsTheSheetBehindALargeStringTable)
{
    zenfold::test::TempHome home;
    std::vector<std::string> strings;
    for (int i = 0; i < 330000; ++i) {
        strings.push_back("string number " + std::to_string(i));
    }
    std::string last;
    for (int k = 0; k < 20000; ++k) {
        last.push_back(static_cast<char>('a' + k % 26));
    }
    strings.push_back(last);
    std::vector<Bytes> globals = shared_string_records(strings, 8224);
    globals.insert(globals.begin(), 40, record(0x00E0, Bytes(8000, 0))); // cell formats, not read
    globals.insert(globals.begin(), boundsheet(0, "Far"));
    const std::vector<Bytes> sheet = {
        bof(0x0010),
        record(0x0200, BiffWriter().u32(0).u32(1).u16(0).u16(4).u16(0).data()),
        cell(0x00FD, 0, 0, BiffWriter().u32(0).data()),
        cell(0x00FD, 0, 1, BiffWriter().u32(123456).data()),
        cell(0x00FD, 0, 2, BiffWriter().u32(330000).data()),
        cell(0x0203, 0, 3, BiffWriter().f64(2.5).data()),
        eof(),
    };
    Bytes stream = workbook(globals, sheet);
    ASSERT_GT(stream.size(), 7u << 20); // more than 109 allocation-table sectors of 512 bytes can map
    const std::string expected = "Sheet: Far\nstring number 0\tstring number 123456\t" + last + "\t2.5\n";

    struct Layout
    {
        std::string what;
        zenfold::test::CompoundLayout layout;
    };
    // 512-byte sectors only: libgsf's writer makes 4096-byte-sector files of this size that other readers refuse
    // ("incomplete sector"), so they would test the fixture, not the reader.
    const std::vector<Layout> layouts = {
        {"in one piece", {512, 0}},
        {"interleaved", {512, 5000}},
    };
    for (const auto& l : layouts) {
        fs::path path = home.root() / "far.xls";
        zenfold::test::write_compound_file(path, "Workbook", stream, l.layout);
        auto text = process_excel(path);
        ASSERT_TRUE(text) << l.what << ": " << text.error();
        EXPECT_EQ(*text, expected) << l.what;
    }
}

TEST(Spreadsheet, RefusesBiffItCannotRead)
{
    zenfold::test::TempHome home;
    const std::vector<Bytes> sheet = {bof(0x0010), eof()};
    struct Refused
    {
        std::string stream_name;
        Bytes stream;
        std::string error;
    };
    Bytes encrypted = workbook({boundsheet(0, "S"), record(0x002F, Bytes(54, 0))}, sheet);
    Bytes biff5 = record(0x0809, BiffWriter().u16(0x0500).u16(0x0005).u32(0).data());
    const std::vector<Refused> cases = {
        {"Workbook", encrypted, "Failed to open Excel file: the workbook is encrypted"},
        {"Workbook", biff5,
         "Failed to open Excel file: unsupported workbook version (only Excel 97 and later, "
         "BIFF8, can be read)"},
        {"Book", biff5,
         "Failed to open Excel file: unsupported workbook version (only Excel 97 and later, "
         "BIFF8, can be read)"},
        {"Other", biff5, "Failed to open Excel file: no Workbook stream in the compound file"},
    };
    for (const auto& c : cases) {
        fs::path path = home.root() / "refused.xls";
        zenfold::test::write_compound_file(path, c.stream_name, c.stream);
        auto text = process_excel(path);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error(), c.error);
    }

    // A sheet offset that points nowhere: the header line alone.
    Bytes lost = workbook({boundsheet(0, "Lost")}, {});
    fs::path path = home.root() / "lost.xls";
    zenfold::test::write_compound_file(path, "Workbook", lost);
    auto text = process_excel(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Sheet: Lost\n");
}

} // namespace
