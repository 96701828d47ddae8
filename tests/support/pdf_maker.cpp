/*
 * Draws text lines, and on request a noise picture, onto a cairo PDF surface, page by page. Cairo
 * keeps the first error in its objects, so drawing runs unchecked and the status is read once at
 * the end.
 */
#include "pdf_maker.hpp"

#include <cstdint>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>

namespace zenfold::test {

namespace {

// A picture of noise from a fixed seed, so documents are the same from run to run; each page gets its own.
cairo_surface_t* noise_picture(int pixels, std::uint32_t seed)
{
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pixels, pixels);
    // Cairo asks for a flush before its pixels are touched directly, and for the mark_dirty below
    // afterwards.
    cairo_surface_flush(picture);
    unsigned char* data = cairo_image_surface_get_data(picture);
    int stride = cairo_image_surface_get_stride(picture);
    // The generator must not start at 0, as it would then yield only zeros; seed 0 starts from the
    // constant.
    std::uint32_t state = 2463534242u + seed * 2654435761u;
    for (int row = 0; row < pixels; ++row) {
        // Counts bytes, not pixels: a row of 10 pixels takes 40.
        for (int column = 0; column < stride; ++column) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            data[row * stride + column] = static_cast<unsigned char>(state);
        }
    }
    cairo_surface_mark_dirty(picture);
    return picture;
}

} // namespace

void make_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages,
              const PdfOptions& options)
{
    const double width = 595, height = 842, margin = 50, size = 11, leading = 16;
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    std::uint32_t seed = 0;
    for (const auto& page : pages) {
        if (options.picture_pixels > 0) {
            cairo_surface_t* picture = noise_picture(options.picture_pixels, seed++);
            // Save and restore keep the picture from staying the source that the text is drawn
            // with.
            cairo_save(cr);
            cairo_set_source_surface(cr, picture, margin, height / 2);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(picture);
        }
        double y = margin;
        for (const auto& line : page) {
            std::size_t indent = line.find_first_not_of(' ');
            if (indent != std::string::npos) {
                // Two leading spaces give x = 50 + 2 * 11 = 72.
                cairo_move_to(cr, margin + static_cast<double>(indent) * size, y);
                cairo_show_text(cr, line.c_str() + indent);
            }
            y += leading;
        }
        cairo_show_page(cr);
    }
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing writes out the rest of the document and can itself fail, hence the second status
    // check.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_status(surface);
    }
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("cairo: ") + cairo_status_to_string(status));
    }
}

} // namespace zenfold::test
