#include "ai/server/process.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/server/server.hpp"
#include "lib/environment.hpp"
#include "lib/os_error.hpp"

extern char** environ;

namespace zenfold::ai::process {
namespace asio = boost::asio;
namespace bp = boost::process::v2;

std::filesystem::path find_on_path(std::string_view name)
{
    if (name.find('/') != std::string_view::npos) {
        return ::access(std::string(name).c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        folders.remove_prefix(colon + 1);
    }
}

asio::awaitable<ProgramRun> run_program(std::string name, std::vector<std::string> args,
                                        const ChildEnvironment* environment, std::optional<std::chrono::seconds> limit)
{
    ProgramRun run;
    auto executor = co_await asio::this_coro::executor;
    const auto executable = find_on_path(name);
    if (executable.empty()) {
        run.error = os_error(ENOENT);
        co_return run;
    }
    asio::readable_pipe output(executor);
    boost::system::error_code ec;
    auto child = environment != nullptr
                     ? launch(executor, ec, executable, args, bp::process_stdio{nullptr, output, nullptr},
                              ChildEnvironment::Use{environment})
                     : launch(executor, ec, executable, args, bp::process_stdio{nullptr, output, nullptr});
    if (ec) {
        run.error = os_error(ec);
        co_return run;
    }
    run.ran = true;
    // The child is reaped only by the wait below, so its PID cannot name another process while the timer may
    // still fire; `finished` is set once the wait is done.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(executor);
    if (limit) {
        timer.expires_after(*limit);
        // At the limit the child is killed and its output no longer read: a pipe asio makes is inherited by any
        // program another thread starts meanwhile, and such a program would hold the output open after the
        // child is gone. The handler runs on this coroutine's executor, and `finished` is set before `output`
        // goes.
        timer.async_wait([pid = child.id(), finished, &output](boost::system::error_code timer_error) {
            if (!timer_error && !*finished) {
                ::kill(pid, SIGKILL);
                boost::system::error_code ignored;
                output.close(ignored);
            }
        });
    }
    co_await asio::async_read(output, asio::dynamic_buffer(run.output), asio::as_tuple(asio::use_awaitable));
    co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    *finished = true;
    timer.cancel();
    child.detach();
    co_return run;
}

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

Result<void> write_pid_file(const std::filesystem::path& path, int pid)
{
    const std::string text = std::to_string(pid);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (written != static_cast<ssize_t>(text.size())) {
        return fail(written < 0 ? os_error(write_errno) : "short write");
    }
    if (!closed) {
        return fail(os_error(errno));
    }
    return {};
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status)) + ", no signal";
    }
    if (WIFSIGNALED(status)) {
        return "no exit code, signal " + std::to_string(WTERMSIG(status));
    }
    return "no exit code, no signal";
}

std::string short_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "unknown status";
}

std::vector<std::string> OutputTail::add(int stream, std::string_view chunk)
{
    std::vector<std::string> completed;
    std::string& partial = partial_[stream];
    for (char c : chunk) {
        if (c == '\n') {
            completed.push_back(partial);
            push(std::exchange(partial, std::string()));
        } else if (c != '\r' && partial.size() < kMaxLineBytes) {
            partial.push_back(c);
        }
    }
    return completed;
}

void OutputTail::finish()
{
    for (auto& partial : partial_) {
        if (!partial.empty()) {
            push(std::exchange(partial, std::string()));
        }
    }
}

void OutputTail::push(std::string line)
{
    if (lines_.size() == kServerOutputLinesKept) {
        lines_.pop_front();
    }
    lines_.push_back(std::move(line));
}

std::string without_stamp(const std::string& line)
{
    std::size_t at = 0;
    while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) != 0 || line[at] == '.')) {
        ++at;
    }
    if (at == 0 || at + 2 >= line.size() || line[at] != ' ' || line[at + 2] != ' ' ||
        std::isupper(static_cast<unsigned char>(line[at + 1])) == 0) {
        return line;
    }
    return line.substr(at + 3);
}

std::string exit_reason(const std::deque<std::string>& lines)
{
    for (const auto& raw : lines) {
        const std::string line = without_stamp(raw);
        const std::string lower = ascii_lower(line);
        if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos) {
            return line;
        }
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->empty()) {
            return without_stamp(*it);
        }
    }
    return "no output";
}

ChildEnvironment::ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set)
{
    const auto named = [](std::string_view entry, const std::string& name) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced =
            std::any_of(set.begin(), set.end(), [&](const auto& pair) { return named(text, pair.first); });
        if (!replaced) {
            entries_.emplace_back(text);
        }
    }
    for (const auto& [name, value] : set) {
        entries_.push_back(name + "=" + value);
    }
    for (const auto& entry : entries_) {
        pointers_.push_back(entry.c_str());
    }
    pointers_.push_back(nullptr);
}

ChildEnvironment::~ChildEnvironment()
{
    for (auto& entry : entries_) {
        std::fill(entry.begin(), entry.end(), '\0');
    }
}

} // namespace zenfold::ai::process
