#include "pdf_maker.hpp"

#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>

namespace zenfold::test {

void make_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages)
{
    const double width = 595, height = 842, margin = 50, size = 11, leading = 16;
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    for (const auto& page : pages) {
        double y = margin;
        for (const auto& line : page) {
            std::size_t indent = line.find_first_not_of(' ');
            if (indent != std::string::npos) {
                cairo_move_to(cr, margin + static_cast<double>(indent) * size, y);
                cairo_show_text(cr, line.c_str() + indent);
            }
            y += leading;
        }
        cairo_show_page(cr);
    }
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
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
