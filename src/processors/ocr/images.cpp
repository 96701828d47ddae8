#include "processors/ocr/images.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <libheif/heif.h>
#include <tiffio.h>

#include "processors/processors.hpp"

namespace zenfold::processors::ocr::detail {

namespace {

// Leptonica's messages name only its own functions, never a document's content; they are kept off standard error
// all the same, as the other readers' are.
void drop_message(const char*) {}

struct TiffCloser
{
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct HeifContextDeleter
{
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleDeleter
{
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct HeifImageDeleter
{
    void operator()(heif_image* image) const { heif_image_release(image); }
};

// BMP's compression codes for run-length data.
constexpr std::uint32_t kBmpRle8 = 1;
constexpr std::uint32_t kBmpRle4 = 2;

bool too_large(std::int64_t width, std::int64_t height)
{
    return width <= 0 || height <= 0 ||
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels;
}

Failure damaged(const std::string& what = "the image is damaged or of an unknown kind")
{
    return fail("Failed to read text from image: " + what);
}

// The file's first bytes.
std::string head_of(const std::filesystem::path& path, std::size_t count)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(count, '\0');
    in.read(head.data(), static_cast<std::streamsize>(count));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The size of a GIF's colour table that the packed byte `flags` announces, in bytes; 0 when there is none.
std::streamoff colour_table_bytes(int flags)
{
    return (flags & 0x80) != 0 ? std::streamoff{3} << ((flags & 0x07) + 1) : 0;
}

// A GIF's pictures as its decoder sizes them: giflib decodes every frame at the size of the frame's own descriptor
// (not the logical screen's) and holds all of them at once, so the frames together must fit the pixel cap. The
// blocks are walked without decoding anything; a file cut short is left for the decoder to refuse.
Result<void> check_gif_frames(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(13, '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) {
        return damaged();
    }
    if (too_large(little_endian(head, 6, 2), little_endian(head, 8, 2))) {
        return fail(kTooLarge);
    }
    in.seekg(colour_table_bytes(static_cast<unsigned char>(head[10])), std::ios::cur);
    // Data sub-blocks: a length byte, that many bytes, ..., up to a length of 0.
    const auto skip_sub_blocks = [&in] {
        for (int length = in.get(); length > 0; length = in.get()) {
            in.seekg(length, std::ios::cur);
        }
        return static_cast<bool>(in);
    };
    std::uint64_t pixels = 0;
    for (;;) {
        const int block = in.get();
        if (block == 0x21) {
            // An extension: its label, then its data.
            in.get();
        } else if (block == 0x2C) {
            // A frame: its descriptor, its own colour table, the LZW code size, then its data.
            std::string descriptor(9, '\0');
            if (!in.read(descriptor.data(), static_cast<std::streamsize>(descriptor.size()))) {
                return {};
            }
            pixels += std::uint64_t{little_endian(descriptor, 4, 2)} * little_endian(descriptor, 6, 2);
            if (pixels > kMaxPixels) {
                return fail(kTooLarge);
            }
            in.seekg(colour_table_bytes(static_cast<unsigned char>(descriptor[8])), std::ios::cur);
            in.get();
        } else {
            // The trailer, the end of the file, or bytes the decoder refuses.
            return {};
        }
        if (!skip_sub_blocks()) {
            return {};
        }
    }
}

// The sizes a GIF or BMP declares, read here: Leptonica learns them only by decoding the whole picture.
Result<void> check_declared_size(const std::filesystem::path& path, int format)
{
    if (format == IFF_GIF) {
        return check_gif_frames(path);
    }
    if (format == IFF_BMP) {
        const std::string head = head_of(path, 26);
        if (head.size() < 26) {
            return damaged();
        }
        const auto width = static_cast<std::int32_t>(little_endian(head, 18, 4));
        const auto height = static_cast<std::int32_t>(little_endian(head, 22, 4));
        if (too_large(width, height == INT32_MIN ? INT64_MAX : std::abs(static_cast<std::int64_t>(height)))) {
            return fail(kTooLarge);
        }
        return {};
    }
    l_int32 leptonica_format = 0;
    l_int32 width = 0;
    l_int32 height = 0;
    if (pixReadHeader(path.c_str(), &leptonica_format, &width, &height, nullptr, nullptr, nullptr) != 0) {
        return damaged();
    }
    if (too_large(width, height)) {
        return fail(kTooLarge);
    }
    return {};
}

// An ISO base media file ("ftyp" box first): HEIC, HEIF, or AVIF, which libheif reads too.
bool is_heif(const std::filesystem::path& path)
{
    const std::string head = head_of(path, 12);
    return head.size() == 12 && head.compare(4, 4, "ftyp") == 0;
}

Result<PixPtr> decode_heif(const std::filesystem::path& path)
{
    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    if (!context) {
        return damaged("out of memory");
    }
    // Refuses pictures wider or taller than the cap allows before decoding them.
    heif_context_set_maximum_image_size_limit(context.get(), 40000);
    if (heif_error error = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
        error.code != heif_error_Ok) {
        return error.code == heif_error_Memory_allocation_error ? fail(kTooLarge) : damaged();
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) {
        return damaged();
    }
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(raw_handle);
    if (too_large(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()))) {
        return fail(kTooLarge);
    }
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok) {
        return damaged();
    }
    std::unique_ptr<heif_image, HeifImageDeleter> image(raw_image);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* rgb = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (rgb == nullptr || too_large(width, height) || stride < 3 * width) {
        return damaged();
    }
    PixPtr gray(pixCreate(width, height, 8));
    if (!gray) {
        return damaged("out of memory");
    }
    l_uint32* data = pixGetData(gray.get());
    const int words = pixGetWpl(gray.get());
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = rgb + static_cast<std::ptrdiff_t>(y) * stride;
        l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * words;
        for (int x = 0; x < width; ++x) {
            // Rec. 601 luma, as Leptonica's own conversion.
            const unsigned value = (77u * row[3 * x] + 150u * row[3 * x + 1] + 29u * row[3 * x + 2]) >> 8;
            SET_DATA_BYTE(line, x, value);
        }
    }
    return gray;
}

// A run-length-encoded BMP (8 or 4 bits of palette index per pixel), which Leptonica does not read, decoded here
// into 8-bit gray. Every write is checked against the picture, the position only moves forward (rows go up from
// the bottom), and each step takes at least one byte, so damaged or hostile data cost at most the file's length and
// the picture's pixels. Pixels the data skip (with a delta or an early end of a row) stay white.
Result<PixPtr> decode_bmp_rle(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // Within the pixel cap, run-length data take at most 4 bytes a pixel (a run of one and the end of a row of
    // one pixel), beside headers and the palette.
    if (length < 54 || static_cast<std::uint64_t>(length) > 4 * kMaxPixels + std::uint64_t{1024} * 1024) {
        return length < 54 ? damaged() : fail(kTooLarge);
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), length)) {
        return damaged();
    }
    const std::uint32_t header = little_endian(bytes, 14, 4);
    const auto width = static_cast<std::int32_t>(little_endian(bytes, 18, 4));
    const auto height = static_cast<std::int32_t>(little_endian(bytes, 22, 4));
    const std::uint32_t depth = little_endian(bytes, 28, 2);
    const std::uint32_t compression = little_endian(bytes, 30, 4);
    const std::uint32_t data_offset = little_endian(bytes, 10, 4);
    // Run-length data run from the bottom row up: a top-down (negative) height has none.
    if (header < 40 || header > bytes.size() - 14 || height <= 0 || width <= 0 ||
        !((compression == kBmpRle8 && depth == 8) || (compression == kBmpRle4 && depth == 4))) {
        return damaged();
    }
    if (too_large(width, height)) {
        return fail(kTooLarge);
    }
    // The palette: as many entries as the header says (all 2^depth when 0), 4 bytes each, blue first.
    const std::uint32_t most = 1u << depth;
    std::uint32_t colours = little_endian(bytes, 46, 4);
    colours = colours == 0 || colours > most ? most : colours;
    const std::size_t palette_at = 14 + std::size_t{header};
    if (palette_at + 4 * std::size_t{colours} > bytes.size() || data_offset >= bytes.size()) {
        return damaged();
    }
    std::uint8_t gray_of[256] = {};
    for (std::uint32_t i = 0; i < colours; ++i) {
        const auto* entry = reinterpret_cast<const unsigned char*>(bytes.data() + palette_at + std::size_t{4} * i);
        gray_of[i] = static_cast<std::uint8_t>((29u * entry[0] + 150u * entry[1] + 77u * entry[2]) >> 8);
    }

