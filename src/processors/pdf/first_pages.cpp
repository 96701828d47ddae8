#include "processors/pdf/first_pages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zenfold::processors::pdf {

namespace {

constexpr std::size_t kWindow = 4096;
constexpr std::uint64_t kMaxObjectBytes = 64ull << 20;
// What one reading may decode in all, so a small file cannot inflate into a large one in memory.
constexpr std::size_t kMaxDecodedBytes = 64ull << 20;
constexpr std::size_t kMaxSections = 64;
// Subsection headers in all of a document's cross-reference sections. Real files have a few; each costs a read.
constexpr std::size_t kMaxRuns = 4096;
constexpr std::size_t kMaxTreeDepth = 64;
// A classic cross-reference entry is exactly 20 bytes: "oooooooooo ggggg n" and a two-byte end of line.
constexpr std::size_t kEntrySize = 20;

struct Entry
{
    enum class Kind
    {
        Free,
        Plain,  // at `offset` in the file, generation `generation`
        Packed, // object number `offset` holds it as its `generation`-th object
    };
    Kind kind = Kind::Free;
    std::uint64_t offset = 0;
    std::uint32_t generation = 0;
};

// A run of consecutive object numbers in one cross-reference section.
struct Run
{
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t at = 0; // classic: file offset of the first entry; stream: row of the first entry
};

struct Section
{
    std::vector<Run> runs;
    bool from_stream = false;
    std::string rows; // stream: the decoded entries
    std::array<std::size_t, 3> widths{};
    std::size_t row_size = 0;
};

bool sort_runs(Section& section);

struct Object
{
    bool missing = false; // free or absent: a reference to it reads as null
    bool packed = false;  // taken from an object stream: `text` is the bare value
    std::uint32_t generation = 0;
    Value value;
    // Plain: the bytes from "N G obj" to "endobj", or for a stream to the end of line after "stream".
    std::string text;
    bool has_stream = false;
    // A picture's data is never read or copied: text extraction does not look at it, and scanned documents are
    // mostly pictures. The copy holds the picture's dictionary with no data.
    bool picture = false;
    std::string data; // a stream's data as stored (still encoded)

    std::string_view stream() const { return data; }
};

std::optional<std::uint64_t> integer_of(const Value* value)
{
    if (!value || value->kind != Value::Kind::Integer || value->integer < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value->integer);
}

std::uint64_t big_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (char c : bytes) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
}

bool starts_with(std::string_view text, std::size_t pos, std::string_view prefix)
{
    return text.size() >= pos && text.substr(pos).substr(0, prefix.size()) == prefix;
}

// The decoded data of a stream: no filter, or Flate with an optional PNG predictor.
std::optional<std::string> decode_stream(const Object& object)
{
    const Value* filter = object.value.find("Filter");
    const Value* parameters = object.value.find("DecodeParms");
    if (filter && filter->kind == Value::Kind::Array) {
        if (filter->items.size() > 1) {
            return std::nullopt;
        }
        filter = filter->items.empty() ? nullptr : &filter->items[0];
        if (parameters && parameters->kind == Value::Kind::Array) {
            parameters = parameters->items.empty() ? nullptr : &parameters->items[0];
        }
    }
    if (!filter || filter->kind == Value::Kind::Null) {
        return std::string(object.stream());
    }
    if (filter->kind != Value::Kind::Name || (filter->name != "FlateDecode" && filter->name != "Fl")) {
        return std::nullopt;
    }
    auto inflated = inflate(object.stream(), kMaxDecodedBytes);
    if (!inflated || !parameters || !parameters->is_dictionary()) {
        return inflated;
    }
    auto predictor = integer_of(parameters->find("Predictor")).value_or(1);
    if (predictor == 1) {
        return inflated;
    }
    auto columns = integer_of(parameters->find("Columns")).value_or(1);
    auto colors = integer_of(parameters->find("Colors")).value_or(1);
    auto bits = integer_of(parameters->find("BitsPerComponent")).value_or(8);
    if (predictor < 10 || colors != 1 || bits != 8 || columns == 0 || columns > 4096) {
        return std::nullopt;
    }
    return undo_png_predictor(*inflated, static_cast<std::size_t>(columns));
}

