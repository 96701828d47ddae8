// End to end through `zenfold-cli serve` with the stand-in llama-server: the model's answers file the files, and
// every fault of the server hands the decision to the keyword rules without losing a file.

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ollama_stand_in.hpp"
#include "pdf_maker.hpp"
#include "pipeline_support.hpp"
#include "serve_process.hpp"

namespace zenfold {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::names_in;
using testing::read_file;
using testing::ServeProcess;
using testing::wait_until;
using testing::write_file;

bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

class PipelineWithModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host looks for llama-server beside its own executable: give it a folder with both.
        const auto bin = home_.home() / "bin";
        std::filesystem::create_directories(bin);
        std::error_code error;
        std::filesystem::create_hard_link(ZENFOLD_CLI_PATH, bin / "zenfold-cli", error);
        if (error) {
            std::filesystem::copy_file(ZENFOLD_CLI_PATH, bin / "zenfold-cli");
        }
        std::filesystem::create_symlink(std::filesystem::path(ZENFOLD_LLAMA_STAND_IN_DIR) / "llama-server",
                                        bin / "llama-server");
        // And its document reader, as it is installed.
        std::filesystem::create_symlink(std::filesystem::path(ZENFOLD_CLI_PATH).parent_path() / "zenfold-reader",
                                        bin / "zenfold-reader");
        // The supervisor only checks that a model file is there.
        write_file(home_.app_data() / "models" / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "stand-in model");
        set_mode({{"mode", "normal"}});

        std::map<std::string, std::string> environment{{"ZENFOLD_STAND_IN_CONTROL", control_file().string()},
                                                       {"ZENFOLD_LOG", log_level()}};
        host_ = std::make_unique<ServeProcess>(bin / "zenfold-cli", home_.home(), environment);
        const auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
        ASSERT_TRUE(host_->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
        ASSERT_TRUE(host_->call("start_llama_server").contains("ok"));
        ASSERT_TRUE(host_->wait_for_log("Llama server started on port ")) << host_->log();
        const std::string log = host_->log();
        const auto at = log.find("Llama server started on port ") + std::string("Llama server started on port ").size();
        const int port = std::stoi(log.substr(at));
        ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }));
        ASSERT_TRUE(host_->call("start_file_watcher").contains("ok"));
    }

    void TearDown() override { EXPECT_EQ(host_->finish(), 0); }

    virtual std::string log_level() const { return ""; }

    std::filesystem::path control_file() const { return home_.home() / "stand-in-control.json"; }
    void set_mode(const nlohmann::json& control) { write_file(control_file(), control.dump()); }

    // Drops one file and waits until its task has ended.
    void drop(const std::string& name, const std::string& content)
    {
        const std::size_t done = count_of(host_->log(), "Successfully processed and categorized file");
        write_file(home_.home() / "drops" / name, content);
        auto moved = host_->call("move_files", {{"sources", {(home_.home() / "drops" / name).string()}},
                                                {"destinationDir", home_.intake().string()}});
        ASSERT_TRUE(moved.contains("ok")) << moved.dump();
        ASSERT_TRUE(host_->wait_for_log("Successfully processed and categorized file", done + 1, 30s)) << host_->log();
    }

    testing::TempHome home_;
    std::unique_ptr<ServeProcess> host_;
};

