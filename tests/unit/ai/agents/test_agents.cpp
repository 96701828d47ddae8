#include "ai/agents/agents.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/log.hpp"
#include "temp_home.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child sees
// the variables set with setenv just before.
extern char** environ;

namespace zenfold::ai {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kStandInDir = ZENFOLD_LLAMA_STAND_IN_DIR;

// The port field stays zero in the bind call, which makes the kernel pick an unused port;
// getsockname then tells which one. The socket is closed before returning so that the caller can
// let a server bind the port, or can count on nothing listening there.
std::uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An in-out argument: it goes in as the room available and comes back as the size of the
    // address written.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Lines and bytes as the texts are meant: a leading line feed, one after every line, no carriage return.
TEST(Prompts, TextsHaveTheirExactSizesAndShape)
{
    // The sizes are bytes, not characters, so any edit to a prompt, even of a single space, has to
    // be matched here.
    const std::pair<std::string_view, std::size_t> texts[] = {
        {prompts::kSummarySystem, 782},
        {prompts::kSummaryUserTemplate, 124},
        {prompts::kCategorySystem, 1158},
        {prompts::kCategoryUserTemplate, 109},
    };
    for (const auto& [text, size] : texts) {
        EXPECT_EQ(text.size(), size);
        EXPECT_EQ(text.front(), '\n');
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
    }
    // The space before the line feed and the full stop after the placeholder belong to the text.
    // The guidance tests further down rely on the list ending in that full stop and a line feed.
    EXPECT_NE(prompts::kCategorySystem.find("following categories: \n\n<<Categories list>>\n{categories_list}.\n"),
              std::string_view::npos);
}

TEST(Prompts, ContentLine)
{
    // No content and empty content look the same to the model: the bare word null, without quotes,
    // so neither can be taken for a file that contains the text "null".
    EXPECT_EQ(prompts::content_line(std::nullopt), "- Content: null");
    EXPECT_EQ(prompts::content_line(std::string()), "- Content: null");
    // Quotes, line feeds and backslashes are escaped as in JSON, which keeps the content on one
    // line of the prompt whatever the file holds.
    EXPECT_EQ(prompts::content_line(std::string("say \"hi\"\nbye\\")), R"(- Content: "say \"hi\"\nbye\\")");

    // Long text is cut after 3,000 characters, never inside one, and marked.
    std::string long_text;
    // One character over the limit: 3,001 characters of two bytes make 6,002 bytes. A limit
    // counted in bytes would cut after 1,500 characters, so the expected 6,000 bytes show that
    // characters are counted.
    for (int i = 0; i < 3001; ++i) {
        long_text += "\xC3\xA9"; // é, two bytes
    }
    const std::string line = prompts::content_line(long_text);
    const std::string expected = "- Content: \"" + long_text.substr(0, 6000) + "...\"";
    EXPECT_EQ(line, expected);
    // Exactly 3,000 characters is still within the limit, so nothing is cut and no dots are added.
    EXPECT_EQ(prompts::content_line(long_text.substr(0, 6000)), "- Content: \"" + long_text.substr(0, 6000) + "\"");
}

TEST(Prompts, PlaceholdersAreReplacedInOrderOverTheWholeText)
{
    // The name goes in first and itself holds a placeholder. The extension is then replaced over
    // the whole text, the inserted name included, so "a{file_extension}.pdf" becomes "apdf.pdf".
    // Replacing in another order, or only in the template, would give a different message.
    auto summary = prompts::summary_messages("a{file_extension}.pdf", "pdf", "PDF", 1234, std::string("x"));
    ASSERT_EQ(summary.size(), 2U);
    EXPECT_EQ(summary[0].role, "system");
    EXPECT_EQ(summary[0].content, prompts::kSummarySystem);
    EXPECT_EQ(summary[1].role, "user");
    EXPECT_EQ(summary[1].content, "\nFile Details:\n- Name: apdf.pdf\n- Extension: pdf\n- Type: PDF\n"
                                  "- Size: 1234 bytes\n- Content: \"x\"\n");

    // The same effect in the category prompt: the summary is inserted before the profile, so the
    // {user_profile} inside it turns into "Ann" as well.
    auto category = prompts::category_messages("r.txt", "txt", "A {user_profile} note", {"Work", "Other"}, "Ann");
    EXPECT_NE(category[0].content.find("<<Categories list>>\nWork, Other.\n"), std::string::npos);
    EXPECT_EQ(category[0].content.find("{categories_list}"), std::string::npos);
    EXPECT_EQ(category[1].content,
              "\nFile Details:\nName: r.txt\nExtension: txt\nSummary: A Ann note\nUser Profile: Ann\n");
}

// Asked for a name, the prompt says the pattern with examples, has three fields, and is told the text's date and
// the user's own names (each on one line, at most kMaxNameExamples); not asked, it is the same as ever.
TEST(Prompts, ANameIsAskedForOnlyWhenRenaming)
{
    const std::vector<std::string> categories{"Invoices", "Other"};
    const auto plain = prompts::category_messages("scan.pdf", "pdf", "s", categories, "Ann");
    CategoryGuidance guidance;
    guidance.ask_name = true;
    guidance.document_date = "2026-03-02";
    // Two more than the limit, so that the cut shows. The checks for scan9 and scan10 below pin
    // the limit at ten: entries 0 to 9 stay, 10 and 11 go.
    for (std::size_t i = 0; i < prompts::kMaxNameExamples + 2; ++i) {
        // Each given name holds a line feed, which must come out as a space to keep one example
        // per line. Only the first entry has a summary, so both forms of the line, with and
        // without the part in brackets, are covered.
        guidance.name_examples.push_back(
            {"scan" + std::to_string(i) + ".pdf", "Mine " + std::to_string(i) + "\n.pdf", i == 0 ? "An invoice." : ""});
    }
    const auto named = prompts::category_messages("scan.pdf", "pdf", "s", categories, "Ann", guidance);
    const std::string& system = named[0].content;
    EXPECT_NE(system.find("  \"name\": \"YYYY-MM-DD Who What\",\n  \"reason\""), std::string::npos) << system;
    EXPECT_NE(system.find("exactly these three fields."), std::string::npos);
    // The sentence with the number of fields must be swapped, not added to; otherwise the model
    // would be told both two and three.
    EXPECT_EQ(system.find("exactly these two fields."), std::string::npos);
    // The first character of the instructions is left out of the comparison; the rest has to be
    // the very end of the system message, after the list of names.
    EXPECT_TRUE(system.ends_with(std::string(prompts::kNamingInstructions.substr(1)))) << system;
    EXPECT_NE(system.find("Names the user gave files (newest first); name similar files the same way:\n"
                          "- \"scan0.pdf\" (\"An invoice.\"): named \"Mine 0 .pdf\"\n"
                          "- \"scan1.pdf\": named \"Mine 1 .pdf\"\n"),
              std::string::npos)
        << system;
    EXPECT_NE(system.find("\"scan9.pdf\""), std::string::npos);
    EXPECT_EQ(system.find("\"scan10.pdf\""), std::string::npos);
    // The date goes at the end of the user message, with the details of this one file, and the
    // rest of that message is unchanged.
    EXPECT_EQ(named[1].content, plain[1].content + "Date found in the document: 2026-03-02\n");

    // The same guidance without the question adds nothing of names.
    guidance.ask_name = false;
    // The date and the name examples are still set here, so equal messages prove that ask_name
    // alone decides whether they are used.
    const auto unasked = prompts::category_messages("scan.pdf", "pdf", "s", categories, "Ann", guidance);
    EXPECT_EQ(unasked[0].content, plain[0].content);
    EXPECT_EQ(unasked[1].content, plain[1].content);
}

// The descriptions and the corrections go after the category list, before the instructions; only those of listed
// categories, each example on one line whatever its file name holds.
TEST(Prompts, GuidanceFollowsTheCategoryList)
{
    CategoryGuidance guidance;
    guidance.hints = {{"Receipts", "shop receipts and card slips,\nnot supplier invoices"},
                      {"Gone", "a category no longer listed"}};
    // The fields are file name, summary, the category the user chose and the one it was moved
    // from. The second entry names a category that is not in the list below and must vanish; the
    // third has no summary and so gets no brackets.
    guidance.examples = {
        {"acme \"0423\"\n.pdf", "An invoice from Acme.", "Invoices", "Receipts"},
        {"old.pdf", "", "Gone", "Receipts"},
        {"globex.xlsx", "", "Receipts", "Invoices"},
    };
    const std::vector<std::string> categories{"Receipts", "Invoices", "Other"};
    const auto plain = prompts::category_messages("r.txt", "txt", "s", categories, "Ann");
    const auto guided = prompts::category_messages("r.txt", "txt", "s", categories, "Ann", guidance);
    const std::string added = "\nWhat each category is for:\n"
                              "- Receipts: shop receipts and card slips, not supplier invoices\n"
                              "\nFiles the user moved to another category (newest first); file similar files the "
                              "same way:\n"
                              "- \"acme \\\"0423\\\" .pdf\" (\"An invoice from Acme.\"): belongs in Invoices, not "
                              "Receipts\n"
                              "- \"globex.xlsx\": belongs in Receipts, not Invoices\n";
    const std::string list = "<<Categories list>>\nReceipts, Invoices, Other.\n";
    // The expected text is the unguided prompt with one block inserted right after the list.
    // Comparing the whole message this way also proves that guidance changes nothing else in it.
    std::string expected = plain[0].content;
    expected.insert(expected.find(list) + list.size(), added);
    EXPECT_EQ(guided[0].content, expected);
    EXPECT_EQ(guided[1].content, plain[1].content);

    // At most kMaxExamples, the newest; summaries cut.
    CategoryGuidance many;
    // Five more than the limit, newest first. That f19 is kept and f20 is not pins the limit at
    // twenty, and the 300-character summaries are long enough to be cut and marked with dots.
    for (std::size_t i = 0; i < prompts::kMaxExamples + 5; ++i) {
        many.examples.push_back({"f" + std::to_string(i) + ".pdf", std::string(300, 'x'), "Invoices", "Other"});
    }
    const std::string system = prompts::category_messages("r.txt", "txt", "s", categories, "Ann", many)[0].content;
    EXPECT_NE(system.find("\"f19.pdf\""), std::string::npos);
    EXPECT_EQ(system.find("\"f20.pdf\""), std::string::npos);
    EXPECT_NE(system.find("\"" + std::string(prompts::kMaxExampleSummaryChars, 'x') + "...\""), std::string::npos);
}

// A stand-in llama-server started directly, with a control file the tests rewrite.
class ClientTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The two variables must be set before the
    // spawn, since a child gets its environment when it starts; later changes go through the
    // control file instead. It returns only once the server reports itself healthy, so the tests
    // need no waiting of their own.
    static void SetUpTestSuite()
    {
        home_ = new test::TempHome();
        control_ = home_->root() / "control.json";
        record_ = home_->root() / "record.jsonl";
        ::setenv("ZENFOLD_STAND_IN_CONTROL", control_.c_str(), 1);
        ::setenv("ZENFOLD_STAND_IN_RECORD", record_.c_str(), 1);
        const auto model = home_->root() / "model.gguf";
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before the server starts.
        std::ofstream(model) << "GGUF";
        port_ = free_port();
        const std::string exe = (kStandInDir / "llama-server").string();
        const std::string port = std::to_string(port_);
        std::vector<std::string> argv = {exe,      "--model", model.string(), "--host", "127.0.0.1",
                                         "--port", port,      "--ctx-size",   "2048"};
        // posix_spawn wants writable char pointers ending in a null. They point into the strings
        // of argv, so argv must neither change nor go away before the call.
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, args.data(), environ), 0);
        auto client = LlamaServerClient::create(port_);
        // Up to 200 tries with 25 ms between them, so about 5 seconds plus the time of the checks
        // themselves.
        for (int i = 0; i < 200; ++i) {
            // Two things have to hold: the request got through, and the server said it is healthy.
            // A refused connection during start-up and a server that is not ready yet both simply
            // lead to another try.
            if (auto healthy = client->health_check(); healthy && *healthy) {
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "the stand-in did not come up";
    }
    static void TearDownTestSuite()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Last, because the control and record files that the child uses lie in this directory; by
        // now waitpid has seen it end.
        delete home_;
    }

    // Puts the shared server back to its default behaviour and forgets earlier requests, so that
    // tests can run in any order and counts of requests start at zero.
    void SetUp() override
    {
        set_control(nlohmann::json::object());
        std::filesystem::remove(record_);
        log::set_line_stream(log_);
    }
    // The log has to leave log_ here, since that stream is destroyed with the fixture and a later
    // log line would write to a dead object. Debug mode is global too, and is switched off for the
    // tests that follow.
    void TearDown() override
    {
        log::set_line_stream(std::cout);
        log::set_debug_enabled(false);
    }

    // Replaces the whole file, so settings from an earlier call do not linger. The stream closes
    // before the function returns, which means the next request meets the complete new settings.
    static void set_control(const nlohmann::json& settings) { std::ofstream(control_) << settings.dump(); }

    // Every request since the record was last removed, in the order of the file, one JSON object
    // per line. A missing file gives an empty vector; a line that is not JSON throws and fails the
    // test.
    static std::vector<nlohmann::json> requests()
    {
        std::vector<nlohmann::json> found;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            found.push_back(nlohmann::json::parse(line));
        }
        return found;
    }

    LlamaServerClient client() const { return *LlamaServerClient::create(port_); }

    // The inputs are fixed because several expected answers, log lines and request bodies repeat
    // them word for word.
    Result<std::string> summarize() const
    {
        return summarize_with_ai(client(), "invoice_march.pdf", "pdf", "PDF", 2048,
                                 std::string("Invoice \"42\"\nTotal: 10 EUR"));
    }
    Result<std::string> categorize(const std::vector<std::string>& categories = {"Invoices", "Work", "Other"}) const
    {
        return categorize_with_ai(client(), "invoice_march.pdf", "pdf", "An invoice for March.", categories,
                                  "Ann, freelancer");
    }

    // Static because the suite's set-up and tear-down are static and one server serves all tests.
    // The fixture owns home_ through a plain pointer, created and deleted in those two functions.
    static inline test::TempHome* home_ = nullptr;
    static inline std::filesystem::path control_;
    static inline std::filesystem::path record_;
    static inline std::uint16_t port_ = 0;
    static inline pid_t pid_ = -1;
    // Not static, unlike the members above: each test has its own log and sees nothing of the
    // lines from others.
    std::ostringstream log_;
};

