/*
 * Runs real programs to check what a child process inherits, how a failed start is reported and
 * how its output comes back. Two tests go through the run_program coroutine on a thread with all
 * signals blocked; the third calls spawn directly, reads both streams and reaps the child itself.
 */
#include "ai/server/process.hpp"

#include <csignal>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace zenfold::ai::process {
namespace {

// Runs a program the way the supervisor does, from a thread that blocks every signal: the child must not inherit
// that, nor a descriptor it was not given.
ProgramRun run_from_a_runtime_like_thread(std::string name, std::vector<std::string> args)
{
    ProgramRun run;
    std::thread runner([&] {
        // A child inherits the mask of the thread that starts it, so blocking here puts
        // run_program to the test without changing the test's own thread.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, run_program(std::move(name), std::move(args)), boost::asio::use_future);
        // Returns once the coroutine has finished, so the get() below does not wait.
        io.run();
        run = done.get();
    });
    runner.join();
    return run;
}

TEST(ChildProcess, StartsWithNoSignalBlockedAndNoneOfOurDescriptors)
{
    // A descriptor that is not closed on exec, as asio's own pipes are not.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The script looks for this number under its own /proc entry, so the pipe must stay open until
    // the run is over.
    const std::string leaked = std::to_string(ends[1]);
    const ProgramRun run = run_from_a_runtime_like_thread(
        "sh",
        {"-c", "grep SigBlk /proc/self/status; [ -e /proc/$$/fd/" + leaked +
                   " ] && echo inherited || echo not inherited; read line && echo stdin has data || echo stdin empty"});
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(run.ran) << run.error;
    EXPECT_NE(run.output.find("SigBlk:\t0000000000000000"), std::string::npos) << run.output;
    // "inherited" alone would match both outcomes, so the whole phrase is searched for.
    EXPECT_NE(run.output.find("not inherited"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stdin empty"), std::string::npos) << run.output;
}

TEST(ChildProcess, AProgramThatCannotRunSaysWhy)
{
    struct Case
    {
        std::string name;
        std::string error;
    };
    // A missing path, a bare name to be looked up, and a directory, which exists but cannot be
    // executed.
    for (const Case& c :
         {Case{"/nonexistent/program", "No such file or directory"},
          Case{"zenfold-no-such-program", "No such file or directory"}, Case{"/tmp", "Permission denied"}}) {
        const ProgramRun run = run_from_a_runtime_like_thread(c.name, {});
        EXPECT_FALSE(run.ran) << c.name;
        EXPECT_NE(run.error.find(c.error), std::string::npos) << c.name << ": " << run.error;
    }
}

TEST(ChildProcess, SpawnHandsBackBothStreams)
{
    SpawnOptions options;
    options.capture_output = true;
    options.capture_errors = true;
    options.kill_with_parent = true;
    auto child = spawn("/bin/sh", {"-c", "echo out; echo err >&2"}, options);
    ASSERT_TRUE(child) << child.error();
    const auto read_all = [](int fd) {
        std::string text;
        char buffer[256];
        // Reads until end of file, which comes only when no process holds the write end any more.
        // Reading one stream after the other is fine here because each carries a few bytes.
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    };
    EXPECT_EQ(read_all(child->output.get()), "out\n");
    EXPECT_EQ(read_all(child->errors.get()), "err\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    // The exit code has a meaning only after a normal exit, so that is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace zenfold::ai::process