    PixPtr gray(pixCreate(width, height, 8));
    if (!gray) {
        return damaged("out of memory");
    }
    pixSetAllArbitrary(gray.get(), 255);
    l_uint32* data = pixGetData(gray.get());
    const int words = pixGetWpl(gray.get());
    std::int64_t x = 0;
    std::int64_t row = 0; // from the bottom
    const auto put = [&](unsigned index) {
        if (x < width && row < height) {
            l_uint32* line = data + static_cast<std::ptrdiff_t>(height - 1 - row) * words;
            SET_DATA_BYTE(line, static_cast<int>(x), gray_of[index & 0xFF]);
        }
        ++x;
    };
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + data_offset;
    const auto* const end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    const bool four = depth == 4;
    while (end - at >= 2 && row < height) {
        const unsigned count = at[0];
        const unsigned value = at[1];
        at += 2;
        if (count > 0) {
            // A run: the same index (or, in 4 bits, the byte's two indexes in turn), past the row's end unwritten.
            const std::int64_t written = std::min<std::int64_t>(count, std::max<std::int64_t>(0, width - x));
            for (std::int64_t i = 0; i < written; ++i) {
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            }
            x += count - written;
            continue;
        }
        if (value == 0) { // end of the row
            x = 0;
            ++row;
        } else if (value == 1) { // end of the picture
            break;
        } else if (value == 2) { // a move right and up
            if (end - at < 2) {
                break;
            }
            x += at[0];
            row += at[1];
            at += 2;
        } else { // `value` indexes as they stand, in bytes padded to an even number
            const std::size_t stored = four ? (value + 1) / 2 : value;
            const std::size_t padded = stored + (stored % 2);
            if (static_cast<std::size_t>(end - at) < stored) {
                break;
            }
            for (unsigned i = 0; i < value; ++i) {
                put(four ? (i % 2 == 0 ? at[i / 2] >> 4 : at[i / 2] & 0x0F) : at[i]);
            }
            at += std::min(padded, static_cast<std::size_t>(end - at));
        }
    }
    // Pixels per metre as dots per inch; none (0) when it is not plausible.
    const auto dpi = [&](std::size_t at_byte) {
        const std::uint64_t value = std::uint64_t{little_endian(bytes, at_byte, 4)} * 254 / 10000;
        return value <= 2400 ? static_cast<int>(value) : 0;
    };
    pixSetResolution(gray.get(), dpi(38), dpi(42));
    return gray;
}

} // namespace

