// process_file: the app's side of the reader processes. A pool of readers, each serving one file at a time, started
// on demand, kept for the next files and ended after a while without work; a reader that fails a file is ended and
// the file is described without its content.

#include "file_processor/file_processor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_processor/detail.hpp"
#include "file_processor/reader_protocol.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "lib/os_error.hpp"
#include "lib/utf8.hpp"

extern char** environ;

namespace zenfold::file_processor {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::Frame;
using detail::FrameKind;

// A reader's answer may not hold more than this in all (its lines and its result).
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024 * 1024;
// Pages of one file whose recognition extends its time limit (the reader recognises no more). Each adds one and a
// half times the reader's own limit per page: drawing the page and finding its orientation come before it.
constexpr int kMaxRecognisedPages = 3;

// "20 s", "1.5 s", "250 ms".
std::string duration_text(std::chrono::milliseconds time)
{
    const auto ms = time.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    return text + " s";
}

// Why a reader process ended, from its wait status, as the end of "the reader ...".
std::string ending_text(int status)
{
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU) {
            return "went over its CPU time limit";
        }
        if (signal == SIGKILL) {
            return "was killed (SIGKILL)";
        }
        const char* name = sigabbrev_np(signal);
        return std::string("crashed (") + (name != nullptr ? std::string("SIG") + name : std::to_string(signal)) + ")";
    }
    return "ended";
}

// The reason a reader gave for stopping, for the log line: one short line of text, since whatever the reader
// sends may have been written by a document that took it over.
std::string fault_text(const std::string& reason)
{
    const bool plain = !reason.empty() && reason.size() <= 200 && utf8::valid_utf8(reason) &&
                       reason.find_first_of("\r\n") == std::string::npos;
    return plain ? reason : "failed";
}

struct DiagnosticLine
{
    bool error = false;
    std::string text;
};

// What became of one file sent to a reader.
struct Answer
{
    std::optional<Result<ProcessedFile>> result; // absent when the reader failed the file
    std::vector<DiagnosticLine> lines;
    std::string failure; // when the result is absent: how the reader failed, as the end of "the reader ..."
    bool reader_ended = false;
};

// One reader process and the app's end of its connection. Ends the process when destroyed.
class ReaderProcess
{
public:
    static Result<std::unique_ptr<ReaderProcess>> start(const fs::path& executable, const ReaderSettings& settings)
    {
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            return fail(errno_text(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Nothing on standard input; whatever a library prints goes to standard error, never into a host's
        // protocol on standard output; the connection is descriptor 3; nothing else of ours is inherited.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // What the reader loads before it locks itself down: the languages of text recognition, and the time a page
        // may take.
        std::string name = "zenfold-reader";
        std::string languages = "--ocr-languages=";
        for (const std::string& code : settings.ocr_languages) {
            languages += (languages.back() == '=' ? "" : "+") + code;
        }
        std::string page_time = "--page-time-limit-ms=" + std::to_string(settings.page_time_limit.count());
        std::array<char*, 4> argv{name.data(), languages.data(), page_time.data(), nullptr};
        // Text recognition on one thread: Tesseract's OpenMP threads wait for each other by spinning, which took
        // more than half of a page's processor time for the same text, time the model server and the other readers
        // on this machine need. The OpenMP runtime reads this when it loads, so it is set at the start.
        std::vector<char*> environment;
        std::string one_thread = "OMP_THREAD_LIMIT=1";
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::string_view(*variable).starts_with("OMP_THREAD_LIMIT=")) {
                continue;
            }
            environment.push_back(*variable);
        }
        environment.push_back(one_thread.data());
        environment.push_back(nullptr);
        pid_t pid = 0;
        const int error =
            ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (error != 0) {
            ::close(ends[0]);
            return fail(errno_text(error));
        }
        return std::unique_ptr<ReaderProcess>(new ReaderProcess(pid, ends[0]));
    }

    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    ~ReaderProcess()
    {
        if (!ended_) {
            end();
        }
        ::close(fd_);
    }

