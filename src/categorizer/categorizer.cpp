#include "categorizer/categorizer.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "config/config.hpp"
#include "fs_utils/fs_utils.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"

namespace zenfold::categorizer {
namespace {

// Admits at most kMaxInferenceTasks files to the inference server at once. A slot is a message in a channel of
// that capacity: sending suspends the coroutine (not its thread) while the channel is full, and receiving one
// message frees a slot.
class InferenceGate
{
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    explicit InferenceGate(const AppHandle& app) : slots_(app.runtime().get_executor(), kMaxInferenceTasks) {}

    boost::asio::awaitable<void> acquire()
    {
        co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    }
    void release()
    {
        slots_.try_receive([](boost::system::error_code) {});
    }

private:
    Channel slots_;
};

// Holds one slot of the gate until it goes out of scope, also when the coroutine ends by an exception.
class GateSlot
{
public:
    explicit GateSlot(InferenceGate& gate) : gate_(gate) {}
    ~GateSlot() { gate_.release(); }
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;

private:
    InferenceGate& gate_;
};

std::shared_ptr<InferenceGate> gate_of(const AppHandle& app)
{
    if (auto gate = app.try_state<InferenceGate>()) {
        return gate;
    }
    app.manage(std::make_shared<InferenceGate>(app));
    return app.state<InferenceGate>();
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

// The client for the running server, or the reason there is none.
Result<ai::LlamaServerClient> server_client(const AppHandle& app)
{
    auto manager = app.try_state<ai::ServerManager>();
    if (!manager || !manager->running()) {
        return fail("Llama server is not running");
    }
    auto port = manager->get_port();
    if (!port) {
        return fail("Server port not available");
    }
    return ai::LlamaServerClient::create(*port);
}

} // namespace

boost::asio::awaitable<std::string> determine_category(AppHandle app, std::string file_name, std::string file_extension,
                                                       std::string content_kind, std::uint64_t file_size,
                                                       std::string content, std::vector<std::string> categories,
                                                       std::string user_profile)
{
    auto client = server_client(app);
    if (!client) {
        log::line("Failed to get Llama client: " + client.error());
        co_return categorize_with_heuristics(file_name, file_extension, content_kind, categories);
    }

    auto gate = gate_of(app);
    co_await gate->acquire();
    GateSlot slot(*gate);

    std::optional<std::string> text;
    if (!content.empty()) {
        text = std::move(content);
    }
    // The inference client blocks for a whole HTTP exchange: on the pool for blocking work, so no runtime thread
    // waits on the server.
    auto ask_summary = [&] {
        return ai::summarize_with_ai(*client, file_name, file_extension, content_kind, file_size, text);
    };
    auto summary = co_await run_on_blocking_pool(app, ask_summary);
    if (!summary) {
        log::line_or_debug("AI summarization failed: " + ai::loggable_error(summary.error()),
                           "AI summarization failed: " + summary.error());
        co_return categorize_with_heuristics(file_name, file_extension, content_kind, categories);
    }

    auto ask_category = [&] {
        return ai::categorize_with_ai(*client, file_name, file_extension, *summary, categories, user_profile);
    };
    auto category = co_await run_on_blocking_pool(app, ask_category);
    if (!category) {
        log::line_or_debug("AI categorization failed: " + ai::loggable_error(category.error()),
                           "AI categorization failed: " + category.error());
        co_return categorize_with_heuristics(file_name, file_extension, content_kind, categories);
    }
    co_return std::move(*category);
}

boost::asio::awaitable<Result<void>> categorize_and_move_file(AppHandle app, file_processor::ProcessedFile file)
{
    auto text = config::load_config(app);
    if (!text) {
        co_return fail(text.error());
    }
    auto config = config::parse_config(*text);
    if (!config) {
        co_return fail("Failed to parse config: " + config.error());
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
    const std::string category = co_await determine_category(
        app, details.file_name, details.file_extension, file_processor::display_name(details.content_type),
        details.file_size, details.content.value_or(std::string()), categories, std::move(user_profile));

    const std::filesystem::path folder = std::filesystem::path(config->main_directory) / category;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        co_return fail("Failed to create category directory: " + error.message());
    }
    if (auto moved = move_file(file.path, folder / details.file_name); !moved) {
        co_return fail(moved.error());
    }
    log::line("Moved file to category: " + category);
    co_return Result<void>{};
}

Result<void> move_file(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    const std::string prefix = "Failed to copy file from " + source.string() + " to " + destination.string() + ": ";
    if (destination.filename() != source.filename()) {
        // The mover keeps a file's name; a different name would have to come from the collision rule alone.
        return fail(prefix + "the destination must keep the file's name");
    }
    fs_utils::MoveOutcome outcome = fs_utils::move_into_folder(source, destination.parent_path());
    if (outcome.ok()) {
        return {};
    }
    if (outcome.error->step == fs_utils::MoveStep::Copy) {
        return fail(prefix + outcome.error->error);
    }
    return fail("Failed to remove original file: " + outcome.error->error);
}

} // namespace zenfold::categorizer
