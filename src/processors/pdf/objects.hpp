#pragma once

// Just enough of the PDF object syntax to follow references between objects: values parsed from bytes, a byte
// source read by offset, and the Flate filter. Everything here fails softly (an empty optional or false): the
// caller then leaves the document to the full parser, which knows how to repair damaged files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenfold::processors::pdf {

struct Reference
{
    std::uint32_t number = 0;
    std::uint32_t generation = 0;
};

// A parsed value. Strings keep no content: nothing here needs it.
struct Value
{
    enum class Kind
    {
        Null,
        Boolean,
        Integer,
        Real,
        String,
        Name,
        Array,
        Dictionary,
        Reference,
    };

    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string name;              // Name: decoded, without the slash
    Reference reference;           // Reference
    std::vector<Value> items;      // Array: the elements; Dictionary: the values, in order
    std::vector<std::string> keys; // Dictionary: the keys, one per value
    // Where the value lies in the parsed bytes: [begin, end).
    std::size_t begin = 0, end = 0;
    // An array left unparsed (see `parse_value`): only its span is known.
    bool deferred = false;

    bool is_dictionary() const { return kind == Kind::Dictionary; }
    // The value under `key` in a dictionary; null for anything else or a missing key.
    const Value* find(std::string_view key) const;
    // Whether this is a dictionary whose /Type is the name `type`.
    bool has_type(std::string_view type) const;
};

// Parses one value starting at `pos` (white space and comments before it are skipped) and moves `pos` past it.
// Gives nothing on malformed or cut-off input. An array under the key `defer_key` of the outermost dictionary is
// only skipped: a page-tree node can list thousands of kids, of which a reader walks the first few.
std::optional<Value> parse_value(std::string_view data, std::size_t& pos, std::string_view defer_key = {});

// While one lives, the parses on this thread build at most `values` values in all, and fail past that: a parsed value
// takes far more memory than its bytes, so a file of nested empty arrays could otherwise take gigabytes.
class ValueBudget
{
public:
    explicit ValueBudget(std::size_t values);
    ~ValueBudget();
    ValueBudget(const ValueBudget&) = delete;
    ValueBudget& operator=(const ValueBudget&) = delete;

private:
    std::optional<std::size_t> outer_;
};

// Skips white space and comments.
void skip_space(std::string_view data, std::size_t& pos);

// Reads a run of regular characters (a keyword or a number) after white space; empty when there is none.
std::string_view next_word(std::string_view data, std::size_t& pos);

// An unsigned decimal integer after white space.
std::optional<std::uint64_t> next_unsigned(std::string_view data, std::size_t& pos);

// The bytes of a document, read by offset: from a file without loading it, or from memory.
class Source
{
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `length` bytes from `offset` into `out`; fewer only at the end. False on a read error.
    virtual bool read(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
};

class MemorySource : public Source
{
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    bool read(std::uint64_t offset, std::size_t length, std::string& out) const override;

private:
    std::string_view data_;
};

// Reads with pread, so a file shortened by someone else while it is read gives an error, not a signal.
class FileSource : public Source
{
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::size_t length, std::string& out) const override;

private:
    int fd_;
    std::uint64_t size_;
};

// Inflates zlib data, giving nothing past `limit` bytes of output or on damaged input.
std::optional<std::string> inflate(std::string_view data, std::size_t limit);

// Undoes the PNG row predictors (one byte per pixel) that cross-reference streams use.
std::optional<std::string> undo_png_predictor(std::string_view data, std::size_t columns);

} // namespace zenfold::processors::pdf
