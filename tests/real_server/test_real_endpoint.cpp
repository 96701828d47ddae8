// The real llama-server as a model server the user runs elsewhere: started by the test with an API key, and
// reached by `zenfold-cli serve` through its address, model name and ZENFOLD_API_KEY. A grammar given to the
// server makes the tiny random-weight model answer in the shape of a category answer; the category question
// brings its own schema, which the server prefers, so the noise names one of the categories. Either way the
// model, not the keyword rules, files the document.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "real_server_paths.hpp"
#include "serve_process.hpp"

extern char** environ;

namespace zenfold {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::read_file;
using testing::write_file;

using testing::kLlamaServer;
using testing::kModelName;
using testing::kTinyModel;
constexpr const char* kKey = "sk-zenfold-real-5d1e";

// Every file under `folder` whose bytes hold `text`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& text)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied)) {
        if (entry.is_regular_file() && !entry.is_symlink() && read_file(entry.path()).find(text) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class ExternalLlamaServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (kLlamaServer.empty() || !std::filesystem::exists(kLlamaServer) || !std::filesystem::exists(kTinyModel)) {
            return;
        }
        folder_ = new testing::TempHome();
        const auto grammar = folder_->root() / "category.gbnf";
        std::ofstream(grammar) << R"(root ::= "{\"category\": \"Invoices\", \"reason\": \"It is a bill.\"}")" << '\n';
        auto port = ai::find_available_port(19753);
        ASSERT_TRUE(port);
        port_ = *port;
        std::vector<std::string> argv = {kLlamaServer.string(),
                                         "--model",
                                         kTinyModel.string(),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port_),
                                         "--api-key",
                                         kKey,
                                         "--grammar-file",
                                         grammar.string(),
                                         "--ctx-size",
                                         "4096",
                                         "--parallel",
                                         "2"};
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        const std::string output = (folder_->root() / "llama-server.log").string();
        // /slots shows the prompt each slot last worked on only in the server's debug mode.
        ::setenv("LLAMA_SERVER_SLOTS_DEBUG", "1", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        auto client = ai::LlamaServerClient::create(port_);
        ASSERT_TRUE(testing::wait_until(
            [&] {
                auto healthy = client->health_check();
                return healthy && *healthy;
            },
            60s))
            << read_file(output);
    }
    static void TearDownTestSuite()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override
    {
        if (pid_ <= 0) {
            GTEST_SKIP() << "no llama-server was built, or no tiny model: run scripts/bootstrap";
        }
        // The built-in engine could start if asked: llama-server and the model are where it looks.
        cli_ = testing::place_host(home_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Starts the host with the model server set in its configuration and `key` in its environment.
    std::unique_ptr<testing::ServeProcess> start_host(const std::string& key)
    {
        auto host = std::make_unique<testing::ServeProcess>(
            cli_, home_.home(), std::map<std::string, std::string>{{"ZENFOLD_API_KEY", key}});
        auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
        config.inference_url = url();
        config.inference_model = "tiny";
        EXPECT_TRUE(host->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
        return host;
    }

    // Drops `name` into the intake folder and waits until it has been filed.
    static void drop(testing::ServeProcess& host, const testing::TempHome& home, const std::string& name)
    {
        write_file(home.home() / "drops" / name, "Amount due: 120 EUR for three items.");
        auto moved = host.call("move_files", {{"sources", {(home.home() / "drops" / name).string()}},
                                              {"destinationDir", home.intake().string()}});
        ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    }

    static inline testing::TempHome* folder_ = nullptr;
    static inline std::uint16_t port_ = 0;
    static inline pid_t pid_ = -1;
    testing::TempHome home_;
    std::filesystem::path cli_;
};

TEST_F(ExternalLlamaServer, TheModelFilesThroughItAndTheKeyStaysOutOfFilesAndLogs)
{
    auto host = start_host(kKey);
    // The connection test of the pages: the key comes from the environment.
    auto models = host->call("list_endpoint_models", {{"url", url() + "/v1/"}, {"apiKey", ""}});
    ASSERT_TRUE(models.contains("ok")) << models.dump();
    ASSERT_EQ(models["ok"].size(), 1U);
    EXPECT_EQ(models["ok"][0], kTinyModel.string());
    auto chat = host->call("check_endpoint_chat", {{"url", url()}, {"model", "tiny"}, {"apiKey", ""}});
    EXPECT_TRUE(chat.contains("ok")) << chat.dump();

    // The built-in engine stays off.
    ASSERT_TRUE(host->call("start_llama_server").contains("ok"));
    EXPECT_TRUE(host->wait_for_log("A model server is set; the built-in engine is not started")) << host->log();
    ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
    drop(*host, home_, "march.txt");
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1, 120s)) << host->log();

    auto filed = host->call("list_filings", {{"limit", "10"}, {"offset", "0"}});
    ASSERT_TRUE(filed.contains("ok")) << filed.dump();
    ASSERT_EQ(filed["ok"].size(), 1U);
    EXPECT_EQ(filed["ok"][0]["decided_by"], "model") << filed.dump();
    const std::string category = filed["ok"][0]["category"];
    EXPECT_TRUE(category == "Work" || category == "Invoices" || category == "Other") << category;
    EXPECT_TRUE(std::filesystem::exists(home_.library() / category / "march.txt"));
    auto status = host->call("inference_status");
    EXPECT_EQ(status["ok"], (nlohmann::json{{"source", "endpoint"}, {"lastFault", nullptr}})) << status.dump();
    EXPECT_EQ(host->finish(), 0);

    const std::string log = host->log();
    EXPECT_EQ(count_of(log, "Llama server started"), 0U) << log;
    EXPECT_FALSE(std::filesystem::exists(home_.app_data() / ai::kPidFileName));
    EXPECT_EQ(log.find(kKey), std::string::npos) << log;
    EXPECT_TRUE(files_holding(home_.home(), kKey).empty());
    EXPECT_EQ(read_file(home_.app_data() / "config.json").find("sk-"), std::string::npos);
}

TEST_F(ExternalLlamaServer, AWrongKeyEndsInTheRulesWithTheReasonShown)
{
    auto host = start_host("sk-not-the-key");
    auto models = host->call("list_endpoint_models", {{"url", url()}, {"apiKey", ""}});
    ASSERT_TRUE(models.contains("error"));
    EXPECT_EQ(models["error"], "The model server refused the API key (401 Unauthorized): Invalid API Key");
    // A key typed on the page is tried instead of the one the host has.
    auto typed = host->call("list_endpoint_models", {{"url", url()}, {"apiKey", kKey}});
    EXPECT_TRUE(typed.contains("ok")) << typed.dump();

    ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
    drop(*host, home_, "invoice_march.txt");
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1, 60s)) << host->log();
    const std::string reason = "AI summarization failed: The model server refused the API key (401 Unauthorized)";
    EXPECT_NE(host->log().find(reason), std::string::npos) << host->log();
    auto filed = host->call("list_filings", {{"limit", "10"}, {"offset", "0"}});
    ASSERT_EQ(filed["ok"].size(), 1U) << filed.dump();
    EXPECT_EQ(filed["ok"][0]["decided_by"], "rules");
    EXPECT_EQ(filed["ok"][0]["reason"], reason);
    auto status = host->call("inference_status");
    EXPECT_EQ(status["ok"]["lastFault"], reason) << status.dump();
    bool announced = false;
    for (const auto& event : host->events()) {
        announced = announced || (event["event"] == "inference-fault" && event["payload"] == reason);
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->log().find("sk-not-the-key"), std::string::npos);
}

