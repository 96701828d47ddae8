// libFuzzer target: the image decoders of text recognition on arbitrary bytes must decode a picture or give an
// error, never crash, hang or take more than the pixel cap; small pictures also go through the recogniser.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "processors/ocr/images.hpp"
#include "processors/processors.hpp"

namespace {

namespace ocr = zenfold::processors::ocr;

// The decoders read files, as the reader does: each input is written to one scratch file.
const std::filesystem::path& scratch()
{
    static const std::filesystem::path path = [] {
        char name[] = "/tmp/zenfold-fuzz-image-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            ::close(fd);
        }
        return std::filesystem::path(name);
    }();
    return path;
}

ocr::Recogniser* recogniser()
{
    static std::unique_ptr<ocr::Recogniser> made = [] {
        ocr::RecogniserOptions options;
        options.languages = {"eng"};
        options.page_time_limit = std::chrono::milliseconds(2000);
        auto engine = ocr::make_recogniser(std::move(options));
        return engine ? std::move(*engine) : nullptr;
    }();
    return made.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (std::FILE* out = std::fopen(scratch().c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    auto file = ocr::detail::ImageFile::open(scratch());
    if (!file) {
        return 0;
    }
    std::uint64_t pixels = 0;
    for (int index = 0; index < file->pages(); ++index) {
        auto page = file->page(index);
        if (!page) {
            break;
        }
        const auto width = static_cast<std::uint64_t>(pixGetWidth(page->get()));
        const auto height = static_cast<std::uint64_t>(pixGetHeight(page->get()));
        if (width * height > ocr::kMaxPixels) {
            std::abort(); // the cap did not hold
        }
        pixels = std::max(pixels, width * height);
    }
    // Recognition costs far more than decoding: only small pictures go on to it.
    if (pixels > 0 && pixels <= 40'000) {
        if (ocr::Recogniser* engine = recogniser()) {
            (void)engine->read_image(scratch()).ok();
        }
    }
    return 0;
}
