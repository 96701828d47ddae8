#pragma once

// Filing a decided file, inside the module.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "categorizer/categorizer.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer::detail {

// One decided file to file.
struct FilingRequest
{
    // The file as it is now (in the intake folder).
    std::filesystem::path source;
    Decision decision;
    // Where the file was dropped from; looked up by `source` when none is given.
    std::optional<journal::Origin> origin;
    // The file's key in the files-in-progress list, when it is there: it leaves the list once filed.
    std::optional<std::string> tracker_key;
};

// A file that reached its category folder.
struct Filed
{
    std::filesystem::path path;
    // Set when the journal could not record the filing: the words for the user, naming where the file is. Such a
    // filing cannot be undone or moved from the list.
    std::optional<std::string> unrecorded;
};

// Moves the file into its category's folder inside the library folder under its own name, or the decision's new
// name when it has one, never over another file ("name (1).ext" when taken), and records the filing in the journal
// ("file-filed"). A category name from a configuration written before names were checked ("..", "a/b", ".tmp") files
// into the library folder. The record keeps the name the file came with and who gave it its new one. A move whose
// copy landed but whose original could not be removed is a filing like any other, recorded, with the original left
// behind reported in the log. On failure the file is where it was and its origin is still known.
boost::asio::awaitable<Result<Filed>> file_decided(AppHandle app, const config::Config& config, FilingRequest request);

} // namespace zenfold::categorizer::detail
