/*
 * Locates the model on disk, supplies the settings and size window its checks use, and offers the
 * model commands as coroutines. is_model_installed builds on get_model_path, so even a plain
 * question about the model creates the folder. The download and both checks hand their blocking
 * bodies to run_on_blocking_pool, while is_model_installed_async does its short file system work
 * in place on the caller's executor.
 */
#include "ai/model/model.hpp"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"

namespace zenfold::ai {
namespace {

// Shortest decimal text that reads back as the same float, as a double: the JSON then shows 33.333336.
double as_shortest_double(float value)
{
    char text[32];
    auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
    if (error != std::errc()) {
        return value;
    }
    *end = '\0';
    return std::strtod(text, nullptr);
}

} // namespace

std::uint64_t ModelSettings::min_accepted_size() const
{
    // Tens and remainder are scaled apart, so no product exceeds 64 bits as size * 9 could. For
    // 1234567: 123456 * 9 = 1111104, plus 7 * 9 / 10 = 6, gives 1111110.
    return size / 10 * 9 + size % 10 * 9 / 10;
}

std::uint64_t ModelSettings::max_accepted_size() const
{
    return size / 10 * 11 + size % 10 * 11 / 10;
}

ModelSettings model_settings(const AppHandle& app)
{
    if (auto chosen = app.try_state<ModelSettings>()) {
        return *chosen;
    }
    return built_in_model_settings();
}

nlohmann::ordered_json to_json(const DownloadProgress& progress)
{
    nlohmann::ordered_json json;
    json["downloaded"] = progress.downloaded;
    json["total"] = progress.total;
    json["percentage"] = as_shortest_double(progress.percentage);
    json["status"] = progress.status;
    return json;
}

Result<std::filesystem::path> get_model_path(const AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return fail("Failed to get app data directory: ", data_dir);
    }
    const std::filesystem::path models = *data_dir / "models";
    std::error_code error;
    std::filesystem::create_directories(models, error);
    if (error) {
        return fail("Failed to create models directory: " + os_error(error));
    }
    return models / kModelFileName;
}

std::filesystem::path partial_path_for(const std::filesystem::path& model_path)
{
    std::filesystem::path partial = model_path;
    // Only the last extension goes, so the dots inside "3.1" stay and ".gguf" becomes ".partial"
    // in the same folder.
    partial.replace_extension("partial");
    return partial;
}

Result<bool> is_model_installed(const AppHandle& app)
{
    auto path = get_model_path(app);
    if (!path) {
        return fail(path);
    }
    log::line("Model path: " + path->string());
    std::error_code error;
    // With the error code passed, a path that cannot be examined counts as not installed instead
    // of throwing; the code itself is dropped.
    return std::filesystem::exists(*path, error);
}

boost::asio::awaitable<Result<bool>> is_model_installed_async(AppHandle app)
{
    co_return is_model_installed(app);
}

boost::asio::awaitable<Result<void>> download_model(AppHandle app)
{
    // The handle is captured by value, so the worker holds its own copy and not a reference into
    // this coroutine's frame.
    auto work = [app] { return download_model_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

boost::asio::awaitable<Result<bool>> fast_verify_model(AppHandle app)
{
    auto work = [app] { return fast_verify_model_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

boost::asio::awaitable<Result<bool>> verify_model_sha256(AppHandle app)
{
    auto work = [app] { return verify_model_sha256_now(app); };
    co_return co_await run_on_blocking_pool(app, work);
}

} // namespace zenfold::ai