TEST_F(ClientTest, SummaryAndCategoryRoundTrip)
{
    log::set_debug_enabled(true); // the log lines below carry the texts only in debug mode
    auto summary = summarize();
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(*summary, "A PDF file named invoice_march.pdf.");
    EXPECT_NE(log_.str().find("Sending summarization request to Llama server\n"), std::string::npos);
    EXPECT_NE(log_.str().find("Summary keywords: [\"invoice_march.pdf\", \"PDF\"]\n"), std::string::npos);

    auto category = categorize();
    ASSERT_TRUE(category.ok()) << category.error();
    EXPECT_EQ(*category, "Invoices");
    // The user message is logged in escaped form, so its line feeds show as a backslash and an n
    // and the entry stays on one line.
    EXPECT_NE(log_.str().find("Sending categorization request to Llama server \"\\nFile Details:\\nName: "
                              "invoice_march.pdf\\nExtension: pdf\\nSummary: An invoice for March.\\nUser "
                              "Profile: Ann, freelancer\\n\"\n"),
              std::string::npos)
        << log_.str();
    EXPECT_NE(log_.str().find("categories: [\"Invoices\", \"Work\", \"Other\"]\n"), std::string::npos);
    EXPECT_NE(log_.str().find("Category reason: "), std::string::npos);

    // A health check before each question: four requests per file.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0]["path"], "/health");
    EXPECT_EQ(sent[1]["path"], "/v1/chat/completions");
    EXPECT_EQ(sent[2]["path"], "/health");
    const std::string body = sent[1]["body"];
    // Compares the raw text because the order of the keys matters here; nlohmann::json sorts the
    // keys of an object when it parses, which would hide a change. Searching with rfind from
    // position 0 can only match at the start.
    EXPECT_EQ(body.rfind("{\"model\":\"local-model\",\"messages\":[{\"role\":\"system\",\"content\":", 0), 0U);
    // The closing brace is part of the match: a summary request ends here and carries no
    // response_format, unlike a category request.
    EXPECT_NE(body.find("\"temperature\":0.1,\"max_tokens\":300,\"stream\":true,\"return_progress\":true}"),
              std::string::npos)
        << body;
    auto request = nlohmann::json::parse(body);
    EXPECT_EQ(request["messages"][1]["content"],
              "\nFile Details:\n- Name: invoice_march.pdf\n- Extension: pdf\n- Type: PDF\n- Size: 2048 bytes\n"
              "- Content: \"Invoice \\\"42\\\"\\nTotal: 10 EUR\"\n");
}