// "Move to..." teaches the model: after a correction, the next category question the real server receives holds
// the correction as an example and the categories' descriptions (read back from the server's own /slots, which
// shows the prompt each slot last worked on in its debug mode), and the corrected name's words became user rules.
TEST_F(ExternalLlamaServer, CorrectionsAndDescriptionsReachTheServersPrompt)
{
    auto host = start_host(kKey);
    auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
    config.inference_url = url();
    config.inference_model = "tiny";
    config.category_hints = {{"Invoices", "bills from suppliers with an amount due"}};
    ASSERT_TRUE(host->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
    drop(*host, home_, "acme_statement_0423.txt");
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 1, 120s)) << host->log();
    auto filed = host->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    // The category question's schema leaves the tiny model a choice among the categories: whichever it made, the
    // user corrects it to another.
    ASSERT_EQ(filed["ok"][0]["decided_by"], "model") << filed.dump();
    const std::string chosen = filed["ok"][0]["category"];
    const std::string wanted = chosen == "Work" ? "Other" : "Work";

    auto corrected = host->call("refile", {{"id", filed["ok"][0]["id"]}, {"category", wanted}});
    ASSERT_TRUE(corrected.contains("ok")) << corrected.dump();
    EXPECT_EQ(corrected["ok"]["corrected_from"], chosen);
    EXPECT_EQ(corrected["ok"]["decided_by"], "model");
    EXPECT_TRUE(std::filesystem::exists(home_.library() / wanted / "acme_statement_0423.txt"));
    auto rules = host->call("list_rules");
    EXPECT_EQ(rules["ok"], (nlohmann::json::array({{{"word", "acme"}, {"category", wanted}},
                                                   {{"word", "statement"}, {"category", wanted}}})))
        << rules.dump();

    drop(*host, home_, "march.txt");
    ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", 2, 120s)) << host->log();
    EXPECT_EQ(host->finish(), 0);

    httplib::Client server("127.0.0.1", port_);
    auto slots = server.Get("/slots", {{"Authorization", std::string("Bearer ") + kKey}});
    ASSERT_TRUE(slots) << "no answer from /slots";
    ASSERT_EQ(slots->status, 200) << slots->body;
    std::string prompts;
    for (const auto& slot : nlohmann::json::parse(slots->body)) {
        prompts += slot.value("prompt", std::string()) + "\n";
    }
    EXPECT_NE(prompts.find("- \"acme_statement_0423.txt\" ("), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("): belongs in " + wanted + ", not " + chosen + "\n"), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("- Invoices: bills from suppliers with an amount due\n"), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("Name: march.txt"), std::string::npos) << "the question about the second file";
}

