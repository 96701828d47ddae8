// The supervisor, the client and the filing pipeline against the real llama-server (built by
// scripts/build-llama-server) with a tiny random-weight Llama model that the test fixture writes. The model's
// answers are noise: the client and the categoriser must cope with whatever a real model says.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "categorizer/categorizer.hpp"
#include "config/config.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/utf8.hpp"
#include "pipeline_support.hpp"
#include "real_server_paths.hpp"
#include "serve_process.hpp"

extern char** environ;

namespace zenfold {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

using testing::kLlamaServer;
using testing::kModelName;
using testing::kTinyModel;

#define SKIP_WITHOUT_REAL_SERVER()                                                                                     \
    if (kLlamaServer.empty() || !std::filesystem::exists(kLlamaServer)) {                                              \
        GTEST_SKIP() << "no llama-server was built: run scripts/bootstrap (scripts/build-llama-server)";               \
    }                                                                                                                  \
    ASSERT_TRUE(std::filesystem::exists(kTinyModel)) << "the tiny model fixture did not run: " << kTinyModel

bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// The status of GET /health, 0 when nothing answers.
long health_status(std::uint16_t port)
{
    auto client = ai::LlamaServerClient::create(port);
    auto healthy = client->health_check();
    if (healthy) {
        return 200;
    }
    const std::string prefix = "Health check failed with status: ";
    if (healthy.error().rfind(prefix, 0) == 0) {
        return std::stol(healthy.error().substr(prefix.size()));
    }
    return 0;
}

// Texts of 3,000 characters whose token counts differ widely (English about 550 tokens, emoji about 6,800).
std::string repeat_to_chars(const std::string& unit, std::size_t chars)
{
    std::string text;
    std::size_t count = 0;
    while (count < chars) {
        for (std::size_t i = 0; i < unit.size() && count < chars; ++i) {
            text += unit[i];
            // A character ends where the next byte is not a continuation byte.
            if (i + 1 == unit.size() || (static_cast<unsigned char>(unit[i + 1]) & 0xC0) != 0x80) {
                ++count;
            }
        }
    }
    return text;
}

struct SizedText
{
    const char* name;
    std::string text;
};

std::vector<SizedText> sized_texts()
{
    std::string digits;
    for (int row = 0; digits.size() < 3000; ++row) {
        digits += std::to_string(100000 + row * 7919) + "," + std::to_string(row * 31) + "," +
                  std::to_string(row % 97) + "\n";
    }
    // The longest text a reader hands over: plain text kinds are read up to 1 MiB.
    std::string longest = repeat_to_chars("Quarterly report, 第三四半期 😀 42; ", 1024 * 1024 / 2);
    return {
        {"English", repeat_to_chars("The invoice for March lists three items and a total amount due. ", 3000)},
        {"Chinese", repeat_to_chars("这是一份关于三月份发票的文件，列出了三项费用和应付总额。", 3000)},
        {"Japanese", repeat_to_chars("これは三月の請求書で、三つの項目と支払総額が記載されています。", 3000)},
        {"emoji", repeat_to_chars("😀🧾📈🚀🎉", 3000)},
        {"digits", digits.substr(0, 3000)},
        {"longest reader text", longest},
    };
}

// The supervisor with the real llama-server beside a stand-in application folder and the tiny model where the
// model store keeps the real one.
class RealServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_REAL_SERVER();
        std::filesystem::create_directories(bin_dir());
        std::filesystem::create_symlink(kLlamaServer, bin_dir() / "llama-server");
        app_.set_executable_dir(bin_dir());
        app_.add_window("main");
        listener_ = app_.listen([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(name, payload.get<std::string>());
            events_changed_.notify_all();
        });
        ASSERT_TRUE(ai::setup(app_).ok());
        manager_ = app_.state<ai::ServerManager>();
        started_ = true;
    }

    void TearDown() override
    {
        if (!started_) {
            return;
        }
        EXPECT_TRUE(ai::stop_server_blocking(app_, *manager_).ok());
        manager_->close_channel();
        app_.join_runtime();
    }

    std::filesystem::path bin_dir() const { return home_.root() / "bin"; }
    std::filesystem::path model_path() const { return home_.app_data() / "models" / kModelName; }
    std::filesystem::path pid_path() const { return home_.app_data() / "llama_server.pid"; }
    void install_model(const std::filesystem::path& model = kTinyModel)
    {
        std::filesystem::create_directories(model_path().parent_path());
        std::filesystem::remove(model_path());
        std::filesystem::create_symlink(model, model_path());
    }

    void start() { ASSERT_TRUE(manager_->send_command(ai::StartCommand{app_}).ok()); }

    std::pair<std::string, std::string> wait_event(std::size_t count, std::chrono::seconds limit = 30s)
    {
        std::unique_lock lock(events_mutex_);
        if (!events_changed_.wait_for(lock, limit, [&] { return events_.size() >= count; })) {
            return {};
        }
        return events_[count - 1];
    }
    std::vector<std::pair<std::string, std::string>> events()
    {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // Starts the server and waits until it answers its health check; its port.
    std::uint16_t start_ready()
    {
        install_model();
        start();
        EXPECT_EQ(wait_event(1).first, "llama-server-status");
        const auto port = manager_->get_port().value_or(0);
        EXPECT_TRUE(wait_until([&] { return health_status(port) == 200; }, 60s));
        return port;
    }

    testing::TempHome home_;
    AppHandle app_ = AppHandle::create({{}, 2, 6});
    std::uint64_t listener_ = 0;
    std::shared_ptr<ai::ServerManager> manager_;
    bool started_ = false;
    std::mutex events_mutex_;
    std::condition_variable events_changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(RealServer, StartsLoadsAndStopsWithoutATrace)
{
    install_model();
    start();
    auto [name, payload] = wait_event(1);
    ASSERT_EQ(name, "llama-server-status") << payload;
    const auto port = *manager_->get_port();
    const pid_t pid = std::stoi(read_file(pid_path()));
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(manager_->running());

    // While the model loads the server answers 503; then 200.
    std::vector<long> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            const long status = health_status(port);
            if (status != 0 && (seen.empty() || seen.back() != status)) {
                seen.push_back(status);
            }
            return status == 200;
        },
        60s));
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front(), 503) << "the server listens before it loads the model";
    EXPECT_EQ(seen.back(), 200);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i], 503) << "before it is ready the server says it is loading";
    }
    std::cout << "health answers in order:";
    for (long status : seen) {
        std::cout << " " << status;
    }
    std::cout << std::endl;

    ASSERT_TRUE(ai::stop_server_blocking(app_, *manager_).ok());
    EXPECT_FALSE(process_exists(pid)) << "killed and reaped";
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
    EXPECT_FALSE(manager_->running());
    EXPECT_EQ(health_status(port), 0);
}

