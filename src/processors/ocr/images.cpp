#include "processors/ocr/images.hpp"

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

// The sizes a GIF or BMP declares, read here: Leptonica learns them only by decoding the whole picture.
Result<void> check_declared_size(const std::filesystem::path& path, int format)
{
    if (format == IFF_GIF) {
        const std::string head = head_of(path, 10);
        if (head.size() < 10) {
            return damaged();
        }
        if (too_large(little_endian(head, 6, 2), little_endian(head, 8, 2))) {
            return fail(kTooLarge);
        }
        return {};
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
    return file;
}

Result<PixPtr> ImageFile::page(int index) const
{
    PixPtr pix;
    switch (decoder_) {
    case Decoder::Heif:
        return decode_heif(path_);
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