// Looks objects up through the cross-reference sections, newest first, reading only the entries asked for.
class Document
{
public:
    explicit Document(const Source& source) : source_(source) {}

    bool open();
    const Value& trailer() const { return trailer_; }
    // False when the object is damaged; a free or absent object is found as `missing`. An array under
    // `defer_key` is left unparsed.
    bool fetch(std::uint32_t number, Object& out, std::string_view defer_key = {});

private:
    std::optional<std::uint64_t> find_start();
    bool read_sections(std::uint64_t offset);
    std::optional<Value> read_table(std::uint64_t offset, Section& section);
    std::optional<Value> read_stream_section(std::uint64_t offset, Section& section);
    struct Listing
    {
        enum class State
        {
            NotListed,
            Listed,
            Damaged,
        };
        State state;
        Entry entry;
    };
    Listing listing(const Section& section, std::uint32_t number);
    std::optional<Entry> lookup(std::uint32_t number);
    bool read_plain(std::uint64_t offset, std::optional<std::uint32_t> number, Object& out, bool is_length,
                    std::string_view defer_key = {});
    bool read_packed(std::uint32_t holder, std::uint32_t index, std::uint32_t number, Object& out,
                     std::string_view defer_key = {});

    struct Unpacked
    {
        std::string data;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> objects; // number, offset from `first`
        std::uint64_t first = 0;
    };

    const Source& source_;
    std::vector<Section> sections_;
    Value trailer_;
    std::map<std::uint32_t, Unpacked> unpacked_;
    // The object stream being decoded. Its length may not lead into another object stream: such chains can be made
    // as deep as the stack, and no real file needs them.
    std::optional<std::uint32_t> unpacking_;
    std::size_t decoded_bytes_ = 0;
    std::size_t runs_read_ = 0;
    std::string buffer_;
};

std::optional<std::uint64_t> Document::find_start()
{
    std::uint64_t size = source_.size();
    std::uint64_t from = size > 1024 ? size - 1024 : 0;
    if (!source_.read(from, static_cast<std::size_t>(size - from), buffer_)) {
        return std::nullopt;
    }
    std::size_t keyword = buffer_.rfind("startxref");
    if (keyword == std::string::npos) {
        return std::nullopt;
    }
    std::size_t pos = keyword + 9;
    return next_unsigned(buffer_, pos);
}

bool Document::open()
{
    auto start = find_start();
    if (!start) {
        return false;
    }
    if (!read_sections(*start)) {
        return false;
    }
    return trailer_.is_dictionary();
}

bool Document::read_sections(std::uint64_t offset)
{
    std::set<std::uint64_t> seen;
    std::optional<std::uint64_t> next = offset;
    while (next) {
        if (!seen.insert(*next).second || sections_.size() >= kMaxSections || *next >= source_.size()) {
            return false;
        }
        Section section;
        if (!source_.read(*next, 16, buffer_)) {
            return false;
        }
        std::size_t pos = 0;
        skip_space(buffer_, pos);
        bool table = starts_with(buffer_, pos, "xref");
        auto trailer = table ? read_table(*next, section) : read_stream_section(*next, section);
        if (!trailer || !sort_runs(section)) {
            return false;
        }
        if (sections_.empty()) {
            trailer_ = *trailer;
        }
        sections_.push_back(std::move(section));
        // A table's trailer may name a cross-reference stream for the objects packed in object streams; its entries
        // come after the table's own.
        if (table) {
            if (auto hybrid = integer_of(trailer->find("XRefStm"))) {
                Section packed;
                if (!seen.insert(*hybrid).second || !read_stream_section(*hybrid, packed) || !sort_runs(packed)) {
                    return false;
                }
                sections_.push_back(std::move(packed));
            }
        }
        const Value* previous = trailer->find("Prev");
        next = integer_of(previous);
        if (previous && !next) {
            return false;
        }
    }
    return true;
}

