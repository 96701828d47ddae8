#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

#include "lib/environment.hpp"

namespace zenfold::shell {
namespace {

bool is_scheme_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

} // namespace

const std::vector<Grant>& permission_table()
{
    // One grant for both windows: every shell service there is. Not granted, and so refused: the key-value store,
    // child processes, HTTP from pages (no shipped page uses it) and any file-system access, which no service offers.
    static const std::vector<Grant> table = [] {
        std::vector<Grant> grants;
        for (std::string_view name : service_names()) {
            grants.push_back(Grant{name});
        }
        return grants;
    }();
    return table;
}

const std::vector<std::string>& granted_windows()
{
    static const std::vector<std::string> windows{"main", "settings"};
    return windows;
}

Result<void> check_permission(std::string_view window, std::string_view service)
{
    const auto& windows = granted_windows();
    if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
        return fail(std::string(service) + " not allowed: window `" + std::string(window) +
                    "` has no shell permissions");
    }
    const auto& table = permission_table();
    if (std::none_of(table.begin(), table.end(), [&](const Grant& grant) { return grant.service == service; })) {
        return fail(std::string(service) + " not allowed: not in the permission table");
    }
    return {};
}

Result<void> check_open_url(std::string_view url)
{
    auto refuse = [&] {
        return fail("shell:open_url not allowed for " + std::string(url) +
                    ": only http, https, mailto and tel addresses and " + kMakerSite + " may be opened");
    };
    if (url.find_first_of(" \t\r\n") != std::string_view::npos) {
        return refuse();
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(url[0])) == 0 ||
        !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        return refuse();
    }
    const std::string scheme = ascii_lower(url.substr(0, colon));
    const std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        // A web address names a host: "https:" alone or "https:///x" is not one.
        if (!rest.starts_with("//") || rest.size() < 3 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
            return refuse();
        }
        return {};
    }
    if ((scheme == "mailto" || scheme == "tel") && !rest.empty()) {
        return {};
    }
    return refuse();
}

Result<void> check_open_path(const std::filesystem::path& path, const std::filesystem::path& home)
{
    auto refuse = [&] {
        return fail("shell:open_path not allowed for " + path.string() +
                    ": only direct entries of the home folder may be opened");
    };
    std::string text = path.string();
    std::string base = home.string();
    while (base.size() > 1 && base.ends_with('/')) {
        base.pop_back();
    }
    if (base.empty() || !home.is_absolute()) {
        return refuse();
    }
    if (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (!text.starts_with(prefix)) {
        return refuse();
    }
    const std::string name = text.substr(prefix.size());
    // "." and ".." would match a one-level pattern by their spelling, but they name the home folder itself and
    // its parent, not an entry in it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return refuse();
    }
    return {};
}

} // namespace zenfold::shell