// A llama-server left running by an earlier run that crashed is killed on the next start.
TEST_F(RealServer, LeftoverServerIsKilledOnTheNextStart)
{
    install_model();
    const std::string port = std::to_string(ai::find_available_port(30100).value_or(30100));
    std::vector<std::string> argv = {
        kLlamaServer.string(), "--model", model_path().string(), "--host", "127.0.0.1", "--port", port};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t leftover = -1;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&leftover, args[0], &quiet, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_TRUE(wait_until([&] { return health_status(static_cast<std::uint16_t>(std::stoi(port))) == 200; }, 60s));
    write_file(pid_path(), std::to_string(leftover));

    start();
    ASSERT_EQ(wait_event(1).first, "llama-server-status");
    int status = 0;
    ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_NE(read_file(pid_path()), std::to_string(leftover)) << "the file now names the new child";
}

// A model file llama-server refuses: the error carries its own reason, and after three such failures it stays
// stopped instead of failing over and over.
TEST_F(RealServer, CorruptModelIsReportedAndNotRestartedForever)
{
    const std::string whole = read_file(kTinyModel);
    const auto corrupt = home_.root() / "corrupt.gguf";
    write_file(corrupt, whole.substr(0, whole.size() / 3));
    install_model(corrupt);
    std::ostringstream log;
    log::set_line_stream(log);
    start();

    std::vector<std::string> errors;
    for (std::size_t i = 1; i <= 6; ++i) {
        auto [name, payload] = wait_event(i);
        if (name == "llama-server-error") {
            errors.push_back(payload);
        }
    }
    ASSERT_EQ(errors.size(), 3U);
    for (const auto& error : errors) {
        const std::string first_line = error.substr(0, error.find('\n'));
        EXPECT_EQ(first_line.rfind("Llama server exited (exit code 1): ", 0), 0U) << error;
        EXPECT_NE(first_line.find("error loading model"), std::string::npos) << error;
        EXPECT_GT(std::count(error.begin(), error.end(), '\n'), 3) << "the last output lines follow";
    }
    ASSERT_TRUE(wait_until([&] { return log.str().find("stays stopped") != std::string::npos; }, 20s)) << log.str();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(events().size(), 6U) << "no fourth start";
    EXPECT_FALSE(manager_->running());
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
    ASSERT_TRUE(ai::stop_server_blocking(app_, *manager_).ok());
    log::set_line_stream(std::cout);
}

