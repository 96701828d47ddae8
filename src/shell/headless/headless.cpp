/*
 * Stands in for a desktop where there is none: a window is just a label with a size, kept in a map
 * under a mutex, and opening or closing one also updates the application handle's list. Dialogs
 * are answered before the call returns, without a user. Opening an address does start a real
 * program, through spawn_detached, which launches it and leaves a background thread to wait for
 * its end.
 */
#include "shell/headless/headless.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/log.hpp"
#include "lib/os_error.hpp"

extern char** environ;

namespace zenfold::shell {

HeadlessPlatform::HeadlessPlatform(AppHandle app) : app_(std::move(app)) {}

Result<void> HeadlessPlatform::create_window(const WindowSpec& spec)
{
    std::lock_guard lock(mutex_);
    if (sizes_.contains(spec.label)) {
        return fail("a window with the label `" + spec.label + "` already exists");
    }
    sizes_[spec.label] = Size{spec.width, spec.height};
    // Called with the lock held, so the map and the handle's list change together.
    app_.add_window(spec.label);
    return {};
}

Result<Size> HeadlessPlatform::window_inner_size(const std::string& label)
{
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(label);
    if (it == sizes_.end()) {
        return fail("window `" + label + "` is not open");
    }
    return it->second;
}

Result<void> HeadlessPlatform::set_window_size(const std::string& label, Size size)
{
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(label);
    if (it == sizes_.end()) {
        return fail("window `" + label + "` is not open");
    }
    it->second = size;
    return {};
}

Result<void> HeadlessPlatform::close_window(const std::string& label)
{
    std::lock_guard lock(mutex_);
    if (sizes_.erase(label) == 0) {
        return fail("window `" + label + "` is not open");
    }
    app_.remove_window(label);
    return {};
}

void HeadlessPlatform::open_dialog(const std::string&, const OpenDialogOptions&, PathsAnswer answer)
{
    // An empty optional, which is distinct from an empty list of paths.
    answer(std::optional<std::vector<std::string>>());
}

void HeadlessPlatform::message_dialog(const std::string&, const std::optional<std::string>& title,
                                      const std::string& message, MessageKind, std::function<void()> done)
{
    log::line(title ? *title + ": " + message : message);
    done();
}

void HeadlessPlatform::question_dialog(const std::string&, const std::optional<std::string>&, const std::string&,
                                       QuestionKind, std::function<void(bool)> answer)
{
    // With nobody to ask, each question counts as declined.
    answer(false);
}

Result<void> HeadlessPlatform::open_uri(const std::string& uri)
{
    return spawn_detached("xdg-open", {uri});
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args)
{
    // argv needs writable strings, so the arguments are copied. The vector must not change once
    // the pointers are taken. No shell is involved, so a URI needs no quoting.
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The opened application may outlive Zenfold: it gets none of Zenfold's descriptors and no blocked signal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes descriptors from 3 up; standard output and error stay shared with the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the empty signal mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. Success means only that the
    // program was started.
    if (error != 0) {
        return fail("Failed to start " + program + ": " + os_error(error));
    }
    // Reaped in the background so it leaves no zombie; its outcome is the opened application's business.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, which is then simply repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

} // namespace zenfold::shell
