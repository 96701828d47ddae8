#include "ai/server/server.hpp"
#include "commands/command_modules.hpp"

namespace zenfold {

void register_ai_server_commands(Dispatcher& table)
{
    // Hands the start to the supervisor and answers at once; the outcome arrives as "llama-server-status" or
    // "llama-server-error".
    table.add_async("start_llama_server", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        auto manager = call.app.state<ai::ServerManager>();
                        if (auto sent = manager->send_command(ai::StartCommand{call.app}); !sent) {
                            co_return fail(sent.error());
                        }
                        co_return nlohmann::json(nullptr);
                    });
}

} // namespace zenfold