// A prompt that would not fit drops the oldest examples first, then the descriptions; it is never refused for its
// size. The stand-in counts no tokens, so the client estimates them from the prompt's bytes.
TEST_F(ClientTest, AGuidedPromptThatWouldNotFitDropsExamplesFirstThenDescriptions)
{
    CategoryGuidance guidance;
    guidance.hints = {{"Invoices", "bills from suppliers, with an amount due"}};
    for (int i = 0; i < 20; ++i) {
        guidance.examples.push_back(
            {"example_" + std::to_string(i) + ".pdf", std::string(150, 'y'), "Invoices", "Work"});
    }
    // Takes the last request, which is the chat that follows the health check, and then removes
    // the record so that the next call cannot return an old one. The body is recorded as a string,
    // hence the second parse.
    auto system_sent = [&] {
        auto sent = requests();
        std::filesystem::remove(record_);
        return nlohmann::json::parse(sent.back()["body"].get<std::string>())["messages"][0]["content"]
            .get<std::string>();
    };

    ASSERT_TRUE(categorize_with_ai(client(), "invoice_march.pdf", "pdf", "An invoice for March.",
                                   {"Invoices", "Work", "Other"}, "Ann", {}, guidance));
    std::string system = system_sent();
    EXPECT_NE(system.find("- Invoices: bills from suppliers"), std::string::npos);
    EXPECT_NE(system.find("\"example_0.pdf\""), std::string::npos) << "the newest stays";
    EXPECT_EQ(system.find("\"example_19.pdf\""), std::string::npos) << "the oldest goes";

    // A summary so long that not even the descriptions fit beside it: both go, the summary is sent whole (the
    // server decides, as for any prompt it cannot count).
    const std::string summary(3200, 's');
    ASSERT_TRUE(categorize_with_ai(client(), "invoice_march.pdf", "pdf", summary, {"Invoices", "Work", "Other"}, "Ann",
                                   {}, guidance));
    system = system_sent();
    EXPECT_EQ(system.find("bills from suppliers"), std::string::npos);
    // With the long summary every example is gone, not just the old ones, because descriptions are
    // given up only after the examples.
    EXPECT_EQ(system.find("example_"), std::string::npos);
}

