#pragma once

// Runs `zenfold-cli serve` as a child process with its own HOME, and talks to it in JSON lines.

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pipeline_support.hpp"

extern char** environ;

namespace zenfold::testing {

class ServeProcess
{
public:
    // Starts the host; its diagnostic lines are kept and can be waited for.
    ServeProcess(const std::filesystem::path& executable, const std::filesystem::path& home,
                 const std::map<std::string, std::string>& environment = {})
    {
        // A host that died must show up as a failed call, not end the caller.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        int err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Spawned, not forked: a forked copy of this threaded test would set the environment (and allocate)
        // before exec, which can hang on a lock another thread held at the fork.
        std::vector<std::string> variables;
        std::map<std::string, std::string> set = environment;
        set["HOME"] = home.string();
        set["XDG_DATA_HOME"] = (home / "data").string();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (set.count(text.substr(0, text.find('='))) == 0) {
                variables.push_back(text);
            }
        }
        for (const auto& [name, value] : set) {
            variables.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::string program = executable.string();
        std::string command = "serve";
        std::vector<char*> argv{program.data(), command.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A group of its own, so that whatever the host leaves behind can be ended with it (below).
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
            pid_ = pid;
            group_ = pid;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        to_child_ = in[1];
        replies_ = fdopen(out[0], "r");
        err_fd_ = err[0];
        reader_ = std::thread([this] { read_errors(); });
        // Its output is read all the time, as a real client does: a host whose events nobody reads would block
        // on a full pipe.
        output_reader_ = std::thread([this] { read_output(); });
    }

    ~ServeProcess()
    {
        if (pid_ > 0) {
            kill_now();
        }
        // What the host left in its group, such as a child it started that outlives it.
        if (group_ > 0) {
            kill(-group_, SIGKILL);
        }
        resume_reading();
        if (reader_.joinable()) {
            reader_.join();
        }
        if (output_reader_.joinable()) {
            output_reader_.join();
        }
        if (replies_ != nullptr) {
            fclose(replies_);
        }
    }

    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // Sends one request and returns its reply ({"id":..,"ok":..} or {"id":..,"error":..}); events in between are
    // kept in events().
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object())
    {
        const int id = ++next_id_;
        const std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
        if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("the host does not read its input");
        }
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [&] { return answers_.contains(id) || output_ended_; });
        auto found = answers_.find(id);
        if (found == answers_.end()) {
            throw std::runtime_error("the host ended before replying to " + command);
        }
        nlohmann::json reply = std::move(found->second);
        answers_.erase(found);
        return reply;
    }

    // Sends one request without waiting for its reply (a later call() skips it); its id, for answer().
    int post(const std::string& command, const nlohmann::json& args = nlohmann::json::object())
    {
        const int id = ++next_id_;
        const std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
        [[maybe_unused]] auto written = write(to_child_, line.data(), line.size());
        return id;
    }

    // The reply to a posted request, once it has come (null when the output ended without it).
    nlohmann::json answer(int id)
    {
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [&] { return answers_.contains(id) || output_ended_; });
        auto found = answers_.find(id);
        return found == answers_.end() ? nlohmann::json() : found->second;
    }

    // Stops reading the host's output, as a client that is busy elsewhere does, until resume_reading(): the pipe
    // fills and stays full.
    void stop_reading()
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
    }
    void resume_reading()
    {
        {
            std::lock_guard lock(mutex_);
            reading_ = true;
        }
        resumed_.notify_all();
    }

    // Ends the input, so the host runs its exit handling, and waits for it.
    int finish()
    {
        close(to_child_);
        to_child_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // The host's process id, while it runs.
    pid_t pid() const { return pid_; }

    void kill_now()
    {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (to_child_ >= 0) {
            close(to_child_);
            to_child_ = -1;
        }
    }

    std::string log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool wait_for_log(const std::string& part, std::size_t times = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return wait_until([&] { return count_of(log(), part) >= times; }, timeout);
    }
    // The events received so far.
    std::vector<nlohmann::json> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void read_output()
    {
        char* text = nullptr;
        std::size_t capacity = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                resumed_.wait(lock, [&] { return reading_; });
            }
            if (getline(&text, &capacity, replies_) <= 0) {
                break;
            }
            auto line = nlohmann::json::parse(text, nullptr, false);
            std::lock_guard lock(mutex_);
            if (line.is_object() && line.contains("event")) {
                events_.push_back(std::move(line));
            } else if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
                const int id = line["id"].get<int>();
                answers_[id] = std::move(line);
                answered_.notify_all();
            }
        }
        free(text);
        std::lock_guard lock(mutex_);
        output_ended_ = true;
        answered_.notify_all();
    }

    void read_errors()
    {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(err_fd_, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex_);
            log_.append(buffer, static_cast<std::size_t>(got));
        }
        close(err_fd_);
    }

    pid_t pid_ = -1;
    pid_t group_ = -1;
    int to_child_ = -1;
    FILE* replies_ = nullptr;
    int err_fd_ = -1;
    int next_id_ = 0;
    std::thread reader_;
    std::thread output_reader_;
    // Guards log_, events_, answers_, output_ended_ and reading_.
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::condition_variable resumed_;
    bool reading_ = true;
    std::string log_;
    std::vector<nlohmann::json> events_;
    std::map<int, nlohmann::json> answers_;
    bool output_ended_ = false;
};

} // namespace zenfold::testing
