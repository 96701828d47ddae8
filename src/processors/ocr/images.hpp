#pragma once

// Decoding the image files that are recognised, each page as a Leptonica picture. Inside the ocr sub-module.

#include <filesystem>
#include <memory>
#include <string>

#include <leptonica/allheaders.h>

#include "lib/result.hpp"

namespace zenfold::processors::ocr::detail {

struct PixDeleter
{
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The error of an image larger than kMaxPixels, shown as it stands.
inline constexpr const char* kTooLarge = "The image is too large to read";

// An image file opened for decoding: how many of its pages are read (1 to kMaxPages; a TIFF may hold more), and
// each page on demand. The sizes the file declares are checked before any pixel is decoded, so a small file that
// claims a huge picture is refused without the memory it would take.
class ImageFile
{
public:
    // Errors: kTooLarge, or why the file is no image that can be read.
    static Result<ImageFile> open(const std::filesystem::path& path);

    int pages() const { return pages_; }
    // Page `index` (from 0), at most kMaxPixels; 8 bits of gray, or 32 bits of colour.
    Result<PixPtr> page(int index) const;

private:
    enum class Decoder
    {
        Leptonica,
        Tiff,
        Jpeg,
        Heif,
        BmpRle, // run-length-encoded BMP, decoded here
    };

    std::filesystem::path path_;
    Decoder decoder_ = Decoder::Leptonica;
    int pages_ = 1;
};

// Sets up the decoders' global state (libheif's plugins, Leptonica's message handler) before the lock-down.
void prepare_decoders();

} // namespace zenfold::processors::ocr::detail
