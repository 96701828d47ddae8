#include "ai/model/model.hpp"
#include "commands/command_modules.hpp"

namespace zenfold {

// The model store's rows. All four are asynchronous: the download and the digest take minutes on a 4.9 GB
// file, so none of them may hold the loop thread.
void register_ai_model_commands(Dispatcher& table)
{
    table.add_async("is_model_installed", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        auto installed = co_await ai::is_model_installed_async(call.app);
                        if (!installed) {
                            co_return fail(installed);
                        }
                        co_return nlohmann::json(*installed);
                    });
    table.add_async("download_model", {}, [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
        auto downloaded = co_await ai::download_model(call.app);
        if (!downloaded) {
            co_return fail(downloaded);
        }
        co_return nlohmann::json(nullptr);
    });
    table.add_async("verify_model_sha256", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        auto matches = co_await ai::verify_model_sha256(call.app);
                        if (!matches) {
                            co_return fail(matches);
                        }
                        co_return nlohmann::json(*matches);
                    });
    table.add_async("fast_verify_model", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        auto plausible = co_await ai::fast_verify_model(call.app);
                        if (!plausible) {
                            co_return fail(plausible);
                        }
                        co_return nlohmann::json(*plausible);
                    });
}

} // namespace zenfold