// A child killed from outside (out of memory, a crash) is noticed at once and started again.
TEST_F(RealServer, AServerThatDiesIsNoticedAndRestarted)
{
    const auto port = start_ready();
    const pid_t first = std::stoi(read_file(pid_path()));
    ::kill(first, SIGKILL);
    auto [name, payload] = wait_event(2);
    EXPECT_EQ(name, "llama-server-error");
    EXPECT_EQ(payload.rfind("Llama server exited (signal 9): ", 0), 0U) << payload;
    EXPECT_EQ(wait_event(3).first, "llama-server-status") << "started again";
    const auto again = manager_->get_port().value_or(0);
    EXPECT_TRUE(wait_until([&] { return health_status(again) == 200; }, 60s));
    EXPECT_TRUE(manager_->running());
    EXPECT_NE(read_file(pid_path()), std::to_string(first));
    (void)port;
}

// No request fails for its size, one at a time or four at once: the client cuts the text by the server's own
// token count so that prompt and answer fit the context one slot has.
TEST_F(RealServer, NoRequestFailsForItsSize)
{
    const auto port = start_ready();
    auto client = ai::LlamaServerClient::create(port, manager_->get_api_key());
    ASSERT_TRUE(client);
    const std::vector<std::string> categories = {"Work", "Invoices", "Other"};

    // A category answer of noise names no category; every other failure is a real one.
    auto file_one = [&](const SizedText& sized) -> std::string {
        auto summary =
            ai::summarize_with_ai(*client, "march.txt", "txt", "Text Document", sized.text.size(), sized.text);
        if (!summary) {
            return std::string("summary of ") + sized.name + ": " + summary.error();
        }
        auto category = ai::categorize_with_ai(*client, "march.txt", "txt", *summary, categories, "Ada, student");
        if (!category && category.error().rfind("AI response '", 0) != 0) {
            return std::string("category of ") + sized.name + ": " + category.error();
        }
        return {};
    };

    const auto texts = sized_texts();
    for (const auto& sized : texts) {
        auto raw = client->count_prompt_tokens({{"user", ai::prompts::cut_text(sized.text, 3000)}});
        ASSERT_TRUE(raw) << raw.error();
        std::cout << sized.name << ": 3,000 characters are " << *raw << " tokens" << std::endl;
        EXPECT_EQ(file_one(sized), "");
    }
    // Descriptions and corrections that alone overflow the slot (Chinese and emoji: about a token a character): the
    // examples give way first, then the descriptions; the request still goes.
    ai::CategoryGuidance guidance;
    for (const auto& category : categories) {
        guidance.hints[category] = repeat_to_chars("说明😀", 200);
    }
    for (int i = 0; i < 20; ++i) {
        guidance.examples.push_back(
            {repeat_to_chars("文件😀", 120) + ".pdf", repeat_to_chars("摘要🧾", 160), "Invoices", "Work"});
    }
    auto guided = ai::categorize_with_ai(*client, "march.txt", "txt", repeat_to_chars("三月份发票", 300), categories,
                                         "Ada, student", {}, guidance);
    EXPECT_TRUE(guided || guided.error().rfind("AI response '", 0) == 0) << guided.error();

    // Four at once: they wait for the server's slots in turn, and none fails.
    for (std::size_t first = 0; first < texts.size(); first += 4) {
        std::vector<std::future<std::string>> running;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& sized = texts[(first + i) % texts.size()];
            running.push_back(std::async(std::launch::async, [&file_one, &sized] { return file_one(sized); }));
        }
        for (auto& result : running) {
            EXPECT_EQ(result.get(), "");
        }
    }
}

