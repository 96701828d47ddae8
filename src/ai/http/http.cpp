/*
 * Performs one blocking HTTP exchange with libcurl and reports either an answer or the kind of
 * failure. perform checks the global setup, configures a fresh handle, runs it and translates the
 * outcome. While it runs, libcurl calls back for header lines, body pieces, progress and the
 * connected address; these callbacks share one Exchange. A callback that ends the transfer first
 * records why, and perform looks at those records before libcurl's own code, which would only say
 * that a callback gave up.
 */
#include "ai/http/http.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "lib/environment.hpp"

namespace zenfold::ai::http {
namespace {

// A model server of the user's that does not even accept the connection within this time is treated as
// unreachable, rather than holding the file for the whole request limit.
constexpr long kModelServerConnectTimeoutSeconds = 10;
// Applies only to requests that allow redirects; the others follow none.
constexpr long kMaxRedirects = 10;

// Lives on perform's stack for one transfer and owns none of what it points to. The callbacks
// write the flags, and perform reads them once the transfer has ended.
struct Exchange
{
    // Lets collect_header ask for the status and the URL in the middle of the transfer.
    CURL* curl = nullptr;
    const Watch* watch = nullptr;
    Response* response = nullptr;
    // The head being collected; a new status line starts it afresh.
    Head head;
    // Set before the transfer for a model server reached without TLS; only then does check_peer
    // restrict the address.
    bool plain_http_remote = false;
    bool refused_address = false;
    std::string refused_ip;
    bool cancelled = false;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target)
{
    auto* exchange = static_cast<Exchange*>(target);
    const std::string_view piece(data, size * count);
    if (exchange->watch->on_body) {
        if (!exchange->watch->on_body(piece)) {
            exchange->cancelled = true;
            // Any other count than the one handed over makes the library end the transfer.
            return 0;
        }
        return piece.size();
    }
    // Checked before appending, so the stored body never grows past the limit, though it may reach
    // it exactly. Bodies handed to on_body are not counted.
    if (exchange->response->body.size() + piece.size() > kMaxBodyBytes) {
        exchange->too_large = true;
        return 0;
    }
    // Pieces are added to whatever the caller's Response already holds; perform does not clear it.
    exchange->response->body.append(piece);
    return piece.size();
}

// Called by the library about once a second even while nothing arrives: the place to notice that the caller no
// longer wants the answer (the server stopped making progress, its process ended, or the user said so).
int watch_transfer(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* exchange = static_cast<Exchange*>(target);
    const Watch& watch = *exchange->watch;
    if (watch.keep_going && !watch.keep_going()) {
        exchange->cancelled = true;
        // Any value other than zero makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

std::optional<long> parse_retry_after(std::string_view value)
{
    value = ascii_trim(value);
    // An empty value would pass the digits test below and make std::stol throw.
    if (value.empty()) {
        return std::nullopt;
    }
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Ten or more digits are capped, so std::stol cannot overflow even where long has 32 bits:
        // "1234567890" gives 999999999, while "120" gives 120.
        if (value.size() > 9) {
            return 999999999L;
        }
        return std::stol(std::string(value));
    }
    const std::string date(value);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    // curl_getdate returns -1 for a text it cannot read as a date.
    if (when < 0) {
        return std::nullopt;
    }
    const time_t now = ::time(nullptr);
    // A date 30 seconds ahead gives 30; one already past gives 0 rather than a negative wait.
    return when > now ? static_cast<long>(when - now) : 0L;
}

// A head arrives line by line: the status line starts it, a blank line ends it.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target)
{
    auto* exchange = static_cast<Exchange*>(target);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // One transfer can bring several heads, for instance one per redirect. Starting over keeps
    // fields of an earlier answer out of the next.
    if (line.starts_with("HTTP/")) {
        exchange->head = Head{};
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        Head& head = exchange->head;
        curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &head.status);
        char* url = nullptr;
        curl_easy_getinfo(exchange->curl, CURLINFO_EFFECTIVE_URL, &url);
        // The URL string belongs to the curl handle, so it is copied. Null is replaced first,
        // because a std::string must not be assigned from a null pointer.
        head.url = url != nullptr ? url : "";
        if (const std::string* retry_after = head.find("Retry-After")) {
            exchange->response->retry_after = parse_retry_after(*retry_after);
        }
        // "Text/HTML; charset=utf-8" is stored as "text/html". Without a semicolon find returns
        // npos and the whole value is taken.
        if (const std::string* type = head.find("Content-Type")) {
            exchange->response->content_type =
                ascii_lower(ascii_trim(std::string_view(*type).substr(0, type->find(';'))));
        }
        // Runs at the end of each head, before that answer's body, so the caller can stop before
        // any of it is delivered.
        if (exchange->watch->on_head && !exchange->watch->on_head(head)) {
            exchange->cancelled = true;
            return 0;
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return length;
    }
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // A value of nothing but blanks has no first character to cut from and becomes empty.
    // Otherwise " text\r\n" has first 1 and last 4, which gives the 4 characters of "text".
    value = first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
    exchange->head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return length;
}

// Runs once the connection stands and before the request is sent.
int check_peer(void* target, char* ip, char*, int, int)
{
    auto* exchange = static_cast<Exchange*>(target);
    // A host name says nothing about where it leads, so the numeric address of the connection
    // decides. It is the server's own address because perform switches proxies off for plain HTTP
    // to a model server.
    if (exchange->plain_http_remote && !is_private_address(ip)) {
        exchange->refused_address = true;
        exchange->refused_ip = ip;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

ErrorKind kind_of(CURLcode code)
{
    switch (code) {
    // libcurl uses this one code for the whole time limit, the connect limit and the low-speed
    // limit, so the kind alone does not tell them apart.
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorKind::Unreachable;
    default:
        return ErrorKind::Other;
    }
}

struct CurlFree
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

// Header names are compared without regard to case, and the first match wins if a name is
// repeated. The pointer leads into fields and is valid only while those stay unchanged.
const std::string* Head::find(std::string_view name) const
{
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : fields) {
        if (key.size() == wanted.size() && ascii_lower(key) == wanted) {
            return &value;
        }
    }
    return nullptr;
}

bool ready()
{
    static std::once_flag once;
    static bool initialised = false;
    // Concurrent first callers wait here until the one setup has finished. A failure is remembered
    // and not tried again.
    std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return initialised;
}

bool is_private_address(const std::string& ip)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x7F000000, 8) ||  // 127.0.0.0/8 loopback
               in(0x0A000000, 8) ||  // 10.0.0.0/8
               in(0xAC100000, 12) || // 172.16.0.0/12
               in(0xC0A80000, 16) || // 192.168.0.0/16
               in(0xA9FE0000, 16) || // 169.254.0.0/16 link-local
               in(0x64400000, 10);   // 100.64.0.0/10 shared address space
    }
    in6_addr v6{};
    // A link-local address may carry its interface ("fe80::1%eth0").
    const std::string without_zone = ip.substr(0, ip.find('%'));
    // Text that is neither an IPv4 nor an IPv6 address counts as not private, so check_peer
    // refuses it.
    if (::inet_pton(AF_INET6, without_zone.c_str(), &v6) != 1) {
        return false;
    }
    const unsigned char* b = v6.s6_addr;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) {
        return true;
    }
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMappedPrefix, 12) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, b + 12, text, sizeof text);
        return is_private_address(text);
    }
    // The first mask ignores the lowest bit, so both fc and fd match. The second looks at the top
    // two bits of the next byte and accepts fe80 up to febf.
    return (b[0] & 0xFE) == 0xFC ||                 // fc00::/7 unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80); // fe80::/10 link-local
}