std::optional<Value> Document::read_table(std::uint64_t offset, Section& section)
{
    std::uint64_t at = offset;
    bool first_header = true;
    bool after_entries = false;
    for (;;) {
        if (!source_.read(at, kWindow, buffer_)) {
            return std::nullopt;
        }
        std::size_t pos = 0;
        if (first_header) {
            skip_space(buffer_, pos);
            pos += 4; // "xref"
            first_header = false;
        } else if (after_entries) {
            // The last entry must end a line, or the entries are not 20 bytes each.
            if (buffer_.empty() || (buffer_[0] != '\n' && buffer_[0] != '\r')) {
                return std::nullopt;
            }
            pos = 1;
        }
        std::size_t probe = pos;
        auto first = next_unsigned(buffer_, probe);
        auto count = first ? next_unsigned(buffer_, probe) : std::nullopt;
        if (!count) {
            if (next_word(buffer_, pos) != "trailer") {
                return std::nullopt;
            }
            // The trailer dictionary may be longer than the window.
            std::uint64_t trailer_at = at + pos;
            for (std::size_t window = kWindow;; window *= 4) {
                if (!source_.read(trailer_at, window, buffer_)) {
                    return std::nullopt;
                }
                std::size_t inner = 0;
                if (auto trailer = parse_value(buffer_, inner); trailer && trailer->is_dictionary()) {
                    return trailer;
                }
                if (buffer_.size() < window || window >= kMaxObjectBytes) {
                    return std::nullopt;
                }
            }
        }
        skip_space(buffer_, probe);
        if (++runs_read_ > kMaxRuns || *count > source_.size() / kEntrySize ||
            *first > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        Run run{*first, *count, at + probe};
        if (run.count > 0) {
            section.runs.push_back(run);
        }
        after_entries = run.count > 0;
        at = after_entries ? run.at + run.count * kEntrySize - 1 : run.at;
    }
}

std::optional<Value> Document::read_stream_section(std::uint64_t offset, Section& section)
{
    Object object;
    if (!read_plain(offset, std::nullopt, object, false) || !object.has_stream || !object.value.has_type("XRef")) {
        return std::nullopt;
    }
    const Value* widths = object.value.find("W");
    if (!widths || widths->kind != Value::Kind::Array || widths->items.size() != 3) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto width = integer_of(&widths->items[i]);
        if (!width || *width > 8) {
            return std::nullopt;
        }
        section.widths[i] = static_cast<std::size_t>(*width);
        section.row_size += section.widths[i];
    }
    auto size = integer_of(object.value.find("Size"));
    if (!size || section.row_size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> index;
    if (const Value* given = object.value.find("Index")) {
        if (given->kind != Value::Kind::Array || given->items.size() % 2 != 0) {
            return std::nullopt;
        }
        for (const Value& item : given->items) {
            auto number = integer_of(&item);
            if (!number) {
                return std::nullopt;
            }
            index.push_back(*number);
        }
    } else {
        index = {0, *size};
    }
    auto rows = decode_stream(object);
    if (!rows || (decoded_bytes_ += rows->size()) > kMaxDecodedBytes) {
        return std::nullopt;
    }
    section.from_stream = true;
    section.rows = std::move(*rows);
    std::uint64_t row = 0;
    for (std::size_t i = 0; i < index.size(); i += 2) {
        if (++runs_read_ > kMaxRuns) {
            return std::nullopt;
        }
        if (index[i + 1] > 0) {
            section.runs.push_back(Run{index[i], index[i + 1], row});
        }
        row += index[i + 1];
        if (row > section.rows.size() / section.row_size) {
            return std::nullopt;
        }
    }
    return std::move(object.value);
}

// Orders a section's runs by number, so a lookup is a binary search. Runs of one section never overlap in a sound
// file.
bool sort_runs(Section& section)
{
    std::sort(section.runs.begin(), section.runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < section.runs.size(); ++i) {
        if (section.runs[i].first < section.runs[i - 1].first + section.runs[i - 1].count) {
            return false;
        }
    }
    return true;
}

// The entry a section lists for `number`: nothing when it does not list it, a damaged state when it cannot be read.
Document::Listing Document::listing(const Section& section, std::uint32_t number)
{
    auto after = std::upper_bound(section.runs.begin(), section.runs.end(), number,
                                  [](std::uint64_t wanted, const Run& run) { return wanted < run.first; });
    if (after != section.runs.begin()) {
        const Run& run = *std::prev(after);
        if (number - run.first >= run.count) {
            return {Listing::State::NotListed, {}};
        }
        std::uint64_t position = number - run.first;
        if (section.from_stream) {
            std::string_view row =
                std::string_view(section.rows).substr((run.at + position) * section.row_size, section.row_size);
            std::uint64_t type = section.widths[0] == 0 ? 1 : big_endian(row.substr(0, section.widths[0]));
            std::uint64_t second = big_endian(row.substr(section.widths[0], section.widths[1]));
            std::uint64_t third = big_endian(row.substr(section.widths[0] + section.widths[1], section.widths[2]));
            if (type == 0) {
                return {Listing::State::Listed, Entry{}};
            }
            // Other types are unknown, and numbers past 32 bits cannot name an object stream or a generation.
            if (type > 2 || third > std::numeric_limits<std::uint32_t>::max() ||
                (type == 2 && second > std::numeric_limits<std::uint32_t>::max())) {
                return {Listing::State::Damaged, {}};
            }
            return {Listing::State::Listed, Entry{type == 1 ? Entry::Kind::Plain : Entry::Kind::Packed, second,
                                                  static_cast<std::uint32_t>(third)}};
        }
        if (!source_.read(run.at + position * kEntrySize, kEntrySize, buffer_) || buffer_.size() != kEntrySize) {
            return {Listing::State::Damaged, {}};
        }
        for (std::size_t i = 0; i < 18; ++i) {
            bool digit = buffer_[i] >= '0' && buffer_[i] <= '9';
            if ((i == 10 || i == 16) ? buffer_[i] != ' ' : (i < 16 && !digit)) {
                return {Listing::State::Damaged, {}};
            }
        }
        char type = buffer_[17];
        if (type != 'n' && type != 'f') {
            return {Listing::State::Damaged, {}};
        }
        std::uint64_t offset = std::stoull(buffer_.substr(0, 10));
        auto generation = static_cast<std::uint32_t>(std::stoul(buffer_.substr(11, 5)));
        if (type == 'f') {
            return {Listing::State::Listed, Entry{}};
        }
        if (offset == 0) {
            return {Listing::State::Damaged, {}}; // the full parser rebuilds the table for such an entry
        }
        return {Listing::State::Listed, Entry{Entry::Kind::Plain, offset, generation}};
    }
    return {Listing::State::NotListed, {}};
}

// The newest section that lists the object decides, as in the full parser: a free entry hides older ones. (A hybrid
// file's table leaves out the objects packed in object streams, so its cross-reference stream, read next, has them.)
std::optional<Entry> Document::lookup(std::uint32_t number)
{
    for (const Section& section : sections_) {
        Listing found = listing(section, number);
        if (found.state == Listing::State::Damaged) {
            return std::nullopt;
        }
        if (found.state == Listing::State::Listed) {
            return found.entry;
        }
    }
    return Entry{};
}

bool Document::read_plain(std::uint64_t offset, std::optional<std::uint32_t> number, Object& out, bool is_length,
                          std::string_view defer_key)
{
    std::size_t window = kWindow;
    for (;;) {
        if (!source_.read(offset, window, out.text)) {
            return false;
        }
        std::string_view text = out.text;
        bool complete = out.text.size() < window;
        // A window that holds neither end of the object nor the start of its data is too short: grow it before
        // parsing, so a long object is parsed once.
        if (!complete && window < kMaxObjectBytes && text.find("endobj") == std::string_view::npos &&
            text.find("stream") == std::string_view::npos) {
            window *= 8;
            continue;
        }
        std::size_t pos = 0;
        auto found = next_unsigned(text, pos);
        auto generation = found ? next_unsigned(text, pos) : std::nullopt;
        if (!generation || next_word(text, pos) != "obj" || (number && *found != *number) || *generation > 65535) {
            return false;
        }
        out.generation = static_cast<std::uint32_t>(*generation);
        auto value = parse_value(text, pos, defer_key);
        if (!value) {
            if (complete || window >= kMaxObjectBytes) {
                return false;
            }
            window *= 4;
            continue;
        }
        out.value = std::move(*value);
        std::string_view word = next_word(text, pos);
        if (word == "endobj") {
            out.text.resize(pos);
            return true;
        }
        if (word != "stream" || !out.value.is_dictionary() || is_length) {
            if (word.empty() && pos >= text.size() && !complete && window < kMaxObjectBytes) {
                window *= 4;
                continue;
            }
            return false;
        }
        // The data starts after the end of line that follows the keyword.
        if (starts_with(text, pos, "\r\n")) {
            pos += 2;
        } else if (starts_with(text, pos, "\n")) {
            pos += 1;
        } else {
            return false;
        }
        const Value* length_value = out.value.find("Length");
        std::optional<std::uint64_t> length = integer_of(length_value);
        if (!length && length_value && length_value->kind == Value::Kind::Reference) {
            Object holder;
            auto entry = lookup(length_value->reference.number);
            if (!entry || entry->kind == Entry::Kind::Free) {
                return false;
            }
            bool read = entry->kind == Entry::Kind::Plain
                            ? read_plain(entry->offset, length_value->reference.number, holder, true)
                            : read_packed(static_cast<std::uint32_t>(entry->offset), entry->generation,
                                          length_value->reference.number, holder);
            if (!read) {
                return false;
            }
            length = integer_of(&holder.value);
        }
        const Value* subtype = out.value.find("Subtype");
        out.has_stream = true;
        out.picture = subtype && subtype->kind == Value::Kind::Name && subtype->name == "Image";
        if (!length || offset + pos + *length > source_.size() || (!out.picture && *length > kMaxObjectBytes)) {
            return false;
        }
        if (!out.picture) {
            // The data, and enough after it to see that "endstream" follows where the length says.
            std::string_view data_and_end;
            std::string separate;
            if (pos + *length + 32 <= text.size() || complete) {
                data_and_end = text.substr(pos);
            } else {
                if (!source_.read(offset + pos, static_cast<std::size_t>(*length) + 32, separate)) {
                    return false;
                }
                data_and_end = separate;
            }
            std::size_t end = static_cast<std::size_t>(*length);
            if (end > data_and_end.size() || next_word(data_and_end, end) != "endstream") {
                return false;
            }
            out.data.assign(data_and_end.substr(0, static_cast<std::size_t>(*length)));
        }
        out.text.resize(pos);
        return true;
    }
}

bool Document::read_packed(std::uint32_t holder, std::uint32_t index, std::uint32_t number, Object& out,
                           std::string_view defer_key)
{
    auto found = unpacked_.find(holder);
    if (found == unpacked_.end()) {
        if (unpacking_) {
            return false;
        }
        unpacking_ = holder;
        auto entry = lookup(holder);
        Object stream;
        bool read = entry && entry->kind == Entry::Kind::Plain && read_plain(entry->offset, holder, stream, false);
        unpacking_.reset();
        if (!read || !stream.has_stream || !stream.value.has_type("ObjStm")) {
            return false;
        }
        auto count = integer_of(stream.value.find("N"));
        auto first = integer_of(stream.value.find("First"));
        auto data = decode_stream(stream);
        if (!count || !first || !data || *first > data->size() || *count > data->size() ||
            (decoded_bytes_ += data->size()) > kMaxDecodedBytes) {
            return false;
        }
        Unpacked unpacked{std::move(*data), {}, *first};
        std::string_view header = std::string_view(unpacked.data).substr(0, static_cast<std::size_t>(*first));
        std::size_t pos = 0;
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto object_number = next_unsigned(header, pos);
            auto object_offset = object_number ? next_unsigned(header, pos) : std::nullopt;
            if (!object_offset || *first + *object_offset > unpacked.data.size()) {
                return false;
            }
            unpacked.objects.emplace_back(*object_number, *object_offset);
        }
        found = unpacked_.emplace(holder, std::move(unpacked)).first;
    }
    const Unpacked& unpacked = found->second;
    if (index >= unpacked.objects.size() || unpacked.objects[index].first != number) {
        return false;
    }
    std::size_t begin = static_cast<std::size_t>(unpacked.first + unpacked.objects[index].second);
    std::size_t end = index + 1 < unpacked.objects.size()
                          ? static_cast<std::size_t>(unpacked.first + unpacked.objects[index + 1].second)
                          : unpacked.data.size();
    if (end < begin) {
        return false;
    }
    out.packed = true;
    out.generation = 0;
    out.text = unpacked.data.substr(begin, end - begin);
    std::size_t pos = 0;
    auto value = parse_value(out.text, pos, defer_key);
    if (!value) {
        return false;
    }
    out.value = std::move(*value);
    return true;
}