// The HTTP status of a request to the server, sent by curl with the given extra arguments.
long curl_status(std::uint16_t port, const std::string& path, const std::string& extra)
{
    const std::string command =
        "curl -s -o /dev/null -w '%{http_code}' " + extra + " http://127.0.0.1:" + std::to_string(port) + path;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    return out.empty() ? 0 : std::stol(out);
}

// Only Zenfold can use its server: it has a new key at every start, taken from its environment (never its
// command line), and anything without it, a web page in the user's browser included, is refused.
TEST_F(RealServer, TheServerAnswersOnlyToItsKey)
{
    const auto port = start_ready();
    const std::string key = manager_->get_api_key();
    ASSERT_EQ(key.size(), 64U);
    const pid_t pid = std::stoi(read_file(pid_path()));
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline").find(key), std::string::npos);

    const std::string chat = "-X POST -H 'Content-Type: application/json' "
                             "-d '{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"max_tokens\":2}'";
    EXPECT_EQ(curl_status(port, "/health", "-H 'Origin: https://evil.example'"), 200);
    EXPECT_EQ(curl_status(port, "/v1/chat/completions", chat + " -H 'Origin: https://evil.example'"), 401);
    EXPECT_EQ(curl_status(port, "/v1/chat/completions", chat + " -H 'Authorization: Bearer wrong'"), 401);
    EXPECT_EQ(curl_status(port, "/v1/models", ""), 401);
    EXPECT_EQ(curl_status(port, "/v1/chat/completions", chat + " -H 'Authorization: Bearer " + key + "'"), 200);

    auto keyless = ai::LlamaServerClient::create(port);
    auto refused = ai::summarize_with_ai(*keyless, "a.txt", "txt", "Text", 1, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Chat completion failed with status: 401 Unauthorized");

    // A new start, a new key.
    start();
    ASSERT_EQ(wait_event(2).first, "llama-server-status");
    EXPECT_NE(manager_->get_api_key(), key);
}

// The category answer is constrained to the configured names: even the tiny model's noise is a real category.
TEST_F(RealServer, TheCategoryAnswerIsAlwaysAConfiguredCategory)
{
    const auto port = start_ready();
    auto client = ai::LlamaServerClient::create(port, manager_->get_api_key());
    const std::vector<std::string> categories = {"Invoices", "Work", "Travel plans", "Other"};
    for (const char* summary : {"An invoice for March.", "Minutes of a meeting.", "日本への旅行の計画。"}) {
        auto category = ai::categorize_with_ai(*client, "note.txt", "txt", summary, categories, "Ada, student");
        ASSERT_TRUE(category.ok()) << category.error();
        EXPECT_NE(std::find(categories.begin(), categories.end(), *category), categories.end()) << *category;
    }
}

// Asked for a name too, the answer is still one request under the schema, and whatever noise the tiny model writes
// as the name, the name the file would get is safe and keeps the file's own extension.
TEST_F(RealServer, TheProposedNameAlwaysMakesASafeNameWithTheOwnExtension)
{
    const auto port = start_ready();
    auto client = ai::LlamaServerClient::create(port, manager_->get_api_key());
    const std::vector<std::string> categories = {"Invoices", "Work", "Other"};
    ai::CategoryGuidance guidance;
    guidance.ask_name = true;
    guidance.document_date = "2026-03-02";
    guidance.name_examples = {{"scan0007.pdf", "2026-01-10 Contoso payslip.pdf", "A payslip."}};
    int named = 0;
    for (const auto& [original, summary] : std::vector<std::pair<std::string, std::string>>{
             {"scan0001.pdf", "An invoice from Northwind Energy for March."},
             {"IMG_2041.JPG", "A photo of a receipt."},
             {"statement_8f3a2c.tar.gz", "A bank statement."},
             {"document(3)", "Minutes of a meeting."},
             {"請求書.pdf", "日本への旅行の請求書。"}}) {
        auto answer = ai::categorize_and_name_with_ai(*client, original, "", summary, categories, "Ada", {}, guidance);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_NE(std::find(categories.begin(), categories.end(), answer->category), categories.end());
        ASSERT_TRUE(answer->name) << "the schema requires a name";
        ++named;
        const std::string name = categorizer::safe_file_name(*answer->name, original);
        const std::string extension = original.rfind('.') == std::string::npos || original.rfind('.') == 0
                                          ? std::string()
                                          : original.substr(original.rfind('.'));
        ASSERT_TRUE(utf8::valid_utf8(name)) << name;
        EXPECT_EQ(nfc(name), name);
        EXPECT_TRUE(extension.empty() ? name.find('.') == std::string::npos : name.ends_with(extension)) << name;
        EXPECT_LE(name.size() - extension.size(), categorizer::kMaxNameBytes) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) << name;
        EXPECT_NE(name.front(), '.');
        EXPECT_NE(name.front(), '-');
        EXPECT_NE(name.front(), ' ');
    }
    EXPECT_EQ(named, 5);
}

