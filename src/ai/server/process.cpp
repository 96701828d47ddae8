/*
 * Starts child programs with posix_spawn, runs short ones to their end, and digests what a child
 * leaves behind: its output, wait status and PID file. spawn() is the base: it prepares arguments,
 * streams and environment in the parent and returns the PID with the read ends of the captured
 * pipes. run_program builds on it, reading all output first and reaping the child afterwards. For
 * a longer-lived child, OutputTail cuts the stream chunks into lines and keeps the latest ones,
 * from which exit_reason picks one to show. The caller of spawn() must reap the child.
 */
#include "ai/server/process.hpp"

#include <algorithm>
#include <array>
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
#include <spawn.h>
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
    // A name with a slash is a path already, so the PATH folders are not searched, as in a shell.
    if (name.find('/') != std::string_view::npos) {
        return ::access(std::string(name).c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = folders.find(':');
        // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
        const std::string_view folder = folders.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        // X_OK also succeeds for a directory that may be entered, so the file type is checked as
        // well.
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        folders.remove_prefix(colon + 1);
    }
}

// The name and arguments are taken by value and live in the coroutine frame. The environment is
// only a pointer, so its object must stay alive until the coroutine has spawned the child.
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
    SpawnOptions options;
    options.environment = environment;
    options.capture_output = true;
    auto spawned = spawn(executable, args, options);
    if (!spawned) {
        run.error = spawned.error();
        co_return run;
    }
    // release() hands the descriptor over to the asio pipe, leaving one owner to close it.
    asio::readable_pipe output(executor, spawned->output.release());
    bp::basic_process<asio::any_io_executor> child(executor, spawned->pid);
    // This means only that the program started; the exit status is not recorded.
    run.ran = true;
    // The child is reaped only by the wait below, so its PID cannot name another process while the timer may
    // still fire; `finished` is set once the wait is done.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(executor);
    if (limit) {
        timer.expires_after(*limit);
        // At the limit the child is killed and its output no longer read: a program the child started may hold
        // the output open after the child is gone. The handler runs on this coroutine's executor, and `finished`
        // is set before `output` goes.
        timer.async_wait([pid = child.id(), finished, &output](boost::system::error_code timer_error) {
            // Both tests are needed: cancelling the timer cannot recall a handler that has expired
            // and is already queued, and that one arrives without an error. The flag then keeps it
            // from signalling a PID that has been reaped.
            if (!timer_error && !*finished) {
                ::kill(pid, SIGKILL);
                boost::system::error_code ignored;
                output.close(ignored);
            }
        });
    }
    // Reading comes before waiting, because a child that fills the pipe blocks until someone
    // drains it and would never exit. End of file arrives as an error code, which as_tuple returns
    // as a value instead of throwing; output read before the limit is kept.
    co_await asio::async_read(output, asio::dynamic_buffer(run.output), asio::as_tuple(asio::use_awaitable));
    co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    *finished = true;
    timer.cancel();
    child.detach();
    co_return run;
}

namespace {

// One standard stream of the child: into a pipe whose ends are closed on exec and are not standard descriptors
// (so that the child's own can be set up in any order), or to /dev/null.
struct ChildStream
{
    int target = -1;
    bool captured = false;
    UniqueFd read;
    UniqueFd write;

    Result<void> open_pipe()
    {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            return fail(os_error(errno));
        }
        read = UniqueFd(ends[0]);
        write = UniqueFd(ends[1]);
        for (UniqueFd* end : {&read, &write}) {
            // When the application itself runs with a standard stream closed, pipe2 can return a
            // descriptor from 0 to 2. The child's stream setup would overwrite it before it is
            // used, so it is duplicated to the lowest free number from 3 up.
            if (end->get() <= STDERR_FILENO) {
                UniqueFd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
                if (!moved.valid()) {
                    return fail(os_error(errno));
                }
                *end = std::move(moved);
            }
        }
        return {};
    }
};

// The parent death signal is set by util-linux's setpriv, which then executes the program: posix_spawn cannot
// set it, and code run between fork and exec is what the spawning avoids. Without setpriv the child is started
// all the same; a server left behind is then ended by the next start, which finds its PID file.
const std::filesystem::path& setpriv_program()
{
    // The search happens once, on first use, and the result is kept, even an empty one; later
    // changes to PATH have no effect.
    static const std::filesystem::path found = find_on_path("setpriv");
    return found;
}

