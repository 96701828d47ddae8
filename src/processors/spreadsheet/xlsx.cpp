// The .xlsx reader: libzip opens the package and expat streams each part, so reading stops as soon as the shown
// corner of the first sheet is known.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <expat.h>
#include <zip.h>

#include "lib/hex.hpp"
#include "processors/spreadsheet/sheet.hpp"

namespace zenfold::processors::spreadsheet {

namespace {

// ---- Package access -------------------------------------------------------------------------------------------

struct ZipCloser
{
    // zip_discard closes the archive without writing anything back, which suits a package that is
    // opened for reading, and unlike zip_close it has no failure that would leave the archive
    // open.
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Receives the events of one streamed part. A handler calls stop() once it has what it needs.
class XmlHandler
{
public:
    // Derived handlers override the events they need; end and text do nothing by default.
    // stream_part drives the calls in document order, so a handler keeps its place in the XML with
    // its own flags and counters.
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const char** attributes) = 0;
    virtual void end(std::string_view) {}
    virtual void text(std::string_view) {}

    // Stopping makes the XML_Parse call in progress return an error status, so stopped_ is set
    // first to let stream_part tell a wanted stop from a real parse error. Call it from within an
    // event: parser_ is null before streaming.
    void stop()
    {
        stopped_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

private:
    friend Result<void> stream_part(zip_t*, const std::string&, XmlHandler&);
    // Borrowed from stream_part, which frees the parser when it returns, so the pointer is valid
    // only while a part is streaming. stopped_ is not reset either, so use a fresh handler for
    // each part.
    XML_Parser parser_ = nullptr;
    bool stopped_ = false;
};

// The name without its namespace prefix: producers differ in which prefix, if any, they write.
std::string_view local_name(const char* name)
{
    // The parser is created without namespace processing, so names arrive as written: "x:sheet"
    // and "sheet" both become "sheet".
    std::string_view view(name);
    auto colon = view.rfind(':');
    return colon == std::string_view::npos ? view : view.substr(colon + 1);
}

// Expat passes attributes as a flat array of name, value, name, value, ended by a null, hence the
// step of 2. Prefixes are ignored, so "id" finds "r:id", and the first match wins. Returns null
// when the attribute is absent; callers must check before building a string from it.
const char* attribute(const char** attributes, std::string_view name)
{
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (local_name(attributes[i]) == name) {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<XmlHandler*>(data)->start(local_name(name), attributes);
}

void XMLCALL on_end(void* data, const XML_Char* name)
{
    static_cast<XmlHandler*>(data)->end(local_name(name));
}

// Expat's text is not null-terminated, so the length must travel with it. One run of text may
// arrive in several calls, which is why the handlers append to their buffers instead of assigning.
void XMLCALL on_text(void* data, const XML_Char* text, int length)
{
    static_cast<XmlHandler*>(data)->text(std::string_view(text, static_cast<std::size_t>(length)));
}

struct ParserFree
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Streams one part of the package through the handler, until its end or until the handler stops.
Result<void> stream_part(zip_t* zip, const std::string& name, XmlHandler& handler)
{
    // Part names are matched without regard to case, so a target whose case differs from the
    // stored entry name still opens.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen(zip, name.c_str(), ZIP_FL_NOCASE));
    if (!file) {
        return fail(name + ": " + zip_strerror(zip));
    }
    // A null encoding leaves expat to take it from the document itself.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return fail("out of memory");
    }
    handler.parser_ = parser.get();
    // The handler is passed as XmlHandler*, the exact type the callbacks cast back to from void*.
    XML_SetUserData(parser.get(), &handler);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Returns the bytes read, 0 at the end of the part and a negative number on failure. The
        // buffer size of 65536 keeps the count within the int that XML_Parse takes.
        zip_int64_t count = zip_fread(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            return fail(name + ": " + zip_file_strerror(file.get()));
        }
        // The read of 0 bytes is still passed on, as the final call: that is when expat reports a
        // document that ends too early, such as one with unclosed elements.
        if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(count), count == 0) == XML_STATUS_ERROR) {
            if (handler.stopped_) {
                return {};
            }
            return fail(name + ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser.get())));
        }
        // Covers the normal end of the part, and a stop after which the parse call did not report
        // an error.
        if (count == 0 || handler.stopped_) {
            return {};
        }
    }
}

// ---- Relationships --------------------------------------------------------------------------------------------

struct Relationship
{
    std::string id;
    std::string type;
    std::string target;
};

// Gathers the relationships in file order. Those marked External point outside the package and are
// skipped, as are those without a target; a missing Id or Type becomes an empty string.
class RelationshipsHandler : public XmlHandler
{
public:
    std::vector<Relationship> found;

