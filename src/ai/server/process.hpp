#pragma once

// How the supervisor runs programs: its child llama-server and the small system programs it asks about a
// leftover server. Internal to the server module.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
// Boost 1.81's Process v2 on std::filesystem uses boost::optional and Boost's type traits without including
// them (its Boost.Filesystem configuration brings them in).
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/process/v2/process.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"
#include "lib/unique_fd.hpp"

namespace zenfold::ai::process {

// The first executable file named `name` in the folders of PATH (Boost 1.81's own search does not build on
// std::filesystem).
std::filesystem::path find_on_path(std::string_view name);

struct ProgramRun
{
    bool ran = false;
    std::string error;  // why it could not be run
    std::string output; // its standard output
};

std::optional<std::string> read_file(const std::filesystem::path& path);
Result<void> write_pid_file(const std::filesystem::path& path, int pid);

// "exit code 1, no signal" / "no exit code, signal 9", for the log.
std::string describe_status(int status);
// "exit code 1" or "signal 9": the short form for the one-line report of a child that died.
std::string short_status(int status);

// The last lines a child wrote to its standard output and error, in the order they arrived. Each stream keeps
// its own unfinished line; overlong lines are cut, so the tail stays small whatever the child writes.
class OutputTail
{
public:
    static constexpr std::size_t kMaxLineBytes = 1000;

    // Returns the lines this chunk completed, so a caller can look at each line once as it arrives.
    std::vector<std::string> add(int stream, std::string_view chunk);
    // The unfinished lines count too once the child is gone.
    void finish();
    const std::deque<std::string>& lines() const { return lines_; }

private:
    void push(std::string line);

    std::array<std::string, 2> partial_;
    std::deque<std::string> lines_;
};

// A log line without the time stamp and level letter that llama-server puts in front ("0.00.458.363 E "), so
// that the same failure reads the same at every start.
std::string without_stamp(const std::string& line);

// The line that says best why a child ended: the first of its last lines that speaks of an error or a failure,
// else its last non-empty line; without llama-server's time stamp.
std::string exit_reason(const std::deque<std::string>& lines);

// The child's environment: the application's own, with the given variables set (replacing any of the same
// name).
class ChildEnvironment
{
public:
    explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    // The entries may hold a secret (the server's key): cleared before their memory is reused.
    ~ChildEnvironment();

    // In the form exec takes: a list ended by a null pointer.
    char* const* entries() const { return const_cast<char* const*>(pointers_.data()); }

private:
    std::vector<std::string> entries_;
    std::vector<const char*> pointers_;
};

struct SpawnOptions
{
    const ChildEnvironment* environment = nullptr; // the application's own when absent
    bool capture_output = false;                   // standard output into a pipe, else to /dev/null
    bool capture_errors = false;                   // standard error likewise
    // The child gets SIGKILL when the thread that started it ends, which covers Zenfold being killed or crashing
    // without its exit handling. The supervisor's threads live as long as the application's runtime, which
    // outlives every child it starts.
    bool kill_with_parent = false;
};

// A started child: its PID, which only the caller reaps, and the read ends of the pipes it writes to.
struct SpawnedChild
{
    pid_t pid = -1;
    UniqueFd output;
    UniqueFd errors;
};

// Starts `executable` (a path) with `args`, standard input on /dev/null and no other descriptor of ours. Starts
// it without fork: a forked copy of this threaded process may find a lock taken for ever by a thread that is not
// there (an allocator's, a sanitizer's, an event loop's) and never reach exec. "No such file or directory" and
// the like when it cannot be started.
Result<SpawnedChild> spawn(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const SpawnOptions& options);

// Runs a program (a path, or a name found on PATH) with standard input and error on /dev/null, collects its
// standard output and waits for it; its exit status is not looked at. With an environment, the program gets
// that one; with a limit, a program still running after it is killed, and what it wrote so far is its output.
boost::asio::awaitable<ProgramRun> run_program(std::string name, std::vector<std::string> args,
                                               const ChildEnvironment* environment = nullptr,
                                               std::optional<std::chrono::seconds> limit = std::nullopt);

} // namespace zenfold::ai::process
