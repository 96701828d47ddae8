#include "categorizer/filing.hpp"

#include <system_error>
#include <utility>

#include "categorizer/detail.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/utf8.hpp"

namespace zenfold::categorizer {
namespace {

// Moves `source` into the folder of `destination` under the destination's name, or its numbered form when taken. A
// move whose copy landed is done; its source left behind is logged.
Result<std::filesystem::path> move_landing(fs_utils::Moves& moves, const std::filesystem::path& source,
                                           const std::filesystem::path& destination)
{
    const std::string name = destination.filename().string();
    fs_utils::MoveOutcome outcome = name == source.filename().string()
                                        ? fs_utils::move_into_folder(moves, source, destination.parent_path())
                                        : fs_utils::move_into_folder_as(moves, source, destination.parent_path(), name);
    if (!outcome.landed()) {
        return fail(fs_utils::move_error_text(*outcome.error, "Failed to copy file from " + source.string() + " to " +
                                                                  destination.string() + ": "));
    }
    fs_utils::log_leftover(outcome, source);
    return std::move(outcome.path);
}

} // namespace

Result<void> move_file(fs_utils::Moves& moves, const std::filesystem::path& source,
                       const std::filesystem::path& destination)
{
    const std::string prefix = "Failed to copy file from " + source.string() + " to " + destination.string() + ": ";
    if (destination.filename() != source.filename()) {
        // The mover keeps a file's name; a different name would have to come from the collision rule alone.
        return fail(prefix + "the destination must keep the file's name");
    }
    fs_utils::MoveOutcome outcome = fs_utils::move_into_folder(moves, source, destination.parent_path());
    if (!outcome.ok()) {
        return fail(fs_utils::move_error_text(*outcome.error, prefix));
    }
    return {};
}

namespace detail {

boost::asio::awaitable<Result<Filed>> file_decided(AppHandle app, const config::Config& config, FilingRequest request)
{
    std::shared_ptr<InProgress> tracker = request.tracker_key ? tracker_of(app) : nullptr;
    if (tracker) {
        tracker->stage(*request.tracker_key, Stage::Filing);
    }
    const Decision& decision = request.decision;
    const std::filesystem::path folder = config::category_folder(config.main_directory, decision.category);
    if (auto valid = config::validate_category_name(decision.category); !valid) {
        log::line(valid.error() + "; filing into the library folder");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        co_return fail("Failed to create category directory: " + os_error(error));
    }
    // The file keeps its own name, byte for byte (a name that is not UTF-8 is shown with replacement characters
    // in `file_name`, but is not renamed), unless the decision gave it a new one. The origin is looked up while the
    // file is still where move_files left it, and forgotten only once the file has moved: a failed move leaves it
    // for the next attempt. The lookup may wait for a drop still being recorded and the move may copy a large file,
    // so both run on the pool for file work, never holding a runtime thread.
    const std::string own_name = request.source.filename().string();
    // A name that is not UTF-8 reached the deciding only with replacement characters: such a file keeps it.
    const bool renamed = decision.name && *decision.name != own_name && utf8::valid_utf8(own_name);
    const std::filesystem::path destination = folder / (renamed ? *decision.name : own_name);
    auto find_and_move = [&app, &request, &destination] {
        journal::Origin origin = request.origin ? *request.origin : journal::find_origin(app, request.source);
        Result<std::filesystem::path> moved = move_landing(*fs_utils::moves(app), request.source, destination);
        return std::pair<journal::Origin, Result<std::filesystem::path>>{std::move(origin), std::move(moved)};
    };
    auto found_and_moved = co_await on_file_pool(app, find_and_move);
    journal::Origin& origin = found_and_moved.first;
    Result<std::filesystem::path>& moved = found_and_moved.second;
    if (!moved) {
        co_return fail(moved);
    }
    journal::forget_origin(app, origin);
    log::line(renamed ? "Moved file to category under a new name: " + decision.category
                      : "Moved file to category: " + decision.category);
    const bool by_model = decision.by_model;
    // The name it came with: the one it was dropped with, else its name in the intake folder.
    std::string original_name = origin.path ? std::filesystem::path(*origin.path).filename().string() : own_name;
    std::optional<journal::NamedBy> named_by;
    if (renamed) {
        named_by = decision.named_by_user ? journal::NamedBy::User
                   : by_model             ? journal::NamedBy::Model
                                          : journal::NamedBy::Rules;
    }
    const journal::Filing filing{std::move(origin.path),
                                 *moved,
                                 decision.category,
                                 by_model ? journal::DecidedBy::Model : journal::DecidedBy::Rules,
                                 std::move(request.decision.reason),
                                 std::move(request.decision.summary),
                                 std::move(request.decision.corrected_from),
                                 std::move(original_name),
                                 named_by};
    // The record looks for the same bytes in the library, which may hash a large file: on the pool for file work
    // too.
    auto recorded = co_await on_file_pool(app, [&app, &filing] { return journal::record_filing(app, filing); });
    if (tracker) {
        tracker->left(*request.tracker_key, by_model ? Outcome::Model : Outcome::Rules);
    }
    Filed filed{std::move(*moved), std::nullopt};
    if (!recorded) {
        filed.unrecorded = recorded.error();
    }
    co_return filed;
}

} // namespace detail
} // namespace zenfold::categorizer