    void start(std::string_view name, const char** attributes) override
    {
        if (name != "Relationship") {
            return;
        }
        const char* mode = attribute(attributes, "TargetMode");
        if (mode != nullptr && std::string_view(mode) == "External") {
            return;
        }
        const char* id = attribute(attributes, "Id");
        const char* type = attribute(attributes, "Type");
        const char* target = attribute(attributes, "Target");
        if (target != nullptr) {
            found.push_back({id ? id : "", type ? type : "", target});
        }
    }
};

// Keeps the trailing slash so that a name can be appended directly: "xl/workbook.xml" gives "xl/",
// and a part at the root gives an empty string.
std::string folder_of(const std::string& part)
{
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship's target as a part name: relative to the source part's folder unless it starts at the root;
// "." and ".." segments resolved.
std::string resolve_target(const std::string& folder, const std::string& target)
{
    // From folder "xl/", the target "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml",
    // "../a.xml" becomes "a.xml", and "/xl/b.xml" ignores the folder and becomes "xl/b.xml".
    std::string joined = !target.empty() && target.front() == '/' ? target.substr(1) : folder + target;
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The bound is inclusive so that the last segment goes through the same path; start then
    // becomes size + 1 and ends the loop. Empty segments, as from "a//b" or a trailing slash, are
    // dropped.
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            // A ".." above the root has nothing to remove and is ignored, so the result never
            // climbs out of the package.
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string part;
    for (const auto& segment : segments) {
        if (!part.empty()) {
            part += '/';
        }
        part += segment;
    }
    return part;
}

// Compares just the last path segment of the type URI, since the part before it can differ between
// producers. The slash check makes it a whole segment: a type ending in "/sharedStrings" matches
// "sharedStrings", one ending in "/mysharedStrings" does not.
bool type_is(const Relationship& relationship, std::string_view kind)
{
    std::string_view type = relationship.type;
    return type.size() > kind.size() && type.substr(type.size() - kind.size()) == kind &&
           type[type.size() - kind.size() - 1] == '/';
}

// The relationships of a part, from the .rels part beside it; none when there is no such part.
std::vector<Relationship> relationships_of(zip_t* zip, const std::string& part)
{
    // "xl/workbook.xml" leads to "xl/_rels/workbook.xml.rels". An empty part name stands for the
    // package itself and leads to "_rels/.rels".
    std::string folder = folder_of(part);
    std::string rels = folder + "_rels/" + part.substr(folder.size()) + ".rels";
    RelationshipsHandler handler;
    (void)stream_part(zip, rels, handler);
    // found is a member, not a local variable, so without the explicit move the vector would be
    // copied. If the part broke off midway, it holds the relationships read until then.
    return std::move(handler.found);
}

// ---- Workbook -------------------------------------------------------------------------------------------------

class WorkbookHandler : public XmlHandler
{
public:
    bool found = false;
    std::string name;
    std::string relationship_id;

    void start(std::string_view element, const char** attributes) override
    {
        if (element != "sheet") {
            return;
        }
        const char* sheet_name = attribute(attributes, "name");
        const char* id = attribute(attributes, "id");
        found = true;
        name = sheet_name ? sheet_name : "";
        relationship_id = id ? id : "";
        // The first sheet element is enough, so the rest of the workbook part is not parsed. found
        // stays false for a workbook without sheets, which read_package reports as an empty
        // Workbook and not as a failure.
        stop();
    }
};

// ---- Text escapes ---------------------------------------------------------------------------------------------

// Characters that XML cannot hold are written as _xHHHH_ (UTF-16 code units); "_x005F_" escapes the underscore.
std::string unescape(std::string_view text)
{
    // Most text has no escape, so this check spares it the scan below.
    if (text.find("_x") == std::string_view::npos) {
        return std::string(text);
    }
    // Reads the 7-character escape at i and returns its code unit, or -1 when there is none,
    // including when i is past the end. "_x000D_" gives 13.
    auto unit_at = [&](std::size_t i) -> int {
        if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') {
            return -1;
        }
        int value = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            int digit = hex_value(text[i + k]);
            if (digit < 0) {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        int unit = unit_at(i);
        // A character that starts no escape is copied as it is. After "_x005F_" yields an
        // underscore, scanning resumes behind it, so "_x005F_x000D_" comes out as the literal text
        // "_x000D_" and is not decoded twice.
        if (unit < 0) {
            out += text[i++];
            continue;
        }
        // Code points above 0xFFFF are written as two escapes, a high and a low surrogate, which
        // must be joined before encoding. "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, and both escapes, 14 characters, are consumed.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = unit_at(i + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<char32_t>(low) - 0xDC00));
                i += 14;
                continue;
            }
        }
        append_utf8(out, static_cast<char32_t>(unit));
        i += 7;
    }
    return out;
}