// Outside debug mode the log says what was asked and decided, not the texts: no summary, keyword, reason,
// profile or answer.
TEST_F(ClientTest, WithoutDebugTheLogLeavesTheTextsOut)
{
    ASSERT_TRUE(summarize().ok());
    ASSERT_TRUE(categorize().ok());
    // Valid JSON with a category that is not in the list: the error quotes the answer, so this
    // checks that the quoted part stays out of the log.
    set_control({{"content", R"({"category": "Spaceships: the tenant Brimblewick", "reason": "r"})"}});
    EXPECT_FALSE(categorize().ok());
    // The line feed inside the string is a real one, which JSON does not allow, so this answer
    // fails in the parser. Parser messages can quote the text last read, a second way for an
    // answer to reach the log.
    set_control({{"content", "{\"category\": \"Brimblewick\n\"}"}});
    EXPECT_FALSE(categorize().ok());

    const std::string log = log_.str();
    EXPECT_NE(log.find("Sending summarization request to Llama server\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Summary keywords: 2 keywords\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending categorization request to Llama server\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to parse JSON response: "), std::string::npos) << log;
    for (const char* text : {"invoice_march", "freelancer", "An invoice for March", "Category reason", "Brimblewick"}) {
        EXPECT_EQ(log.find(text), std::string::npos) << text << " in\n" << log;
    }
}

