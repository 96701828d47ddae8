#pragma once

// A library with review on, files dropped from the home's Downloads folder as the main window drops them, and the
// review's commands run as the command table runs them. Shared by the review store's tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "categorizer/review.hpp"
#include "journal/journal.hpp"
#include "pipeline_support.hpp"

namespace zenfold::categorizer::review_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs a command's coroutine on the runtime and waits for its result.
inline Result<Json> run(const AppHandle& app, boost::asio::awaitable<Result<Json>> work)
{
    auto wrapped =
        [](boost::asio::awaitable<Result<Json>> inner) -> boost::asio::awaitable<std::optional<Result<Json>>> {
        co_return co_await std::move(inner);
    };
    return *boost::asio::co_spawn(app.runtime(), wrapped(std::move(work)), boost::asio::use_future).get();
}

class Review : public ::testing::Test
{
protected:
    Review() : app_(AppHandle::create({}))
    {
        auto config = testing::library_config(home_, {"Work", "Legal", "Other"});
        config.review_before_filing = true;
        testing::store_config(app_, config);
        config_ = config;
    }

    fs::path downloads() const { return home_.home() / "Downloads"; }
    fs::path place() const { return home_.intake() / ".review"; }

    // Drops a file as the main window does: moved into the intake folder, its origin remembered. Its intake path.
    fs::path drop(const std::string& name, const std::string& content) { return drop_in(app_, name, content); }
    fs::path drop_in(const AppHandle& app, const std::string& name, const std::string& content)
    {
        const fs::path source = downloads() / name;
        testing::write_file(source, content);
        auto moved = journal::move_files_remembering_origins(app, {source.string()}, home_.intake().string());
        EXPECT_TRUE(moved) << moved.error();
        return moved ? fs::path(moved->at(0)) : fs::path();
    }

    // Drops a file and makes it a proposal for `category`, to be filed as `proposed_name` when given.
    void propose(const std::string& name, const std::string& content, const std::string& category,
                 std::optional<std::string> proposed_name = std::nullopt)
    {
        const fs::path arrived = drop(name, content);
        Decision decision{category, true, std::nullopt, "a summary"};
        decision.name = std::move(proposed_name);
        auto proposed = review::propose(app_, config_, arrived, decision);
        ASSERT_TRUE(proposed) << proposed.error();
    }

    // A new process of the same user.
    AppHandle restarted() const
    {
        AppHandle again = AppHandle::create({});
        testing::store_config(again, config_);
        return again;
    }

    static std::map<std::string, std::string> ids(const AppHandle& app)
    {
        auto listed = list_proposals(app);
        EXPECT_TRUE(listed) << listed.error();
        std::map<std::string, std::string> by_name;
        for (const auto& proposal : listed ? *listed : Json::array()) {
            by_name[proposal["name"]] = proposal["id"];
        }
        return by_name;
    }
    std::map<std::string, std::string> ids() const { return ids(app_); }

    Json accept(std::vector<std::string> list, std::optional<std::string> category = std::nullopt,
                std::optional<std::string> name = std::nullopt)
    {
        return accept_in(app_, std::move(list), std::move(category), std::move(name));
    }
    static Json accept_in(const AppHandle& app, std::vector<std::string> list,
                          std::optional<std::string> category = std::nullopt,
                          std::optional<std::string> name = std::nullopt)
    {
        auto done = run(app, accept_proposals(app, std::move(list), std::move(category), std::move(name)));
        EXPECT_TRUE(done) << done.error();
        return done ? *done : Json();
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
    config::Config config_;
};

} // namespace zenfold::categorizer::review_test
