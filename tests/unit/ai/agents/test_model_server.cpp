// The inference client against a model server of the user's: an Ollama-style stand-in on loopback for the ways
// such servers differ and fail, and the address rules. The real llama-server as such a server is tested in
// tests/real_server.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/agents/agents.hpp"
#include "ai/http/http.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "ollama_stand_in.hpp"

namespace zenfold::ai {
namespace {

using namespace std::chrono_literals;
using test::OllamaStandIn;

constexpr const char* kKey = "sk-zenfold-test-7f3a9c";

std::uint16_t unused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0: the system picks a free port, which is read back and then left unused.
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(EndpointAddress, CanonicalFormAndRefusals)
{
    struct Case
    {
        const char* typed;
        const char* canonical; // nullptr: refused
        const char* reason = "";
    };
    const std::vector<Case> cases = {
        {"http://localhost:11434", "http://localhost:11434/v1"},
        {"  http://LocalHost:11434/v1/ ", "http://localhost:11434/v1"},
        {"HTTPS://Models.Example.com/openai/v1", "https://models.example.com/openai/v1"},
        {"https://models.example.com/openai", "https://models.example.com/openai/v1"},
        {"http://[::1]:8080", "http://[::1]:8080/v1"},
        {"http://192.168.1.20:1234/v1", "http://192.168.1.20:1234/v1"},
        {"", nullptr, "it is empty"},
        {"localhost:11434", nullptr, "http:// or https://"},
        {"ftp://models.example.com", nullptr, "http:// or https://"},
        {"https://user:sk-123@models.example.com", nullptr, "not in the address"},
        {"https://models.example.com/v1?key=sk-123", nullptr, "query"},
        {"https://models.example.com/v1#x", nullptr, "fragment"},
        {"http://", nullptr, ""},
    };
    for (const auto& c : cases) {
        auto url = canonical_endpoint_url(c.typed);
        if (c.canonical != nullptr) {
            ASSERT_TRUE(url.ok()) << c.typed << ": " << url.error();
            EXPECT_EQ(*url, c.canonical) << c.typed;
        } else {
            ASSERT_FALSE(url.ok()) << c.typed << " -> " << *url;
            EXPECT_TRUE(url.error().starts_with("Invalid model server address: ")) << url.error();
            EXPECT_NE(url.error().find(c.reason), std::string::npos) << url.error();
        }
    }
}

TEST(EndpointAddress, PrivateAddressesForPlainHttp)
{
    for (const char* ip : {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.7",
                           "169.254.1.1", "100.64.0.1", "100.127.255.254", "::1", "fd00::1", "fc12::3", "fe80::1",
                           "fe80::1%eth0", "::ffff:192.168.1.1"}) {
        EXPECT_TRUE(http::is_private_address(ip)) << ip;
    }
    for (const char* ip : {"0.0.0.0", "8.8.8.8", "172.15.0.1", "172.32.0.1", "192.169.0.1", "100.128.0.1",
                           "100.63.255.255", "2001:db8::1", "::ffff:8.8.8.8", "::", "not an address", ""}) {
        EXPECT_FALSE(http::is_private_address(ip)) << ip;
    }
}

class ModelServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server_.start();
        log::set_line_stream(log_);
    }
    void TearDown() override
    {
        log::set_line_stream(std::cout);
        // Whatever happened, the key was never written to the log.
        EXPECT_EQ(log_.str().find(kKey), std::string::npos) << log_.str();
    }

    LlamaServerClient client(std::string model = "llama3.2:latest", std::optional<std::string> key = std::nullopt,
                             std::chrono::seconds timeout = 300s) const
    {
        auto made = LlamaServerClient::for_endpoint(Endpoint{server_.url(), std::move(model), std::move(key), timeout});
        EXPECT_TRUE(made.ok()) << made.error();
        return *made;
    }

    static Result<std::string> file_one(const LlamaServerClient& client, const std::string& content = "Total: 10 EUR")
    {
        auto summary = summarize_with_ai(client, "invoice_march.pdf", "pdf", "PDF", 2048, content);
        if (!summary) {
            return summary;
        }
        return categorize_with_ai(client, "invoice_march.pdf", "pdf", *summary, {"Work", "Invoices", "Other"},
                                  "Ann, freelancer");
    }

