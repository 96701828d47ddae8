#include "ai/model/model.hpp"
#include "commands/command_modules.hpp"

namespace zenfold {

// The model store's rows. All four are asynchronous: the download and the digest take minutes on a 4.9 GB
// file, so none of them may hold the loop thread.
void register_ai_model_commands(Dispatcher& table)
{
    table.add_async("is_model_installed", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        co_return answer(co_await ai::is_model_installed_async(call.app));
                    });
    table.add_async("download_model", {}, [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
        co_return answer(co_await ai::download_model(call.app));
    });
    table.add_async("verify_model_sha256", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        co_return answer(co_await ai::verify_model_sha256(call.app));
                    });
    table.add_async("fast_verify_model", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        co_return answer(co_await ai::fast_verify_model(call.app));
                    });
}

} // namespace zenfold
