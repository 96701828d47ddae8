/*
 * Turns files' details and progress reports into byte strings and back, and wraps such payloads in
 * frames for the socket. The put functions append fields and Reader takes them off in the same
 * order, so each encoder and its decoder must change together. Incoming bytes gather in a caller's
 * buffer until take_frame can cut a whole frame from the front; the payload then goes to the
 * matching decoder. Decoders return nullopt for input that breaks their checks.
 */
#include "file_processor/reader_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/socket.h>

namespace zenfold::file_processor::detail {

namespace {

// Least significant byte first, whatever the machine's own byte order: 500 becomes F4 01 00 00.
void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void put_u64(std::string& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void put_text(std::string& out, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Takes nine bytes even when there is no value (a 0 flag, then eight zero bytes), so the reading
// side need not branch.
void put_optional(std::string& out, const std::optional<std::uint64_t>& value)
{
    out.push_back(value ? 1 : 0);
    put_u64(out, value.value_or(0));
}

// Reads fields from the front of a byte string; any read past the end marks it failed.
class Reader
{
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    bool at_end() const { return bytes_.empty(); }

    // Once a read has failed, later ones return 0 and consume nothing, so a decoder can read all
    // its fields and check ok() once at the end. The width must not exceed 8, the bytes a 64-bit
    // value holds.
    std::uint64_t number(int width)
    {
        if (!ok_ || bytes_.size() < static_cast<std::size_t>(width)) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended
            // over the higher bits.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[static_cast<std::size_t>(i)]))
                     << (8 * i);
        }
        bytes_.remove_prefix(static_cast<std::size_t>(width));
        return value;
    }

    std::string text()
    {
        const auto size = static_cast<std::size_t>(number(4));
        // The claimed length is compared with what is left before anything is copied, so a false
        // length cannot cause a large allocation.
        if (!ok_ || bytes_.size() < size) {
            ok_ = false;
            return {};
        }
        std::string value(bytes_.substr(0, size));
        bytes_.remove_prefix(size);
        return value;
    }

    std::optional<std::uint64_t> optional()
    {
        const std::uint64_t present = number(1);
        const std::uint64_t value = number(8);
        if (present > 1) {
            ok_ = false;
        }
        return present == 1 ? std::optional<std::uint64_t>(value) : std::nullopt;
    }

private:
    std::string_view bytes_;
    bool ok_ = true;
};

// Has no default label, so a compiler that warns about unhandled enumerators can point out a new
// FrameKind missing here.
bool known_kind(char kind)
{
    switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Request:
    case FrameKind::Line:
    case FrameKind::ErrorLine:
    case FrameKind::Described:
    case FrameKind::Failed:
    case FrameKind::Fault:
    case FrameKind::Progress:
        return true;
    }
    return false;
}

} // namespace

std::string frame_bytes(FrameKind kind, std::string_view payload)
{
    std::string out;
    out.reserve(5 + payload.size());
    // The length counts the kind byte too: a 10-byte payload gives 11, and 15 bytes in all.
    put_u32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out.push_back(static_cast<char>(kind));
    out.append(payload);
    return out;
}

// Removes bytes only on Complete, so after Incomplete the caller appends more and calls again. One
// buffer may hold several frames; each call takes the first.
Parsed take_frame(std::string& buffer, Frame& frame)
{
    if (buffer.size() < 4) {
        return Parsed::Incomplete;
    }
    Reader header(std::string_view(buffer).substr(0, 4));
    const auto length = static_cast<std::uint32_t>(header.number(4));
    // Judged from the header alone, so an oversized frame is refused before its body is awaited.
    // Ruling out 0 also keeps length - 1 below from wrapping.
    if (length == 0 || length > kMaxFrameBytes) {
        return Parsed::Malformed;
    }
    if (buffer.size() - 4 < length) {
        return Parsed::Incomplete;
    }
    if (!known_kind(buffer[4])) {
        return Parsed::Malformed;
    }
    frame.kind = static_cast<FrameKind>(buffer[4]);
    frame.payload.assign(buffer, 5, length - 1);
    buffer.erase(0, 4 + static_cast<std::size_t>(length));
    return Parsed::Complete;
}

std::string encode_processed_file(const ProcessedFile& file)
{
    const FileDetails& details = file.details;
    std::string out;
    put_text(out, file.path);
    put_text(out, details.file_name);
    put_text(out, details.file_extension);
    put_u64(out, details.file_size);
    put_optional(out, details.created_time);
    put_optional(out, details.modified_time);
    out.push_back(static_cast<char>(details.content_type));
    // Tells a file without content from one whose content is empty, as both write an empty text
    // next.
    out.push_back(details.content ? 1 : 0);
    put_text(out, details.content.value_or(""));
    return out;
}

std::optional<ProcessedFile> decode_processed_file(std::string_view bytes)
{
    Reader in(bytes);
    ProcessedFile file;
    FileDetails& details = file.details;
    file.path = in.text();
    details.file_name = in.text();
    details.file_extension = in.text();
    details.file_size = in.number(8);
    details.created_time = in.optional();
    details.modified_time = in.optional();
    const std::uint64_t type = in.number(1);
    const std::uint64_t has_content = in.number(1);
    std::string content = in.text();
    // Leftover bytes are refused as well as missing ones, and the type is range-checked before it
    // is cast to the enum.
    if (!in.ok() || !in.at_end() || type > static_cast<std::uint64_t>(ContentType::Unknown) || has_content > 1) {
        return std::nullopt;
    }
    details.content_type = static_cast<ContentType>(type);
    if (has_content == 1) {
        details.content = std::move(content);
    }
    return file;
}

std::string encode_progress(const ReadingProgress& progress)
{
    std::string out;
    out.push_back(static_cast<char>(std::clamp(progress.page, 0, 255)));
    out.push_back(static_cast<char>(std::clamp(progress.pages, 0, 255)));
    // A fraction of 0.5 becomes 500, sent as F4 01; clamping keeps the result within 0 to 1000,
    // which fits two bytes.
    const auto thousandths = static_cast<std::uint32_t>(std::lround(std::clamp(progress.fraction, 0.0, 1.0) * 1000));
    out.push_back(static_cast<char>(thousandths & 0xFF));
    out.push_back(static_cast<char>(thousandths >> 8));
    return out;
}

std::optional<ReadingProgress> decode_progress(std::string_view bytes)
{
    if (bytes.size() != 4) {
        return std::nullopt;
    }
    ReadingProgress progress;
    progress.page = static_cast<unsigned char>(bytes[0]);
    progress.pages = static_cast<unsigned char>(bytes[1]);
    const unsigned thousandths =
        static_cast<unsigned char>(bytes[2]) | (static_cast<unsigned>(static_cast<unsigned char>(bytes[3])) << 8);
    // Two bytes can carry up to 65535, so values beyond a whole are refused, as is page 4 of 3.
    if (thousandths > 1000 || progress.page > progress.pages) {
        return std::nullopt;
    }
    progress.fraction = thousandths / 1000.0;
    return progress;
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // May accept only part of the data, so the loop drops what was sent and continues with the
        // rest.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace zenfold::file_processor::detail