    std::size_t requests_to(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    OllamaStandIn server_;
    std::ostringstream log_;
};

// The same two questions reach it with the chosen model and the key; its extra answer fields are ignored, no
// health check is asked (it has none), and a server that cannot count tokens is not asked to again.
TEST_F(ModelServer, AFileIsFiledThroughIt)
{
    server_.require_key(kKey);
    const auto with_key = client("qwen2.5:7b", std::string(kKey));

    auto models = with_key.list_models();
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(*models, (std::vector<std::string>{"llama3.2:latest", "qwen2.5:7b"}));
    EXPECT_TRUE(with_key.check_chat().ok());

    server_.clear_requests();
    // Long enough to be measured in tokens, which this server cannot do.
    const std::string long_text(4000, 'x');
    for (int file = 0; file < 2; ++file) {
        auto category = file_one(with_key, long_text);
        ASSERT_TRUE(category.ok()) << category.error();
        EXPECT_EQ(*category, "Invoices");
    }
    EXPECT_EQ(requests_to("/health"), 0U);
    EXPECT_EQ(requests_to("/v1/chat/completions"), 4U);
    EXPECT_LE(requests_to("/tokenize"), 1U);
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey) << request.path;
        if (request.path == "/v1/chat/completions") {
            EXPECT_EQ(request.body["model"], "qwen2.5:7b");
        }
    }
}

// Each fault ends in an error that says what went wrong in the user's words, never with the key.
TEST_F(ModelServer, FaultsAreReportedInWords)
{
    struct Case
    {
        const char* what;
        std::function<void(OllamaStandIn&)> arrange;
        std::string model;
        std::optional<std::string> key;
        std::chrono::seconds timeout;
        const char* error;
        // What a caller decides on: the kind, and the status of a refusal.
        ErrorKind kind;
        long status = 0;
    };
    const std::vector<Case> cases = {
        {"no key", [](OllamaStandIn& s) { s.require_key(kKey); }, "llama3.2:latest", std::nullopt, 300s,
         "The model server wants an API key (401 Unauthorized)", ErrorKind::Status, 401},
        {"wrong key", [](OllamaStandIn& s) { s.require_key(kKey); }, "llama3.2:latest", std::string("sk-wrong"), 300s,
         "The model server refused the API key (401 Unauthorized)", ErrorKind::Status, 401},
        {"unknown model", [](OllamaStandIn&) {}, "mistral", std::nullopt, 300s,
         "The model server answered 404 Not Found", ErrorKind::Status, 404},
        {"another shape", [](OllamaStandIn& s) { s.set_fault(OllamaStandIn::Fault::WrongShape); }, "llama3.2:latest",
         std::nullopt, 300s, "Failed to parse chat response: invalid type: string, expected a sequence",
         ErrorKind::Other},
        {"still loading", [](OllamaStandIn& s) { s.set_fault(OllamaStandIn::Fault::Loading, 5); }, "llama3.2:latest",
         std::nullopt, 300s, "The model server answered 503 Service Unavailable", ErrorKind::Status, 503},
        {"no progress",
         [](OllamaStandIn& s) {
             ::setenv("ZENFOLD_STALL_SECONDS", "1", 1);
             s.set_fault(OllamaStandIn::Fault::Slow, 0, "", 3000ms);
         },
         "llama3.2:latest", std::nullopt, 300s, "The model made no progress for 1 s", ErrorKind::Stalled},
    };
    for (const auto& c : cases) {
        OllamaStandIn server;
        server.start();
        c.arrange(server);
        auto made = LlamaServerClient::for_endpoint(Endpoint{server.url(), c.model, c.key, c.timeout});
        ASSERT_TRUE(made.ok());
        auto category = file_one(*made);
        ASSERT_FALSE(category.ok()) << c.what;
        EXPECT_TRUE(category.error().starts_with(c.error)) << c.what << ": " << category.error();
        EXPECT_EQ(category.error().find(kKey), std::string::npos);
        EXPECT_EQ(category.error_kind(), c.kind) << c.what;
        EXPECT_EQ(category.error_status(), c.status) << c.what;
        EXPECT_EQ(model_server_loading(category), c.status == 503) << c.what;
    }
    ::unsetenv("ZENFOLD_STALL_SECONDS");

    // The page's connection test shows the server's own explanation.
    auto nameless = client("");
    auto checked = nameless.check_chat();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "The model server answered 400 Bad Request: model is required");

    auto gone = LlamaServerClient::for_endpoint(
        Endpoint{"http://127.0.0.1:" + std::to_string(unused_port()), "m", std::nullopt});
    ASSERT_TRUE(gone.ok());
    auto unreachable = gone->list_models();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(unreachable.error().starts_with("Could not reach the model server: ")) << unreachable.error();
    EXPECT_EQ(unreachable.error_kind(), ErrorKind::Unreachable);
}