// ---- Shared strings -------------------------------------------------------------------------------------------

// Collects the wanted entries of the shared-string table and stops after the last of them.
class SharedStringsHandler : public XmlHandler
{
public:
    // wanted must be in ascending order without duplicates, because end() searches it by bisection
    // and takes its last entry as the stopping point. It is held by reference and must outlive the
    // handler. found has one slot per wanted index, in the same order, empty until filled.
    explicit SharedStringsHandler(const std::vector<std::uint32_t>& wanted) : wanted_(wanted), found(wanted.size()) {}

    void start(std::string_view name, const char**) override
    {
        if (name == "si") {
            // index_ starts at -1, so the first si element becomes entry 0. Clearing here and not
            // at each t lets an entry made of several formatted runs join into one string.
            ++index_;
            current_.clear();
        } else if (name == "rPh") {
            ++phonetic_depth_;
        } else if (name == "t") {
            in_text_ = true;
        }
    }

    void end(std::string_view name) override
    {
        if (name == "rPh") {
            --phonetic_depth_;
        } else if (name == "t") {
            in_text_ = false;
        } else if (name == "si") {
            // With wanted {2, 5}, entry 5 is found at offset 1 and fills found[1]; entry 3 lands
            // on the 5, is not equal, and is skipped.
            auto it = std::lower_bound(wanted_.begin(), wanted_.end(), static_cast<std::uint32_t>(index_));
            if (it != wanted_.end() && *it == static_cast<std::uint32_t>(index_)) {
                found[static_cast<std::size_t>(it - wanted_.begin())] = unescape(current_);
            }
            if (wanted_.empty() || index_ >= static_cast<std::int64_t>(wanted_.back())) {
                stop();
            }
        }
    }

    void text(std::string_view text) override
    {
        // Phonetic runs (rPh) are reading aids, not part of the cell's text.
        if (in_text_ && phonetic_depth_ == 0) {
            current_ += text;
        }
    }

private:
    const std::vector<std::uint32_t>& wanted_;
    std::int64_t index_ = -1;
    int phonetic_depth_ = 0;
    bool in_text_ = false;
    std::string current_;

public:
    std::vector<std::string> found;
};

// ---- Worksheet ------------------------------------------------------------------------------------------------

// Parses "B12" (or "b12") into zero-based row and column.
bool parse_cell_reference(std::string_view text, std::uint64_t& row, std::uint64_t& column)
{
    std::size_t i = 0;
    std::uint64_t col = 0;
    // Letters are base-26 digits from A=1 to Z=26, without a zero: "AA" is 1 * 26 + 1 = 27,
    // zero-based 26. More than four letters are refused, which keeps the value small.
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
        if (i >= 4) {
            return false;
        }
        col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
        ++i;
    }
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), number);
    // The digits must run to the end of the text, so "B12x" fails, as does a reference without
    // letters or without a number. Refusing row 0 and an empty column also keeps the subtractions
    // below from wrapping around. "B12" gives row 11, column 1.
    if (i == 0 || error != std::errc() || end != text.data() + text.size() || number == 0 || number > (1ULL << 32)) {
        return false;
    }
    row = number - 1;
    column = col - 1;
    return true;
}

// Turns "B2:D10" into first row 1, first column 1, 9 rows and 3 columns. A single reference gives
// a range of one cell, and corners in reverse order are swapped so that the sizes cannot
// underflow. Text that does not parse gives no range.
std::optional<UsedRange> parse_dimension(std::string_view ref)
{
    auto colon = ref.find(':');
    std::uint64_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    if (!parse_cell_reference(ref.substr(0, colon), r1, c1)) {
        return std::nullopt;
    }
    if (colon == std::string_view::npos) {
        r2 = r1;
        c2 = c1;
    } else if (!parse_cell_reference(ref.substr(colon + 1), r2, c2)) {
        return std::nullopt;
    }
    if (r2 < r1) {
        std::swap(r1, r2);
    }
    if (c2 < c1) {
        std::swap(c1, c2);
    }
    return UsedRange{r1, c1, r2 - r1 + 1, c2 - c1 + 1};
}

// Follows the sheet's XML with a few flags and passes each finished cell to the FirstSheet, which
// it holds by reference. The tracker notes the cells that have content, as a fallback for the
// range, so range() is final only after streaming ends.
class SheetHandler : public XmlHandler
{
public:
    explicit SheetHandler(FirstSheet& sheet) : sheet_(sheet) {}

