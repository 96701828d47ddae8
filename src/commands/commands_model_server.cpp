/*
 * Registers the rows that try out a model server, keep its key, and apply or report which source
 * is in use. The two trial rows work with the address and key given in the call, while
 * apply_inference_source and inference_status read the saved configuration, so a changed source
 * must be saved before they are called. The key rows meet through the canonical form of the
 * address. Client and keyring work runs on the blocking pool, and each coroutine resumes with the
 * result to build its answer.
 */
#include <optional>
#include <string>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "categorizer/categorizer.hpp"
#include "commands/command_modules.hpp"
#include "config/config.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "secrets/secrets.hpp"

namespace zenfold {
namespace {

// Shared by the event and the status row, so both report a source with the same word. The pointers
// are to string literals and outlive the config passed in.
const char* source_name(const config::Config& config)
{
    return config::uses_model_server(config) ? "endpoint" : "built-in";
}

} // namespace

// Setting up a model server the user already runs, and its key. The key arrives from the page in the call and
// never leaves the process except to the keyring and to the server it belongs to; none of these rows logs it.
void register_model_server_commands(Dispatcher& table)
{
    table.add_async("list_endpoint_models", {{"url", ArgType::Text}, {"apiKey", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        const std::string& url = args.text("url");
                        const std::string& key = args.text("apiKey");
                        const AppHandle& app = call.app;
                        // The lambda may borrow app, url and key by reference because call and
                        // args are by-value parameters kept in the coroutine's frame, which stays
                        // alive while it is suspended here. Work that outlived this co_await would
                        // need its own copies.
                        auto models =
                            co_await on_blocking_pool(app, [&app, &url, &key]() -> Result<std::vector<std::string>> {
                                // The client is built inside the job as well, so both a failure to
                                // build it and a failed listing come back as the same kind of
                                // Result and reach the page through answer.
                                auto client = categorizer::model_server_client(app, {url, ""}, key);
                                if (!client) {
                                    return fail(client);
                                }
                                return client->list_models();
                            });
                        co_return answer(std::move(models));
                    });
    table.add_async("check_endpoint_chat",
                    {{"url", ArgType::Text}, {"model", ArgType::Text}, {"apiKey", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        const std::string& url = args.text("url");
                        const std::string& model = args.text("model");
                        const std::string& key = args.text("apiKey");
                        // Checked before the hop to the pool, so a call without a model is
                        // answered at once and no client is built for it.
                        if (model.empty()) {
                            co_return fail("Choose a model first");
                        }
                        const AppHandle& app = call.app;
                        auto checked = co_await on_blocking_pool(app, [&app, &url, &model, &key]() -> Result<void> {
                            auto client = categorizer::model_server_client(app, {url, model}, key);
                            if (!client) {
                                return fail(client);
                            }
                            return client->check_chat();
                        });
                        co_return answer(std::move(checked));
                    });
    table.add_async("set_api_key", {{"url", ArgType::Text}, {"apiKey", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        // The key is stored under the canonical address, the same form has_api_key
                        // looks up, so two spellings with one canonical form share one key. An
                        // address without a canonical form is an error here and nothing is stored.
                        auto canonical = ai::canonical_endpoint_url(args.text("url"));
                        if (!canonical) {
                            co_return fail(canonical);
                        }
                        const AppHandle& app = call.app;
                        const std::string& key = args.text("apiKey");
                        const std::string& url = *canonical;
                        auto stored = co_await on_blocking_pool(
                            app, [&app, &url, &key] { return secrets::store_api_key(app, url, key); });
                        co_return answer(std::move(stored));
                    });
    table.add_async(
        "has_api_key", {{"url", ArgType::Text}},
        [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
            // Unlike set_api_key, an address that cannot be made canonical is no error: no key can
            // have been stored under it by that row, so the answer is simply false.
            auto canonical = ai::canonical_endpoint_url(args.text("url"));
            if (!canonical) {
                co_return nlohmann::ordered_json(false);
            }
            const AppHandle& app = call.app;
            const std::string& url = *canonical;
            auto kept = co_await on_blocking_pool(app, [&app, &url] { return secrets::find_api_key(app, url); });
            // Only whether a key exists goes to the page, not the key itself. A lookup that finds
            // nothing answers false, while a lookup that fails is still answered as an error.
            co_return answer(std::move(kept), [](const auto& key) { return nlohmann::ordered_json(key.has_value()); });
        });
    // After the page saved a changed source: a model server set means the built-in engine's memory is given back
    // now rather than at the next start. Every window learns the source, so the main window can start the
    // built-in engine again when it is chosen.
    table.add_async("apply_inference_source", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        auto config = config::load_config_record(call.app);
                        if (!config) {
                            co_return fail(config);
                        }
                        if (config::uses_model_server(*config)) {
                            // An engine that is absent or not running needs no stop, so calling
                            // this row again with a model server set just sends the event again.
                            if (auto manager = ai::server_manager(call.app); manager && manager->running()) {
                                log::line("A model server is set; stopping the built-in engine");
                                // Awaited before the event goes out, so windows hear of the new
                                // source only after the stop has succeeded; if it fails, the call
                                // returns the error and no event is sent.
                                if (auto stopped = co_await ai::stop_server(call.app, *manager); !stopped) {
                                    co_return fail(stopped);
                                }
                            }
                        }
                        // Reached for either source. With the built-in one nothing is started
                        // here; the event alone carries the change.
                        nlohmann::ordered_json payload;
                        payload["source"] = source_name(*config);
                        call.app.emit("inference-source-changed", payload);
                        co_return nlohmann::ordered_json(nullptr);
                    });
    table.add_sync("inference_status", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        auto config = config::load_config_record(call.app);
        if (!config) {
            return fail(config);
        }
        nlohmann::ordered_json status;
        status["source"] = source_name(*config);
        auto fault = categorizer::last_model_server_fault(call.app);
        // The key is present in each successful answer, as null when no fault is on record, so the
        // page need not test for a missing field.
        status["lastFault"] = fault ? nlohmann::ordered_json(*fault) : nlohmann::ordered_json(nullptr);
        return status;
    });
}

} // namespace zenfold