// Three kinds of error: one that quotes the answer in its middle, one where the parser adds what
// it last read at the end, and one without any answer, which must pass through unchanged.
TEST(LoggableError, LeavesTheAnswerOut)
{
    EXPECT_EQ(loggable_error("AI response 'The rent rises' not in available categories"),
              "AI response not in available categories");
    EXPECT_EQ(loggable_error("[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
                             "parsing value - invalid string; last read: '\"The rent'"),
              "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
              "invalid string");
    EXPECT_EQ(loggable_error("Chat completion failed with status: 500 Internal Server Error"),
              "Chat completion failed with status: 500 Internal Server Error");
}

// Answers of the model and what each question makes of them.
TEST_F(ClientTest, AnswerParsing)
{
    log::set_debug_enabled(true); // the log lines checked below carry the answers' details
    // With error set, expected is the start of the error message; otherwise it is the whole
    // answer.
    struct Case
    {
        const char* name;
        nlohmann::json control;
        bool category; // the category question, else the summary
        std::string expected;
        bool error;
        const char* log; // a line the log must contain
    };
    // An answer that is not the expected JSON object is not an error at once: its raw text is
    // used, without outer spaces and quotes. For a summary that always gives a result. For a
    // category the text must still match a listed name, ignoring case, so "invoices" in quotes
    // becomes Invoices, while an object without a reason fails as a whole.
    const Case cases[] = {
        {"summary trimmed, empty keywords",
         {{"content", R"({"summary": "  padded  ", "keywords": []})"}},
         false,
         "padded",
         false,
         "Summary keywords: []\n"},
        {"code fence stays in the summary",
         {{"mode", "code_fence"}},
         false,
         "```json\n{\"keywords\":[\"invoice_march.pdf\",\"PDF\"],\"summary\":\"A PDF file named "
         "invoice_march.pdf.\"}\n```",
         false,
         "falling back to raw text\n"},
        {"raw summary loses quotes and space",
         {{"content", "  \"\"A plain answer.\" "}},
         false,
         "A plain answer.",
         false,
         "Failed to parse JSON response: "},
        {"summary with a null field is raw text",
         {{"content", R"({"summary": null, "keywords": []})"}},
         false,
         R"({"summary": null, "keywords": []})",
         false,
         "falling back to raw text\n"},
        {"quoted raw category, any case",
         {{"content", "\"invoices\""}},
         true,
         "Invoices",
         false,
         "Failed to parse JSON response: "},
        {"category in other case",
         {{"content", R"({"category": " WORK ", "reason": "r"})"}},
         true,
         "Work",
         false,
         "Category reason: r\n"},
        {"unknown category",
         {{"mode", "unknown_category"}},
         true,
         "AI response 'Spaceships' not in available categories",
         true,
         "categories: "},
        {"category without reason is raw text",
         {{"content", R"({"category": "Work"})"}},
         true,
         R"(AI response '{"category": "Work"}' not in available categories)",
         true,
         "missing field `reason`"},
        {"duplicate key is raw text",
         {{"content", R"({"category": "Work", "category": "Other", "reason": "r"})"}},
         true,
         R"(AI response '{"category": "Work", "category": "Other", "reason": "r"}' not in available categories)",
         true,
         "duplicate field `category`"},
        {"other is not special",
         {{"content", R"({"category": "Other", "reason": "r"})"}},
         true,
         "AI response 'Other' not in available categories",
         true,
         nullptr},
        {"health says loading", {{"mode", "health_not_ok"}}, false, "Llama server is not healthy", true, nullptr},
        {"model still loading",
         {{"mode", "loading"}},
         true,
         "Health check failed with status: 503 Service Unavailable",
         true,
         nullptr},
        {"chat error status",
         {{"mode", "chat_error"}},
         false,
         "Chat completion failed with status: 500 Internal Server Error",
         true,
         nullptr},
        {"content null", {{"mode", "null_content"}}, false, "Failed to parse chat response: ", true, nullptr},
        {"bad JSON body", {{"mode", "bad_json"}}, true, "Failed to parse chat response: ", true, nullptr},
        {"no choices", {{"mode", "no_choices"}}, false, "No response choices returned", true, nullptr},
        {"dropped connection", {{"mode", "drop"}}, true, "Chat completion request failed: ", true, nullptr},
        {"slow answer",
         {{"mode", "slow"}, {"delay_ms", 300}},
         false,
         "A PDF file named invoice_march.pdf.",
         false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_control(c.control);
        // Emptied for each case, or a line logged by an earlier one could satisfy the check below.
        log_.str("");
        // This case is picked out by its name and asked with a list that lacks Other. Renaming the
        // entry in the table without changing it here would offer Other again, and the expected
        // error would not come.
        auto result = c.category ? (c.name == std::string("other is not special") ? categorize({"Invoices", "Work"})
                                                                                  : categorize())
                                 : summarize();
        if (c.error) {
            ASSERT_FALSE(result.ok()) << *result;
            // Only the start is compared, since some messages go on with details from the parser
            // or the connection.
            EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected) << result.error();
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, c.expected);
        }
        if (c.log != nullptr) {
            EXPECT_NE(log_.str().find(c.log), std::string::npos) << log_.str();
        }
    }
}

