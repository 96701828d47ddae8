#include "categorizer/categorizer.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "categorizer/in_progress.hpp"
#include "categorizer/model_queue.hpp"
#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "secrets/secrets.hpp"

namespace zenfold::categorizer {

static_assert(ai::prompts::kContextTokens == static_cast<std::size_t>(ai::kServerSlotContext));

namespace {

// As wide as the built-in server has slots, so every file with the model has a slot and a context of its own.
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

std::string intake_name(const std::filesystem::path& intake_path)
{
    return intake_path.filename().string();
}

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

std::optional<std::uint16_t> manager_port(const AppHandle& app)
{
    auto manager = ai::server_manager(app);
    return manager ? manager->get_port() : std::nullopt;
}

// The client for the running server, or the reason there is none.
Result<ai::LlamaServerClient> server_client(const AppHandle& app)
{
    auto manager = ai::server_manager(app);
    if (!manager || !manager->running()) {
        return fail("Llama server is not running");
    }
    auto port = manager->get_port();
    if (!port) {
        return fail("Server port not available");
    }
    return ai::LlamaServerClient::create(*port, manager->get_api_key(), ai::inference_state(app));
}

// Moves `source` to `destination` (same file name) or its numbered form; the file's final path.
Result<std::filesystem::path> move_keeping_name(fs_utils::Moves& moves, const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// The client for the running server once it answers its health check. A server that is still loading its
// model is waited for, up to kServerReadyWait, as long as it runs; the wait ends early when it exits or is
// stopped (then there is no client), and after the time limit the client is returned as it is, so the requests
// themselves report the failure. The user's order for the rules (`ordered`) ends the wait within about a second,
// even while a hung server says nothing to the health check.
boost::asio::awaitable<Result<ai::LlamaServerClient>> ready_client(AppHandle app, std::function<bool()> ordered)
{
    auto client = server_client(app);
    if (!client) {
        co_return client;
    }
    const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    bool waiting = false;
    for (;;) {
        // A capture by reference: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
        const ai::LlamaServerClient current = *client;
        ai::RequestWatch watch;
        watch.keep_going = [&ordered] { return !ordered(); };
        auto healthy = co_await on_blocking_pool(app, [&current, &watch] { return current.health_check(watch); });
        if (ordered()) {
            co_return fail(std::string(kRulesAtUserRequest));
        }
        if ((healthy && *healthy) || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (!waiting) {
            log::line("Waiting for the Llama server to be ready");
            waiting = true;
        }
        timer.expires_after(kServerReadyPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Stopped, exited, or started again on another port meanwhile.
        client = server_client(app);
        if (!client) {
            co_return client;
        }
    }
    co_return client;
}

// The last reason a model server's answer could not be used.
struct ModelServerFault
{
    std::mutex mutex;
    std::optional<std::string> reason;
};

std::shared_ptr<ModelServerFault> fault_of(const AppHandle& app)
{
    return app.state_or_emplace<ModelServerFault>();
}

} // namespace

Result<ai::LlamaServerClient> model_server_client(const AppHandle& app, const ModelServer& server,
                                                  std::string_view typed_key)
{
    auto url = ai::canonical_endpoint_url(server.url);
    if (!url) {
        return fail(url);
    }
    std::optional<std::string> key;
    if (!typed_key.empty()) {
        key = std::string(typed_key);
    } else if (auto kept = secrets::find_api_key(app, *url); kept) {
        key = std::move(*kept);
    } else {
        // A server without a key still answers; one that wants it reports that, and the reason is shown.
        log::line("API key not available: " + kept.error());
    }
    return ai::LlamaServerClient::for_endpoint(ai::Endpoint{server.url, server.model, std::move(key)},
                                               ai::inference_state(app));
}

std::optional<std::string> last_model_server_fault(const AppHandle& app)
{
    auto fault = fault_of(app);
    std::lock_guard lock(fault->mutex);
    return fault->reason;
}

namespace {

// decide_category for a file known to the tracker by `key` (its name in the intake folder), or for no file in it.
boost::asio::awaitable<Decision> decide(AppHandle app, std::optional<std::string> key, std::string file_name,
                                        std::string file_extension, std::string content_kind, std::uint64_t file_size,
                                        std::string content, std::vector<std::string> categories,
                                        std::string user_profile, std::optional<ModelServer> server,
                                        ai::CategoryGuidance guidance)
{
    std::shared_ptr<InProgress> tracker = key ? tracker_of(app) : nullptr;
    auto ordered = [tracker, key] { return tracker && tracker->rules_ordered(*key); };
    auto report = [&](Stage stage) {
        if (tracker) {
            tracker->stage(*key, stage);
        }
    };
    // The user asked for the keyword rules: no fault of the model's, nothing to report as one.
    auto by_user = [&](std::optional<std::string> summary = std::nullopt) {
        log::line(kRulesAtUserRequest);
        return Decision{categorize_with_heuristics(file_name, file_extension, content_kind, categories), false,
                        std::string(kRulesAtUserRequest), std::move(summary)};
    };

    // The keyword rules decide, for the reason logged as `line`.
    auto by_rules = [&](std::string line, std::optional<std::string> summary = std::nullopt) {
        log::line(line);
        if (server) {
            auto fault = fault_of(app);
            {
                std::lock_guard lock(fault->mutex);
                fault->reason = line;
            }
            app.emit("inference-fault", line);
        }
        // The user's rules come first; a rules file that cannot be read leaves the fixed lists alone.
        auto user_rules = load_user_rules(app);
        return Decision{categorize_with_heuristics(file_name, file_extension, content_kind, categories,
                                                   user_rules ? *user_rules : std::vector<UserRule>{}),
                        false, std::move(line), std::move(summary)};
    };

    if (ordered()) {
        co_return by_user();
    }
    // A built-in server being started (choosing its device, spawning) is waited for as a loading one is: the start
    // ends within its own limits, and one that fails leaves the file to the rules at once.
    if (!server) {
        const auto manager = ai::server_manager(app);
        const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
        std::optional<boost::asio::steady_timer> timer;
        while (manager && manager->starting() && !manager->running() && !ordered() &&
               std::chrono::steady_clock::now() < deadline) {
            if (!timer) {
                log::line("Waiting for the Llama server to start");
                report(Stage::Waiting);
                timer.emplace(co_await boost::asio::this_coro::executor);
            }
            timer->expires_after(kServerReadyPoll);
            co_await timer->async_wait(boost::asio::use_awaitable);
        }
        if (ordered()) {
            co_return by_user();
        }
    }
    // A file that cannot be asked at all goes to the rules at once, without waiting in the queue.
    if (!server) {
        if (auto running = server_client(app); !running) {
            co_return by_rules("Failed to get Llama client: " + running.error());
        }
    }
    // The file waits its turn for the model, in the order files arrived, without holding a thread.
    auto queue = queue_of(app);
    report(Stage::Waiting);
    const std::string queued_as = key.value_or(file_name);
    // In the order the files arrived in the intake folder, not the order their reading ended.
    const std::optional<std::uint64_t> arrival = tracker ? tracker->arrival_of(*key) : std::nullopt;
    std::optional<ModelQueue::Turn> turn = co_await queue->wait_turn(queued_as, arrival);
    if (!turn || ordered()) {
        co_return by_user();
    }
    report(Stage::Summarising);

    Result<ai::LlamaServerClient> client = fail("no client");
    if (server) {
        // The keyring is asked over D-Bus: not on a runtime thread.
        const ModelServer& chosen = *server;
        client = co_await on_blocking_pool(app, [&app, &chosen] { return model_server_client(app, chosen); });
    } else {
        // Taken once the turn has come: the server may have been started again meanwhile, with another key.
        client = co_await ready_client(app, ordered);
    }
    if (!client && ordered()) {
        co_return by_user();
    }
    if (!client) {
        co_return by_rules("Failed to get Llama client: " + client.error());
    }
    // The built-in server's process ending (or being started again elsewhere) ends the request at once, and so
    // does the user's asking for the keyword rules.
    ai::RequestWatch watch;
    if (!server) {
        watch.keep_going = [manager = ai::server_manager(app), port = manager_port(app), ordered] {
            return manager && manager->running() && manager->get_port() == port && !ordered();
        };
    } else {
        watch.keep_going = [ordered] { return !ordered(); };
    }
    // The last progress of the request under way: its speeds go into the estimates once it has answered.
    ai::RequestProgress last;
    if (tracker) {
        watch.on_progress = [tracker, name = *key, &last](const ai::RequestProgress& progress) {
            last = progress;
            tracker->request_progress(name, progress);
        };
    }
    auto measured = [&] {
        if (tracker) {
            tracker->request_done(*key, last);
        }
    };

    std::optional<std::string> text;
    if (!content.empty()) {
        text = std::move(content);
    }
    // The inference client blocks for a whole HTTP exchange: on the pool for blocking work, so no runtime thread
    // waits on the server.
    auto ask_summary = [&] {
        return ai::summarize_with_ai(*client, file_name, file_extension, content_kind, file_size, text, watch);
    };
    auto summary = co_await run_on_blocking_pool(app, ask_summary);
    if (server && ai::model_server_loading(summary)) {
        // Waited for without holding a thread, as a loading built-in server is.
        log::line("Waiting for the model server to load its model");
        const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (ai::model_server_loading(summary) && std::chrono::steady_clock::now() < deadline && !ordered()) {
            timer.expires_after(kModelServerLoadingPoll);
            co_await timer.async_wait(boost::asio::use_awaitable);
            summary = co_await run_on_blocking_pool(app, ask_summary);
        }
    }
    if (!summary && ordered()) {
        co_return by_user();
    }
    if (!summary) {
        log::debug_line("AI summarization failed: " + summary.error());
        co_return by_rules("AI summarization failed: " + ai::loggable_error(summary.error()));
    }

    measured();
    report(Stage::Choosing);
    last = {};
    auto ask_category = [&] {
        return ai::categorize_with_ai(*client, file_name, file_extension, *summary, categories, user_profile, watch,
                                      guidance);
    };
    auto category = co_await run_on_blocking_pool(app, ask_category);
    if (!category && ordered()) {
        co_return by_user(std::move(*summary));
    }
    if (!category) {
        log::debug_line("AI categorization failed: " + category.error());
        co_return by_rules("AI categorization failed: " + ai::loggable_error(category.error()), std::move(*summary));
    }
    measured();
    co_return Decision{std::move(*category), true, std::nullopt, std::move(*summary)};
}

} // namespace

boost::asio::awaitable<Decision> decide_category(AppHandle app, std::string file_name, std::string file_extension,
                                                 std::string content_kind, std::uint64_t file_size, std::string content,
                                                 std::vector<std::string> categories, std::string user_profile,
                                                 std::optional<ModelServer> server, ai::CategoryGuidance guidance)
{
    co_return co_await decide(std::move(app), std::nullopt, std::move(file_name), std::move(file_extension),
                              std::move(content_kind), file_size, std::move(content), std::move(categories),
                              std::move(user_profile), std::move(server), std::move(guidance));
}

boost::asio::awaitable<std::string> determine_category(AppHandle app, std::string file_name, std::string file_extension,
                                                       std::string content_kind, std::uint64_t file_size,
                                                       std::string content, std::vector<std::string> categories,
                                                       std::string user_profile)
{
    Decision decision = co_await decide_category(std::move(app), std::move(file_name), std::move(file_extension),
                                                 std::move(content_kind), file_size, std::move(content),
                                                 std::move(categories), std::move(user_profile));
    co_return std::move(decision.category);
}

boost::asio::awaitable<Result<void>> categorize_and_move_file(AppHandle app, file_processor::ProcessedFile file)
{
    auto config = config::load_config_record(app);
    if (!config) {
        co_return fail(config);
    }
    // The whole record names the user and describes them: only in debug mode.
    if (log::debug_enabled()) {
        log::debug_line("Config: " + config::to_log_text(*config));
    }
    const std::vector<std::string> categories = config->categories;
    log::line("All categories: " + render_list(categories));
    if (categories.empty()) {
        co_return Result<void>{};
    }

    const file_processor::FileDetails& details = file.details;
    std::string user_profile = config->username + ", " + config->user_info;
    std::optional<ModelServer> server;
    if (config::uses_model_server(*config)) {
        server = ModelServer{config->inference_url, config->inference_model};
    }
    const std::string key = intake_name(file.path);
    Decision decision = co_await decide(app, key, details.file_name, details.file_extension,
                                        file_processor::display_name(details.content_type), details.file_size,
                                        details.content.value_or(std::string()), categories, std::move(user_profile),
                                        std::move(server), category_guidance(app, *config));
    const std::string& category = decision.category;
    auto tracker = tracker_of(app);
    tracker->stage(key, Stage::Filing);

    // A category name from a configuration written before names were checked ("..", "a/b", ".tmp") must not
    // send the file outside the library or back into the intake folder: such files go to the library folder.
    const std::filesystem::path folder = config::category_folder(config->main_directory, category);
    if (auto valid = config::validate_category_name(category); !valid) {
        log::line(valid.error() + "; filing into the library folder");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        co_return fail("Failed to create category directory: " + error.message());
    }
    // The file keeps its own name, byte for byte (a name that is not UTF-8 is shown with replacement characters
    // in `file_name`, but is not renamed). The origin is looked up while the file is still in the intake folder,
    // where move_files left it, and forgotten only once the file has moved: a failed move leaves it for the next
    // attempt. The lookup may wait for a drop still being recorded and the move may copy a large file, so both run
    // on the pool for file work, never holding a runtime thread.
    const std::filesystem::path source(file.path);
    const std::filesystem::path destination = folder / source.filename();
    auto find_and_move = [&app, &source, &destination] {
        journal::Origin origin = journal::find_origin(app, source);
        auto moved = move_keeping_name(*fs_utils::moves(app), source, destination);
        return std::pair<journal::Origin, Result<std::filesystem::path>>{std::move(origin), std::move(moved)};
    };
    auto found_and_moved = co_await on_file_pool(app, find_and_move);
    journal::Origin& origin = found_and_moved.first;
    Result<std::filesystem::path>& moved = found_and_moved.second;
    if (!moved) {
        co_return fail(moved);
    }
    journal::forget_origin(app, origin);
    log::line("Moved file to category: " + category);
    journal::record_filing(app,
                           journal::Filing{std::move(origin.path), std::move(*moved), category,
                                           decision.by_model ? journal::DecidedBy::Model : journal::DecidedBy::Rules,
                                           std::move(decision.reason), std::move(decision.summary)});
    tracker->left(key, decision.by_model ? Outcome::Model : Outcome::Rules);
    co_return Result<void>{};
}

void note_queued(const AppHandle& app, const std::filesystem::path& intake_path)
{
    tracker_of(app)->queued(intake_name(intake_path), intake_path.string());
}

bool note_reading(const AppHandle& app, const std::filesystem::path& intake_path)
{
    return tracker_of(app)->reading(intake_name(intake_path), intake_path.string());
}

void note_not_filed(const AppHandle& app, const std::filesystem::path& intake_path)
{
    tracker_of(app)->task_ended(intake_name(intake_path));
}

void note_gone(const AppHandle& app, const std::filesystem::path& intake_path)
{
    if (tracker_of(app)->removed(intake_name(intake_path))) {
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
    auto tracker = tracker_of(app);
    switch (tracker->order_rules(name)) {
    case RulesOrder::Unknown:
        co_return fail("No file named \"" + name + "\" is waiting to be filed");
    case RulesOrder::AlreadyFiling:
        co_return fail("\"" + name + "\" is already being filed");
    case RulesOrder::Ordered:
        // Out of the queue for the model when it waits there; a request under way sees the order and stops.
        queue_of(app)->withdraw(name);
        log::line("Filing by the keyword rules at the user's request: " + name);
        co_return Result<void>{};
    case RulesOrder::Claimed:
        break;
    }
    // No task has the file yet: it is filed here, by its name alone, and the task that comes for it later finds
    // it gone.
    log::line("Filing by the keyword rules at the user's request: " + name);
    const std::filesystem::path path(tracker->path_of(name).value_or(std::string()));
    auto described = file_processor::describe_file(path);
    if (!described) {
        tracker->left(name, Outcome::NotFiled);
        co_return fail(described);
    }
    auto filed = co_await categorize_and_move_file(app, std::move(*described));
    if (!filed) {
        tracker->left(name, Outcome::NotFiled);
        co_return fail(filed);
    }
    // An empty category list leaves the file where it is.
    tracker->left(name, Outcome::NotFiled);
    co_return Result<void>{};
}

Result<void> move_file(fs_utils::Moves& moves, const std::filesystem::path& source,
                       const std::filesystem::path& destination)
{
    if (auto moved = move_keeping_name(moves, source, destination); !moved) {
        return fail(moved);
    }
    return {};
}

namespace {

Result<std::filesystem::path> move_keeping_name(fs_utils::Moves& moves, const std::filesystem::path& source,
                                                const std::filesystem::path& destination)
{
    const std::string prefix = "Failed to copy file from " + source.string() + " to " + destination.string() + ": ";
    if (destination.filename() != source.filename()) {
        // The mover keeps a file's name; a different name would have to come from the collision rule alone.
        return fail(prefix + "the destination must keep the file's name");
    }
    fs_utils::MoveOutcome outcome = fs_utils::move_into_folder(moves, source, destination.parent_path());
    if (outcome.ok()) {
        return std::move(outcome.path);
    }
    if (outcome.error->step == fs_utils::MoveStep::Copy) {
        return fail(prefix + outcome.error->error);
    }
    return fail("Failed to remove original file: " + outcome.error->error);
}

} // namespace

} // namespace zenfold::categorizer