    // Sends one path and waits for the answer until `limit` has passed, and `page_limit` more for each page whose
    // text it recognises (at most kMaxRecognisedPages, whatever the reader says).
    Answer read(const fs::path& path, std::chrono::milliseconds limit, std::chrono::milliseconds page_limit,
                const ReadingProgressSink& progress)
    {
        Answer answer;
        auto deadline = Clock::now() + limit;
        auto allowed = limit;
        int pages_seen = 0;
        int last_page = -1;
        if (!detail::send_all(fd_, detail::frame_bytes(FrameKind::Request, path.native()))) {
            return fail_with(answer, ending_text(end()));
        }
        std::size_t received = 0;
        while (true) {
            Frame frame;
            switch (detail::take_frame(buffer_, frame)) {
            case detail::Parsed::Malformed:
                end();
                return fail_with(answer, "sent a malformed answer");
            case detail::Parsed::Complete:
                if (frame.kind == FrameKind::Progress) {
                    auto moved = detail::decode_progress(frame.payload);
                    if (!moved) {
                        end();
                        return fail_with(answer, "sent a malformed answer");
                    }
                    if (moved->page != last_page && pages_seen < kMaxRecognisedPages) {
                        last_page = moved->page;
                        ++pages_seen;
                        deadline += page_limit * 3 / 2;
                        allowed += page_limit * 3 / 2;
                    }
                    if (progress) {
                        progress(*moved);
                    }
                    continue;
                }
                if (take(answer, frame)) {
                    return answer;
                }
                continue;
            case detail::Parsed::Incomplete:
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                end();
                return fail_with(answer, "took longer than " + duration_text(allowed));
            }
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (polled < 0 && errno != EINTR) {
                return fail_with(answer, ending_text(end()));
            }
            if (polled <= 0) {
                continue;
            }
            const ssize_t count = ::recv(fd_, chunk_.get(), kChunkBytes, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return fail_with(answer, ending_text(end()));
            }
            received += static_cast<std::size_t>(count);
            if (received > kMaxAnswerBytes) {
                end();
                return fail_with(answer, "sent a malformed answer");
            }
            buffer_.append(chunk_.get(), static_cast<std::size_t>(count));
        }
    }

    Clock::time_point last_used() const { return last_used_; }
    void touch() { last_used_ = Clock::now(); }

private:
    ReaderProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    static Answer& fail_with(Answer& answer, std::string failure)
    {
        answer.result.reset();
        answer.failure = std::move(failure);
        answer.reader_ended = true;
        return answer;
    }

    // Takes one frame into the answer; true when it was the last.
    bool take(Answer& answer, Frame& frame)
    {
        switch (frame.kind) {
        case FrameKind::Line:
        case FrameKind::ErrorLine:
            answer.lines.push_back({frame.kind == FrameKind::ErrorLine, std::move(frame.payload)});
            return false;
        case FrameKind::Described:
        case FrameKind::Failed: {
            if (frame.payload.empty()) {
                break;
            }
            const bool retiring = (static_cast<unsigned char>(frame.payload[0]) & detail::kRetiring) != 0;
            std::string_view body = std::string_view(frame.payload).substr(1);
            if (frame.kind == FrameKind::Failed) {
                answer.result.emplace(Result<ProcessedFile>::failure(std::string(body)));
            } else if (auto file = detail::decode_processed_file(body)) {
                answer.result.emplace(std::move(*file));
            } else {
                break;
            }
            if (retiring || !buffer_.empty()) {
                end();
                answer.reader_ended = true;
            }
            return true;
        }
        case FrameKind::Fault:
            end();
            fail_with(answer, fault_text(frame.payload));
            return true;
        case FrameKind::Request:
        case FrameKind::Progress:
            break;
        }
        end();
        fail_with(answer, "sent a malformed answer");
        return true;
    }

    // Kills the process and collects it; its wait status. A process that had already ended keeps its own status.
    int end()
    {
        if (ended_) {
            return status_;
        }
        ended_ = true;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        return status_;
    }

    static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

    pid_t pid_;
    int fd_;
    bool ended_ = false;
    int status_ = 0;
    std::string buffer_;
    std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    Clock::time_point last_used_ = Clock::now();
};

fs::path reader_executable(const ReaderSettings& settings)
{
    if (!settings.executable.empty()) {
        return settings.executable;
    }
    if (const char* override_path = std::getenv("ZENFOLD_READER"); override_path != nullptr && *override_path) {
        return override_path;
    }
    return own_executable_dir() / "zenfold-reader";
}

std::size_t reader_limit(const ReaderSettings& settings)
{
    if (settings.max_readers > 0) {
        return settings.max_readers;
    }
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

} // namespace

namespace detail {

// The readers of one Readers object; its idle readers and its idle-reader thread end with it.
class ReaderPool
{
public:
    explicit ReaderPool(const ReaderSettings& settings) : settings_(settings) {}
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    ~ReaderPool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        idle_changed_.notify_all();
        if (reaper_.joinable()) {
            reaper_.join();
        }
    }