TEST_F(PipelineWithModel, TheModelsAnswerFilesTheFile)
{
    // The keyword rules would choose Work (no category is part of the name); the model chooses Invoices.
    drop("march-invoice.txt", "Amount due: 120 EUR");

    EXPECT_EQ(read_file(home_.library() / "Invoices" / "march-invoice.txt"), "Amount due: 120 EUR");
    EXPECT_TRUE(names_in(home_.intake()).empty());
    EXPECT_EQ(count_of(host_->log(), "Failed to get Llama client"), 0U);
    EXPECT_EQ(count_of(host_->log(), "Moved file to category: Invoices"), 1U);

    // The journal says the model chose, with its summary, and where the file was dropped from.
    const auto listed = host_->call("list_filings", {{"limit", "10"}, {"offset", "0"}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1U);
    const auto& record = listed["ok"][0];
    EXPECT_EQ(record["decided_by"], "model");
    EXPECT_EQ(record["reason"], nullptr);
    EXPECT_TRUE(record["summary"].is_string() && !record["summary"].get<std::string>().empty()) << record.dump();
    EXPECT_EQ(record["origin"], (home_.home() / "drops" / "march-invoice.txt").string());
    EXPECT_EQ(record["path"], (home_.library() / "Invoices" / "march-invoice.txt").string());
    std::vector<nlohmann::json> filed;
    for (const auto& event : host_->events()) {
        if (event["event"] == "file-filed") {
            filed.push_back(event["payload"]);
        }
    }
    ASSERT_EQ(filed.size(), 1U);
    EXPECT_EQ(filed[0], record);
}

// With "Give Files Clear Names" on, the model's name (untrusted: made safe, the file's own extension kept) names the
// filed file; the journal keeps the original name, and Undo brings the file back under it.
TEST_F(PipelineWithModel, WithRenamingOnTheModelsNameNamesTheFileAndUndoRestoresTheOriginal)
{
    auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
    config.rename_files = true;
    ASSERT_TRUE(host_->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    set_mode({{"content", R"({"category": "Invoices", "name": "../2026-03-02 Northwind\nEnergy invoice.PDF", )"
                          R"("reason": "r"})"}});
    drop("scan0001.txt", "Northwind Energy, invoice of 2 March 2026");

    const std::string renamed = "2026-03-02 Northwind Energy invoice.PDF.txt";
    EXPECT_EQ(read_file(home_.library() / "Invoices" / renamed), "Northwind Energy, invoice of 2 March 2026");
    const auto listed = host_->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    const auto& record = listed["ok"][0];
    EXPECT_EQ(record["path"], (home_.library() / "Invoices" / renamed).string());
    EXPECT_EQ(record["original_name"], "scan0001.txt");
    EXPECT_EQ(record["named_by"], "model");

    auto undone = host_->call("undo_filing", {{"id", record["id"]}});
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    EXPECT_EQ(read_file(home_.home() / "drops" / "scan0001.txt"), "Northwind Energy, invoice of 2 March 2026");
    EXPECT_TRUE(names_in(home_.library() / "Invoices").empty());
}

// Choosing a model server of the user's in Settings gives the built-in engine's memory back at once and keeps it
// off; the files go to that server (here an Ollama-style one), and choosing the built-in engine again starts it.
TEST_F(PipelineWithModel, SwitchingToAModelServerAndBack)
{
    test::OllamaStandIn ollama;
    ollama.start();
    auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
    config.inference_url = ollama.url();
    config.inference_model = "llama3.2:latest";
    ASSERT_TRUE(host_->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host_->call("apply_inference_source").contains("ok"));
    EXPECT_TRUE(host_->wait_for_log("A model server is set; stopping the built-in engine")) << host_->log();
    EXPECT_FALSE(std::filesystem::exists(home_.app_data() / "llama_server.pid"));
    ASSERT_TRUE(host_->call("start_llama_server").contains("ok"));
    EXPECT_TRUE(host_->wait_for_log("A model server is set; the built-in engine is not started"));

    drop("march-invoice.txt", "Amount due: 120 EUR");
    EXPECT_TRUE(std::filesystem::exists(home_.library() / "Invoices" / "march-invoice.txt"));
    const auto listed = host_->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    EXPECT_EQ(listed["ok"][0]["decided_by"], "model") << listed.dump();
    std::size_t chats = 0;
    for (const auto& request : ollama.requests()) {
        chats += request.path == "/v1/chat/completions" ? 1 : 0;
    }
    EXPECT_EQ(chats, 2U);

    config.inference_url.clear();
    config.inference_model.clear();
    ASSERT_TRUE(host_->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host_->call("apply_inference_source").contains("ok"));
    ASSERT_TRUE(host_->call("start_llama_server").contains("ok"));
    EXPECT_TRUE(host_->wait_for_log("Llama server started on port ", 2)) << host_->log();

    std::vector<std::string> sources;
    for (const auto& event : host_->events()) {
        if (event["event"] == "inference-source-changed") {
            sources.push_back(event["payload"]["source"]);
        }
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"endpoint", "built-in"}));
}

// A model server of the user's that is still loading its model (503) is waited for, as the built-in one is.
TEST_F(PipelineWithModel, AModelServerThatIsLoadingIsWaitedFor)
{
    test::OllamaStandIn ollama;
    ollama.start();
    ollama.set_fault(test::OllamaStandIn::Fault::Loading, 2);
    auto config = testing::library_config(home_, {"Work", "Invoices", "Other"});
    config.inference_url = ollama.url();
    config.inference_model = "llama3.2:latest";
    ASSERT_TRUE(host_->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));

    drop("march-invoice.txt", "Amount due: 120 EUR");
    EXPECT_TRUE(std::filesystem::exists(home_.library() / "Invoices" / "march-invoice.txt"));
    EXPECT_EQ(count_of(host_->log(), "Waiting for the model server to load its model"), 1U) << host_->log();
    const auto listed = host_->call("list_filings", {{"limit", "1"}, {"offset", "0"}});
    EXPECT_EQ(listed["ok"][0]["decided_by"], "model") << listed.dump();
}

