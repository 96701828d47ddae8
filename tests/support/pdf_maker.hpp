#pragma once

// Makes small PDF documents at test time with cairo's PDF surface: real documents, with real text operators and
// cross-reference tables, for the PDF reader's tests and benchmarks.

#include <filesystem>
#include <string>
#include <vector>

namespace zenfold::test {

struct PdfOptions
{
    // When not 0, every page also shows a picture of this many pixels square, of noise that does not compress, as
    // scanned pages carry.
    int picture_pixels = 0;
};

// One entry per page, one text line per entry of a page. Leading spaces indent a line; an empty entry leaves a
// blank line. Throws std::runtime_error when cairo fails.
void make_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages,
              const PdfOptions& options = {});

} // namespace zenfold::test