    // The answer of a reader for one file; `failure` set when no reader could give one.
    Answer read(const fs::path& path, const ReadingProgressSink& progress)
    {
        std::unique_ptr<ReaderProcess> reader;
        ReaderSettings settings;
        {
            std::unique_lock lock(mutex_);
            slot_free_.wait(lock, [&] { return busy_ < reader_limit(settings_); });
            ++busy_;
            settings = settings_;
            if (!idle_.empty()) {
                reader = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!reader) {
            const fs::path executable = reader_executable(settings);
            auto started = ReaderProcess::start(executable, settings);
            if (!started) {
                release(nullptr, false);
                Answer answer;
                answer.failure = "could not be started (" + executable.string() + ": " + started.error() + ")";
                return answer;
            }
            reader = std::move(*started);
            std::lock_guard lock(mutex_);
            ++running_;
            ++started_;
        }
        Answer answer = reader->read(path, settings.time_limit, settings.page_time_limit, progress);
        const bool ended = answer.reader_ended;
        if (ended) {
            reader.reset();
        } else {
            reader->touch();
        }
        release(std::move(reader), ended);
        return answer;
    }

    void configure(const ReaderSettings& settings)
    {
        bool other_executable = false;
        {
            std::lock_guard lock(mutex_);
            other_executable = settings.executable != settings_.executable ||
                               settings.ocr_languages != settings_.ocr_languages ||
                               settings.page_time_limit != settings_.page_time_limit;
            settings_ = settings;
        }
        if (other_executable) {
            end_idle();
        }
        slot_free_.notify_all();
        idle_changed_.notify_all();
    }

    void end_idle()
    {
        std::vector<std::unique_ptr<ReaderProcess>> ending;
        {
            std::lock_guard lock(mutex_);
            ending.swap(idle_);
            running_ -= ending.size();
        }
        idle_changed_.notify_all();
    }

    ReaderSettings settings()
    {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    ReaderCounts counts()
    {
        std::lock_guard lock(mutex_);
        return {running_, started_};
    }

private:
    // Gives back the slot of a file; a reader still fit for work goes back to the idle ones. `ended`: the file's
    // reader was ended.
    void release(std::unique_ptr<ReaderProcess> reader, bool ended)
    {
        bool first_idle = false;
        {
            std::lock_guard lock(mutex_);
            --busy_;
            if (ended) {
                --running_;
            }
            if (reader) {
                first_idle = idle_.empty();
                idle_.push_back(std::move(reader));
                if (!reaper_.joinable()) {
                    try {
                        reaper_ = std::thread([this] { end_idle_readers(); });
                    } catch (const std::system_error&) {
                        // No thread to be had: idle readers stay until end_idle or the pool's end.
                    }
                }
            }
        }
        slot_free_.notify_one();
        // The idle-reader thread waits for the reader idle longest; one idle now is only news when none was.
        if (first_idle) {
            idle_changed_.notify_all();
        }
    }

    // Runs for the life of the pool: ends each reader that has been idle for the idle time.
    void end_idle_readers()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (idle_.empty()) {
                idle_changed_.wait(lock);
                continue;
            }
            auto oldest = idle_.front()->last_used();
            for (const auto& reader : idle_) {
                oldest = std::min(oldest, reader->last_used());
            }
            const auto due = oldest + settings_.idle_time;
            if (Clock::now() < due) {
                idle_changed_.wait_until(lock, due);
                continue;
            }
            std::vector<std::unique_ptr<ReaderProcess>> ending;
            const auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (now - (*it)->last_used() >= settings_.idle_time) {
                    ending.push_back(std::move(*it));
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
            running_ -= ending.size();
            lock.unlock();
            ending.clear();
            lock.lock();
        }
    }

    // Guards every member below.
    std::mutex mutex_;
    std::condition_variable slot_free_;
    std::condition_variable idle_changed_;
    ReaderSettings settings_;
    std::vector<std::unique_ptr<ReaderProcess>> idle_;
    std::size_t busy_ = 0;
    std::size_t running_ = 0;
    std::uint64_t started_ = 0;
    bool stopping_ = false;
    // Declared last: it starts with the first idle reader and is joined before the members above go.
    std::thread reaper_;
};

} // namespace detail

Readers::Readers(const ReaderSettings& settings) : pool_(std::make_unique<detail::ReaderPool>(settings)) {}

Readers::~Readers() = default;

void Readers::configure(const ReaderSettings& settings)
{
    pool_->configure(settings);
}

ReaderSettings Readers::settings() const
{
    return pool_->settings();
}

void Readers::end_idle()
{
    pool_->end_idle();
}

ReaderCounts Readers::counts() const
{
    return pool_->counts();
}

std::shared_ptr<Readers> readers(const AppHandle& app)
{
    return app.state_or_emplace<Readers>();
}

Result<ProcessedFile> process_file(Readers& readers, const std::filesystem::path& path)
{
    return process_file(readers, path, nullptr);
}

Result<ProcessedFile> process_file(Readers& readers, const std::filesystem::path& path,
                                   const ReadingProgressSink& progress)
{
    // Plain text needs no parser: it is read here, under the reader's own limits (read_text). Only the kinds that
    // have a document reader or whose text is recognised cost a reader process.
    if (get_processor_for_file(path) == nullptr && !has_image_text(path)) {
        return process_file_unsandboxed(path);
    }
    Answer answer = readers.pool_->read(path, progress);
    if (answer.result) {
        for (const DiagnosticLine& line : answer.lines) {
            if (line.error) {
                log::error_line(line.text);
            } else {
                log::line(line.text);
            }
        }
        return std::move(*answer.result);
    }
    log::error_line("Could not read the content of " + path.string() + ": the reader " + answer.failure +
                    "; filing it by name");
    return detail::describe_without_content(path);
}

} // namespace zenfold::file_processor