// A name the user types in review teaches the model too: once the file is filed under it (recorded as the user's),
// the next category question the real server receives holds it as an example of the names they want.
TEST_F(ExternalLlamaServer, ANameTypedInReviewReachesTheServersPrompt)
{
    auto host = start_host(kKey);
    auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
    config.inference_url = url();
    config.inference_model = "tiny";
    config.review_before_filing = true;
    config.rename_files = true;
    ASSERT_TRUE(host->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
    drop(*host, home_, "scan0001.txt");
    ASSERT_TRUE(host->wait_for_log("Kept for review", 1, 120s)) << host->log();
    auto listed = host->call("list_proposals");
    ASSERT_EQ(listed["ok"].size(), 1U) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["decided_by"], "model");

    // Refused in words, the proposal staying; then filed under the typed name.
    const auto id = listed["ok"][0]["id"];
    auto refused = host->call("accept_proposals", {{"ids", {id}}, {"name", "Northwind/March"}});
    ASSERT_EQ(refused["ok"]["refused"].size(), 1U) << refused.dump();
    EXPECT_EQ(refused["ok"]["refused"][0]["reason"], "Cannot file \"scan0001.txt\": A name cannot contain '/'");
    auto accepted = host->call("accept_proposals", {{"ids", {id}}, {"name", "2026-03-02 Northwind Energy invoice"}});
    ASSERT_EQ(accepted["ok"]["filed"].size(), 1U) << accepted.dump();
    const std::filesystem::path filed = accepted["ok"]["filed"][0]["path"].get<std::string>();
    EXPECT_EQ(filed.filename(), "2026-03-02 Northwind Energy invoice.txt");
    EXPECT_TRUE(std::filesystem::exists(filed));
    auto record = host->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    EXPECT_EQ(record["ok"][0]["named_by"], "user") << record.dump();
    EXPECT_EQ(record["ok"][0]["original_name"], "scan0001.txt");

    drop(*host, home_, "march.txt");
    ASSERT_TRUE(host->wait_for_log("Kept for review", 2, 120s)) << host->log();
    EXPECT_EQ(host->finish(), 0);

    httplib::Client server("127.0.0.1", port_);
    auto slots = server.Get("/slots", {{"Authorization", std::string("Bearer ") + kKey}});
    ASSERT_TRUE(slots) << "no answer from /slots";
    ASSERT_EQ(slots->status, 200) << slots->body;
    std::string prompts;
    for (const auto& slot : nlohmann::json::parse(slots->body)) {
        prompts += slot.value("prompt", std::string()) + "\n";
    }
    EXPECT_NE(prompts.find("Name: march.txt"), std::string::npos) << "the question about the second file";
    EXPECT_NE(prompts.find("- \"scan0001.txt\""), std::string::npos) << prompts;
    EXPECT_NE(prompts.find(": named \"2026-03-02 Northwind Energy invoice.txt\"\n"), std::string::npos) << prompts;
    // The user's name stays out of the log.
    EXPECT_EQ(host->log().find("Northwind"), std::string::npos) << host->log();
}

