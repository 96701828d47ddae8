/*
 * Turns a page's request path into the content and MIME type of a packed file. The path is reduced
 * to a lookup name, matched exactly against the packed entries, and the entry's Brotli data is
 * inflated into a buffer of its recorded size before the type is chosen from the name. The
 * compressor works in the other direction and produces data the same decoder reads. No state is
 * kept between calls.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "lib/environment.hpp"
#include "lib/hex.hpp"

namespace zenfold::shell {
std::string content_type_for(std::string_view path)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name: in "/v1.2/readme" the dot is at 3 and
    // the slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const std::string extension = ascii_lower(path.substr(dot));
    for (const auto& [known, type] : types) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

Result<ServedFile> serve_packed(const std::vector<PackedFile>& files, std::string_view request_path)
{
    std::string_view raw = request_path;
    // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of
    // the file name instead of ending it.
    if (const auto end = raw.find_first_of("?#"); end != std::string_view::npos) {
        raw = raw.substr(0, end);
    }
    std::string path = decode_hex_escapes(raw, '%');
    // An empty path becomes "/" here, which makes back() below valid and leads on to
    // "/index.html".
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    if (path.back() == '/') {
        path += "index.html";
    }
    const auto found =
        std::find_if(files.begin(), files.end(), [&](const PackedFile& file) { return path == file.path; });
    if (found == files.end()) {
        return fail("Not found: " + path);
    }
    std::string body(found->original_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t decoded = body.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(found->size, found->data, &decoded, reinterpret_cast<std::uint8_t*>(body.data()));
    // Success alone is not enough: a stream shorter than the recorded size would leave zero bytes
    // at the end of the body.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != found->original_size) {
        return fail("Failed to unpack " + path + ": the packed data is damaged");
    }
    return ServedFile{content_type_for(path), std::move(body)};
}

std::string brotli_compress(std::string_view data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    // An empty result can only mean failure, since even empty input compresses to at least one
    // byte.
    if (!ok) {
        return {};
    }
    out.resize(size);
    return out;
}

} // namespace zenfold::shell