    // The stated used range, or the one the cells span when the sheet states none.
    UsedRange range() const { return stated_ ? *stated_ : tracker_.range(); }

    void start(std::string_view name, const char** attributes) override
    {
        if (name == "dimension" && !in_data_) {
            if (const char* ref = attribute(attributes, "ref")) {
                // A reference that cannot be parsed leaves stated_ empty, as if the sheet had
                // stated no range.
                stated_ = parse_dimension(ref);
            }
        } else if (name == "sheetData") {
            in_data_ = true;
        } else if (!in_data_) {
            return;
        } else if (name == "row") {
            // The row number is optional. Without a usable one the row follows the previous: after
            // r="5" (index 4), an unnumbered row gets index 5.
            const char* r = attribute(attributes, "r");
            std::uint64_t number = 0;
            if (r != nullptr && std::from_chars(r, r + std::strlen(r), number).ec == std::errc() && number > 0) {
                row_ = number - 1;
            } else {
                row_ = next_row_;
            }
            next_row_ = row_ + 1;
            next_column_ = 0;
            // Rows come in ascending order; once past the shown rows, nothing later can change the result,
            // provided the sheet stated its range.
            if (stated_ && row_ >= kRowsShown) {
                stop();
            }
        } else if (name == "c") {
            in_cell_ = true;
            cell_row_ = row_;
            const char* r = attribute(attributes, "r");
            std::uint64_t row = 0, column = 0;
            // A cell's own reference wins over the position counted so far. A cell without one
            // takes the column after the previous cell, so an unmarked cell after "C1" lands in
            // column index 3.
            if (r != nullptr && parse_cell_reference(r, row, column)) {
                cell_row_ = row;
                cell_column_ = column;
            } else {
                cell_column_ = next_column_;
            }
            next_column_ = cell_column_ + 1;
            const char* type = attribute(attributes, "t");
            // A cell without a type is numeric, which finish_cell handles in its last branch.
            type_ = type ? type : "n";
            value_.clear();
            has_value_ = false;
        } else if (in_cell_ && name == "v") {
            in_value_ = true;
            has_value_ = true;
        } else if (in_cell_ && name == "is") {
            in_inline_ = true;
            has_value_ = true;
        } else if (in_inline_ && name == "rPh") {
            ++phonetic_depth_;
        } else if (in_inline_ && name == "t") {
            in_text_ = true;
        }
    }

    void end(std::string_view name) override
    {
        if (name == "sheetData") {
            // What follows the cell data is not used, so the parse ends here; this is also why
            // in_data_ is never set back to false.
            stop();
        } else if (name == "v") {
            in_value_ = false;
        } else if (name == "is") {
            in_inline_ = false;
        } else if (name == "rPh" && in_inline_) {
            --phonetic_depth_;
        } else if (name == "t") {
            in_text_ = false;
        } else if (name == "c" && in_cell_) {
            in_cell_ = false;
            finish_cell();
        }
    }

    void text(std::string_view text) override
    {
        // Takes a plain value from v, or inline text from the t elements within is, leaving out
        // phonetic runs. Formula text in other elements matches neither case and is dropped.
        if (in_value_ || (in_inline_ && in_text_ && phonetic_depth_ == 0)) {
            value_ += text;
        }
    }

private:
    // Runs at the closing tag, once value_ is complete, and turns the raw value into display text
    // according to the cell's type. A cell that ends up without text is neither stored nor counted
    // in the range.
    void finish_cell()
    {
        if (!has_value_) {
            return; // a styled cell without a value, or a formula never calculated
        }
        // The value is an index into the shared-string table, which is a separate part. The index
        // is noted for now and read_package resolves it after the sheet is read; one that is not a
        // whole number drops the cell.
        if (type_ == "s") {
            std::uint32_t index = 0;
            auto [end, error] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
            if (error != std::errc() || end != value_.data() + value_.size()) {
                return;
            }
            tracker_.see(cell_row_, cell_column_);
            sheet_.put_shared(cell_row_, cell_column_, index);
            return;
        }
        std::string text;
        if (type_ == "b") {
            text = value_ == "1" || value_ == "true" ? "true" : value_ == "0" || value_ == "false" ? "false" : value_;
        } else if (type_ == "str" || type_ == "inlineStr") {
            text = unescape(value_);
        } else if (type_ == "e") {
            text = value_;
        } else if (type_ == "d") {
            // A date is shown through its day number, like a numeric cell; text that does not
            // parse as a date is shown unchanged.
            auto days = iso_day_number(value_);
            text = days ? number_text(*days) : value_;
        } else {
            double number = 0;
            auto [end, error] = std::from_chars(value_.data(), value_.data() + value_.size(), number);
            // The whole value must be a number to be formatted; otherwise, as with an unknown
            // type, the raw text is kept.
            text = error == std::errc() && end == value_.data() + value_.size() ? number_text(number) : value_;
        }
        if (text.empty()) {
            return;
        }
        tracker_.see(cell_row_, cell_column_);
        sheet_.put(cell_row_, cell_column_, std::move(text));
    }

