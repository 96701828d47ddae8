/*
 * Turns launch at login on and off by writing or removing a desktop entry in the user's autostart
 * folder. The operations look the file up afresh through entry_path, so no state is kept in memory
 * and an entry deleted by hand counts as off. Enabling builds the Exec line with
 * desktop_exec_value, writes a partial file and renames it into place.
 */
#include "shell/shell.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "lib/environment.hpp"
#include "lib/os_error.hpp"

namespace zenfold::shell {
namespace {

constexpr const char* kEntryName = "zenfold.desktop";

} // namespace

std::string desktop_exec_value(const std::filesystem::path& executable)
{
    // Exec quoting: the argument in double quotes, with ", `, $ and \ escaped by a backslash; then the
    // desktop-entry string escapes, which double every backslash; '%' starts a field code, so it is doubled.
    std::string quoted = "\"";
    for (const char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    // The string escapes come second because they must also cover the backslashes added by the
    // quoting: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b".
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '\n') {
            // A raw line break would end the key's line in the entry.
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value;
}

XdgLoginItem::XdgLoginItem(std::filesystem::path executable) : executable_(std::move(executable)) {}

Result<std::filesystem::path> XdgLoginItem::entry_path()
{
    std::filesystem::path base = env_path("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset and falls back to ~/.config.
    if (base.empty() || !base.is_absolute()) {
        const std::filesystem::path home = env_path("HOME");
        if (home.empty()) {
            return fail("Failed to find the autostart folder: HOME is not set");
        }
        base = home / ".config";
    }
    return base / "autostart" / kEntryName;
}

Result<void> XdgLoginItem::enable()
{
    auto entry = entry_path();
    if (!entry) {
        return fail(entry);
    }
    std::error_code error;
    std::filesystem::create_directories(entry->parent_path(), error);
    if (error) {
        return fail("Failed to create the autostart folder: " + os_error(error));
    }
    // Written beside the entry and renamed over it, so a session that starts meanwhile never reads half of it.
    const std::filesystem::path partial = entry->string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Version=1.0\n"
            << "Name=" << kProductName << "\n"
            << "Comment=Start " << kProductName << " at login\n"
            << "Exec=" << desktop_exec_value(executable_) << "\n"
            << "StartupNotify=false\n"
            << "Terminal=false\n";
        // Flushing here makes a write error, such as a full disk, show in the stream state before
        // the rename.
        out.flush();
        if (!out) {
            // errno is read first, since the removal can change it.
            const std::string reason = os_error(errno);
            std::filesystem::remove(partial, error);
            return fail("Failed to write the autostart entry: " + reason);
        }
    }
    std::filesystem::rename(partial, *entry, error);
    if (error) {
        // A separate code keeps the rename's error for the message.
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return fail("Failed to write the autostart entry: " + os_error(error));
    }
    return {};
}

Result<void> XdgLoginItem::disable()
{
    auto entry = entry_path();
    if (!entry) {
        return fail(entry);
    }
    std::error_code error;
    // Removing a missing file sets no error, so disabling twice succeeds.
    std::filesystem::remove(*entry, error);
    if (error) {
        return fail("Failed to remove the autostart entry: " + os_error(error));
    }
    return {};
}

Result<bool> XdgLoginItem::is_enabled()
{
    auto entry = entry_path();
    if (!entry) {
        return fail(entry);
    }
    std::error_code error;
    const bool present = std::filesystem::is_regular_file(*entry, error);
    // A missing entry can set an error too, but it only means not enabled.
    if (error && error != std::errc::no_such_file_or_directory) {
        return fail("Failed to read the autostart entry: " + os_error(error));
    }
    return present;
}

} // namespace zenfold::shell