// A server that stops making progress is given up only after the stall limit; one that goes on within it
// still answers; one whose process dies ends the request at once.
TEST_F(RealServer, RequestsEndOnLackOfProgressNeverForBeingSlow)
{
    ::setenv("ZENFOLD_STALL_SECONDS", "4", 1);
    const auto port = start_ready();
    auto client = ai::LlamaServerClient::create(port, manager_->get_api_key());
    const pid_t pid = std::stoi(read_file(pid_path()));
    const std::string text = "The invoice for March lists three items and a total amount due.";

    // The server is frozen (SIGSTOP) at its first token, and woken again after `pause`, or never.
    auto ask_frozen = [&](std::optional<std::chrono::milliseconds> pause) {
        std::atomic<bool> frozen{false};
        std::thread waker;
        ai::RequestWatch watch;
        watch.on_progress = [&](const ai::RequestProgress& progress) {
            if (progress.generated > 0 && !frozen.exchange(true)) {
                ::kill(pid, SIGSTOP);
                if (pause) {
                    waker = std::thread([pid, pause] {
                        std::this_thread::sleep_for(*pause);
                        ::kill(pid, SIGCONT);
                    });
                }
            }
        };
        const auto started = std::chrono::steady_clock::now();
        auto summary = ai::summarize_with_ai(*client, "march.txt", "txt", "Text", text.size(), text, watch);
        const auto took = std::chrono::steady_clock::now() - started;
        if (waker.joinable()) {
            waker.join();
        }
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(frozen.load()) << "the answer came before any token";
        return std::make_pair(summary, took);
    };

    auto [woken, woken_took] = ask_frozen(1500ms);
    ASSERT_TRUE(woken.ok()) << woken.error();
    EXPECT_GE(woken_took, 1500ms);
    // And the same file is decided by the model.
    auto category = ai::categorize_with_ai(*client, "march.txt", "txt", *woken, {"Invoices", "Other"}, "Ada");
    ASSERT_TRUE(category.ok()) << category.error();

    auto [stalled, stalled_took] = ask_frozen(std::nullopt);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), "The model made no progress for 4 s");
    EXPECT_GE(stalled_took, 4s);
    EXPECT_LT(stalled_took, 10s);

    // Killed in the middle of an answer: the request ends at once, not at the stall limit.
    std::atomic<bool> killed{false};
    ai::RequestWatch watch;
    watch.on_progress = [&](const ai::RequestProgress& progress) {
        if (progress.generated > 0 && !killed.exchange(true)) {
            ::kill(pid, SIGKILL);
        }
    };
    const auto started = std::chrono::steady_clock::now();
    auto gone = ai::summarize_with_ai(*client, "march.txt", "txt", "Text", text.size(), text, watch);
    ASSERT_FALSE(gone.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << gone.error();
    ::unsetenv("ZENFOLD_STALL_SECONDS");
}