    FirstSheet& sheet_;
    std::optional<UsedRange> stated_;
    RangeTracker tracker_;
    bool in_data_ = false;
    std::uint64_t row_ = 0, next_row_ = 0, next_column_ = 0;
    bool in_cell_ = false, in_value_ = false, in_inline_ = false, in_text_ = false, has_value_ = false;
    int phonetic_depth_ = 0;
    std::uint64_t cell_row_ = 0, cell_column_ = 0;
    std::string type_;
    std::string value_;
};

Result<Workbook> read_package(zip_t* zip)
{
    // The workbook part: named by the package's officeDocument relationship, in the usual place otherwise.
    std::string workbook_part = "xl/workbook.xml";
    // Goes from the package to the workbook, then to its first sheet, and last to the shared
    // strings, since only the sheet's cells tell which strings are needed. A workbook that cannot
    // be read is a failure; later problems still give a result with less in it.
    for (const auto& relationship : relationships_of(zip, "")) {
        if (type_is(relationship, "officeDocument")) {
            workbook_part = resolve_target("", relationship.target);
            break;
        }
    }
    WorkbookHandler workbook;
    if (auto streamed = stream_part(zip, workbook_part, workbook); !streamed) {
        return fail(streamed);
    }
    if (!workbook.found) {
        return Workbook{};
    }
    FirstSheet sheet;
    sheet.name = workbook.name;

    std::vector<Relationship> relationships = relationships_of(zip, workbook_part);
    std::string folder = folder_of(workbook_part);
    std::string sheet_part;
    std::string shared_strings_part;
    for (const auto& relationship : relationships) {
        // The sheet is found by relationship id, the shared strings by type. The first match wins
        // for both.
        if (relationship.id == workbook.relationship_id && sheet_part.empty()) {
            sheet_part = resolve_target(folder, relationship.target);
        } else if (type_is(relationship, "sharedStrings") && shared_strings_part.empty()) {
            shared_strings_part = resolve_target(folder, relationship.target);
        }
    }
    if (sheet_part.empty()) {
        return Workbook{std::move(sheet)}; // the sheet's cells cannot be found: the header alone
    }

    SheetHandler cells(sheet);
    if (auto streamed = stream_part(zip, sheet_part, cells); !streamed) {
        // The cells already read from a damaged sheet are dropped by starting from a fresh
        // FirstSheet that keeps just the name.
        FirstSheet header_only;
        header_only.name = std::move(sheet.name);
        return Workbook{std::move(header_only)};
    }
    sheet.range = cells.range();

    std::vector<std::uint32_t> wanted = sheet.shared_strings_needed();
    std::vector<std::string> strings;
    // The table can be large, so it is not opened when no cell refers to it.
    if (!wanted.empty() && !shared_strings_part.empty()) {
        SharedStringsHandler table(wanted);
        // A damaged table leaves the strings it did not reach empty; the cells read so far still count.
        (void)stream_part(zip, shared_strings_part, table);
        strings = std::move(table.found);
    }
    // strings matches wanted position by position, or is empty when no table was read.
    sheet.resolve_shared(wanted, strings);
    return Workbook{std::move(sheet)};
}

// The message belongs to the error object, so it is copied before zip_error_fini releases it. The
// error must not be used afterwards.
std::string zip_error_text(zip_error_t& error)
{
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

} // namespace

Result<Workbook> read_xlsx_file(const std::string& path)
{
    int code = 0;
    Zip zip(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!zip) {
        // zip_open reports a bare code, which has to be wrapped in an error object to obtain a
        // message.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        return fail(zip_error_text(error));
    }
    return read_package(zip.get());
}

Result<Workbook> read_xlsx_data(std::string_view data)
{
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It is not copied either, so data must stay valid
    // until read_package returns.
    zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    if (source == nullptr) {
        return fail(zip_error_text(error));
    }
    Zip zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        // The archive takes over the source only when opening succeeds; after a failure it still
        // belongs to this function.
        zip_source_free(source);
        return fail(zip_error_text(error));
    }
    zip_error_fini(&error);
    return read_package(zip.get());
}

} // namespace zenfold::processors::spreadsheet