bool Document::fetch(std::uint32_t number, Object& out, std::string_view defer_key)
{
    if (number == 0) {
        out.missing = true; // heads the free list: never an object
        return true;
    }
    auto entry = lookup(number);
    if (!entry) {
        return false;
    }
    switch (entry->kind) {
    case Entry::Kind::Free:
        out.missing = true;
        return true;
    case Entry::Kind::Plain:
        return read_plain(entry->offset, number, out, false, defer_key);
    case Entry::Kind::Packed:
        return read_packed(static_cast<std::uint32_t>(entry->offset), entry->generation, number, out, defer_key);
    }
    return false;
}

// Gathers the objects the first pages need and writes them as a document.
class Gatherer
{
public:
    Gatherer(Document& document, std::uint64_t budget) : document_(document), budget_(budget) {}

    std::optional<FirstPages> gather(std::size_t wanted);

private:
    // The object kept under `number`, read on first use; null when it is damaged or over the budget.
    const Object* keep(Reference reference, std::string_view defer_key = {});
    bool follow(const Value& value);
    bool follow_entries(const Value& dictionary, std::string_view except);
    bool drain();
    bool cut_node(std::uint32_t number, std::size_t kids_taken_end, std::size_t pages);
    std::string write(const std::string& header) const;

    Document& document_;
    std::uint64_t budget_;
    std::uint64_t kept_bytes_ = 0;
    std::map<std::uint32_t, Object> kept_;
    std::unordered_set<std::uint32_t> expanded_;
    std::vector<std::uint32_t> queue_;
};

