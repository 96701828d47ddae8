#include <memory>
#include <string>

#include <curl/curl.h>

#include "ai/agents/agents.hpp"

#include "lib/environment.hpp"

namespace zenfold::ai {
namespace {

struct UrlFree
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartFree
{
    void operator()(char* part) const { curl_free(part); }
};
using Part = std::unique_ptr<char, PartFree>;

// Null stands for a part the address does not have, which is what the checks below test for. The
// string comes from libcurl and has to go back through curl_free, hence the owning type.
Part part(CURLU* url, CURLUPart which)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK) {
        return Part(nullptr);
    }
    return Part(value);
}

Result<std::string> refuse(const std::string& reason)
{
    return fail("Invalid model server address: " + reason);
}

} // namespace

Result<std::string> canonical_endpoint_url(std::string_view text)
{
    std::string trimmed(text);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
        trimmed.pop_back();
    }
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
        trimmed.erase(trimmed.begin());
    }
    if (trimmed.empty()) {
        return refuse("it is empty");
    }
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://") && !trimmed.starts_with("HTTP://") &&
        !trimmed.starts_with("HTTPS://")) {
        return refuse("it must start with http:// or https://");
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) {
        return refuse("it is not a web address");
    }
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) {
        return refuse("put the API key in its own field, not in the address");
    }
    if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT)) {
        return refuse("it must not hold a query (?) or a fragment (#)");
    }
    Part scheme = part(url.get(), CURLUPART_SCHEME);
    Part host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || *host == '\0') {
        return refuse("it has no host");
    }
    std::string canonical = std::string(scheme.get()) + "://";
    canonical += ascii_lower(host.get());
    // With no flags the parser reports a port only when the address names one, so no default port
    // is added.
    if (Part port = part(url.get(), CURLUPART_PORT)) {
        canonical += ":" + std::string(port.get());
    }
    Part path = part(url.get(), CURLUPART_PATH);
    std::string path_text = path ? path.get() : "/";
    // A bare "/" shrinks to nothing and becomes "/v1"; "/v1/" becomes "/v1" and gets no second
    // suffix.
    while (!path_text.empty() && path_text.back() == '/') {
        path_text.pop_back();
    }
    if (!path_text.ends_with("/v1")) {
        path_text += "/v1";
    }
    return canonical + path_text;
}

} // namespace zenfold::ai
