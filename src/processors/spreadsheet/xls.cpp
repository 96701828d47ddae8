// The .xls reader: libgsf opens the OLE2 compound file (the mini stream included) and our own record reader walks
// the BIFF8 records of the Workbook stream. It reads the workbook globals' record headers, the first sheet up to
// the last shown row, and the shared-string table only up to the last string the shown cells use.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsf/gsf-input-impl.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include "lib/os_error.hpp"
#include "processors/spreadsheet/sheet.hpp"

namespace zenfold::processors::spreadsheet {

namespace {

// ---- Record types ---------------------------------------------------------------------------------------------

constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kDimensions = 0x0200;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kBof = 0x0809;

// Compared with the first two payload bytes of the BOF record that opens the stream; the BOF of
// the sheet itself is checked by type only.
constexpr std::uint16_t kBiff8 = 0x0600;

// Puts the value together byte by byte, low byte first, so neither alignment nor the host's byte
// order matters: 09 08 gives 0x0809. The caller must have checked that the bytes are there.
std::uint16_t u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const std::uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

double f64(const std::uint8_t* p)
{
    std::uint64_t bits = 0;
    // Starts at the last byte, which is the most significant one, so the bits come out right on
    // any host. The copy by memcpy then reinterprets them without breaking aliasing rules.
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | p[i];
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Unpacks a number squeezed into 32 bits: bit 1 marks a signed 30-bit integer, bit 0 asks for a
// division by 100. 0xC0E7 has both set, so 0xC0E7 >> 2 is 12345 and the result 123.45.
double rk_value(std::uint32_t rk)
{
    double value = 0;
    if (rk & 0x02) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // Without bit 1, the upper 30 bits are the top of a double whose other 34 bits are zero:
        // 0x3FF00000 gives 1.0. The two flag bits are masked out first.
        std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    return (rk & 0x01) ? value / 100 : value;
}

std::string error_code_text(std::uint8_t code)
{
    switch (code) {
    case 0x00:
        return "#NULL!";
    case 0x07:
        return "#DIV/0!";
    case 0x0F:
        return "#VALUE!";
    case 0x17:
        return "#REF!";
    case 0x1D:
        return "#NAME?";
    case 0x24:
        return "#NUM!";
    case 0x2A:
        return "#N/A";
    case 0x2B:
        return "#GETTING_DATA";
    default:
        // An unlisted code still yields text; an empty string would make read_sheet() drop the
        // cell.
        return "#N/A";
    }
}

// ---- Stream and records ---------------------------------------------------------------------------------------

struct Unref
{
    // Gives back the one reference the smart pointer owns; the object lives on for as long as
    // something else holds a reference.
    void operator()(void* object) const
    {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
using InputPtr = std::unique_ptr<GsfInput, Unref>;
using InfilePtr = std::unique_ptr<GsfInfile, Unref>;

struct RecordHeader
{
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    // Counted from the start of the stream, so offset + length is where the next record's header
    // begins.
    gsf_off_t offset = 0; // of the payload
};

// Random access to the Workbook stream: only the bytes asked for are read.
class Stream
{
public:
    // The input is borrowed and must outlive this object. Its size is taken once, and every bounds
    // check relies on it.
    explicit Stream(GsfInput* input) : input_(input), size_(gsf_input_size(input)) {}

    gsf_off_t size() const { return size_; }

    bool read(gsf_off_t offset, std::size_t count, std::uint8_t* out) const
    {
        // Comparing with the bytes left avoids an overflow in offset + count. With size 100 and
        // offset 90, a count of 20 is refused because only 10 remain.
        if (offset < 0 || offset > size_ || static_cast<gsf_off_t>(count) > size_ - offset) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // gsf_input_seek returns TRUE on failure, hence the negation. Since every read seeks
        // first, several Records and Pieces objects can share one stream without disturbing each
        // other.
        return !gsf_input_seek(input_, offset, G_SEEK_SET) && gsf_input_read(input_, count, out) != nullptr;
    }

    std::vector<std::uint8_t> payload(const RecordHeader& header) const
    {
        std::vector<std::uint8_t> bytes(header.length);
        if (!read(header.offset, header.length, bytes.data())) {
            // A failed read comes back as an empty vector, so callers must check the size before
            // they index into it.
            bytes.clear();
        }
        return bytes;
    }

private:
    GsfInput* input_;
    gsf_off_t size_;
};

// Walks record headers from an offset; payloads are read only on request.
class Records
{
public:
    Records(const Stream& stream, gsf_off_t offset) : stream_(stream), position_(offset) {}

    // The next record, or none at the end of the stream or at a record cut short (then damaged() is true).
    std::optional<RecordHeader> next()
    {
        auto header = peek();
        if (header) {
            // Steps over the payload without reading it: a header at 100 with length 8 has its
            // payload at 104, and the next header is at 112.
            position_ = header->offset + header->length;
        }
        return header;
    }

    // Looks at the record at the current position without moving on; it may still set the damaged
    // flag.
    std::optional<RecordHeader> peek()
    {
        std::uint8_t bytes[4];
        // Standing at or past the end is an ordinary finish, not damage. A start offset beyond the
        // stream therefore yields no record and leaves damaged() false.
        if (position_ >= stream_.size()) {
            return std::nullopt;
        }
        if (!stream_.read(position_, 4, bytes)) {
            damaged_ = true;
            return std::nullopt;
        }
        RecordHeader header{u16(bytes), u16(bytes + 2), position_ + 4};
        // A payload that would run past the end of the stream is refused here, so a returned
        // header always describes bytes within the stream's size.
        if (header.offset + header.length > stream_.size()) {
            damaged_ = true;
            return std::nullopt;
        }
        return header;
    }

    bool damaged() const { return damaged_; }

private:
    const Stream& stream_;
    gsf_off_t position_;
    bool damaged_ = false;
};

// A record and the CONTINUE records right behind it read as one byte sequence, loaded piece by piece: the next
// record's header is looked at only when the bytes before it are used up. Character arrays split across pieces
// restart with a flag byte that says whether the rest is compressed (one byte a character) or UTF-16.
class Pieces
{
public:
    Pieces(const Stream& stream, const RecordHeader& first) : stream_(stream), parts_{first} { load(0); }

    bool read(std::size_t count, std::uint8_t* out)
    {
        while (count > 0) {
            // A zero-length CONTINUE makes take 0, and the loop simply goes on to the one after
            // it. On failure, part of the output may already be written.
            if (offset_ >= current_.size() && !load(index_ + 1)) {
                return false;
            }
            std::size_t take = std::min(count, current_.size() - offset_);
            if (out != nullptr) {
                std::memcpy(out, current_.data() + offset_, take);
                out += take;
            }
            offset_ += take;
            count -= take;
        }
        return true;
    }

    // Uses the same loop as read(), so a skip can cross into CONTINUE records, and an oversized
    // count fails as soon as the pieces run out.
    bool skip(std::size_t count) { return read(count, nullptr); }

    // Reads `count` characters, appending them as UTF-8 when out is given.
    bool read_chars(std::size_t count, bool wide, std::string* out)
    {
        // Kept outside the loop because the two halves of a surrogate pair may lie in different
        // pieces.
        char16_t pending_high = 0;
        while (count > 0) {
            if (offset_ >= current_.size()) {
                if (!load(index_ + 1) || current_.empty()) {
                    return false;
                }
                // The width can change in the middle of a string. If 4 of 10 characters came
                // compressed, the other 6 may follow as UTF-16 in a piece that takes 13 bytes for
                // them, flag byte included.
                wide = (current_[0] & 0x01) != 0;
                offset_ = 1;
            }
            std::size_t width = wide ? 2 : 1;
            std::size_t available = (current_.size() - offset_) / width;
            // No whole character is left although the piece is not used up, as with one stray byte
            // of a wide character. Without this exit the loop would never advance.
            if (available == 0) {
                return false;
            }
            std::size_t take = std::min(count, available);
            // Strings that are only passed over are counted, not decoded, which keeps the walk
            // through unwanted shared strings cheap.
            if (out != nullptr) {
                for (std::size_t k = 0; k < take; ++k) {
                    const std::uint8_t* p = current_.data() + offset_ + k * width;
                    char16_t unit = wide ? static_cast<char16_t>(u16(p)) : static_cast<char16_t>(*p);
                    if (pending_high != 0) {
                        if (unit >= 0xDC00 && unit <= 0xDFFF) {
                            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                            // 0x1F600.
                            append_utf8(*out, 0x10000 + ((static_cast<char32_t>(pending_high) - 0xD800) << 10) +
                                                  (static_cast<char32_t>(unit) - 0xDC00));
                            pending_high = 0;
                            continue;
                        }
                        // The high half had no partner, so a replacement character takes its
                        // place. The current unit is still handled below and may itself start a
                        // new pair.
                        append_utf8(*out, 0xFFFD);
                        pending_high = 0;
                    }
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        pending_high = unit;
                    } else {
                        append_utf8(*out, unit);
                    }
                }
            }
            offset_ += take * width;
            count -= take;
        }
        // The string ended on a high half that nothing can complete any more.
        if (pending_high != 0 && out != nullptr) {
            append_utf8(*out, 0xFFFD);
        }
        return true;
    }

    // An XLUnicodeString (16-bit length), ShortXLUnicodeString (8-bit length) or, with `rich`, the string form of
    // the shared-string table whose rich-text runs and phonetic block are skipped.
    bool read_string(bool short_length, bool rich, std::string* out)
    {
        std::uint8_t header[3];
        std::size_t length_bytes = short_length ? 1 : 2;
        // The length comes first, in one or two bytes, and the flag byte follows directly, so
        // header[length_bytes] is the flags in both forms.
        if (!read(length_bytes + 1, header)) {
            return false;
        }
        std::size_t count = short_length ? header[0] : u16(header);
        std::uint8_t flags = header[length_bytes];
        std::uint8_t extra[4];
        std::size_t runs = 0;
        std::size_t phonetic = 0;
        // The run count and the phonetic size stand before the characters, in this order, while
        // the data they describe comes after them. Both must be read now to know how much to skip
        // later.
        if (rich && (flags & 0x08)) {
            if (!read(2, extra)) {
                return false;
            }
            runs = u16(extra);
        }
        if (rich && (flags & 0x04)) {
            if (!read(4, extra)) {
                return false;
            }
            phonetic = u32(extra);
        }
        // The skips leave the position at the start of the next table entry; 2 runs, for example,
        // take 8 bytes. Bit 0 of the flags only gives the width up to the first piece boundary.
        return read_chars(count, (flags & 0x01) != 0, out) && skip(runs * 4) && skip(phonetic);
    }

private:
    bool load(std::size_t index)
    {
        // Pieces are found one at a time: asking for the one after the last known piece looks at
        // the record right behind it. Any type but CONTINUE ends the sequence and leaves the
        // current piece as it was.
        if (index == parts_.size()) {
            Records after(stream_, parts_.back().offset + parts_.back().length);
            auto next = after.next();
            if (!next || next->type != kContinue) {
                return false;
            }
            parts_.push_back(*next);
        }
        if (index >= parts_.size()) {
            return false;
        }
        index_ = index;
        current_ = stream_.payload(parts_[index]);
        offset_ = 0;
        // payload() returns nothing after a failed read, which shows up here as a size mismatch. A
        // record whose length really is zero passes.
        return current_.size() == parts_[index].length;
    }

    const Stream& stream_;
    std::vector<RecordHeader> parts_;
    std::size_t index_ = 0;
    std::vector<std::uint8_t> current_;
    std::size_t offset_ = 0;
};

// ---- Workbook globals -----------------------------------------------------------------------------------------

struct Globals
{
    // Set only once a BOUNDSHEET record has given both a readable name and an offset.
    bool has_sheet = false;
    std::string sheet_name;
    // Position of the first sheet's BOF record, counted from the start of the Workbook stream;
    // read_sheet() starts there.
    std::uint32_t sheet_offset = 0;
    std::optional<RecordHeader> shared_strings; // the SST record
};

Result<Globals> read_globals(const Stream& stream)
{
    Records records(stream, 0);
    auto bof = records.next();
    if (!bof || bof->type != kBof || bof->length < 4) {
        return fail("not an Excel workbook (no BOF record)");
    }
    auto bof_bytes = stream.payload(*bof);
    // The length was checked on the header already, but the payload read can still fail and come
    // back empty.
    if (bof_bytes.size() < 4 || u16(bof_bytes.data()) != kBiff8) {
        return fail("unsupported workbook version (only Excel 97 and later, BIFF8, can be read)");
    }
    Globals globals;
    while (auto record = records.next()) {
        if (record->type == kEof) {
            break;
        }
        // Ends the walk before a name or string is taken from encrypted payloads.
        if (record->type == kFilePass) {
            return fail("the workbook is encrypted");
        }
        if (record->type == kBoundSheet && !globals.has_sheet) {
            auto bytes = stream.payload(*record);
            // The 6 bytes before the name hold the 32-bit offset and two more bytes; the name
            // needs at least its length and flag bytes, which makes 8.
            if (bytes.size() < 8) {
                continue;
            }
            Pieces name(stream, *record);
            if (!name.skip(6) || !name.read_string(true, false, &globals.sheet_name)) {
                // Characters are appended as they are decoded, so a half-read name has to go
                // before a later entry is tried.
                globals.sheet_name.clear();
                continue;
            }
            globals.has_sheet = true;
            globals.sheet_offset = u32(bytes.data());
        } else if (record->type == kSst && !globals.shared_strings) {
            globals.shared_strings = *record;
            // The sheet list comes before the shared strings; what follows them cannot change the result, and
            // walking the table's CONTINUE records would cost in proportion to the workbook.
            if (globals.has_sheet) {
                break;
            }
        }
    }
    // Damage behind the sheet entry is tolerated, because the name and offset are already known.
    if (records.damaged() && !globals.has_sheet) {
        return fail("the workbook stream is damaged");
    }
    return globals;
}

// Looks up the wanted shared strings, reading the table only up to the last of them.
std::vector<std::string> read_shared_strings(const Stream& stream, const std::optional<RecordHeader>& table_record,
                                             const std::vector<std::uint32_t>& wanted)
{
    // Has one slot per wanted index from the start, so every early return still matches what
    // resolve_shared() expects, with empty text for strings that were not found.
    std::vector<std::string> found(wanted.size());
    if (wanted.empty() || !table_record) {
        return found;
    }
    Pieces table(stream, *table_record);
    // Passes over the two 32-bit counts at the head of the table; the loop is bounded by the
    // wanted indices instead.
    if (!table.skip(8)) {
        return found;
    }
    std::size_t next_wanted = 0;
    // Entries vary in length and can only be found by walking all those before them. For wanted
    // {2, 7}, entries 0 to 7 are read and two are decoded.
    for (std::uint32_t index = 0; index <= wanted.back(); ++index) {
        // Relies on wanted being ascending and free of repeats. The last wanted index is also the
        // last pass, so next_wanted is not used once it reaches the end.
        bool keep = wanted[next_wanted] == index;
        std::string text;
        if (!table.read_string(false, true, keep ? &text : nullptr)) {
            break; // the strings past a damaged entry stay empty
        }
        if (keep) {
            found[next_wanted++] = std::move(text);
        }
    }
    return found;
}

// ---- First sheet ----------------------------------------------------------------------------------------------

// Reads the first sheet's cells into the sheet; false when its records cannot be read.
bool read_sheet(const Stream& stream, std::uint32_t offset, FirstSheet& sheet)
{
    Records records(stream, offset);
    auto bof = records.next();
    // Also catches an offset beyond the end of the stream, where no record is found at all.
    if (!bof || bof->type != kBof) {
        return false;
    }
    std::optional<UsedRange> stated;
    RangeTracker tracker;
    // Starts at 1 because the sheet's own BOF has just been consumed; the EOF that brings it to 0
    // is the sheet's own.
    int depth = 1;
    // The cell awaiting its STRING record. Plain fields rather than an optional pair: GCC's -O3 flow analysis
    // misreads the optional as possibly uninitialised.
    struct PendingCell
    {
        bool waiting = false;
        std::uint32_t row = 0;
        std::uint32_t column = 0;
    } formula_text_for;

    // Cells without text neither count towards the tracked range nor take a slot. Cells outside
    // the corner are still tracked, so the range covers more than what is shown.
    auto put = [&](std::uint32_t row, std::uint32_t column, std::string text) {
        if (!text.empty()) {
            tracker.see(row, column);
            sheet.put(row, column, std::move(text));
        }
    };

    while (auto record = records.next()) {
        if (record->type == kBof) {
            ++depth; // an embedded chart's substream
            continue;
        }
        if (record->type == kEof) {
            if (--depth == 0) {
                break;
            }
            continue;
        }
        // Cells inside an embedded substream belong to the chart and must not land in the sheet's
        // corner.
        if (depth > 1) {
            continue;
        }
        std::uint16_t type = record->type;
        // Decided from the type alone, so the payloads of all other records stay unread.
        bool cell = type == kNumber || type == kRk || type == kMulRk || type == kLabelSst || type == kLabel ||
                    type == kRString || type == kBoolErr || type == kFormula;
        if (type == kDimensions) {
            auto bytes = stream.payload(*record);
            if (bytes.size() >= 12) {
                // Rows are 32-bit and columns 16-bit here, and the end values lie one past the
                // last cell: rows 0 to 45 mean a height of 45.
                std::uint32_t first_row = u32(bytes.data()), row_after = u32(bytes.data() + 4);
                std::uint16_t first_column = u16(bytes.data() + 8), column_after = u16(bytes.data() + 10);
                // A blank range still counts as stated, with height and width 0. Subtracting only
                // after the comparison keeps a reversed range from wrapping round to a huge one.
                stated = UsedRange{};
                if (row_after > first_row && column_after > first_column) {
                    stated = UsedRange{first_row, first_column, row_after - first_row,
                                       static_cast<std::uint64_t>(column_after - first_column)};
                }
            }
            continue;
        }
        if (type == kString) {
            if (formula_text_for.waiting) {
                std::string text;
                // Read through Pieces because a long text may go on in CONTINUE records.
                Pieces pieces(stream, *record);
                if (pieces.read_string(false, false, &text)) {
                    put(formula_text_for.row, formula_text_for.column, std::move(text));
                }
                // Cleared even when the text could not be read, so a later STRING record cannot
                // land in this cell.
                formula_text_for.waiting = false;
            }
            continue;
        }
        if (!cell) {
            continue;
        }
        auto bytes = stream.payload(*record);
        // The cell records start with a 16-bit row, a 16-bit column and two more bytes, so
        // anything shorter has no usable position.
        if (bytes.size() < 6) {
            continue;
        }
        std::uint32_t row = u16(bytes.data());
        std::uint32_t column = u16(bytes.data() + 2);
        // Cells come row by row; once past the shown rows nothing later can change the result, provided the
        // sheet stated its range.
        if (stated && row >= kRowsShown) {
            break;
        }
        const std::uint8_t* p = bytes.data();
        std::size_t size = bytes.size();
        switch (type) {
        case kNumber:
            if (size >= 14) {
                put(row, column, number_text(f64(p + 6)));
            }
            break;
        case kRk:
            if (size >= 10) {
                put(row, column, number_text(rk_value(u32(p + 6))));
            }
            break;
        case kMulRk:
            // Each entry takes 6 bytes, with the number in its last 4, and one entry is one
            // column. The + 2 leaves room for the column number closing the record: 3 cells make
            // 24 bytes, read at 4, 10 and 16.
            for (std::size_t at = 4; at + 6 + 2 <= size; at += 6, ++column) {
                put(row, column, number_text(rk_value(u32(p + at + 2))));
            }
            break;
        case kLabelSst:
            if (size >= 10) {
                // The text is not known yet, so put() cannot be used. The cell counts towards the
                // tracked range even if its string turns out to be empty.
                tracker.see(row, column);
                sheet.put_shared(row, column, u32(p + 6));
            }
            break;
        case kLabel:
        case kRString: {
            // Starts over from the record instead of using bytes, which holds only the first piece
            // of a text that may continue. The 6 bytes skipped are the cell's position and format.
            Pieces pieces(stream, *record);
            std::string text;
            if (pieces.skip(6) && pieces.read_string(false, false, &text)) {
                put(row, column, std::move(text));
            }
            break;
        }
        case kBoolErr:
            if (size >= 8) {
                // Byte 7 tells whether byte 6 is an error code or a truth value.
                put(row, column, p[7] ? error_code_text(p[6]) : (p[6] ? "true" : "false"));
            }
            break;
        case kFormula:
            // A new formula ends the wait of an earlier one whose STRING record never came.
            formula_text_for.waiting = false;
            if (size >= 14) {
                // 0xFFFF in the top two bytes marks a result that is not a number; byte 6 then
                // gives its kind and byte 8 its value. The result 01 00 01 00 00 00 FF FF reads as
                // "true". Other kinds leave the cell empty.
                if (u16(p + 12) != 0xFFFF) {
                    put(row, column, number_text(f64(p + 6)));
                } else if (p[6] == 0x00) {
                    formula_text_for = PendingCell{true, row, column}; // the text follows in a STRING record
                } else if (p[6] == 0x01) {
                    put(row, column, p[8] ? "true" : "false");
                } else if (p[6] == 0x02) {
                    put(row, column, error_code_text(p[8]));
                }
            }
            break;
        default:
            break;
        }
    }
    // A record cut short spoils the whole sheet, and the caller must not use the cells filled so
    // far. A stream that merely ends without an EOF record is accepted.
    if (records.damaged()) {
        return false;
    }
    // The stated range wins even when the cells seen do not match it.
    sheet.range = stated ? *stated : tracker.range();
    return true;
}

// ---- Container ------------------------------------------------------------------------------------------------

// A file input for libgsf that reads through a 16 KiB cache with pread. libgsf reads the compound file's
// allocation table and each stream a 512-byte sector at a time, with a seek before each read; through stdio every
// one of those is a system call, which made the cost grow with the size of the file rather than with what is read.
struct BufferedFile
{
    // Must stay the first member: GObject and libgsf handle the instance through a pointer to its
    // base, and the casts below depend on both sharing one address.
    GsfInput base;
    int fd;
    // Held by pointer because GObject allocates the instance as raw memory and runs no C++
    // constructors or destructors. The init function creates both vectors and finalize deletes
    // them.
    std::vector<guint8>* cache;
    gsf_off_t cache_start;
    std::size_t cache_length;
    std::vector<guint8>* scratch; // for reads larger than the cache
};

struct BufferedFileClass
{
    // Adds nothing of its own, but GObject wants a class structure that begins with the parent's.
    GsfInputClass base;
};

constexpr std::size_t kCacheBytes = 16 * 1024;
// Filled in by the class init function, and needed so that finalize can chain up.
GsfInputClass* buffered_file_parent = nullptr;

GType buffered_file_type();

bool pread_all(int fd, guint8* out, std::size_t count, gsf_off_t offset)
{
    while (count > 0) {
        // pread leaves the descriptor's own offset alone, which matters because descriptors made
        // by dup() share it.
        ssize_t got = ::pread(fd, out, count, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Reaching the end of the file early counts as failure as well, for instance when the file
        // shrank after it was opened.
        if (got <= 0) {
            return false;
        }
        out += got;
        count -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

const guint8* buffered_file_read(GsfInput* input, std::size_t count, guint8* buffer)
{
    auto* self = reinterpret_cast<BufferedFile*>(input);
    gsf_off_t position = input->cur_offset;
    const guint8* source = nullptr;
    // The whole request must lie in the cache. With bytes 0 to 16383 cached, a read of 512 at
    // 16000 ends at 16512 and so refills the cache from 16000.
    if (position >= self->cache_start &&
        position + static_cast<gsf_off_t>(count) <= self->cache_start + static_cast<gsf_off_t>(self->cache_length)) {
        source = self->cache->data() + (position - self->cache_start);
    } else if (count <= kCacheBytes) {
        // Near the end of the file less than a full cache is loaded. gsf_input_read refuses
        // requests past the stated size before it gets here, so length still covers count.
        std::size_t length = static_cast<std::size_t>(std::min<gsf_off_t>(kCacheBytes, input->size - position));
        // Marked empty first, since a failed read may have overwritten part of the old contents.
        self->cache_length = 0;
        if (!pread_all(self->fd, self->cache->data(), length, position)) {
            return nullptr;
        }
        self->cache_start = position;
        self->cache_length = length;
        source = self->cache->data();
    } else {
        guint8* target = buffer;
        // Without a caller's buffer the result has to outlive this call, so it goes into scratch,
        // where it stays until the next such read. The cache is neither used nor changed.
        if (target == nullptr) {
            self->scratch->resize(count);
            target = self->scratch->data();
        }
        return pread_all(self->fd, target, count, position) ? target : nullptr;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, source, count);
        return buffer;
    }
    return source;
}

gboolean buffered_file_seek(GsfInput*, gsf_off_t, GSeekType)
{
    // FALSE means success in libgsf.
    return FALSE; // reads go to the offset libgsf keeps
}

// Takes over the descriptor, which finalize closes. The size must be set before the first read,
// because libgsf checks requests against it.
GsfInput* buffered_file_new(int fd, gsf_off_t size)
{
    auto* self = static_cast<BufferedFile*>(g_object_new(buffered_file_type(), nullptr));
    self->fd = fd;
    gsf_input_set_size(&self->base, size);
    return &self->base;
}

GsfInput* buffered_file_dup(GsfInput* input, GError**)
{
    auto* self = reinterpret_cast<BufferedFile*>(input);
    // The copy needs a descriptor of its own, as both objects close theirs in finalize. It also
    // starts with an empty cache.
    int fd = ::dup(self->fd);
    if (fd < 0) {
        return nullptr;
    }
    GsfInput* copy = buffered_file_new(fd, input->size);
    gsf_input_seek(copy, input->cur_offset, G_SEEK_SET);
    return copy;
}

void buffered_file_finalize(GObject* object)
{
    auto* self = reinterpret_cast<BufferedFile*>(object);
    if (self->fd >= 0) {
        ::close(self->fd);
    }
    delete self->cache;
    delete self->scratch;
    // Comes last: the parent's finalize releases the base part and needs the object to be still in
    // place.
    G_OBJECT_CLASS(buffered_file_parent)->finalize(object);
}

void buffered_file_class_init(gpointer klass, gpointer)
{
    buffered_file_parent = static_cast<GsfInputClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = buffered_file_finalize;
    auto* input_class = static_cast<GsfInputClass*>(klass);
    input_class->Read = buffered_file_read;
    input_class->Seek = buffered_file_seek;
    input_class->Dup = buffered_file_dup;
}

void buffered_file_init(GTypeInstance* instance, gpointer)
{
    auto* self = reinterpret_cast<BufferedFile*>(instance);
    // GObject hands over zeroed memory, and 0 is a valid descriptor. With -1, finalize closes
    // nothing when no file was ever attached.
    self->fd = -1;
    self->cache = new std::vector<guint8>(kCacheBytes);
    self->cache_start = 0;
    self->cache_length = 0;
    self->scratch = new std::vector<guint8>();
}

GType buffered_file_type()
{
    static gsize type = 0;
    // Lets one thread register the type while others wait; GLib does not accept the same type name
    // twice.
    if (g_once_init_enter(&type)) {
        GType registered = g_type_register_static_simple(
            gsf_input_get_type(), "ZenfoldBufferedFile", sizeof(BufferedFileClass), buffered_file_class_init,
            sizeof(BufferedFile), buffered_file_init, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return type;
}

Result<GsfInput*> open_buffered_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    struct stat status
    {};
    if (::fstat(fd, &status) != 0) {
        // Saved first because close() may change errno.
        int error = errno;
        ::close(fd);
        return fail(errno_text(error));
    }
    // Only a regular file has a size and offsets that the cache can rely on. A directory can be
    // opened read-only, so it has to be caught here.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(errno_text(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
    }
    return buffered_file_new(fd, static_cast<gsf_off_t>(status.st_size));
}

// libgsf reports damage through GLib's log; the reader reports it as its own error instead. Its own domains are
// silenced whole; from the default domain only the one message libgsf writes there (a compound-file entry that
// cannot be opened) is dropped, and everything else goes on to GLib's default handler.
void drop_gsf_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void drop_gsf_message_in_default_domain(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    if (message != nullptr && g_str_has_prefix(message, "Unable to get child[")) {
        return;
    }
    g_log_default_handler(domain, level, message, data);
}

void quiet_gsf()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // GLib picks a handler only if it covers all the bits of a message, so the fatal and
        // recursion flags must be included or flagged messages would slip past.
        auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        for (const char* domain : {"libgsf", "libgsf:msole"}) {
            g_log_set_handler(domain, levels, drop_gsf_message, nullptr);
        }
        g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          drop_gsf_message_in_default_domain, nullptr);
    });
}

// Takes ownership of the error. The message is copied before the free, and the fallback serves
// when there is no error or no message.
std::string take_error(GError* error, const char* fallback)
{
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

Result<Workbook> read_container(GsfInput* input)
{
    GError* error = nullptr;
    InfilePtr ole(gsf_infile_msole_new(input, &error));
    if (!ole) {
        return fail(take_error(error, "not an OLE2 compound file"));
    }
    // The container is usable, so an error set alongside it is ignored but still has to be freed.
    if (error != nullptr) {
        g_error_free(error);
    }
    InputPtr stream_input;
    int children = gsf_infile_num_children(ole.get());
    for (int i = 0; i < children; ++i) {
        const char* name = gsf_infile_name_by_index(ole.get(), i);
        if (name != nullptr && g_ascii_strcasecmp(name, "Workbook") == 0) {
            stream_input.reset(gsf_infile_child_by_index(ole.get(), i));
            if (!stream_input) {
                return fail("the Workbook stream cannot be read");
            }
            break;
        }
        // Workbooks older than Excel 97 use this stream name; checking for it gives a clearer
        // reason than a missing stream.
        if (name != nullptr && g_ascii_strcasecmp(name, "Book") == 0) {
            return fail("unsupported workbook version (only Excel 97 and later, BIFF8, can be read)");
        }
    }
    if (!stream_input) {
        return fail("no Workbook stream in the compound file");
    }
    Stream stream(stream_input.get());
    auto globals = read_globals(stream);
    if (!globals) {
        return fail(globals);
    }
    if (!globals->has_sheet) {
        // A workbook without a sheet is a success with no value, which render() turns into empty
        // text.
        return Workbook{};
    }
    FirstSheet sheet;
    sheet.name = globals->sheet_name;
    if (!read_sheet(stream, globals->sheet_offset, sheet)) {
        // Starts from a fresh sheet so that neither cells nor range of the failed read remain;
        // render() then prints only the name line.
        FirstSheet header_only;
        header_only.name = std::move(sheet.name);
        return Workbook{std::move(header_only)};
    }
    // The strings are looked up after the sheet is done, when the last index needed is known. The
    // same list goes to both calls, since the texts are matched to it by position.
    auto wanted = sheet.shared_strings_needed();
    sheet.resolve_shared(wanted, read_shared_strings(stream, globals->shared_strings, wanted));
    return Workbook{std::move(sheet)};
}

} // namespace

Result<Workbook> read_xls_file(const std::string& path)
{
    quiet_gsf();
    auto opened = open_buffered_file(path);
    if (!opened) {
        return fail(opened);
    }
    // Owns the input from here on; it is released after read_container() has let go of the
    // container and stream built on it.
    InputPtr input(*opened);
    return read_container(input.get());
}

Result<Workbook> read_xls_data(std::string_view data)
{
    quiet_gsf();
    // FALSE leaves the bytes with the caller, so they must stay valid until this function returns.
    // The finished Workbook holds its own strings and does not point into them.
    InputPtr input(
        gsf_input_memory_new(reinterpret_cast<const guint8*>(data.data()), static_cast<gsf_off_t>(data.size()), FALSE));
    if (!input) {
        return fail("cannot read the workbook");
    }
    return read_container(input.get());
}

} // namespace zenfold::processors::spreadsheet
