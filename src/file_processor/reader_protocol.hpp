#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_processor/file_processor.hpp"

// The conversation between process_file and the reader process over one stream socket. Every message is a frame:
// a 4-byte little-endian body length, then the body, whose first byte is the frame's kind. The app sends one
// Request at a time; the reader answers with any number of Line, ErrorLine and Progress frames and then exactly one of
// Described, Failed or Fault. The app reads the reader's frames as untrusted: anything malformed ends the reader.
namespace zenfold::file_processor::detail {

enum class FrameKind : char
{
    Request = 'R',   // the path, as bytes
    Line = 'L',      // one diagnostic line for zenfold::log::line
    ErrorLine = 'E', // one diagnostic line for zenfold::log::error_line
    Described = 'D', // a flags byte, then the encoded ProcessedFile
    Failed = 'F',    // a flags byte, then process_file's error text
    Fault = 'X',     // why the reader cannot go on (it exits after sending this)
    Progress = 'P',  // text recognition moved on: page, pages, thousandths done (sent as it happens)
};

// Flags of Described and Failed: the reader exits after this answer, so the app must not send it another file.
inline constexpr std::uint8_t kRetiring = 1;

// No frame is larger: plain text is cut at 1 MiB and the readers' texts are short, and a log line holds at most
// one of those.
inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

struct Frame
{
    FrameKind kind = FrameKind::Fault;
    std::string payload;
};

// The bytes of one frame.
std::string frame_bytes(FrameKind kind, std::string_view payload);

enum class Parsed
{
    Incomplete, // more bytes are needed
    Complete,   // `frame` holds the first frame, removed from `buffer`
    Malformed,  // too large, empty or of an unknown kind
};

Parsed take_frame(std::string& buffer, Frame& frame);

std::string encode_processed_file(const ProcessedFile& file);
std::optional<ProcessedFile> decode_processed_file(std::string_view bytes);

std::string encode_progress(const ReadingProgress& progress);
// Anything but three small numbers is malformed.
std::optional<ReadingProgress> decode_progress(std::string_view bytes);

// Writes all of `data` to a socket, retrying on interruption; false on any other failure. Never raises SIGPIPE.
bool send_all(int fd, std::string_view data);

} // namespace zenfold::file_processor::detail
