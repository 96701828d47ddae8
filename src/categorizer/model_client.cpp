/*
 * Provides the client that model requests go through, either for the built-in Llama server or for
 * a model server given by URL. For the built-in one, it polls until the server answers a health
 * check, the deadline passes or the user orders the keyword rules instead. For the other, it pairs
 * the endpoint with a typed or stored key. The last fault reported for a model server is kept in
 * the application's state, where it can be read after its event has gone out.
 */
#include "categorizer/model_client.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/server/server.hpp"
#include "categorizer/categorizer.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "secrets/secrets.hpp"

namespace zenfold::categorizer {
namespace {

// The client for the running built-in server, or the reason there is none.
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

bool being_started(const AppHandle& app)
{
    // Once the server runs it no longer counts as starting, even if the manager still reports
    // both.
    auto manager = ai::server_manager(app);
    return manager && manager->starting() && !manager->running();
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
    // The canonical form serves the key lookup; the endpoint itself gets the URL as it was given.
    auto url = ai::canonical_endpoint_url(server.url);
    if (!url) {
        return fail(url);
    }
    std::optional<std::string> key;
    // A typed key wins, and the stored one is then not looked up.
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

namespace detail {

// True means still starting, false means running with a known port, and a failure means neither.
// No health check is made here.
Result<bool> builtin_server_reachable(const AppHandle& app)
{
    if (being_started(app)) {
        return true;
    }
    if (auto client = server_client(app); !client) {
        return fail(client);
    }
    return false;
}

boost::asio::awaitable<Result<ai::LlamaServerClient>> builtin_client(AppHandle app, std::function<bool()> ordered)
{
    const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    bool announced = false;
    for (;;) {
        if (ordered()) {
            co_return fail(std::string(kRulesAtUserRequest));
        }
        // Looked up afresh each time: the server may have been stopped, or started again on another port.
        const bool starting = being_started(app);
        auto client = server_client(app);
        // The start is checked before the client: a server that comes up between the two calls
        // then yields a client, where the reverse order could give up on it.
        if (!starting && !client) {
            co_return client;
        }
        if (client) {
            // A capture by reference: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
            const ai::LlamaServerClient current = *client;
            ai::RequestWatch watch;
            watch.keep_going = [&ordered] { return !ordered(); };
            auto healthy = co_await on_blocking_pool(app, [&current, &watch] { return current.health_check(watch); });
            // The order may have come during the check, and it wins even over a healthy answer.
            if (ordered()) {
                co_return fail(std::string(kRulesAtUserRequest));
            }
            // Past the deadline the client is returned even without a healthy answer.
            if ((healthy && *healthy) || std::chrono::steady_clock::now() >= deadline) {
                co_return client;
            }
        } else if (std::chrono::steady_clock::now() >= deadline) {
            co_return fail("Llama server did not start in time");
        }
        // The wait for a start was logged when the file was queued.
        if (!starting && !announced) {
            log::line("Waiting for the Llama server to be ready");
            announced = true;
        }
        timer.expires_after(kServerReadyPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

std::function<bool()> builtin_server_unchanged(const AppHandle& app)
{
    auto manager = ai::server_manager(app);
    // The port is read before the manager is moved into the lambda, which later compares against
    // it: a stop or a restart on another port gives false.
    std::optional<std::uint16_t> port = manager ? manager->get_port() : std::nullopt;
    return
        [manager = std::move(manager), port] { return manager && manager->running() && manager->get_port() == port; };
}

void report_model_server_fault(const AppHandle& app, const std::string& reason)
{
    auto fault = fault_of(app);
    {
        // Stored before the event and unlocked before it, so a listener can read the new reason
        // without blocking on this mutex.
        std::lock_guard lock(fault->mutex);
        fault->reason = reason;
    }
    app.emit("inference-fault", reason);
}

} // namespace detail
} // namespace zenfold::categorizer
