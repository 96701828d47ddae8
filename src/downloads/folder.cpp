// Where the user's Downloads folder is. user-dirs.dirs is read here rather than through GLib's
// g_get_user_special_dir, which gives the same answer but keeps the first answer of the process (reloading it is not
// thread-safe), so a folder changed in the file, or a home changed by a test, would not be seen.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "downloads/detail.hpp"
#include "downloads/downloads.hpp"

namespace zenfold::downloads {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";

// The value of XDG_DOWNLOAD_DIR in the file's shell-like syntax: `XDG_DOWNLOAD_DIR="$HOME/Downloads"` or an
// absolute path in quotes; a backslash escapes the next character. None when the line is absent or malformed.
std::optional<fs::path> read_entry(const fs::path& file, const fs::path& home)
{
    std::ifstream in(file);
    std::optional<fs::path> found;
    for (std::string line; std::getline(in, line);) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with(kKey)) {
            continue;
        }
        rest.remove_prefix(kKey.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with("=\"")) {
            continue;
        }
        rest.remove_prefix(2);
        fs::path base;
        if (rest.starts_with("$HOME")) {
            rest.remove_prefix(5);
            if (!rest.empty() && rest.front() != '/' && rest.front() != '"') {
                continue;
            }
            base = home;
        } else if (!rest.starts_with('/')) {
            continue;
        }
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(rest[i]);
            }
        }
        if (!closed) {
            continue;
        }
        // The last valid line wins, as in the shell that the file is written for.
        found = base.empty() ? fs::path(value) : fs::path(base.string() + value);
    }
    return found;
}

} // namespace

Result<fs::path> downloads_folder(const AppHandle& app)
{
    auto home = app.home_dir();
    if (!home) {
        return fail(home);
    }
    fs::path config_home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config_home = xdg;
    } else {
        config_home = *home / ".config";
    }
    if (auto entry = read_entry(config_home / "user-dirs.dirs", *home)) {
        const fs::path folder = entry->lexically_normal();
        // Pointing the entry at the home folder is how the entry is switched off.
        if (folder != home->lexically_normal() && folder != (*home / "").lexically_normal()) {
            return folder;
        }
    }
    return *home / "Downloads";
}

bool is_in_progress_name(std::string_view name)
{
    return std::any_of(
        detail::kInProgressSuffixes.begin(), detail::kInProgressSuffixes.end(), [name](std::string_view suffix) {
            if (name.size() < suffix.size()) {
                return false;
            }
            const std::string_view end = name.substr(name.size() - suffix.size());
            return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            });
        });
}

} // namespace zenfold::downloads