// Drops short texts with these names into the host's intake folder, as a drop onto the window does; the move's
// answer.
nlohmann::json drop_texts(testing::ServeProcess& host, const testing::TempHome& home,
                          const std::vector<std::string>& names)
{
    std::vector<std::string> sources;
    for (const auto& name : names) {
        write_file(home.home() / "drops" / name, "Amount due: 120 EUR for three items.");
        sources.push_back((home.home() / "drops" / name).string());
    }
    return host.call("move_files", {{"sources", sources}, {"destinationDir", home.intake().string()}});
}

// A file filed through `zenfold-cli serve` with the real server: both questions reach it, its noise ends in the
// keyword rules, and the file is filed exactly once.
TEST(RealServerPipeline, AFileIsFiledOnceThroughTheRealServer)
{
    SKIP_WITHOUT_REAL_SERVER();
    testing::TempHome home;
    testing::ServeProcess host(testing::place_host(home), home.home(), {});
    const auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
    ASSERT_TRUE(host.call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
    ASSERT_TRUE(host.call("start_file_watcher").contains("ok"));
    // The file arrives while the server may still be loading its model: it waits for it. (Before the server is
    // started at all, a file goes to the keyword rules at once.)
    ASSERT_TRUE(host.wait_for_log("Llama server started on port ")) << host.log();
    auto moved = drop_texts(host, home, {"march.txt"});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    ASSERT_TRUE(host.wait_for_log("Successfully processed and categorized file", 1, 120s)) << host.log();

    const std::string log = host.log();
    EXPECT_EQ(count_of(log, "Sending summarization request to Llama server"), 1U) << log;
    EXPECT_EQ(count_of(log, "Sending categorization request to Llama server"), 1U) << log;
    EXPECT_EQ(count_of(log, "AI summarization failed"), 0U) << log;
    EXPECT_EQ(count_of(log, "Failed to get Llama client"), 0U) << log;
    // The category answer is constrained to the categories, so even the tiny model's noise decides. Outside
    // debug mode the log names neither the answer nor the model's reason.
    EXPECT_EQ(count_of(log, "AI categorization failed: "), 0U) << log;
    EXPECT_EQ(count_of(log, "Moved file to category: "), 1U);
    std::size_t copies = 0;
    for (const auto& category : {"Work", "Invoices", "Other"}) {
        copies += std::filesystem::exists(home.library() / category / "march.txt") ? 1 : 0;
    }
    EXPECT_EQ(copies, 1U);
    EXPECT_TRUE(testing::names_in(home.intake()).empty());
    EXPECT_EQ(host.finish(), 0);
}

// A host whose engine holds its device probe until the test lets it go on, so files can be dropped while the
// server is being started. `after_probe` is the engine script's end once released.
struct HeldStart
{
    testing::TempHome home;
    std::filesystem::path probing = home.home() / "probing";
    std::filesystem::path go_on = home.home() / "go-on";
    std::optional<testing::ServeProcess> host;

    explicit HeldStart(const std::string& after_probe)
    {
        const auto cli = testing::place_host(home);
        const auto engine = cli.parent_path() / "llama-server";
        std::filesystem::remove(engine);
        write_file(engine, "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --list-devices ]; then\n    touch '" +
                               probing.string() + "'\n    i=0\n    while [ ! -e '" + go_on.string() +
                               "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n" + after_probe +
                               "  fi\ndone\nexec '" + kLlamaServer.string() + "' \"$@\"\n");
        std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
        host.emplace(cli, home.home());
    }

    // Starts the watcher and the server, and drops two files once the probe is held.
    void drop_during_the_start()
    {
        const auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
        ASSERT_TRUE(host->call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
        ASSERT_TRUE(host->call("start_file_watcher").contains("ok"));
        ASSERT_TRUE(host->call("start_llama_server").contains("ok"));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(probing); }, 60s)) << host->log();
        ASSERT_TRUE(drop_texts(*host, home, {"a.txt", "b.txt"}).contains("ok"));
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = host->log();
                return count_of(log, "Waiting for the Llama server to start") +
                           count_of(log, "Failed to get Llama client") >=
                       2;
            },
            60s))
            << host->log();
        write_file(go_on, "");
    }
};

