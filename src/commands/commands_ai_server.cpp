#include "ai/server/server.hpp"
#include "commands/command_modules.hpp"
#include "config/config.hpp"
#include "lib/log.hpp"

namespace zenfold {

void register_ai_server_commands(Dispatcher& table)
{
    // Hands the start to the supervisor and answers at once; the outcome arrives as "llama-server-status" or
    // "llama-server-error".
    table.add_async("start_llama_server", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        // With a model server of the user's set, the built-in engine stays off: it would hold
                        // gigabytes of memory for nothing.
                        auto config = config::load_config_record(call.app);
                        if (config && config::uses_model_server(*config)) {
                            log::line("A model server is set; the built-in engine is not started");
                            co_return nlohmann::json(nullptr);
                        }
                        // Without a readable config the server still starts, with the graphics card on automatic.
                        const bool use_graphics_card = !config || config->use_graphics_card;
                        auto manager = ai::server_manager(call.app);
                        if (!manager) {
                            co_return fail("Server manager not started");
                        }
                        co_return answer(manager->send_command(ai::StartCommand{call.app, false, use_graphics_card}));
                    });

    // "Running on: <device>" or "Running on: CPU (N threads)" for Settings, or null while no server has said.
    table.add_sync("get_llama_server_device", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        auto manager = ai::server_manager(call.app);
        const std::string text = manager && manager->running() ? manager->get_running_on() : std::string();
        return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    });
}

} // namespace zenfold
