#pragma once

// A full PDF parser reads the whole cross-reference table and much of the page tree before it shows the first page,
// so its cost grows with the document. The reader needs the first few pages only. This builds, from the original
// bytes, a small complete document holding exactly what those pages draw with: the catalog, the page-tree nodes on
// the way to them, the pages and everything they refer to (fonts, contents, images, annotations), the optional
// content and form definitions. Object numbers stay as they are, so the copied bytes need no rewriting; objects
// packed in object streams are written out plain. Only the cross-reference entries of the objects looked up are
// read.
//
// Anything unexpected (damage, encryption, an unknown filter on a structural stream) gives nothing, and the caller
// hands the whole document to the full parser instead, which can repair what this does not try to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "processors/pdf/objects.hpp"

namespace zenfold::processors::pdf {

struct FirstPages
{
    std::string document;    // a complete PDF
    std::size_t pages = 0;   // the original's first pages that it holds, and its own page count
    std::uint64_t total = 0; // the page count the original states
    bool whole = false;      // it holds every page of the original's page tree
};

// The first `wanted` pages (at least one) of the document in `source`, as a document of their own.
std::optional<FirstPages> first_pages(const Source& source, std::size_t wanted);

} // namespace zenfold::processors::pdf
