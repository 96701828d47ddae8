#include "categorizer/deciding.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "categorizer/detail.hpp"
#include "categorizer/model_client.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"

namespace zenfold::categorizer::detail {
namespace {

// One decision under way: the request, the file's place in the files-in-progress list, and the two ways the
// keyword rules can come to decide.
class Deciding
{
public:
    Deciding(AppHandle app, DecideRequest request)
        : app_(std::move(app)), request_(std::move(request)),
          tracker_(request_.tracker_key ? tracker_of(app_) : nullptr)
    {}

    // The user asked for the keyword rules.
    bool ordered() const { return tracker_ && tracker_->rules_ordered(*request_.tracker_key); }
    std::function<bool()> order_check() const
    {
        return [tracker = tracker_, key = request_.tracker_key] { return tracker && tracker->rules_ordered(*key); };
    }

    void report(Stage stage) const
    {
        if (tracker_) {
            tracker_->stage(*request_.tracker_key, stage);
        }
    }

    // The user asked for the keyword rules: no fault of the model's, nothing to report as one.
    Decision by_user(std::optional<std::string> summary = std::nullopt) const
    {
        log::line(kRulesAtUserRequest);
        return Decision{categorize_with_heuristics(request_.file_name, request_.file_extension, request_.content_kind,
                                                   request_.categories),
                        false,
                        std::string(kRulesAtUserRequest),
                        std::move(summary),
                        std::nullopt,
                        rules_name()};
    }

    // The user's rules, read from their file on the pool for file work. A rules file that cannot be read leaves the
    // fixed lists alone.
    boost::asio::awaitable<std::vector<UserRule>> user_rules() const
    {
        auto load = [&app = app_] {
            auto rules = load_user_rules(app);
            return rules ? std::move(*rules) : std::vector<UserRule>{};
        };
        co_return co_await on_file_pool(app_, load);
    }

    // The keyword rules decide, for the reason logged as `line`. The user's rules (user_rules) come first.
    Decision by_rules(std::string line, const std::vector<UserRule>& user_rules,
                      std::optional<std::string> summary = std::nullopt) const
    {
        log::line(line);
        if (request_.server) {
            report_model_server_fault(app_, line);
        }
        return Decision{categorize_with_heuristics(request_.file_name, request_.file_extension, request_.content_kind,
                                                   request_.categories, user_rules),
                        false,
                        std::move(line),
                        std::move(summary),
                        std::nullopt,
                        rules_name()};
    }

    // The keyword rules' name with renaming on: the file's own, with the text's date in front; none keeps it.
    std::optional<std::string> rules_name() const
    {
        if (!request_.rename_files) {
            return std::nullopt;
        }
        std::string name = rules_file_name(request_.file_name, request_.content, request_.month_first);
        return name != request_.file_name ? std::optional<std::string>(std::move(name)) : std::nullopt;
    }

    // The model's proposed name made safe; none (the file keeps its name) when nothing usable came.
    std::optional<std::string> model_name(const std::optional<std::string>& proposed) const
    {
        if (!request_.rename_files || !proposed) {
            return std::nullopt;
        }
        std::string name = safe_file_name(*proposed, request_.file_name);
        return name != request_.file_name ? std::optional<std::string>(std::move(name)) : std::nullopt;
    }

    // A failed answer: the user's order, or the rules for the model's fault.
    Decision after_failure(const std::string& step, const std::string& error, const std::vector<UserRule>& user_rules,
                           std::optional<std::string> summary = std::nullopt) const
    {
        if (ordered()) {
            return by_user(std::move(summary));
        }
        log::debug_line(step + error);
        return by_rules(step + ai::loggable_error(error), user_rules, std::move(summary));
    }

    // The client to ask once the file's turn has come.
    boost::asio::awaitable<Result<ai::LlamaServerClient>> client() const
    {
        if (request_.server) {
            // The keyring is asked over D-Bus: not on a runtime thread.
            const ModelServer& chosen = *request_.server;
            const AppHandle& app = app_;
            co_return co_await on_blocking_pool(app_, [&app, &chosen] { return model_server_client(app, chosen); });
        }
        // Taken once the turn has come: the server may have been started again meanwhile, with another key.
        co_return co_await builtin_client(app_, order_check());
    }

    // What a request watches: the user's order, and for the built-in server that it is still the one running. Its
    // progress goes to the list; `last` keeps it, so the speeds go into the estimates once it has answered.
    ai::RequestWatch watch(ai::RequestProgress& last) const
    {
        ai::RequestWatch watch;
        auto ordered = order_check();
        if (request_.server) {
            watch.keep_going = [ordered] { return !ordered(); };
        } else {
            watch.keep_going = [unchanged = builtin_server_unchanged(app_), ordered] {
                return unchanged() && !ordered();
            };
        }
        if (tracker_) {
            watch.on_progress = [tracker = tracker_, name = *request_.tracker_key,
                                 &last](const ai::RequestProgress& progress) {
                last = progress;
                tracker->request_progress(name, progress);
            };
        }
        return watch;
    }

