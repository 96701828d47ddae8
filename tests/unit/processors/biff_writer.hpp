#pragma once

// Builds BIFF8 record streams byte by byte and stores them in an OLE2 compound file with libgsf, for the record
// kinds and splits that small files from real producers do not show (RK, MULRK, FORMULA with STRING, strings
// split across CONTINUE records).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zenfold::test {

using Bytes = std::vector<std::uint8_t>;

class BiffWriter
{
public:
    BiffWriter& u8(std::uint8_t value);
    BiffWriter& u16(std::uint16_t value);
    BiffWriter& u32(std::uint32_t value);
    BiffWriter& f64(double value);
    BiffWriter& latin1(const std::string& text); // one byte a character
    BiffWriter& utf16(const std::u16string& text);
    BiffWriter& bytes(const Bytes& data);
    const Bytes& data() const { return data_; }

private:
    Bytes data_;
};

// A whole record: type, length, payload.
Bytes record(std::uint16_t type, const Bytes& payload);

// How write_compound_file lays the file out.
struct CompoundLayout
{
    unsigned sector_bytes = 512; // 512 (version 3) or 4096 (version 4)
    // When not 0, the stream is written in pieces of this many bytes, each followed by as many bytes of a second
    // stream, so that neither stream's sectors follow one another in the file.
    std::size_t interleave_bytes = 0;
};

// Writes `stream` as the stream named `name` of a new compound file.
void write_compound_file(const std::filesystem::path& path, const std::string& name, const Bytes& stream,
                         const CompoundLayout& layout = {});

} // namespace zenfold::test