// With renaming on the same single request also asks for a name; off, nothing of it is sent or read.
TEST_F(ClientTest, TheNameComesWithTheCategoryInOneRequest)
{
    // The category comes in lower case and has to return in the spelling of the list; the name has
    // to return exactly as the model wrote it, path characters included.
    set_control({{"content", R"({"category": "invoices", "name": "../2026-03-02 Acme invoice", "reason": "r"})"}});
    CategoryGuidance guidance;
    guidance.ask_name = true;
    auto named = categorize_and_name_with_ai(client(), "scan0001.pdf", "pdf", "An invoice.", {"Invoices", "Other"},
                                             "Ann", {}, guidance);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->category, "Invoices");
    EXPECT_EQ(named->name, "../2026-03-02 Acme invoice") << "untrusted: made safe by the categoriser";
    auto sent = requests();
    // One health check and one chat, so the name costs no request of its own.
    ASSERT_EQ(sent.size(), 2U);
    auto body = nlohmann::json::parse(sent[1]["body"].get<std::string>());
    const auto& schema = body["response_format"]["json_schema"]["schema"];
    EXPECT_EQ(schema["required"], nlohmann::json({"category", "name", "reason"}));
    EXPECT_EQ(schema["properties"]["name"]["maxLength"], prompts::kMaxProposedNameChars);

    // Without this, requests()[1] below would still be the chat of the first call.
    std::filesystem::remove(record_);
    auto unnamed =
        categorize_and_name_with_ai(client(), "scan0001.pdf", "pdf", "An invoice.", {"Invoices", "Other"}, "Ann");
    ASSERT_TRUE(unnamed) << unnamed.error();
    EXPECT_EQ(unnamed->name, std::nullopt);
    body = nlohmann::json::parse(requests()[1]["body"].get<std::string>());
    EXPECT_FALSE(body["response_format"]["json_schema"]["schema"]["properties"].contains("name"));
}