// A model takes from seconds to minutes to load: a file that arrives meanwhile waits for the server instead of
// going to the keyword rules.
TEST_F(PipelineWithModel, AFileWaitsWhileTheModelLoads)
{
    // The stand-in counts from its own start, a moment before this.
    set_mode({{"mode", "loading"}, {"loading_ms", 3000}});
    drop("march-invoice.txt", "Amount due: 120 EUR");

    EXPECT_EQ(read_file(home_.library() / "Invoices" / "march-invoice.txt"), "Amount due: 120 EUR");
    EXPECT_EQ(count_of(host_->log(), "Waiting for the Llama server to be ready"), 1U) << host_->log();
    EXPECT_EQ(count_of(host_->log(), "AI summarization failed"), 0U) << host_->log();
}

TEST_F(PipelineWithModel, EveryFaultOfTheServerFallsBackToTheKeywordRules)
{
    struct Fault
    {
        nlohmann::json control;
        std::string line; // the fall-back line the categoriser writes
    };
    const std::vector<Fault> faults{
        {{{"mode", "bad_json"}}, "AI summarization failed: Failed to parse chat response: "},
        {{{"mode", "null_content"}}, "AI summarization failed: Failed to parse chat response: "},
        {{{"mode", "no_choices"}}, "AI summarization failed: No response choices returned"},
        {{{"mode", "chat_error"}}, "AI summarization failed: Chat completion failed with status: 500"},
        {{{"mode", "drop"}}, "AI summarization failed: Chat completion request failed: "},
        // The model's answer is left out of the log: it may repeat the document.
        {{{"mode", "unknown_category"}}, "AI categorization failed: AI response not in available categories"},
        {{{"mode", "code_fence"}}, "AI categorization failed: AI response not in available categories"},
    };
    int index = 0;
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.control.dump());
        set_mode(fault.control);
        const std::string name = "invoice-" + std::to_string(index++) + ".txt";
        const std::size_t before = count_of(host_->log(), fault.line);
        drop(name, "content of " + name);
        EXPECT_EQ(count_of(host_->log(), fault.line), before + 1) << host_->log();
        // Filed by the rules: no category is part of the name, so the first one.
        EXPECT_EQ(read_file(home_.library() / "Work" / name), "content of " + name);
    }
    EXPECT_TRUE(names_in(home_.intake()).empty());
}