// A reference to a free or absent object, or with another generation than the object's, reads as null; but the
// full parser takes it for a damaged table and rebuilds the table from the objects it finds in the file, which can
// bring back an older object. The copy cannot know what that finds, so it gives up on such a document.
const Object* Gatherer::keep(Reference reference, std::string_view defer_key)
{
    const std::uint32_t number = reference.number;
    auto found = kept_.find(number);
    if (found != kept_.end()) {
        return found->second.generation == reference.generation ? &found->second : nullptr;
    }
    Object object;
    if (!document_.fetch(number, object, defer_key) || object.missing || object.generation != reference.generation) {
        return nullptr;
    }
    kept_bytes_ += object.text.size() + object.data.size() + 32;
    if (kept_bytes_ > budget_) {
        return nullptr;
    }
    queue_.push_back(number);
    return &kept_.emplace(number, std::move(object)).first->second;
}

// Keeps every object `value` refers to.
bool Gatherer::follow(const Value& value)
{
    switch (value.kind) {
    case Value::Kind::Reference:
        return keep(value.reference) != nullptr;
    case Value::Kind::Array:
        for (const Value& item : value.items) {
            if (!follow(item)) {
                return false;
            }
        }
        return true;
    case Value::Kind::Dictionary:
        return follow_entries(value, {});
    default:
        return true;
    }
}