    void measured(const ai::RequestProgress& last) const
    {
        if (tracker_) {
            tracker_->request_done(*request_.tracker_key, last);
        }
    }

    // The summary, asked again while a model server of the user's answers that it is still loading its model
    // (waited for without holding a thread, as a loading built-in server is).
    boost::asio::awaitable<Result<std::string>> summary(const ai::LlamaServerClient& client,
                                                        const ai::RequestWatch& watch) const
    {
        std::optional<std::string> text;
        if (!request_.content.empty()) {
            text = request_.content;
        }
        // The inference client blocks for a whole HTTP exchange: on the pool for blocking work, so no runtime
        // thread waits on the server.
        auto ask = [&] {
            return ai::summarize_with_ai(client, request_.file_name, request_.file_extension, request_.content_kind,
                                         request_.file_size, text, watch);
        };
        auto summary = co_await run_on_blocking_pool(app_, ask);
        if (!request_.server || !ai::model_server_loading(summary)) {
            co_return summary;
        }
        log::line("Waiting for the model server to load its model");
        const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (ai::model_server_loading(summary) && std::chrono::steady_clock::now() < deadline && !ordered()) {
            timer.expires_after(kModelServerLoadingPoll);
            co_await timer.async_wait(boost::asio::use_awaitable);
            summary = co_await run_on_blocking_pool(app_, ask);
        }
        co_return summary;
    }

    boost::asio::awaitable<Result<ai::CategoryAnswer>>
    category(const ai::LlamaServerClient& client, const std::string& summary, const ai::RequestWatch& watch) const
    {
        auto ask = [&] {
            return ai::categorize_and_name_with_ai(client, request_.file_name, request_.file_extension, summary,
                                                   request_.categories, request_.user_profile, watch,
                                                   request_.guidance);
        };
        co_return co_await run_on_blocking_pool(app_, ask);
    }

    const DecideRequest& request() const { return request_; }

private:
    AppHandle app_;
    DecideRequest request_;
    std::shared_ptr<InProgress> tracker_;
};

} // namespace

boost::asio::awaitable<Decision> decide(AppHandle app, DecideRequest request)
{
    const Deciding deciding(app, std::move(request));
    if (deciding.ordered()) {
        co_return deciding.by_user();
    }
    // A file that cannot be asked at all goes to the rules at once, without waiting in the queue. A server being
    // started is waited for once the file's turn has come, as a loading one is.
    if (!deciding.request().server) {
        auto reachable = builtin_server_reachable(app);
        if (!reachable) {
            const std::vector<UserRule> rules = co_await deciding.user_rules();
            co_return deciding.by_rules("Failed to get Llama client: " + reachable.error(), rules);
        }
        if (*reachable) {
            log::line("Waiting for the Llama server to start");
        }
    }
    // The file waits its turn for the model without holding a thread, in the order the files arrived in the
    // intake folder, not the order their reading ended.
    deciding.report(Stage::Waiting);
    const DecideRequest& asked = deciding.request();
    const std::string queued_as = asked.tracker_key.value_or(asked.file_name);
    auto tracker = asked.tracker_key ? tracker_of(app) : nullptr;
    const std::optional<std::uint64_t> arrival = tracker ? tracker->arrival_of(*asked.tracker_key) : std::nullopt;
    std::optional<ModelQueue::Turn> turn = co_await queue_of(app)->wait_turn(queued_as, arrival);
    if (!turn || deciding.ordered()) {
        co_return deciding.by_user();
    }
    deciding.report(Stage::Summarising);

    auto client = co_await deciding.client();
    if (!client && deciding.ordered()) {
        co_return deciding.by_user();
    }
    if (!client) {
        const std::vector<UserRule> rules = co_await deciding.user_rules();
        co_return deciding.by_rules("Failed to get Llama client: " + client.error(), rules);
    }
    ai::RequestProgress last;
    const ai::RequestWatch watch = deciding.watch(last);
    auto summary = co_await deciding.summary(*client, watch);
    if (!summary) {
        const std::vector<UserRule> rules = co_await deciding.user_rules();
        co_return deciding.after_failure("AI summarization failed: ", summary.error(), rules);
    }
    deciding.measured(last);
    deciding.report(Stage::Choosing);
    last = {};
    auto category = co_await deciding.category(*client, *summary, watch);
    if (!category) {
        const std::vector<UserRule> rules = co_await deciding.user_rules();
        co_return deciding.after_failure("AI categorization failed: ", category.error(), rules, std::move(*summary));
    }
    deciding.measured(last);
    std::optional<std::string> name = deciding.model_name(category->name);
    co_return Decision{std::move(category->category), true,         std::nullopt,
                       std::move(*summary),           std::nullopt, std::move(name)};
}

} // namespace zenfold::categorizer::detail