// A scanned invoice (an image-only PDF) and a photographed receipt (turned, noisy, JPEG at quality 70) reach the
// real server's summary prompt with their words, recognised in the reader. Read back from /slots after each file:
// the summary and the category question take the two slots in turn, so the last summary prompt is still there.
TEST_F(ExternalLlamaServer, ScansAndPhotosReachThePromptWithTheirWords)
{
    const auto drops = home_.home() / "drops";
    std::filesystem::create_directories(drops);
    const auto page = drops / "page.png";
    const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    if (run("convert -size 1700x600 xc:white -font DejaVu-Sans -pointsize 40 -fill black -annotate +60+100 "
            "'INVOICE 2041\nNorthwind Supplies, Bristol\nTotal amount due: 1,284.50 GBP' -density 300 '" +
            page.string() + "'") != 0 ||
        run("img2pdf '" + page.string() + "' -o '" + (drops / "scan0001.pdf").string() + "'") != 0 ||
        run("convert -size 1400x500 xc:white -font DejaVu-Sans -pointsize 44 -fill black -annotate +60+120 "
            "'CORNER BAKERY\nSourdough loaf 4.20\nCard payment 6.70' -rotate 90 -attenuate 0.5 +noise Gaussian "
            "-quality 70 '" +
            (drops / "IMG_2041.jpg").string() + "'") != 0) {
        GTEST_SKIP() << "ImageMagick or img2pdf is missing (scripts/bootstrap installs them)";
    }
    auto host = start_host(kKey);
    ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
    httplib::Client server("127.0.0.1", port_);
    const auto prompts = [&] {
        auto slots = server.Get("/slots", {{"Authorization", std::string("Bearer ") + kKey}});
        std::string all;
        if (slots && slots->status == 200) {
            for (const auto& slot : nlohmann::json::parse(slots->body)) {
                all += slot.value("prompt", std::string()) + "\n";
            }
        }
        return all;
    };
    struct Case
    {
        std::string name;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"scan0001.pdf", {"INVOICE 2041", "Northwind", "1,284.50"}},
        {"IMG_2041.jpg", {"CORNER BAKERY", "Sourdough", "6.70"}},
    };
    int filed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = host->call(
            "move_files", {{"sources", {(drops / c.name).string()}}, {"destinationDir", home_.intake().string()}});
        ASSERT_TRUE(moved.contains("ok")) << moved.dump();
        ASSERT_TRUE(host->wait_for_log("Successfully processed and categorized file", ++filed, 180s)) << host->log();
        const std::string seen = prompts();
        EXPECT_NE(seen.find("Name: " + c.name), std::string::npos) << seen;
        for (const std::string& word : c.words) {
            EXPECT_NE(seen.find(word), std::string::npos) << word << "\n" << seen;
        }
    }
    const std::string log = host->log();
    // Recognised text is document text: only its size reaches the log.
    EXPECT_EQ(log.find("Northwind"), std::string::npos);
    EXPECT_EQ(log.find("Sourdough"), std::string::npos);
    EXPECT_EQ(host->finish(), 0);
}

} // namespace
} // namespace zenfold