bool Gatherer::follow_entries(const Value& dictionary, std::string_view except)
{
    for (std::size_t i = 0; i < dictionary.keys.size(); ++i) {
        const std::string& key = dictionary.keys[i];
        if (key == except) {
            continue;
        }
        if (!follow(dictionary.items[i])) {
            return false;
        }
    }
    return true;
}

// Follows what the kept objects refer to. A page, page-tree node or catalog met this way (a link's destination,
// say) is kept but not followed: only the first pages are drawn.
bool Gatherer::drain()
{
    while (!queue_.empty()) {
        std::uint32_t number = queue_.back();
        queue_.pop_back();
        const Object& object = kept_.at(number);
        if (expanded_.count(number) > 0 || object.value.has_type("Page") || object.value.has_type("Pages") ||
            object.value.has_type("Catalog")) {
            continue;
        }
        expanded_.insert(number);
        if (!follow(object.value)) {
            return false;
        }
    }
    return true;
}

// Ends the node's kids array after the kids taken, and sets its page count to the pages under them.
bool Gatherer::cut_node(std::uint32_t number, std::size_t kids_taken_end, std::size_t pages)
{
    Object& node = kept_.at(number);
    const Value* kids = node.value.find("Kids");
    const Value* count = node.value.find("Count");
    if (!kids || !count || count->kind != Value::Kind::Integer) {
        return false;
    }
    struct Edit
    {
        std::size_t begin, end;
        std::string text;
    };
    std::vector<Edit> edits = {{kids_taken_end, kids->end, " ]"}, {count->begin, count->end, std::to_string(pages)}};
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    for (const Edit& edit : edits) {
        node.text.replace(edit.begin, edit.end - edit.begin, edit.text);
    }
    return true;
}

