#include "categorizer/categorizer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "categorizer/deciding.hpp"
#include "categorizer/detail.hpp"
#include "categorizer/filing.hpp"
#include "categorizer/review.hpp"
#include "config/config.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"

namespace zenfold::categorizer {

static_assert(ai::prompts::kContextTokens == static_cast<std::size_t>(ai::kServerSlotContext));

namespace detail {

std::shared_ptr<ModelQueue> queue_of(const AppHandle& app)
{
    return app.state_or_emplace<ModelQueue>(
        [] { return std::make_shared<ModelQueue>(static_cast<std::size_t>(ai::inference_slots())); });
}

std::shared_ptr<InProgress> tracker_of(const AppHandle& app)
{
    return app.state_or_emplace<InProgress>([&app] {
        InProgress::Hooks hooks;
        // The tracker lives in the application's registry: it reaches the application without keeping it alive.
        hooks.emit = [weak = app.weak()](const std::string& name, const nlohmann::ordered_json& payload) {
            if (auto app = weak.lock()) {
                app->emit(name, payload);
            }
        };
        hooks.clock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        hooks.notifications_on = [weak = app.weak()] {
            auto app = weak.lock();
            if (!app) {
                return false;
            }
            auto config = config::load_config_record(*app);
            return !config || config->notify_when_done;
        };
        return std::make_shared<InProgress>(std::move(hooks), static_cast<std::size_t>(ai::inference_slots()));
    });
}

std::optional<std::string> file_key(const std::filesystem::path& intake_path)
{
    struct statx info
    {};
    if (::statx(AT_FDCWD, intake_path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) {
        return std::nullopt;
    }
    std::string key =
        std::to_string(::makedev(info.stx_dev_major, info.stx_dev_minor)) + ":" + std::to_string(info.stx_ino);
    if ((info.stx_mask & STATX_BTIME) != 0) {
        key += ":" + std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
    }
    return key;
}

} // namespace detail

namespace {

using detail::file_key;
using detail::queue_of;
using detail::tracker_of;

std::string render_list(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return text + "]";
}

// What a file's decision needs from disk: the configuration, and with it what the user said (descriptions, the
// journal's corrections and names) and the date in the text, when files are renamed.
struct Preparation
{
    Result<config::Config> config;
    ai::CategoryGuidance guidance;
    bool month_first = false;
};

// Decides the file's category and files it; `tracker_key` is its key in the files-in-progress list, when there.
boost::asio::awaitable<Result<void>> decide_and_file(AppHandle app, file_processor::ProcessedFile file,
                                                     std::optional<std::string> tracker_key)
{
    file_processor::FileDetails& details = file.details;
    std::string content = std::move(details.content).value_or(std::string());
    // The configuration and the journal are files, and the date is looked for with patterns over the whole text:
    // on the pool for file work, never on a runtime thread.
    auto prepare = [&app, &content] {
        Preparation prepared{config::load_config_record(app), {}, false};
        if (!prepared.config || prepared.config->categories.empty()) {
            return prepared;
        }
        prepared.guidance = category_guidance(app, *prepared.config);
        if (prepared.config->rename_files) {
            prepared.month_first = month_first_locale();
            prepared.guidance.document_date = date_in_text(content, prepared.month_first);
        }
        return prepared;
    };
    Preparation prepared = co_await on_file_pool(app, prepare);
    auto& config = prepared.config;
    if (!config) {
        co_return fail(config);
    }
    // The whole record names the user and describes them: only in debug mode.
    if (log::debug_enabled()) {
        log::debug_line("Config: " + config::to_log_text(*config));
    }
    log::line("All categories: " + render_list(config->categories));
    if (config->categories.empty()) {
        co_return Result<void>{};
    }
    detail::DecideRequest request{tracker_key,
                                  std::move(details.file_name),
                                  std::move(details.file_extension),
                                  file_processor::display_name(details.content_type),
                                  details.file_size,
                                  std::move(content),
                                  config->categories,
                                  config->username + ", " + config->user_info,
                                  std::nullopt,
                                  std::move(prepared.guidance)};
    if (config::uses_model_server(*config)) {
        request.server = ModelServer{config->inference_url, config->inference_model};
    }
    if (config->rename_files) {
        request.rename_files = true;
        request.month_first = prepared.month_first;
    }
    Decision decision = co_await detail::decide(app, std::move(request));
    if (config->review_before_filing) {
        // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
        std::filesystem::path source(file.path);
        co_return co_await review::propose_decided(app, *config, std::move(source), std::move(decision),
                                                   std::move(tracker_key));
    }
    // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
    detail::FilingRequest filing{std::filesystem::path(file.path), std::move(decision), std::nullopt, tracker_key};
    auto filed = co_await detail::file_decided(app, *config, std::move(filing));
    if (!filed) {
        co_return fail(filed);
    }
    if (filed->unrecorded) {
        co_return fail(*filed->unrecorded);
    }
    co_return Result<void>{};
}

} // namespace

boost::asio::awaitable<Result<void>> categorize_and_move_file(AppHandle app, file_processor::ProcessedFile file)
{
    std::optional<std::string> key = file_key(std::filesystem::path(file.path));
    co_return co_await decide_and_file(std::move(app), std::move(file), std::move(key));
}

boost::asio::awaitable<void> file_from_intake(AppHandle app, std::filesystem::path intake_path)
{
    auto tracker = tracker_of(app);
    auto identify = [&intake_path] { return file_key(intake_path); };
    const std::optional<std::string> identity = co_await on_reading_pool(app, identify);
    if (!identity) {
        // Filed already (queued twice, or by the rules at the user's request), or taken away by the user.
        log::line("No longer in the intake folder: " + intake_path.string());
        tracker->removed_at(intake_path.string());
        co_return;
    }
    const std::string& key = *identity;
    // However the task ends, a file it did not file leaves the list (unless file_by_rules_now has it: that filing
    // says how it leaves); a filed file has left already.
    struct TaskEnd
    {
        std::shared_ptr<InProgress> tracker;
        const std::string& key;
        ~TaskEnd() { tracker->task_ended(key); }
    } task_end{tracker, key};

    // The user had it filed by the rules before its task came: that filing has it.
    if (!tracker->reading(key, intake_path.string())) {
        co_return;
    }
    // A scan's or photo's text is recognised page by page; the list shows how far ("Reading text from page 2 of 3").
    // A named object, not a temporary of the co_await expression: GCC 12 frees such a temporary's captures twice.
    const file_processor::ReadingProgressSink progress = [tracker, key](const file_processor::ReadingProgress& step) {
        tracker->reading_progress(key, step.page, step.pages, step.fraction);
    };
    auto read = co_await file_processor::read_arrived_file(app, intake_path, progress);
    if (!read) {
        log::line("Error processing file in watcher: " + read.error());
        co_return;
    }
    if (read->details.content) {
        ai::keep_what_the_prompt_uses(*read->details.content);
    }
    auto filed = co_await decide_and_file(app, std::move(*read), key);
    if (filed) {
        log::line("Successfully processed and categorized file");
    } else {
        log::line("Error processing file in watcher: " + filed.error());
    }
}

void note_queued(const AppHandle& app, const std::filesystem::path& intake_path)
{
    // A file gone already is not listed: its task finds it gone.
    if (auto key = file_key(intake_path)) {
        tracker_of(app)->queued(*key, intake_path.string());
    }
}

void note_gone(const AppHandle& app, const std::filesystem::path& intake_path)
{
    if (tracker_of(app)->removed_at(intake_path.string())) {
        log::line("A waiting file left the intake folder before it was filed: " + intake_path.string());
    }
}

nlohmann::ordered_json list_in_progress(const AppHandle& app)
{
    return tracker_of(app)->list();
}

nlohmann::ordered_json in_progress_batch(const AppHandle& app)
{
    return tracker_of(app)->batch();
}

boost::asio::awaitable<Result<void>> file_by_rules_now(AppHandle app, std::string name)
{
    // With no category the rules can choose none: refused in words rather than answered as if it were filed. The
    // configuration is a file: read on the pool for file work, as every other read of this walk.
    auto load_config = [&app] { return config::load_config_record(app); };
    if (auto config = co_await on_file_pool(app, load_config); config && config->categories.empty()) {
        co_return fail("Cannot file \"" + name +
                       "\" by the keyword rules: there are no categories to file it into (add one in Settings)");
    }
    auto tracker = tracker_of(app);
    const RulesClaim claim = tracker->order_rules(name);
    switch (claim.order) {
    case RulesOrder::Unknown:
        co_return fail("No file named \"" + name + "\" is waiting to be filed");
    case RulesOrder::AlreadyFiling:
        co_return fail("\"" + name + "\" is already being filed");
    case RulesOrder::Ordered:
        // Out of the queue for the model when it waits there; a request under way sees the order and stops.
        queue_of(app)->withdraw(claim.key);
        log::line("Filing by the keyword rules at the user's request: " + name);
        co_return Result<void>{};
    case RulesOrder::Claimed:
        break;
    }
    // No task has the file yet: it is filed here, by its name alone, and the task that comes for it later finds
    // it gone.
    log::line("Filing by the keyword rules at the user's request: " + name);
    const std::filesystem::path path(tracker->path_of(claim.key).value_or(std::string()));
    auto describe = [&path] { return file_processor::describe_file(path); };
    auto described = co_await on_file_pool(app, describe);
    if (!described) {
        tracker->left(claim.key, Outcome::NotFiled);
        co_return fail(described);
    }
    auto filed = co_await decide_and_file(app, std::move(*described), claim.key);
    // Filed, it has left the list already; an error, or an empty category list that leaves the file where it is,
    // ends it here.
    tracker->left(claim.key, Outcome::NotFiled);
    if (!filed) {
        co_return fail(filed);
    }
    co_return Result<void>{};
}

} // namespace zenfold::categorizer
