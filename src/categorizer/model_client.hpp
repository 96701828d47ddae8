#pragma once

// The client to ask for a decision, inside the module.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/agents/agents.hpp"
#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::categorizer::detail {

// Why the built-in server cannot be asked at all (neither running nor being started), so a file goes to the
// keyword rules at once without waiting in the queue; else whether it is still being started.
Result<bool> builtin_server_reachable(const AppHandle& app);

// The client of the built-in server once it answers its health check. A server being started (choosing its device,
// spawning) or loading its model is waited for, up to kServerReadyWait altogether, as long as it runs or is being
// started: the wait ends early when the start fails, the server exits or is stopped (then there is no client), and
// after the time limit the client is returned as it is, so the requests themselves report the failure. The user's
// order for the rules (`ordered`) ends the wait within about a second, even while a hung server says nothing to
// the health check; the error is then kRulesAtUserRequest.
boost::asio::awaitable<Result<ai::LlamaServerClient>> builtin_client(AppHandle app, std::function<bool()> ordered);

// Whether the built-in server that `builtin_client` gave is still the one running, for a request's watch: its
// process ending, or a start elsewhere, ends the request at once.
std::function<bool()> builtin_server_unchanged(const AppHandle& app);

// Keeps the reason a model server of the user's could not be used as the last fault, and sends it to every window
// as "inference-fault".
void report_model_server_fault(const AppHandle& app, const std::string& reason);

} // namespace zenfold::categorizer::detail