// Pairs the init and destroy calls of the two spawn objects, so that each early return in spawn()
// releases them. Copying is disabled because a copy would destroy the same objects twice.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

} // namespace

Result<SpawnedChild> spawn(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const SpawnOptions& options)
{
    // Checked here so that a missing program reads the same whether or not setpriv goes first.
    if (::access(executable.c_str(), X_OK) != 0) {
        return fail(os_error(errno));
    }
    std::filesystem::path program = executable;
    std::vector<std::string> words;
    // The command becomes "setpriv --pdeathsig KILL -- program args". setpriv replaces itself with
    // the program, so the PID stays the same. Linux sends the death signal when the thread that
    // created the child ends, so that thread must last as long as the child should.
    if (options.kill_with_parent && !setpriv_program().empty()) {
        program = setpriv_program();
        for (const char* word : {"setpriv", "--pdeathsig", "KILL", "--"}) {
            words.emplace_back(word);
        }
    }
    words.push_back(executable.string());
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must not change from here until posix_spawn
    // returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::array<ChildStream, 2> streams;
    streams[0].target = STDOUT_FILENO;
    streams[0].captured = options.capture_output;
    streams[1].target = STDERR_FILENO;
    streams[1].captured = options.capture_errors;
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (ChildStream& stream : streams) {
        if (!stream.captured) {
            posix_spawn_file_actions_addopen(&setup.actions_, stream.target, "/dev/null", O_WRONLY, 0);
            continue;
        }
        if (auto opened = stream.open_pipe(); !opened) {
            return fail(opened.error());
        }
        // The duplicate on the target number does not inherit close-on-exec, so it survives into
        // the program while the original pipe ends do not.
        posix_spawn_file_actions_adddup2(&setup.actions_, stream.write.get(), stream.target);
    }
    // The child performs the actions in the order they were added. This one must come last:
    // earlier, it would close the pipe ends that the dup2 actions still need.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
    // The child starts with no signal blocked, whatever the starting thread blocks, so that it can be asked to
    // stop.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes_, &none);
    // The mask set above is ignored unless this flag is present.
    posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGMASK);

    char* const* environment = options.environment != nullptr ? options.environment->entries() : environ;
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environment);
    // posix_spawn returns the error number directly, so errno is not consulted.
    if (error != 0) {
        return fail(os_error(error));
    }
    SpawnedChild child;
    child.pid = pid;
    // Only the read ends leave this function. The parent's write ends go with the local streams;
    // if one stayed open, the reader would never see end of file. A stream that was not captured
    // yields an empty descriptor.
    child.output = std::move(streams[0].read);
    child.errors = std::move(streams[1].read);
    return child;
}

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The input stream is tested, not the text stream: copying an empty file sets the fail bit on
    // the latter, yet it should read as an empty string, not as a failure.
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
    // Saved at once, because the close that follows may change errno.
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

// Takes the raw status from wait, not an exit code. On Linux 256 gives "exit code 1, no signal"
// and 9 gives "no exit code, signal 9". The WIF test has to come first, as each value is
// meaningful only for its own kind of ending.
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

// Each stream has its own unfinished line, so chunks of the two may alternate: "lo" followed by
// "ad\n" on one stream completes "load" whatever the other sent in between. Returns just the lines
// this chunk completed, which are also added to the kept tail.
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

// Meant for the end of the output: text without a final newline joins the tail here. Called
// earlier, it would split a line in two.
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
    // The oldest line leaves before the new one enters, so the tail does not grow past its limit.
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
    // The first line that speaks of an error wins, even if others follow; without one, the last
    // line that is not empty is used.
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

// Copies the current environment without the names in set, then appends those with their new
// values. The object must outlive the spawn call that uses its pointers.
ChildEnvironment::ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set)
{
    const auto named = [](std::string_view entry, const std::string& name) {
        // The equals sign must follow the name directly, so replacing "PATH" leaves "PATHEXT=..."
        // alone.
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
    // Pointers are taken only once the entries are complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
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
