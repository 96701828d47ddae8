/*
 * Builds binary records in memory and stores a stream of them in an OLE2 compound file through
 * libgsf. Wider integers are split into narrower ones down to u8, which puts the low byte first on
 * any host. Each append returns the writer, so calls can be chained.
 */
#include "biff_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

namespace zenfold::test {

BiffWriter& BiffWriter::u8(std::uint8_t value)
{
    data_.push_back(value);
    return *this;
}

BiffWriter& BiffWriter::u16(std::uint16_t value)
{
    // 0x1234 is stored as 34 12.
    return u8(value & 0xFF).u8(value >> 8);
}

BiffWriter& BiffWriter::u32(std::uint32_t value)
{
    return u16(value & 0xFFFF).u16(value >> 16);
}

BiffWriter& BiffWriter::f64(double value)
{
    std::uint64_t bits = 0;
    // Copies the bits unchanged: 1.0 is 0x3FF0000000000000 and is stored as six zero bytes, then
    // F0 3F.
    std::memcpy(&bits, &value, sizeof bits);
    return u32(bits & 0xFFFFFFFF).u32(bits >> 32);
}

BiffWriter& BiffWriter::latin1(const std::string& text)
{
    for (char c : text) {
        u8(static_cast<std::uint8_t>(c));
    }
    return *this;
}

BiffWriter& BiffWriter::utf16(const std::u16string& text)
{
    for (char16_t c : text) {
        // Writes code units only, with no length or terminator; the caller adds what the record
        // needs.
        u16(c);
    }
    return *this;
}

BiffWriter& BiffWriter::bytes(const Bytes& data)
{
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

Bytes record(std::uint16_t type, const Bytes& payload)
{
    BiffWriter writer;
    // The length counts the payload without this four-byte header and has 16 bits, so a payload
    // may hold at most 65,535 bytes.
    writer.u16(type).u16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
    return writer.data();
}

void write_compound_file(const std::filesystem::path& path, const std::string& name, const Bytes& stream,
                         const CompoundLayout& layout)
{
    gsf_init();
    GError* error = nullptr;
    GsfOutput* output = gsf_output_stdio_new(path.c_str(), &error);
    if (output == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    GsfOutfile* ole = gsf_outfile_msole_new_full(output, layout.sector_bytes, 64);
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    if (layout.interleave_bytes == 0) {
        gsf_output_write(child, stream.size(), stream.data());
    } else {
        GsfOutput* filler = gsf_outfile_new_child(ole, "Filler", FALSE);
        Bytes padding(layout.interleave_bytes, 0xAB);
        // With 512 and a stream of 1,200 bytes the pieces are 512, 512 and 176, each followed by
        // 512 filler bytes.
        for (std::size_t at = 0; at < stream.size(); at += layout.interleave_bytes) {
            gsf_output_write(child, std::min(layout.interleave_bytes, stream.size() - at), stream.data() + at);
            gsf_output_write(filler, padding.size(), padding.data());
        }
        gsf_output_close(filler);
        g_object_unref(filler);
    }
    // Children are closed before the container, which completes the file's structure when it is
    // closed itself.
    gsf_output_close(child);
    g_object_unref(child);
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    g_object_unref(output);
}

} // namespace zenfold::test