// The category is asked for with a schema that allows only the configured names and a short reason.
TEST_F(ClientTest, CategoryAnswerIsConstrainedBySchema)
{
    // Work is given twice on purpose: the schema below must list it once, with the names in the
    // order of their first appearance.
    ASSERT_TRUE(categorize({"Invoices", "Work", "Other", "Work"}).ok());
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2U);
    auto body = nlohmann::json::parse(sent[1]["body"].get<std::string>());
    const auto& format = body["response_format"];
    EXPECT_EQ(format["type"], "json_schema");
    const auto& schema = format["json_schema"]["schema"];
    EXPECT_EQ(schema["properties"]["category"]["enum"], nlohmann::json({"Invoices", "Work", "Other"}));
    EXPECT_EQ(schema["properties"]["reason"]["maxLength"], 200);
    EXPECT_EQ(schema["required"], nlohmann::json({"category", "reason"}));
    EXPECT_EQ(schema["additionalProperties"], false);

    // A server that refuses schemas is asked again without one, and still answers.
    set_control({{"mode", "no_schema"}});
    std::filesystem::remove(record_);
    auto category = categorize();
    ASSERT_TRUE(category.ok()) << category.error();
    EXPECT_EQ(*category, "Invoices");
    sent = requests();
    // A health check, the chat with a schema that is refused, and the same question without one.
    // The second try needs no further health check.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_NE(sent[1]["body"].get<std::string>().find("response_format"), std::string::npos);
    EXPECT_EQ(sent[2]["body"].get<std::string>().find("response_format"), std::string::npos);
}