std::optional<Error> perform(const Request& request, Response& response, const Watch& watch)
{
    if (!ready()) {
        return Error{ErrorKind::Other, "Failed to create HTTP client", "Failed to create HTTP client"};
    }
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) {
        return Error{ErrorKind::Other, "Failed to create HTTP client", "Failed to create HTTP client"};
    }
    CURL* curl = handle.get();
    Exchange exchange;
    exchange.curl = curl;
    exchange.watch = &watch;
    exchange.response = &response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // several threads are running.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
    if (watch.keep_going) {
        // Progress calls are off by default; without this line watch_transfer would never run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.follow_https_redirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // A redirect to plain HTTP ends in an error instead of being followed.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    } else {
        // The key and the documents go only to the address the user gave.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const bool https = request.url.starts_with("https://");
    if (request.reach == Reach::Loopback || (request.reach == Reach::ModelServer && !https)) {
        // The asterisk matches every host and so overrides any proxy set in the environment. For
        // plain HTTP to a model server, check_peer would otherwise see the proxy's address.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    if (request.reach == Reach::ModelServer) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kModelServerConnectTimeoutSeconds);
        exchange.plain_http_remote = !https;
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_peer);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
    }
    if (request.low_speed_bytes > 0) {
        // Ends a transfer that stays below this rate for the whole window, which catches a stalled
        // download without limiting its total time.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
    }
    if (!request.user_agent.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    }
    if (request.receive_buffer > 0) {
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.receive_buffer);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);

    std::unique_ptr<curl_slist, ListFree> headers;
    // Appending returns the head of the list, so ownership is given up before the call and taken
    // back after it. libcurl copies each line, so the text passed in need not outlive the call.
    const auto add_header = [&headers](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
    std::string authorization;
    if (request.bearer != nullptr && !request.bearer->empty()) {
        authorization = "Authorization: Bearer " + *request.bearer;
        add_header(authorization.c_str());
    }
    if (request.body != nullptr) {
        add_header("Content-Type: application/json");
        // No "100 Continue" round trip before larger bodies.
        add_header("Expect:");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so the caller's string must stay unchanged until perform
        // returns. Its size is given separately, so it is not measured up to a zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    for (const auto& line : request.headers) {
        add_header(line.c_str());
    }
    if (headers) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }
    const CURLcode code = curl_easy_perform(curl);
    // An HTTP error status such as 404 is still CURLE_OK here, because only failures of the
    // transfer itself count as errors.
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    }
    headers.reset();
    // The handle is declared before the buffer and the Exchange it points to, so at the end of the
    // scope it would be destroyed after them. Releasing it here avoids that.
    handle.reset();
    // The header held the key; clear it before its memory is reused.
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (code == CURLE_OK) {
        return std::nullopt;
    }
    if (exchange.cancelled) {
        return Error{ErrorKind::Stopped, "the request was stopped", "the request was stopped"};
    }
    if (exchange.too_large) {
        std::string text = "the answer is larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB";
        return Error{ErrorKind::Other, text, text};
    }
    if (exchange.refused_address) {
        std::string text = "plain HTTP is allowed only to this computer and private networks, and " +
                           exchange.refused_ip + " is neither; use https://";
        return Error{ErrorKind::NotAllowed, text, text};
    }
    // The buffer, when filled, says more than the general description of the code. text joins
    // both, while detail holds only the more specific one; with an empty buffer they are equal.
    std::string description = curl_easy_strerror(code);
    std::string text = description;
    std::string detail = description;
    if (error_buffer[0] != '\0') {
        text += ": ";
        text += error_buffer;
        detail = error_buffer;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
            detail.pop_back();
        }
    }
    return Error{kind_of(code), std::move(text), std::move(detail)};
}

} // namespace zenfold::ai::http
