#pragma once

// Deciding a file's category, inside the module.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/agents/agents.hpp"
#include "categorizer/categorizer.hpp"
#include "lib/app_handle.hpp"

namespace zenfold::categorizer::detail {

// What the category of one file is decided from.
struct DecideRequest
{
    // The file's key in the files-in-progress list (its identity on disk); none for a file not in it.
    std::optional<std::string> tracker_key;
    std::string file_name;
    std::string file_extension;
    std::string content_kind;
    std::uint64_t file_size = 0;
    // The extracted text; empty when there is none.
    std::string content;
    std::vector<std::string> categories;
    std::string user_profile;
    // A model server of the user's; none for the built-in server.
    std::optional<ModelServer> server;
    // The categories' descriptions and the user's recent corrections, for the category question; with renaming
    // on, also the request for a name, the text's first date and the user's recent names.
    ai::CategoryGuidance guidance;
    // Whether the file gets a clear name: the model's when it gives a usable one, else the keyword rules' when they
    // decide the category (rules_file_name).
    bool rename_files = false;
    // How the user's locale writes a date such as 03/02/2026 (month_first_locale).
    bool month_first = false;
};

// The category for a file: the model's answer when the inference server answers with a configured category, else
// the keyword rules. Never fails. When a model server is given and the rules decide, the reason is reported as its
// fault (report_model_server_fault). When the rules decide, the user's rules come before the fixed keyword lists.
// The file's stages go to the files-in-progress list while it is there. With renaming on, the decision carries
// the new name (safe_file_name); none keeps the file's own.
boost::asio::awaitable<Decision> decide(AppHandle app, DecideRequest request);

} // namespace zenfold::categorizer::detail