// Files wait for the model one at a time and the list says so; the user can have a file filed by the keyword rules
// at once, whether it waits for the model or is with it.
TEST_F(PipelineWithModel, FilesInProgressCanBeFiledByTheRulesNow)
{
    set_mode({{"mode", "slow"}, {"delay_ms", 8000}});
    const std::vector<std::string> names{"first-invoice.txt", "second-invoice.txt", "third-invoice.txt"};
    std::vector<std::string> sources;
    for (const auto& name : names) {
        write_file(home_.home() / "drops" / name, "Amount due: 120 EUR");
        sources.push_back((home_.home() / "drops" / name).string());
    }
    ASSERT_TRUE(
        host_->call("move_files", {{"sources", sources}, {"destinationDir", home_.intake().string()}}).contains("ok"));

    nlohmann::json list;
    ASSERT_TRUE(wait_until(
        [&] {
            list = host_->call("list_in_progress")["ok"];
            return list.size() == 3 && list[0]["stage"] == "summarising" && list[1]["stage"] == "waiting" &&
                   list[2]["stage"] == "waiting";
        },
        20s))
        << list.dump();
    EXPECT_EQ(list[1]["position"], 1);
    EXPECT_EQ(list[2]["position"], 2);
    const std::string with_model = list[0]["name"];
    const std::string by_model = list[1]["name"];
    const std::string last_in_line = list[2]["name"];

    EXPECT_EQ(host_->call("file_by_rules_now", {{"name", "nothing.txt"}})["error"],
              "No file named \"nothing.txt\" is waiting to be filed");
    // The last in line leaves the queue, and the first's request is stopped: both go to the rules' choice (Work)
    // before the slow model has answered the file that was next, whose request starts only now.
    EXPECT_TRUE(host_->call("file_by_rules_now", {{"name", last_in_line}}).contains("ok"));
    EXPECT_TRUE(host_->call("file_by_rules_now", {{"name", with_model}}).contains("ok"));
    ASSERT_TRUE(wait_until([&] {
        return std::filesystem::exists(home_.library() / "Work" / last_in_line) &&
               std::filesystem::exists(home_.library() / "Work" / with_model);
    }));
    EXPECT_FALSE(std::filesystem::exists(home_.library() / "Invoices" / by_model));
    ASSERT_TRUE(host_->wait_for_log("Successfully processed and categorized file", 3, 30s)) << host_->log();
    EXPECT_TRUE(std::filesystem::exists(home_.library() / "Invoices" / by_model));

    const auto journal = host_->call("list_filings", {{"limit", "10"}, {"offset", "0"}})["ok"];
    ASSERT_EQ(journal.size(), 3U);
    for (const auto& record : journal) {
        const std::string name = std::filesystem::path(record["path"].get<std::string>()).filename();
        SCOPED_TRACE(name);
        EXPECT_EQ(record["decided_by"], name == by_model ? "model" : "rules");
        if (name != by_model) {
            EXPECT_EQ(record["reason"], "Filed by the keyword rules at the user's request");
        }
    }
    EXPECT_TRUE(host_->call("list_in_progress")["ok"].empty());
    EXPECT_TRUE(host_->call("file_by_rules_now", {{"name", by_model}}).contains("error"));

    // Every file left the list, and the batch ended: too small for a notification, which this host never shows.
    std::size_t left = 0;
    nlohmann::json done;
    for (const auto& event : host_->events()) {
        if (event["event"] == "file-left") {
            ++left;
        } else if (event["event"] == "batch-done") {
            done = event["payload"];
        }
        EXPECT_EQ(event.dump().find("Amount due"), std::string::npos) << event.dump();
    }
    EXPECT_EQ(left, 3U);
    EXPECT_EQ(done["text"], "3 files filed: 1 by the model, 2 by keyword rules") << done.dump();
    EXPECT_EQ(done["notify"], false);
}

class PipelineWithModelDebugLog : public PipelineWithModel
{
protected:
    std::string log_level() const override { return "debug"; }
};

// Files one PDF whose text and whose user profile carry words found nowhere else, and returns the host's log.
std::string file_marked_document(const testing::TempHome& home, ServeProcess& host)
{
    auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
    config.username = "Zorbavintz";
    config.user_info = "keeps quillmarrow notes";
    EXPECT_TRUE(host.call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    const auto source = home.home() / "drops" / "letter.pdf";
    std::filesystem::create_directories(source.parent_path());
    test::make_pdf(source, {{"Dear tenant,", "the rent for flat Brimblewick rises in May."}});
    auto moved = host.call("move_files", {{"sources", {source.string()}}, {"destinationDir", home.intake().string()}});
    EXPECT_TRUE(moved.contains("ok")) << moved.dump();
    EXPECT_TRUE(host.wait_for_log("Successfully processed and categorized file", 1, 30s)) << host.log();
    EXPECT_TRUE(std::filesystem::exists(home.library() / "Other" / "letter.pdf"));
    return host.log();
}

TEST_F(PipelineWithModel, TheLogOfAFilingRunHoldsNoDocumentTextOrProfile)
{
    const std::string log = file_marked_document(home_, *host_);
    EXPECT_EQ(count_of(log, "Brimblewick"), 0U) << log;
    EXPECT_EQ(count_of(log, "Zorbavintz"), 0U) << log;
    EXPECT_EQ(count_of(log, "quillmarrow"), 0U) << log;
    // What it does say: the kind of work, the size of the text and the decision.
    EXPECT_EQ(count_of(log, "Processor content: "), 1U) << log;
    EXPECT_EQ(count_of(log, "Moved file to category: Other"), 1U) << log;
}

TEST_F(PipelineWithModelDebugLog, OnRequestTheLogShowsTheTextsToo)
{
    const std::string log = file_marked_document(home_, *host_);
    EXPECT_GE(count_of(log, "Brimblewick"), 1U) << log;
    EXPECT_GE(count_of(log, "Zorbavintz"), 1U) << log;
    EXPECT_GE(count_of(log, "quillmarrow"), 1U) << log;
}

} // namespace
} // namespace zenfold
