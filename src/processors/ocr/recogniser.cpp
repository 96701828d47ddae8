// The text recognition engine: Tesseract (LSTM) for the text, its orientation detection to turn pages upright,
// Leptonica for the pictures. Made once per reader process, before the lock-down, with every language loaded; the
// orientation data are loaded when a page first needs them (most pages never do), which only reads a file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include "lib/utf8.hpp"
#include "processors/ocr/images.hpp"
#include "processors/processors.hpp"

namespace zenfold::processors::ocr {

namespace {

using Clock = std::chrono::steady_clock;
using detail::PixPtr;

// Orientation detection is trusted from this confidence on (Tesseract calls 15 "reasonably confident"; a turned
// page of ordinary text scores well above 2, a photo without text below).
constexpr float kMinOrientationConfidence = 2.0F;
// An image whose longer side is shorter is enlarged (to kSmallTarget at most 3 times), one longer than kLargeSide
// reduced to kLargeTarget: Tesseract reads best with letters some 20 to 40 pixels high.
constexpr int kSmallSide = 1200;
constexpr double kSmallTarget = 2500;
constexpr int kLargeSide = 5000;
constexpr double kLargeTarget = 4200;
// A reading this sure (Tesseract's mean word confidence) is taken as it is; upright text scores above 90, text
// upside down around 45.
constexpr int kTrustedConfidence = 70;
// Pages whose longer side is longer are halved for orientation detection.
constexpr int kOrientationSide = 2600;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// 8-bit gray, without alpha (composed on white) or colour map.
PixPtr to_gray(Pix* pix)
{
    PixPtr flat;
    if (pixGetDepth(pix) == 32 && pixGetSpp(pix) == 4) {
        flat.reset(pixAlphaBlendUniform(pix, 0xFFFFFF00));
        pix = flat ? flat.get() : pix;
    }
    return PixPtr(pixGetDepth(pix) == 8 && pixGetColormap(pix) == nullptr ? pixClone(pix) : pixConvertTo8(pix, 0));
}

// The scale that brings a photo's or scan's text to a size Tesseract reads well, within kMaxPixels.
double scale_for(int width, int height)
{
    const int longer = std::max(width, height);
    double scale = 1;
    if (longer < kSmallSide) {
        scale = std::min(3.0, kSmallTarget / longer);
    } else if (longer > kLargeSide) {
        scale = kLargeTarget / longer;
    }
    const double pixels = static_cast<double>(width) * height * scale * scale;
    if (pixels > static_cast<double>(kMaxPixels)) {
        scale *= std::sqrt(static_cast<double>(kMaxPixels) / pixels) * 0.99;
    }
    return scale;
}

class TesseractRecogniser final : public Recogniser
{
public:
    explicit TesseractRecogniser(RecogniserOptions options) : options_(std::move(options)) {}

    ~TesseractRecogniser() override
    {
        text_.End();
        if (orientation_loaded_) {
            orientation_.End();
        }
    }

