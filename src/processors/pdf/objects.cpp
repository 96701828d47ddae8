/*
 * Parses PDF object syntax into Value trees, reads document bytes by offset and decodes compressed
 * stream data. A parse goes from parse_value to parse_at, which limits depth, skips white space
 * and records the span, then to parse_token, which chooses by the first character; arrays and
 * dictionaries call parse_at again for their contents. The functions share a position passed by
 * reference, and a failure below ends the whole parse. The thread-local values_left links
 * ValueBudget with parse_token, which spends it. The byte sources, inflate and undo_png_predictor
 * don't depend on the parser; predictor rows are undone on bytes that are already inflated.
 */
#include "processors/pdf/objects.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <unistd.h>
#include <zlib.h>

#include "lib/hex.hpp"

namespace zenfold::processors::pdf {

namespace {

// Deeper nesting than any real document uses; the limit keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 64;

// Values the parses on this thread may still build, when a ValueBudget is in force.
thread_local std::optional<std::size_t> values_left;

// The null byte counts as white space in PDF, unlike in std::isspace.
bool is_white(char c)
{
    return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_delimiter(char c)
{
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
        return true;
    default:
        return false;
    }
}

// Names, numbers and keywords run until the first character that is not regular, so "/Kids[3" ends
// the name at the bracket without a space.
bool is_regular(char c)
{
    return !is_white(c) && !is_delimiter(c);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Expects `pos` on the opening parenthesis, which takes depth from 0 to 1. Balanced inner
// parentheses need no escape, so "(a(b)c)" ends at the last one.
bool skip_literal_string(std::string_view data, std::size_t& pos)
{
    int depth = 0;
    while (pos < data.size()) {
        char c = data[pos++];
        // The escaped character is passed over unseen, so "\)" does not close the string. In an
        // octal escape the remaining digits pass as ordinary characters.
        if (c == '\\') {
            ++pos;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) {
                return pos <= data.size();
            }
        }
    }
    return false;
}

// Expects `pos` on the "<". The content is not checked for hex digits, since strings keep no
// content.
bool skip_hex_string(std::string_view data, std::size_t& pos)
{
    std::size_t end = data.find('>', pos + 1);
    if (end == std::string_view::npos) {
        return false;
    }
    pos = end + 1;
    return true;
}

bool all_digits(std::string_view word)
{
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// Nineteen digits at most: 9999999999999999999 still fits in 64 bits, while twenty digits could
// overflow. A sign makes the word fail.
std::optional<std::uint64_t> to_unsigned(std::string_view word)
{
    if (!all_digits(word) || word.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : word) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A number word: an optional sign, digits and at most one point.
bool is_number(std::string_view word)
{
    std::size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
    bool digits = false, point = false;
    for (; i < word.size(); ++i) {
        if (is_digit(word[i])) {
            digits = true;
        } else if (word[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A sign or point alone is no number, but "5." and "-.5" are.
    return digits;
}

std::optional<Value> parse_at(std::string_view data, std::size_t& pos, int depth, std::string_view defer_key);

// After an unsigned integer: "G R" makes it a reference. `pos` moves only when it does.
std::optional<Reference> reference_after(std::string_view data, std::size_t pos_after_number, std::uint64_t number,
                                         std::size_t& pos)
{
    std::size_t probe = pos_after_number;
    std::string_view generation = next_word(data, probe);
    auto value = to_unsigned(generation);
    // The object number has to fit the 32-bit field of Reference, or the cast below would turn it
    // into another object's number.
    if (!value || *value > 65535 || number > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    // In "[1 2 3]" the word after "1 2" is "3", so 1 stays a plain integer and, with `pos`
    // unmoved, 2 is parsed next as its own element.
    if (next_word(data, probe) != "R") {
        return std::nullopt;
    }
    pos = probe;
    return Reference{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(*value)};
}

std::optional<Value> parse_array(std::string_view data, std::size_t& pos, int depth)
{
    Value array;
    array.kind = Value::Kind::Array;
    ++pos;
    for (;;) {
        skip_space(data, pos);
        if (pos >= data.size()) {
            return std::nullopt;
        }
        if (data[pos] == ']') {
            ++pos;
            return array;
        }
        // The empty key keeps deferral to the outermost dictionary; arrays and dictionaries inside
        // an array are built in full.
        auto item = parse_at(data, pos, depth + 1, {});
        if (!item) {
            return std::nullopt;
        }
        array.items.push_back(std::move(*item));
    }
}

// Moves `pos` from an array's "[" past its "]" without building its elements.
bool skip_array(std::string_view data, std::size_t& pos)
{
    int depth = 0;
    while (pos < data.size()) {
        char c = data[pos];
        // Strings and comments are passed over whole because brackets inside them do not count: in
        // "[(]) 1]" the first "]" is text.
        if (c == '(') {
            if (!skip_literal_string(data, pos)) {
                return false;
            }
            continue;
        }
        if (c == '<' && (pos + 1 >= data.size() || data[pos + 1] != '<')) {
            if (!skip_hex_string(data, pos)) {
                return false;
            }
            continue;
        }
        if (c == '%') {
            skip_space(data, pos);
            continue;
        }
        ++pos;
        if (c == '<') {
            // Both characters go together; otherwise the second "<" would be taken for the start
            // of a hex string on the next round.
            ++pos; // "<<"
        } else if (c == '[') {
            // The opening bracket itself is counted here, so "[[1] 2]" runs through depths 1, 2, 1
            // and 0, and the skip ends at the last bracket.
            ++depth;
        } else if (c == ']' && --depth == 0) {
            return true;
        }
    }
    return false;
}

std::optional<Value> parse_dictionary(std::string_view data, std::size_t& pos, int depth, std::string_view defer_key)
{
    Value dictionary;
    dictionary.kind = Value::Kind::Dictionary;
    pos += 2;
    for (;;) {
        skip_space(data, pos);
        if (pos + 1 < data.size() && data[pos] == '>' && data[pos + 1] == '>') {
            pos += 2;
            return dictionary;
        }
        // A key has to be a name. This also catches a single ">" and data that ends before the
        // closing ">>".
        if (pos >= data.size() || data[pos] != '/') {
            return std::nullopt;
        }
        auto key = parse_at(data, pos, depth + 1, {});
        if (!key) {
            return std::nullopt;
        }
        std::optional<Value> value;
        // Looks ahead with a copy, so that `pos` stays right after the key unless the array is
        // really skipped.
        std::size_t at = pos;
        skip_space(data, at);
        // A value under this key that is not a direct array, such as a reference to one, is parsed
        // as usual and is not marked deferred.
        if (!defer_key.empty() && key->name == defer_key && at < data.size() && data[at] == '[') {
            pos = at;
            if (!skip_array(data, pos)) {
                return std::nullopt;
            }
            value.emplace();
            value->kind = Value::Kind::Array;
            value->deferred = true;
            // The span includes both brackets, so the bytes can later be parsed as an array in
            // their own right. The skipped elements cost nothing from the value budget.
            value->begin = at;
            value->end = pos;
        } else {
            value = parse_at(data, pos, depth + 1, {});
        }
        if (!value) {
            return std::nullopt;
        }
        // Keys and items grow together, which keeps keys[i] matched with items[i]. Duplicate keys
        // are all kept.
        dictionary.keys.push_back(std::move(key->name));
        dictionary.items.push_back(std::move(*value));
    }
}

std::optional<Value> parse_token(std::string_view data, std::size_t& pos, int depth, std::string_view defer_key);

std::optional<Value> parse_at(std::string_view data, std::size_t& pos, int depth, std::string_view defer_key)
{
    // Every level of nesting comes through here with depth raised by one, so this one check bounds
    // the recursion. The outermost value has depth 0.
    if (depth > kMaxDepth) {
        return std::nullopt;
    }
    skip_space(data, pos);
    // Taken after the white space is skipped, so the span starts on the value's first character.
    // For a reference it reaches past the "R".
    std::size_t begin = pos;
    auto value = parse_token(data, pos, depth, defer_key);
    if (value) {
        value->begin = begin;
        value->end = pos;
    }
    return value;
}

std::optional<Value> parse_token(std::string_view data, std::size_t& pos, int depth, std::string_view defer_key)
{
    if (pos >= data.size()) {
        return std::nullopt;
    }
    // Dictionary keys are charged too: "[1 2]" costs three values, "<< /A 1 >>" also three, and "5
    // 0 R" one.
    if (values_left) {
        if (*values_left == 0) {
            return std::nullopt;
        }
        --*values_left;
    }
    Value value;
    char c = data[pos];
    if (c == '[') {
        return parse_array(data, pos, depth);
    }
    if (c == '<') {
        if (pos + 1 < data.size() && data[pos + 1] == '<') {
            return parse_dictionary(data, pos, depth, defer_key);
        }
        if (!skip_hex_string(data, pos)) {
            return std::nullopt;
        }
        value.kind = Value::Kind::String;
        return value;
    }
    if (c == '(') {
        if (!skip_literal_string(data, pos)) {
            return std::nullopt;
        }
        value.kind = Value::Kind::String;
        return value;
    }
    if (c == '/') {
        std::size_t start = ++pos;
        while (pos < data.size() && is_regular(data[pos])) {
            ++pos;
        }
        value.kind = Value::Kind::Name;
        value.name = decode_hex_escapes(data.substr(start, pos - start), '#');
        return value;
    }
    std::string_view word = next_word(data, pos);
    if (word == "true" || word == "false") {
        value.kind = Value::Kind::Boolean;
        value.integer = word == "true" ? 1 : 0;
        return value;
    }
    // The default kind is Null, so a parsed null is a value and differs from the empty optional of
    // a failed parse.
    if (word == "null") {
        return value;
    }
    // A stray delimiter such as "]" or ")" gives an empty word and fails here, as do unknown
    // keywords.
    if (!is_number(word)) {
        return std::nullopt;
    }
    // A signed number or one with a point can't begin a reference, so the look ahead is skipped
    // for it.
    if (auto number = to_unsigned(word)) {
        if (auto reference = reference_after(data, pos, *number, pos)) {
            value.kind = Value::Kind::Reference;
            value.reference = *reference;
            return value;
        }
    }
    // At most 18 characters, sign included, always fit in 64 bits. Longer whole numbers become
    // Real, and a Real keeps no value: its `integer` stays 0.
    bool integral = word.find('.') == std::string_view::npos && word.size() < 19;
    value.kind = integral ? Value::Kind::Integer : Value::Kind::Real;
    if (integral) {
        value.integer = std::strtoll(std::string(word).c_str(), nullptr, 10);
    }
    return value;
}

} // namespace

// With duplicate keys the first one wins. The pointer leads into `items`, so it lasts only while
// this value lives and its items are left unchanged.
const Value* Value::find(std::string_view key) const
{
    if (kind != Kind::Dictionary) {
        return nullptr;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            return &items[i];
        }
    }
    return nullptr;
}

// References are not followed: a /Type given as "7 0 R" does not match.
bool Value::has_type(std::string_view type) const
{
    const Value* found = find("Type");
    return found && found->kind == Kind::Name && found->name == type;
}

// After a failure `pos` may have moved part of the way, so a caller that wants to try another
// reading must keep its own copy.
std::optional<Value> parse_value(std::string_view data, std::size_t& pos, std::string_view defer_key)
{
    return parse_at(data, pos, 0, defer_key);
}

// Replaces a budget already in force, and the destructor restores that one's count as it stood.
// Nested budgets must therefore end in reverse order, on the thread that made them.
ValueBudget::ValueBudget(std::size_t values) : outer_(values_left)
{
    values_left = values;
}

ValueBudget::~ValueBudget()
{
    values_left = outer_;
}

void skip_space(std::string_view data, std::size_t& pos)
{
    while (pos < data.size()) {
        if (is_white(data[pos])) {
            ++pos;
        } else if (data[pos] == '%') {
            // Stops on the line end itself, which the outer loop then skips as white space.
            while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') {
                ++pos;
            }
        } else {
            return;
        }
    }
}

// The result is a view into `data` and must not outlive it. An empty word leaves `pos` on the
// delimiter or at the end.
std::string_view next_word(std::string_view data, std::size_t& pos)
{
    skip_space(data, pos);
    std::size_t start = pos;
    while (pos < data.size() && is_regular(data[pos])) {
        ++pos;
    }
    return data.substr(start, pos - start);
}

// On failure `pos` does not move at all, not even past white space, so the same place can be read
// another way.
std::optional<std::uint64_t> next_unsigned(std::string_view data, std::size_t& pos)
{
    std::size_t probe = pos;
    auto value = to_unsigned(next_word(data, probe));
    if (value) {
        pos = probe;
    }
    return value;
}

bool MemorySource::read(std::uint64_t offset, std::size_t length, std::string& out) const
{
    out.clear();
    // An offset at or past the end gives empty output and still succeeds, as in FileSource, so
    // callers must check how much they received.
    if (offset < data_.size()) {
        out.assign(data_.substr(static_cast<std::size_t>(offset), length));
    }
    return true;
}

bool FileSource::read(std::uint64_t offset, std::size_t length, std::string& out) const
{
    out.clear();
    if (offset >= size_) {
        return true;
    }
    // Compares with what remains instead of adding offset and length, which could overflow.
    if (length > size_ - offset) {
        length = static_cast<std::size_t>(size_ - offset);
    }
    out.resize(length);
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    while (done < length) {
        ssize_t got = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file now ends before the size given at construction. That counts as an
        // error, and the partial bytes are dropped.
        if (got <= 0) {
            out.clear();
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> inflate(std::string_view data, std::size_t limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        // Reached only while zlib has more to do, so output that fills the limit exactly is still
        // accepted if the stream ended in that same call.
        if (out.size() >= limit) {
            inflateEnd(&stream);
            return std::nullopt;
        }
        std::size_t had = out.size();
        // Grows in steps of four times the input, at least 16384 bytes, and never past the limit.
        // With 1000 bytes of input and a limit of 20000, the steps are 16384 and then 3616.
        std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 16384), limit - had);
        out.resize(had + chunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        stream.avail_out = static_cast<uInt>(chunk);
        status = ::inflate(&stream, Z_NO_FLUSH);
        // Cuts off the part of the chunk zlib left unfilled, so the size of `out` is the count of
        // real bytes.
        out.resize(had + chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            break; // the data ends without a proper end marker: keep what it held, as readers do
        }
    }
    inflateEnd(&stream);
    // Damaged data, or a stream that needs a preset dictionary, loses even the output made so far;
    // only data that ran out early keeps it.
    if (status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> undo_png_predictor(std::string_view data, std::size_t columns)
{
    // Each row is one filter byte and then `columns` data bytes. With 5 columns, 12 bytes are two
    // rows and give 10 bytes; 13 bytes are refused.
    if (columns == 0 || data.size() % (columns + 1) != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(data.size() / (columns + 1) * columns);
    // The first row has nothing above it, and the predictors count that as zeros.
    std::string previous(columns, '\0');
    std::string row(columns, '\0');
    for (std::size_t at = 0; at < data.size(); at += columns + 1) {
        auto filter = static_cast<unsigned char>(data[at]);
        for (std::size_t i = 0; i < columns; ++i) {
            int raw = static_cast<unsigned char>(data[at + 1 + i]);
            // Neighbours are taken from decoded bytes, not raw ones, so a row must be decoded from
            // left to right: raw 1, 1, 1 under filter 1 gives 1, 2, 3.
            int left = i > 0 ? static_cast<unsigned char>(row[i - 1]) : 0;
            int up = static_cast<unsigned char>(previous[i]);
            int upper_left = i > 0 ? static_cast<unsigned char>(previous[i - 1]) : 0;
            int predicted = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predicted = left;
                break;
            case 2:
                predicted = up;
                break;
            case 3:
                predicted = (left + up) / 2;
                break;
            case 4: {
                // Paeth: the neighbour nearest to the estimate wins, with ties going to left, then
                // up. For left 10, up 20 and corner 10 the estimate is 20, so up is chosen.
                int estimate = left + up - upper_left;
                int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
                    to_corner = std::abs(estimate - upper_left);
                predicted = (to_left <= to_up && to_left <= to_corner) ? left : to_up <= to_corner ? up : upper_left;
                break;
            }
            default:
                return std::nullopt;
            }
            // The sum wraps at 256: raw 250 with predicted 10 gives 4.
            row[i] = static_cast<char>((raw + predicted) & 0xFF);
        }
        out += row;
        // The finished row becomes the one above. The old bytes now in `row` do no harm, as each
        // is overwritten before it is read as a left neighbour.
        previous.swap(row);
    }
    return out;
}

} // namespace zenfold::processors::pdf