// Files dropped while the built-in server is still starting wait for it and are decided by the model. The engine's
// device probe is held until both files have been dropped and have either started waiting or gone to the rules.
TEST(RealServerPipeline, FilesDroppedWhileTheServerStartsWaitForIt)
{
    SKIP_WITHOUT_REAL_SERVER();
    HeldStart start("");
    ASSERT_NO_FATAL_FAILURE(start.drop_during_the_start());
    auto& host = *start.host;
    ASSERT_TRUE(host.wait_for_log("Successfully processed and categorized file", 2, 170s)) << host.log();

    const std::string log = host.log();
    EXPECT_EQ(count_of(log, "Failed to get Llama client"), 0U) << log;
    EXPECT_EQ(count_of(log, "Sending categorization request to Llama server"), 2U) << log;
    EXPECT_EQ(host.finish(), 0);
}

// A device probe that leaves a program behind holding its output (here a sleep it started) does not hold the
// start for ever: at the probe's limit its output stops being read, and the server starts on the CPU.
TEST(RealServerPipeline, AProbeWhoseOutputStaysOpenEndsAtItsLimit)
{
    SKIP_WITHOUT_REAL_SERVER();
    HeldStart start("    sleep 90 &\n    exit 0\n");
    write_file(start.go_on, "");
    auto& host = *start.host;
    ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
    ASSERT_TRUE(host.wait_for_log("Llama server started on port ", 1, 90s)) << host.log();
    EXPECT_EQ(count_of(host.log(), "Llama server runs on the CPU"), 1U) << host.log();
    EXPECT_EQ(host.finish(), 0);
}

// A start that fails sends the files waiting for it to the keyword rules at once, not after the wait's limit: once
// released, the engine vanishes, so the start itself fails.
TEST(RealServerPipeline, FilesWaitingForAStartThatFailsGoToTheRulesAtOnce)
{
    SKIP_WITHOUT_REAL_SERVER();
    HeldStart start("    rm -f \"$0\"\n    exit 0\n");
    ASSERT_NO_FATAL_FAILURE(start.drop_during_the_start());
    auto& host = *start.host;
    // Well inside the two minutes a file waits for a start that goes on.
    ASSERT_TRUE(host.wait_for_log("Successfully processed and categorized file", 2, 60s)) << host.log();

    const std::string log = host.log();
    EXPECT_EQ(count_of(log, "Waiting for the Llama server to start"), 2U) << log;
    EXPECT_EQ(count_of(log, "Failed to get Llama client"), 2U) << log;
    EXPECT_EQ(count_of(log, "Sending summarization request to Llama server"), 0U) << log;
    EXPECT_EQ(host.finish(), 0);
}

// "File by rules now" on a file with the model files it by the rules within moments, even while the server, paused,
// accepts the connection and sends nothing.
TEST(RealServerPipeline, FileByRulesNowTakesEffectWhileTheServerSendsNothing)
{
    SKIP_WITHOUT_REAL_SERVER();
    testing::TempHome home;
    testing::ServeProcess host(testing::place_host(home), home.home(), {});
    const auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
    ASSERT_TRUE(host.call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
    ASSERT_TRUE(host.call("start_file_watcher").contains("ok"));
    ASSERT_TRUE(host.wait_for_log("Llama server started on port ")) << host.log();
    auto drop = [&](const std::string& name) {
        auto moved = drop_texts(host, home, {name});
        ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    };
    // A first file proves the server has loaded its model.
    drop("first.txt");
    ASSERT_TRUE(host.wait_for_log("Successfully processed and categorized file", 1, 120s)) << host.log();

    const pid_t server = std::stoi(read_file(home.app_data() / "llama_server.pid"));
    ::kill(server, SIGSTOP);
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};
    for (const char* name : {"00.txt", "01.txt", "02.txt"}) {
        drop(name);
    }
    std::string asked;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto listed = host.call("list_in_progress");
            for (const auto& file : listed.value("ok", nlohmann::json::array())) {
                if (file["stage"] == "summarising") {
                    asked = file["name"];
                    return true;
                }
            }
            return false;
        },
        60s))
        << host.log();

    const auto ordered = host.call("file_by_rules_now", {{"name", asked}});
    ASSERT_TRUE(ordered.contains("ok")) << ordered.dump();
    // Well under the health check's 30 s and the 120 s stall limit, with room for a slow machine.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& category : {"Work", "Invoices", "Other"}) {
                if (std::filesystem::exists(home.library() / category / asked)) {
                    return true;
                }
            }
            return false;
        },
        10s))
        << host.log();
    EXPECT_FALSE(std::filesystem::exists(home.intake() / asked));
}