void prepare_decoders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        leptSetStderrHandler(&drop_message);
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        heif_init(nullptr);
    });
}

Result<ImageFile> ImageFile::open(const std::filesystem::path& path)
{
    prepare_decoders();
    ImageFile file;
    file.path_ = path;
    l_int32 format = IFF_UNKNOWN;
    if (findFileFormat(path.c_str(), &format) != 0 || format == IFF_UNKNOWN) {
        if (!is_heif(path)) {
            return damaged();
        }
        file.decoder_ = Decoder::Heif;
        return file;
    }
    if (L_FORMAT_IS_TIFF(format)) {
        file.decoder_ = Decoder::Tiff;
        // The pages read are counted one directory at a time, never the whole chain: a file may claim millions.
        std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
        if (!tiff) {
            return damaged();
        }
        file.pages_ = 0;
        do {
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
            if (too_large(width, height)) {
                return fail(kTooLarge);
            }
            ++file.pages_;
        } while (file.pages_ < kMaxPages && TIFFReadDirectory(tiff.get()) == 1);
        return file;
    }
    if (auto checked = check_declared_size(path, format); !checked) {
        return fail(checked);
    }
    if (format == IFF_JFIF_JPEG) {
        file.decoder_ = Decoder::Jpeg;
    }
    if (format == IFF_BMP) {
        const std::string head = head_of(path, 34);
        const std::uint32_t compression = head.size() == 34 ? little_endian(head, 30, 4) : 0;
        if (compression == kBmpRle8 || compression == kBmpRle4) {
            file.decoder_ = Decoder::BmpRle;
        }
    }
    return file;
}

Result<PixPtr> ImageFile::page(int index) const
{
    PixPtr pix;
    switch (decoder_) {
    case Decoder::Heif:
        return decode_heif(path_);
    case Decoder::BmpRle:
        return decode_bmp_rle(path_);
    case Decoder::Tiff:
        pix.reset(pixReadTiff(path_.c_str(), index));
        break;
    case Decoder::Jpeg:
        // Gray is all recognition needs; a damaged or cut file fails rather than giving a half-grey picture.
        pix.reset(pixReadJpeg(path_.c_str(), 0, 1, nullptr, L_JPEG_READ_LUMINANCE));
        break;
    case Decoder::Leptonica:
        pix.reset(pixRead(path_.c_str()));
        break;
    }
    if (!pix) {
        return damaged();
    }
    if (too_large(pixGetWidth(pix.get()), pixGetHeight(pix.get()))) {
        return fail(kTooLarge);
    }
    return pix;
}

} // namespace zenfold::processors::ocr::detail