// A short Retry-After is waited out once; a long one makes later files skip the server until it has passed.
TEST_F(ModelServer, BusyServerIsGivenTheTimeItAsksFor)
{
    const auto patient = client();
    server_.set_fault(OllamaStandIn::Fault::Busy, 1, "1");
    auto category = file_one(patient);
    ASSERT_TRUE(category.ok()) << category.error();
    EXPECT_EQ(requests_to("/v1/chat/completions"), 3U);

    server_.clear_requests();
    server_.set_fault(OllamaStandIn::Fault::Busy, 1, "120");
    auto busy = file_one(patient);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "The model server is busy (429 Too Many Requests); it asks to wait 120 s");
    EXPECT_EQ(busy.error_status(), 429);
    auto later = file_one(patient);
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(later.error().starts_with("The model server asked to wait; ")) << later.error();
    EXPECT_EQ(requests_to("/v1/chat/completions"), 1U);
}

// What one client learns of a server holds for the clients that share its state, and for no other.
TEST_F(ModelServer, TheBackOffHoldsForClientsThatShareTheState)
{
    const auto app = AppHandle::create({});
    const Endpoint endpoint{server_.url(), "llama3.2:latest", std::nullopt};
    auto first = LlamaServerClient::for_endpoint(endpoint, inference_state(app));
    ASSERT_TRUE(first.ok());
    server_.set_fault(OllamaStandIn::Fault::Busy, 1, "120");
    ASSERT_FALSE(file_one(*first).ok());
    EXPECT_EQ(requests_to("/v1/chat/completions"), 1U);

    auto sharing = LlamaServerClient::for_endpoint(endpoint, inference_state(app));
    auto waits = file_one(*sharing);
    ASSERT_FALSE(waits.ok());
    EXPECT_TRUE(waits.error().starts_with("The model server asked to wait; ")) << waits.error();
    EXPECT_EQ(requests_to("/v1/chat/completions"), 1U);

    auto own = LlamaServerClient::for_endpoint(endpoint);
    auto asked = file_one(*own);
    EXPECT_TRUE(asked.ok()) << asked.error();
    EXPECT_EQ(requests_to("/v1/chat/completions"), 3U);
}

// Plain HTTP goes only to loopback and private addresses, judged by the address connected to. The test runs in a
// network namespace of its own, where ZENFOLD_TEST_PUBLIC_ADDRESS (an address that is not private) sits on the
// loopback interface; elsewhere it is skipped.
TEST_F(ModelServer, PlainHttpToAnAddressThatIsNotPrivateIsRefused)
{
    const char* address = std::getenv("ZENFOLD_TEST_PUBLIC_ADDRESS");
    if (address == nullptr) {
        GTEST_SKIP() << "runs in a network namespace of its own (see the CTest of the same name)";
    }
    OllamaStandIn public_server;
    public_server.start(address);
    auto made = LlamaServerClient::for_endpoint(Endpoint{public_server.url(), "llama3.2:latest", std::string(kKey)});
    ASSERT_TRUE(made.ok());
    for (const auto& error : {made->list_models().error(), file_one(*made).error()}) {
        EXPECT_TRUE(error.starts_with("Refused to use the model server: plain HTTP is allowed only to this computer "
                                      "and private networks, and " +
                                      std::string(address) + " is neither; use https://"))
            << error;
    }
    EXPECT_EQ(made->list_models().error_kind(), ErrorKind::NotAllowed);
    EXPECT_TRUE(public_server.requests().empty());
}

// HTTPS is verified against the system's certificates: a server with a certificate of its own making gets
// nothing, the key included.
TEST_F(ModelServer, HttpsWithACertificateNobodyVouchesForIsRefused)
{
    const auto folder = std::filesystem::temp_directory_path() / ("zenfold-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto certificate = folder / "cert.pem";
    const auto private_key = folder / "key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                private_key.string() + " -out " + certificate.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    OllamaStandIn tls_server;
    tls_server.start("127.0.0.1", certificate, private_key);
    auto made = LlamaServerClient::for_endpoint(Endpoint{tls_server.url(), "llama3.2:latest", std::string(kKey)});
    ASSERT_TRUE(made.ok());
    auto models = made->list_models();
    ASSERT_FALSE(models.ok());
    EXPECT_TRUE(models.error().starts_with("Could not reach the model server: SSL peer certificate")) << models.error();
    EXPECT_TRUE(tls_server.requests().empty());
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zenfold::ai