// Zenfold killed without its exit handling (SIGKILL, a crash) takes its llama-server with it.
TEST(RealServerPipeline, TheServerDiesWithAKilledApp)
{
    SKIP_WITHOUT_REAL_SERVER();
    testing::TempHome home;
    testing::ServeProcess host(testing::place_host(home), home.home(), {});
    ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
    ASSERT_TRUE(host.wait_for_log("Llama server started on port ")) << host.log();
    const pid_t server = std::stoi(read_file(home.app_data() / "llama_server.pid"));
    // Gone, or a zombie waiting for whoever adopted it.
    auto running = [server] {
        std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
        std::string pid;
        std::string name;
        std::string state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    };
    ASSERT_TRUE(running());
    host.kill_now();
    EXPECT_TRUE(wait_until([&] { return !running(); }, 10s)) << "llama-server outlived the app";
}

// With review before filing, the model decides each file once: a restart lists the proposals with the model's
// decision and sends the server no request, and accepting files them as the model decided.
TEST(RealServerPipeline, AProposalIsDecidedOnceAcrossARestart)
{
    SKIP_WITHOUT_REAL_SERVER();
    testing::TempHome home;
    auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
    config.review_before_filing = true;
    const auto cli = testing::place_host(home);
    {
        testing::ServeProcess host(cli, home.home(), {});
        ASSERT_TRUE(host.call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
        ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
        ASSERT_TRUE(host.call("start_file_watcher").contains("ok"));
        ASSERT_TRUE(host.wait_for_log("Llama server started on port ", 1, 120s)) << host.log();
        ASSERT_TRUE(drop_texts(host, home, {"march.txt", "april.txt"}).contains("ok"));
        ASSERT_TRUE(host.wait_for_log("Kept for review", 2, 120s)) << host.log();
        EXPECT_EQ(count_of(host.log(), "Sending summarization request to Llama server"), 2U);
        host.kill_now();
    }
    testing::ServeProcess host(cli, home.home(), {});
    ASSERT_TRUE(host.call("start_llama_server").contains("ok"));
    ASSERT_TRUE(host.call("start_file_watcher").contains("ok"));
    ASSERT_TRUE(host.wait_for_log("Llama server started on port ", 1, 120s)) << host.log();
    const auto listed = host.call("list_proposals");
    ASSERT_EQ(listed["ok"].size(), 2U) << listed.dump();
    for (const auto& proposal : listed["ok"]) {
        EXPECT_EQ(proposal["decided_by"], "model");
        EXPECT_EQ(proposal["summary_available"], true);
    }
    const auto filed = host.call("accept_all_proposals");
    ASSERT_EQ(filed["ok"]["filed"].size(), 2U) << filed.dump();
    const auto records = host.call("list_filings", {{"limit", 2}, {"offset", 0}});
    for (const auto& record : records["ok"]) {
        EXPECT_EQ(record["decided_by"], "model");
        EXPECT_TRUE(record["summary"].is_string());
    }
    // Nothing was asked of the model again.
    EXPECT_EQ(count_of(host.log(), "Sending summarization request to Llama server"), 0U) << host.log();
    EXPECT_EQ(count_of(host.log(), "Sending categorization request to Llama server"), 0U) << host.log();
    EXPECT_EQ(host.finish(), 0);
}

} // namespace
} // namespace zenfold