std::optional<FirstPages> Gatherer::gather(std::size_t wanted)
{
    const Value& trailer = document_.trailer();
    const Value* root = trailer.find("Root");
    if (trailer.find("Encrypt") || !root || root->kind != Value::Kind::Reference) {
        return std::nullopt;
    }
    const Object* catalog = keep(root->reference);
    if (!catalog || !catalog->value.is_dictionary()) {
        return std::nullopt;
    }
    expanded_.insert(root->reference.number);
    // Optional content decides what is drawn; the form supplies the fields' appearances and fonts.
    for (const char* key : {"OCProperties", "AcroForm"}) {
        if (const Value* part = catalog->value.find(key); part && !follow(*part)) {
            return std::nullopt;
        }
    }
    const Value* tree = catalog->value.find("Pages");
    if (!tree || tree->kind != Value::Kind::Reference) {
        return std::nullopt;
    }

    // Walk the page tree in order, as a full parser does to find a page, up to the wanted pages. A node's kids are
    // read one at a time from its bytes, so a node of thousands of kids costs what the walk takes from it.
    struct Frame
    {
        std::uint32_t node;
        std::size_t cursor;       // in the node's text: after the last kid taken
        std::size_t kids_end;     // in the node's text: the end of the kids array
        std::size_t pages_before; // pages found before this node
    };
    std::vector<Frame> path;
    std::set<std::uint32_t> on_path;
    FirstPages result;
    auto visit = [&](Reference reference, bool is_root) -> bool {
        const std::uint32_t number = reference.number;
        const Object* object = keep(reference, "Kids");
        if (!object || !object->value.is_dictionary() || expanded_.count(number) > 0) {
            return false;
        }
        expanded_.insert(number);
        const Value& node = object->value;
        const Value* kids = node.find("Kids");
        if (node.has_type("Page") || !kids) {
            ++result.pages;
            return follow_entries(node, {});
        }
        if (is_root) {
            auto count = integer_of(node.find("Count"));
            if (!count || *count == 0) {
                return false;
            }
            result.total = *count;
        }
        if (kids->kind != Value::Kind::Array || kids->end <= kids->begin + 1 || path.size() >= kMaxTreeDepth ||
            !on_path.insert(number).second) {
            return false;
        }
        path.push_back(Frame{number, kids->begin + 1, kids->end - 1, result.pages});
        return follow_entries(node, "Kids");
    };
    if (!visit(tree->reference, true)) {
        return std::nullopt;
    }
    while (!path.empty() && result.pages < wanted) {
        Frame& frame = path.back();
        std::string_view text = kept_.at(frame.node).text;
        std::size_t at = frame.cursor;
        skip_space(text, at);
        if (at >= frame.kids_end) {
            on_path.erase(frame.node);
            path.pop_back();
            continue;
        }
        auto kid = parse_value(text.substr(0, frame.kids_end), at);
        if (!kid || kid->kind != Value::Kind::Reference) {
            return std::nullopt;
        }
        frame.cursor = at;
        if (!visit(kid->reference, false)) {
            return std::nullopt;
        }
    }
    result.whole = path.empty();
    if (result.pages == 0 || !drain()) {
        return std::nullopt;
    }
    // The nodes the walk stopped in keep only the kids taken and count only the pages under those, so the copy is a
    // document of exactly the pages it holds.
    for (const Frame& frame : path) {
        if (!cut_node(frame.node, frame.cursor, result.pages - frame.pages_before)) {
            return std::nullopt;
        }
    }

    std::string header = "%PDF-1.7";
    result.document = write(header);
    return result;
}