    Result<void> load()
    {
        detail::prepare_decoders();
        const std::string folder = language_folder().string();
        std::string languages;
        for (const std::string& code : options_.languages) {
            languages += (languages.empty() ? "" : "+") + code;
        }
        if (languages.empty()) {
            return fail("no text recognition language is installed");
        }
        // Tesseract's diagnostics ("Estimating resolution as ...") go nowhere: they would reach the app's output.
        // The setting is the process's, and Tesseract opens the file for writing at its first diagnostic; after the
        // lock-down it could not, and would write to standard error instead. So the warm-up page below is given a
        // resolution Tesseract warns about, which opens the file now.
        text_.SetVariable("debug_file", "/dev/null");
        if (text_.Init(folder.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
            return fail("cannot load the language data " + languages + " from " + folder);
        }
        text_.SetPageSegMode(tesseract::PSM_AUTO);
        // The orientation data must be there, though they are loaded later.
        if (!std::filesystem::is_regular_file(language_folder() / "osd.traineddata")) {
            return fail("cannot load the orientation data from " + folder);
        }
        // One small page through the text engine alone, so that everything it loads on first use is loaded now.
        PixPtr blank(pixCreate(64, 64, 8));
        pixSetAllArbitrary(blank.get(), 255);
        pixSetResolution(blank.get(), 1, 1);
        (void)read(blank.get(), PageOf{}, Clock::now(), false, 0, 1);
        return {};
    }

    Result<std::string> read_page(const GrayPage& page, const PageOf& where) override
    {
        if (page.pixels == nullptr || page.width <= 0 || page.height <= 0 || page.stride < page.width) {
            return fail("Failed to read text from image: the page is empty");
        }
        PixPtr pix(pixCreate(page.width, page.height, 8));
        if (!pix) {
            return fail("Failed to read text from image: out of memory");
        }
        l_uint32* data = pixGetData(pix.get());
        const int words = pixGetWpl(pix.get());
        for (int y = 0; y < page.height; ++y) {
            const std::uint8_t* row = page.pixels + static_cast<std::ptrdiff_t>(y) * page.stride;
            l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * words;
            for (int x = 0; x < page.width; ++x) {
                SET_DATA_BYTE(line, x, row[x]);
            }
        }
        pixSetResolution(pix.get(), page.dpi, page.dpi);
        return recognise(pix.get(), where);
    }

    Result<std::string> read_image(const std::filesystem::path& path) override
    {
        auto file = detail::ImageFile::open(path);
        if (!file) {
            return fail(file);
        }
        std::string text;
        for (int index = 0; index < file->pages(); ++index) {
            const int pages = file->pages() > 1 ? file->pages() : 0;
            const PageOf where{pages > 0 ? index + 1 : 0, pages, index, file->pages()};
            report(where, 0, true);
            auto pix = file->page(index);
            if (!pix) {
                // A later page that cannot be decoded ends the reading with the pages before it.
                if (index > 0) {
                    break;
                }
                return fail(pix);
            }
            PixPtr gray = to_gray(pix->get());
            if (!gray) {
                return fail("Failed to read text from image: the image cannot be converted");
            }
            pix->reset();
            const double scale = scale_for(pixGetWidth(gray.get()), pixGetHeight(gray.get()));
            if (scale != 1) {
                const int resolution = pixGetXRes(gray.get());
                PixPtr scaled(pixScale(gray.get(), static_cast<float>(scale), static_cast<float>(scale)));
                if (!scaled) {
                    return fail("Failed to read text from image: out of memory");
                }
                gray = std::move(scaled);
                if (resolution > 0) {
                    const int scaled_resolution = static_cast<int>(std::lround(resolution * scale));
                    pixSetResolution(gray.get(), scaled_resolution, scaled_resolution);
                }
            }
            auto page = recognise(gray.get(), where);
            if (!page) {
                return fail(page);
            }
            if (!text.empty() && !page->empty()) {
                text += '\n';
            }
            text += *page;
            if (text.size() >= kMaxTextBytes) {
                break;
            }
        }
        return cap(std::move(text));
    }

private:
    struct Watch
    {
        TesseractRecogniser* self;
        tesseract::ETEXT_DESC* monitor;
        PageOf where;
        double from;
        double to;
    };

    static bool on_progress(void* data, int)
    {
        auto* watch = static_cast<Watch*>(data);
        const double done = std::clamp(watch->monitor->progress, int16_t{0}, int16_t{100}) / 100.0;
        watch->self->report(watch->where, watch->from + (watch->to - watch->from) * done, false);
        // Returning false lets recognition go on; the monitor's deadline stops it.
        return false;
    }

    static std::string cap(std::string text)
    {
        if (text.size() > kMaxTextBytes) {
            text.resize(utf8::byte_prefix(text, kMaxTextBytes).size());
        }
        return text;
    }

    void report(const PageOf& where, double within, bool now)
    {
        if (!options_.progress) {
            return;
        }
        const auto time = Clock::now();
        if (!now && time - last_report_ < kProgressInterval) {
            return;
        }
        last_report_ = time;
        const double fraction = (where.index + std::clamp(within, 0.0, 1.0)) / std::max(where.count, 1);
        options_.progress(Progress{where.page, where.pages, std::clamp(fraction, 0.0, 1.0)});
    }

    struct Reading
    {
        std::string text;
        int confidence = 0; // Tesseract's mean word confidence, 0 to 100
    };

    // Recognises one 8-bit picture. Most pages are upright, and Tesseract's layout analysis also reads text turned
    // a quarter clockwise, so the page is read as it is first; only when that reading is unsure is its orientation
    // detected (which costs about as much as the reading) and the turned page read again. The page's time runs
    // across both.
    Result<std::string> recognise(Pix* gray, const PageOf& where)
    {
        std::string text = upright_text(gray, where);
        report(where, 1, true);
        return cap(std::move(text));
    }

    std::string upright_text(Pix* gray, const PageOf& where)
    {
        const auto began = Clock::now();
        Reading first = read(gray, where, began, true, 0.1, 0.9);
        if (first.confidence >= kTrustedConfidence) {
            return std::move(first.text);
        }
        const int quarters = quarters_to_upright(gray);
        PixPtr turned(quarters != 0 ? pixRotateOrth(gray, quarters) : nullptr);
        if (!turned) {
            return std::move(first.text);
        }
        Reading second = read(turned.get(), where, began, true, 0.9, 1.0);
        return std::move(second.confidence >= first.confidence ? second.text : first.text);
    }

    // Loads the orientation data on first use: its legacy classifier costs as much as a third of a page to load,
    // and an upright page needs none of it. Reading the file is all the lock-down has to allow.
    bool orientation_ready()
    {
        if (!orientation_loaded_ && !orientation_failed_) {
            const std::string folder = language_folder().string();
            orientation_loaded_ = orientation_.Init(folder.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) == 0;
            orientation_failed_ = !orientation_loaded_;
            if (orientation_loaded_) {
                orientation_.SetPageSegMode(tesseract::PSM_OSD_ONLY);
            }
        }
        return orientation_loaded_;
    }

    // Quarter turns clockwise that bring the page upright; 0 when the orientation is not clear (or cannot be
    // detected).
    int quarters_to_upright(Pix* gray)
    {
        if (!orientation_ready()) {
            return 0;
        }
        // Orientation needs letters, not detail: a large page is looked at in half size, which takes a fraction of
        // the time.
        const bool large = std::max(pixGetWidth(gray), pixGetHeight(gray)) > kOrientationSide;
        PixPtr overview(large ? pixScale(gray, 0.5F, 0.5F) : pixClone(gray));
        if (large && overview && pixGetXRes(gray) > 0) {
            pixSetResolution(overview.get(), pixGetXRes(gray) / 2, pixGetYRes(gray) / 2);
        }
        orientation_.SetImage(overview ? overview.get() : gray);
        int degrees = 0;
        float confidence = 0;
        int quarters = 0;
        if (orientation_.DetectOrientationScript(&degrees, &confidence, nullptr, nullptr) &&
            confidence >= kMinOrientationConfidence && degrees % 90 == 0 && degrees % 360 != 0) {
            // The detected clockwise turn of the picture; turning it back is the rest of a full turn.
            quarters = ((360 - degrees % 360) / 90) % 4;
        }
        orientation_.Clear();
        return quarters;
    }

    // One reading of the picture until the page's time (counted from `began`) runs out; progress is reported
    // from `from` towards `to` of the page (none for the warm-up page).
    Reading read(Pix* picture, const PageOf& where, Clock::time_point began, bool report_progress, double from,
                 double to)
    {
        text_.SetImage(picture);
        tesseract::ETEXT_DESC monitor;
        Watch watch{this, &monitor, where, from, to};
        if (report_progress) {
            monitor.cancel = &TesseractRecogniser::on_progress;
            monitor.cancel_this = &watch;
            report(where, from, false);
        }
        const auto left =
            options_.page_time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        monitor.set_deadline_msecs(static_cast<int32_t>(std::max<std::int64_t>(left.count(), 1)));
        // A page that runs out of time keeps the words read by then: the rest are left empty.
        (void)text_.Recognize(&monitor);
        std::unique_ptr<char[]> utf8(text_.GetUTF8Text());
        Reading reading{utf8 ? with_wide_punctuation(utf8.get()) : std::string(), text_.MeanTextConf()};
        text_.Clear();
        return reading;
    }

    RecogniserOptions options_;
    tesseract::TessBaseAPI text_;
    tesseract::TessBaseAPI orientation_;
    bool orientation_loaded_ = false;
    bool orientation_failed_ = false;
    Clock::time_point last_report_{};
};

} // namespace

Result<std::unique_ptr<Recogniser>> make_recogniser(RecogniserOptions options)
{
    // Only codes installed here: the choice comes from the configuration, and a code is part of a path.
    const std::vector<std::string> installed = installed_languages();
    std::erase_if(options.languages, [&](const std::string& code) {
        return std::find(installed.begin(), installed.end(), code) == installed.end();
    });
    if (options.languages.empty()) {
        options.languages = default_languages();
    }
    auto recogniser = std::make_unique<TesseractRecogniser>(std::move(options));
    if (auto loaded = recogniser->load(); !loaded) {
        return fail(loaded);
    }
    return std::unique_ptr<Recogniser>(std::move(recogniser));
}

} // namespace zenfold::processors::ocr