// A streamed answer ends on lack of progress, a broken or endless stream, or the caller's word; never for being
// slow while it moves.
TEST_F(ClientTest, StreamedAnswersAndTheirFaults)
{
    ::setenv("ZENFOLD_STALL_SECONDS", "1", 1);
    struct Case
    {
        const char* name;
        nlohmann::json control;
        std::string expected; // the answer, or the start of the error
        bool error;
    };
    // The stall limit is 1 second, set just above. A pause of 400 ms stays below it and the answer
    // is accepted; one of 3,000 ms goes over it and ends the request.
    const Case cases[] = {
        {"slow but moving",
         {{"mode", "stream_pause"}, {"delay_ms", 400}},
         "A PDF file named invoice_march.pdf.",
         false},
        {"stalled", {{"mode", "stream_pause"}, {"delay_ms", 3000}}, "The model made no progress for 1 s", true},
        {"garbage", {{"mode", "stream_garbage"}}, "Failed to parse chat response: ", true},
        {"cut mid-answer", {{"mode", "stream_cut"}}, "The answer ended before it was complete", true},
        {"without end", {{"mode", "stream_huge"}}, "The answer is larger than any answer asked for", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_control(c.control);
        auto result = summarize();
        if (c.error) {
            ASSERT_FALSE(result.ok()) << *result;
            EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected) << result.error();
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, c.expected);
        }
    }
    ::unsetenv("ZENFOLD_STALL_SECONDS");

    // The caller sees the answer move on, and can stop it.
    set_control({{"mode", "stream_pause"}, {"delay_ms", 5000}});
    RequestProgress last;
    // Atomic because the stopper thread writes it while the request asks for it through the watch.
    std::atomic<bool> go_on{true};
    RequestWatch watch{[&go_on] { return go_on.load(); },
                       [&last](const RequestProgress& progress) { last = progress; }};
    // The future is kept in a variable because the destructor of one returned by std::async waits
    // for its task; as a temporary it would hold up this line for 500 ms and the stop would come
    // before the request. Being declared after go_on, it is also destroyed first, so the task
    // cannot outlive the flag.
    auto stopper = std::async(std::launch::async, [&go_on] {
        std::this_thread::sleep_for(500ms);
        go_on = false;
    });
    const auto started = std::chrono::steady_clock::now();
    auto stopped = summarize_with_ai(client(), "a.txt", "txt", "Text", 1, std::nullopt, watch);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "The request was stopped");
    EXPECT_EQ(stopped.error_kind(), ErrorKind::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // The answer had begun before the pause, so the stop hit a running stream and not a request
    // still waiting for its first piece.
    EXPECT_EQ(last.generated, 1U);

    set_control(nlohmann::json::object());
    // With an empty first function nobody asks for a stop, and the request runs to its end while
    // progress is still reported.
    const RequestWatch observe{{}, [&last](const RequestProgress& progress) { last = progress; }};
    auto finished = summarize_with_ai(client(), "a.txt", "txt", "Text", 1, std::nullopt, observe);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_GT(last.generated, 5U);
    // The callback overwrites last each time, so these are the speeds in the final report.
    EXPECT_EQ(last.prompt_per_second, 500.0);
    EXPECT_EQ(last.generated_per_second, 80.0);
}

TEST_F(ClientTest, ServerNotThere)
{
    // Nothing listens on this port. Creating the client still succeeds, as the connection is first
    // tried by the health check inside the request, and that is where the error must come from.
    auto client = LlamaServerClient::create(free_port());
    ASSERT_TRUE(client.ok());
    auto result = summarize_with_ai(*client, "a.txt", "txt", "Text", 1, std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Health check request failed: ", 0), 0U) << result.error();
}

TEST_F(ClientTest, IndependentClientsAtOnce)
{
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < 6; ++i) {
        // The launch policy forces a thread for each call; with the default one the calls could
        // run one after another inside get. Each call makes its own client, so the six share the
        // server but no client object.
        answers.push_back(std::async(std::launch::async, [this] { return categorize(); }));
    }
    for (auto& answer : answers) {
        // Waits for this answer. Results are taken in the order of starting, whichever finishes
        // first, and each must be right by itself.
        auto result = answer.get();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, "Invoices");
    }
}

} // namespace
} // namespace zenfold::ai