std::string Gatherer::write(const std::string& header) const
{
    std::string out = header + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::pair<std::uint32_t, std::uint64_t>> offsets;
    char line[64];
    for (const auto& [number, object] : kept_) {
        offsets.emplace_back(number, out.size());
        if (object.packed) {
            std::snprintf(line, sizeof line, "%u 0 obj\n", number);
            out += line;
            out += object.text;
            out += "\nendobj\n";
        } else if (object.picture) {
            const Value* length = object.value.find("Length");
            out.append(object.text, 0, length->begin);
            out += '0';
            out.append(object.text, length->end);
            out += "\nendstream\nendobj\n";
        } else if (object.has_stream) {
            out += object.text;
            out += object.data;
            out += "\nendstream\nendobj\n";
        } else {
            out += object.text;
            out += '\n';
        }
    }
    const Value& trailer = document_.trailer();
    std::uint64_t size = std::max<std::uint64_t>(integer_of(trailer.find("Size")).value_or(0),
                                                 offsets.empty() ? 1 : offsets.back().first + 1);
    const Reference root = trailer.find("Root")->reference;

    // Entries in runs of consecutive numbers. Object 0 heads the free list; a free entry for the last number makes
    // the table as large as the original, so page counts are checked against the same object count.
    std::uint64_t xref_at = out.size();
    out += "xref\n";
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    entries.emplace_back(0, "0000000000 65535 f\r\n");
    for (const auto& [number, offset] : offsets) {
        std::snprintf(line, sizeof line, "%010llu %05u n\r\n", static_cast<unsigned long long>(offset),
                      kept_.at(number).generation);
        entries.emplace_back(number, line);
    }
    if (offsets.empty() || offsets.back().first + 1 < size) {
        entries.emplace_back(size - 1, "0000000000 00000 f\r\n");
    }
    for (std::size_t start = 0; start < entries.size();) {
        std::size_t end = start + 1;
        while (end < entries.size() && entries[end].first == entries[end - 1].first + 1) {
            ++end;
        }
        std::snprintf(line, sizeof line, "%llu %zu\n", static_cast<unsigned long long>(entries[start].first),
                      end - start);
        out += line;
        for (std::size_t i = start; i < end; ++i) {
            out += entries[i].second;
        }
        start = end;
    }
    std::snprintf(line, sizeof line, "trailer\n<< /Size %llu /Root %u %u R >>\nstartxref\n",
                  static_cast<unsigned long long>(size), root.number, root.generation);
    out += line;
    out += std::to_string(xref_at) + "\n%%EOF\n";
    return out;
}

} // namespace

std::optional<FirstPages> first_pages(const Source& source, std::size_t wanted)
{
    // Enough for the first 256 pages of a document rich in fonts and annotations.
    ValueBudget values(1'000'000);
    Document document(source);
    if (!document.open()) {
        return std::nullopt;
    }
    // Past the size of the file itself the copy no longer saves anything.
    Gatherer gatherer(document, source.size() + (1u << 20));
    return gatherer.gather(std::max<std::size_t>(wanted, 1));
}

} // namespace zenfold::processors::pdf
