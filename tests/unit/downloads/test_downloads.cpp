// The Downloads monitor through the command table, as the pages drive it: the switch saved with save_config, the
// pipeline started with start_file_watcher, files written into a private Downloads folder by real writers.

#include "downloads/downloads.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/lifecycle.hpp"
#include "downloads/detail.hpp"
#include "file_watcher/file_watcher.hpp"
#include "journal/journal.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline_support.hpp"

namespace zenfold::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Longer than the quiet time and the writer re-check together, with room for a loaded machine.
constexpr auto kPastQuietTime = kQuietTime + 3s;

TEST(InProgressNames, BrowsersAndDownloadToolsNamesAreRecognised)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"report.pdf.part", true}, {"report.pdf.crdownload", true}, {"report.pdf.download", true},
        {"setup.tmp", true},       {"video.mkv.partial", true},     {"linux.iso.!qB", true},
        {"REPORT.PDF.PART", true}, {"linux.iso.!qb", true},         {"report.pdf", false},
        {"partial.pdf", false},    {"notes.tmpl", false},           {"part", false},
    };
    for (const auto& [name, in_progress] : cases) {
        EXPECT_EQ(is_in_progress_name(name), in_progress) << name;
    }
}

detail::FileKey key_of(const fs::path& path)
{
    struct stat info
    {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_dev, info.st_ino};
}

// Only descriptors open for writing count, in this process or another one of the user's; read-only ones and files
// closed again do not.
TEST(Writers, FilesOpenForWritingByAnyOwnProcessAreFound)
{
    test::TempHome home;
    const fs::path folder = home.root();
    for (const char* name : {"written", "read", "both", "closed", "child"}) {
        write_file(folder / name, name);
    }
    const int written = ::open((folder / "written").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int read = ::open((folder / "read").c_str(), O_RDONLY | O_CLOEXEC);
    const int both = ::open((folder / "both").c_str(), O_RDWR | O_CLOEXEC);
    ::close(::open((folder / "closed").c_str(), O_WRONLY | O_CLOEXEC));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Another process of the user's: a shell that opens the file for appending and waits.
    const std::string child_path = (folder / "child").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ready[1], 1);
        ::execl("/bin/sh", "sh", "-c", "exec 3>>\"$0\" && printf 1 && exec sleep 60", child_path.c_str(), nullptr);
        ::_exit(127);
    }
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, '1');

    std::set<detail::FileKey> all;
    for (const char* name : {"written", "read", "both", "closed", "child"}) {
        all.insert(key_of(folder / name));
    }
    EXPECT_EQ(
        detail::open_for_writing(all),
        (std::set<detail::FileKey>{key_of(folder / "written"), key_of(folder / "both"), key_of(folder / "child")}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {written, read, both, ready[0], ready[1]}) {
        ::close(fd);
    }
}

// HOME and XDG_CONFIG_HOME in a temporary folder for one test.
class WithHome : public ::testing::Test
{
protected:
    WithHome() : app_(AppHandle::create({}))
    {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            saved_config_home_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    }
    ~WithHome() override
    {
        if (saved_config_home_) {
            ::setenv("XDG_CONFIG_HOME", saved_config_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    fs::path config_home() const { return home_.home() / ".config"; }
    void user_dirs(const std::string& text) { write_file(config_home() / "user-dirs.dirs", text); }

    testing::TempHome home_;
    testing::LogCapture log_;
    AppHandle app_;
    std::optional<std::string> saved_config_home_;
};

using DownloadsFolder = WithHome;

TEST_F(DownloadsFolder, IsTheXdgEntryElseDownloadsInTheHomeFolder)
{
    const fs::path home = home_.home();
    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {std::nullopt, home / "Downloads"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
         home / "Fetched"},
        {"XDG_DOWNLOAD_DIR=\"/srv/incoming/my files\"\n", "/srv/incoming/my files"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Down\\\"loads\"\n", home / "Down\"loads"},
        // Set to the home folder itself: the entry is switched off.
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home / "Downloads"},
        // Malformed lines are not taken.
        {"XDG_DOWNLOAD_DIR=$HOME/Unquoted\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK\"\n", home / "Downloads"},
    };
    for (const auto& [text, expected] : cases) {
        std::error_code ignored;
        fs::remove(config_home() / "user-dirs.dirs", ignored);
        if (text) {
            user_dirs(*text);
        }
        auto folder = downloads_folder(app_);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, expected) << text.value_or("(no file)");
    }
}

// The whole pipeline as the desktop app runs it, with a private Downloads folder.
class DownloadsMonitor : public WithHome
{
protected:
    DownloadsMonitor() : table_(build_command_table())
    {
        // Owned with the listener, which outlives the test: the fixture's teardown still sends events.
        app_.listen([heard = heard_](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(heard->mutex);
            heard->events.emplace_back(name, payload);
        });
        user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
        fs::create_directories(downloads());
        fs::create_directories(home_.intake());
        for (const char* category : {"Work", "Other"}) {
            fs::create_directories(home_.library() / category);
        }
        config_ = testing::library_config(home_, {"Work", "Other"});
    }
    ~DownloadsMonitor() override
    {
        call("stop_file_watcher");
        app_.join_runtime();
    }

    fs::path downloads() const { return home_.home() / "Fetched"; }

    Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object())
    {
        std::promise<Reply> answered;
        table_.dispatch(name, args, CallContext{app_, "main"},
                        [&answered](Reply reply) { answered.set_value(std::move(reply)); });
        return answered.get_future().get();
    }

    // Saves the configuration through the command the pages use, with the switch as given.
    void save_switch(bool on)
    {
        config_.monitor_downloads = on;
        const Reply saved = call("save_config", {{"config", config::to_json_text(config_)}});
        ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
    }

    // Starts the pipeline with the switch on, as the main window does after onboarding.
    void start_on()
    {
        save_switch(true);
        const Reply started = call("start_file_watcher");
        ASSERT_EQ(started.kind, Reply::Kind::Ok) << started.value.dump();
        ASSERT_TRUE(status(app_).watching) << status(app_).problem.value_or("");
    }

    // The files filed into the category folders so far.
    std::vector<fs::path> filed() const
    {
        std::vector<fs::path> found;
        for (const char* category : {"Work", "Other"}) {
            for (const std::string& name : names_in(home_.library() / category)) {
                found.push_back(home_.library() / category / name);
            }
        }
        return found;
    }

    // The payloads of the events called `name` sent so far, in order.
    std::vector<nlohmann::ordered_json> heard(const std::string& name) const
    {
        std::vector<nlohmann::ordered_json> found;
        std::lock_guard lock(heard_->mutex);
        for (const auto& [event, payload] : heard_->events) {
            if (event == name) {
                found.push_back(payload);
            }
        }
        return found;
    }

    struct Heard
    {
        std::mutex mutex;
        std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    };
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    Dispatcher table_;
    config::Config config_;
};

// Chrome's way: the file is written under ".crdownload" in pieces, then renamed to its own name. Nothing of it
// leaves Downloads before the rename; afterwards it is filed exactly once, whole, with its Downloads path as origin.
TEST_F(DownloadsMonitor, ABrowserDownloadIsFiledOnceAfterItsRenameAndNeverHalfWritten)
{
    start_on();
    const fs::path partial = downloads() / "report.pdf.crdownload";
    std::string content;
    {
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int piece = 0; piece < 8; ++piece) {
            const std::string text = "piece " + std::to_string(piece) + " of the report\n";
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            content += text;
            std::this_thread::sleep_for(800ms);
            // Closed and reopened half way, as a resumed download is: still not filed.
            if (piece == 3) {
                ::close(fd);
                std::this_thread::sleep_for(kQuietTime + 1s);
                EXPECT_TRUE(fs::exists(partial));
                ASSERT_TRUE(filed().empty());
                ASSERT_TRUE(names_in(home_.intake()).empty());
                fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
            }
        }
        ::close(fd);
    }
    EXPECT_TRUE(filed().empty());
    fs::rename(partial, downloads() / "report.pdf");
    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    EXPECT_EQ(read_file(filed().at(0)), content);
    EXPECT_EQ(filed().at(0).filename(), "report.pdf");
    EXPECT_TRUE(names_in(downloads()).empty());
    std::this_thread::sleep_for(1s);
    const auto records = heard(journal::kFileFiledEvent);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("origin"), (downloads() / "report.pdf").string());
    EXPECT_EQ(filed().size(), 1U);
}

// Firefox's way: an empty placeholder under the final name while "name.part" is written (closed between pieces,
// for longer than the quiet time), then the part renamed over the placeholder. Only the whole file is filed, once.
TEST_F(DownloadsMonitor, AFirefoxDownloadIsFiledWholeAndNotItsEmptyPlaceholder)
{
    start_on();
    write_file(downloads() / "scan.pdf", "");
    const fs::path partial = downloads() / "scan.pdf.part";
    std::string content;
    for (int piece = 0; piece < 3; ++piece) {
        const std::string text = "page " + std::to_string(piece) + "\n";
        std::ofstream(partial, std::ios::binary | std::ios::app) << text;
        content += text;
        std::this_thread::sleep_for(kQuietTime / 2 + 1s);
    }
    ASSERT_TRUE(filed().empty());
    EXPECT_TRUE(names_in(home_.intake()).empty());
    fs::rename(partial, downloads() / "scan.pdf");
    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    EXPECT_EQ(read_file(filed().at(0)), content);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(filed().size(), 1U);
    EXPECT_TRUE(names_in(downloads()).empty());
}

// A writer that keeps the file open for 20 s, with pauses longer than the quiet time: the open descriptor alone
// keeps the file in Downloads. It is filed only after the writer closed it and the quiet time passed.
TEST_F(DownloadsMonitor, AFileWrittenInPiecesForTwentySecondsIsNotMovedBeforeItIsDone)
{
    start_on();
    const fs::path path = downloads() / "export.csv";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string content;
    const auto start = std::chrono::steady_clock::now();
    for (int piece = 0; std::chrono::steady_clock::now() - start < 20s; ++piece) {
        const std::string text = "row " + std::to_string(piece) + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        content += text;
        // Mostly short pauses, and twice one longer than the quiet time.
        std::this_thread::sleep_for(piece % 4 == 1 ? kQuietTime + 1500ms : 700ms);
        ASSERT_TRUE(fs::exists(path)) << "moved while its writer still had it open";
    }
    ::close(fd);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, kQuietTime - 100ms);
    EXPECT_EQ(read_file(filed().at(0)), content);
}

// Only new, visible, regular files of the folder itself are filed: what was there before the switch, hidden
// files, names still being written, sub-folders (with what they hold) and symbolic links stay, byte for byte.
TEST_F(DownloadsMonitor, WhatIsNotANewFinishedFileStaysWhereItIs)
{
    write_file(downloads() / "old invoice.pdf", "there before");
    write_file(home_.root() / "elsewhere.txt", "pointed at");
    start_on();

    write_file(downloads() / ".hidden-notes", "hidden");
    write_file(downloads() / "movie.mkv.part", "still coming");
    write_file(downloads() / "setup.tmp", "installer scratch");
    write_file(downloads() / "album" / "track.mp3", "in a sub-folder");
    fs::create_symlink(home_.root() / "elsewhere.txt", downloads() / "link.txt");
    write_file(downloads() / "new.txt", "a new download");
    // An edit of a file that was there before does not make it new.
    write_file(downloads() / "old invoice.pdf", "there before, edited");

    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    EXPECT_EQ(filed().at(0).filename(), "new.txt");
    std::this_thread::sleep_for(kPastQuietTime);
    EXPECT_EQ(filed().size(), 1U);
    EXPECT_EQ(names_in(downloads()), (std::vector<std::string>{".hidden-notes", "album", "link.txt", "movie.mkv.part",
                                                               "old invoice.pdf", "setup.tmp"}));
    EXPECT_EQ(read_file(downloads() / "album" / "track.mp3"), "in a sub-folder");
    EXPECT_EQ(read_file(downloads() / "old invoice.pdf"), "there before, edited");
    EXPECT_TRUE(fs::is_symlink(downloads() / "link.txt"));
    EXPECT_EQ(read_file(home_.root() / "elsewhere.txt"), "pointed at");
}

// Undo puts the file back into Downloads under its name, and there it stays: the monitor knows it filed it.
TEST_F(DownloadsMonitor, UndoReturnsAFileToDownloadsWhereItStays)
{
    start_on();
    write_file(downloads() / "ticket.pdf", "boarding pass");
    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    ASSERT_TRUE(testing::wait_until([&] {
        auto listed = journal::list_filings(app_, 1, 0);
        return listed && listed->size() == 1;
    }));
    auto listed = journal::list_filings(app_, 1, 0);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].at("origin"), (downloads() / "ticket.pdf").string());

    const Reply undone = call("undo_filing", {{"id", (*listed)[0].at("id").get<std::string>()}});
    ASSERT_EQ(undone.kind, Reply::Kind::Ok) << undone.value.dump();
    EXPECT_EQ(undone.value.at("path"), (downloads() / "ticket.pdf").string());
    EXPECT_EQ(read_file(downloads() / "ticket.pdf"), "boarding pass");

    std::this_thread::sleep_for(kPastQuietTime);
    EXPECT_TRUE(filed().empty());
    EXPECT_EQ(read_file(downloads() / "ticket.pdf"), "boarding pass");
    EXPECT_EQ(log_.count("came back to the Downloads folder and stays there"), 1U);
}

// Saving the switch off stops the watch with the save; a file that arrives afterwards stays. On again, new files are
// filed, and the file that arrived while it was off counts as one that was there before.
TEST_F(DownloadsMonitor, TheSwitchTakesEffectWithTheSave)
{
    start_on();
    const std::size_t before = heard(kStatusEvent).size();
    save_switch(false);
    EXPECT_FALSE(status(app_).watching);
    write_file(downloads() / "while off.txt", "stays");
    std::this_thread::sleep_for(kPastQuietTime);
    EXPECT_TRUE(filed().empty());

    save_switch(true);
    EXPECT_TRUE(status(app_).watching);
    write_file(downloads() / "while on.txt", "filed");
    ASSERT_TRUE(testing::wait_until([&] { return filed().size() == 1; }, kPastQuietTime + 10s));
    EXPECT_EQ(filed().at(0).filename(), "while on.txt");
    EXPECT_EQ(names_in(downloads()), std::vector<std::string>{"while off.txt"});

    const auto all = heard(kStatusEvent);
    const std::vector<nlohmann::ordered_json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].dump(),
              R"({"enabled":false,"watching":false,"folder":")" + downloads().string() + R"(","problem":null})");
    EXPECT_EQ(events[1].at("watching"), true);
}

// The switch on before the pipeline runs (onboarding) watches nothing; the pipeline's start begins the watch.
TEST_F(DownloadsMonitor, TheWatchRunsOnlyWhileThePipelineRuns)
{
    save_switch(true);
    EXPECT_TRUE(status(app_).enabled);
    EXPECT_FALSE(status(app_).watching);
    const Reply started = call("start_file_watcher");
    ASSERT_EQ(started.kind, Reply::Kind::Ok);
    EXPECT_TRUE(status(app_).watching);
    call("stop_file_watcher");
    EXPECT_FALSE(status(app_).watching);
}

// A folder that is missing, removed while watched, or inside the library: one line for the pages, no crash; a
// folder that appears later is watched from the next status call.
TEST_F(DownloadsMonitor, AFolderThatCannotBeWatchedIsReportedInOneLine)
{
    fs::remove(downloads());
    save_switch(true);
    ASSERT_EQ(call("start_file_watcher").kind, Reply::Kind::Ok);
    Reply answer = call("downloads_monitor_status");
    ASSERT_EQ(answer.kind, Reply::Kind::Ok);
    EXPECT_EQ(answer.value.at("watching"), false);
    EXPECT_EQ(answer.value.at("problem"), "The Downloads folder does not exist: " + downloads().string());

    fs::create_directories(downloads());
    answer = call("downloads_monitor_status");
    EXPECT_EQ(answer.value.at("watching"), true);
    EXPECT_TRUE(answer.value.at("problem").is_null());

    fs::rename(downloads(), home_.home() / "Moved away");
    ASSERT_TRUE(testing::wait_until([&] { return !heard(kStatusEvent).back().at("problem").is_null(); }, 5s));
    const nlohmann::ordered_json gone = heard(kStatusEvent).back();
    EXPECT_EQ(gone.at("watching"), false);
    EXPECT_EQ(gone.at("problem"), "The Downloads folder was removed or moved: " + downloads().string());

    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Zenfold/Work\"\n");
    answer = call("downloads_monitor_status");
    EXPECT_EQ(answer.value.at("watching"), false);
    EXPECT_EQ(answer.value.at("problem"),
              "The Downloads folder is inside the library folder; filing from it would go round in a loop");
}

// A library that cannot take the file (its intake folder is a file here, as a read-only or full one would refuse
// the move too): the download stays in Downloads with its bytes, the failure is logged, and it is not retried.
TEST_F(DownloadsMonitor, AMoveThatFailsLeavesTheDownloadWithItsBytes)
{
    start_on();
    call("stop_file_watcher");
    fs::remove_all(home_.intake());
    write_file(home_.intake(), "not a folder");
    ASSERT_TRUE(start(app_).watching);

    write_file(downloads() / "thesis.pdf", "all the chapters");
    ASSERT_TRUE(testing::wait_until(
        [&] { return log_.errors().find("Download left in the Downloads folder") != std::string::npos; },
        kPastQuietTime + 10s));
    std::this_thread::sleep_for(kPastQuietTime);
    EXPECT_EQ(read_file(downloads() / "thesis.pdf"), "all the chapters");
    EXPECT_EQ(testing::count_of(log_.errors(), "Download left in the Downloads folder"), 1U);
}

// Both services of the running pipeline, the intake watcher and the Downloads monitor, are parts of the application
// and must not keep it alive: the exit handling ends them, and the application's last handle frees it, whether or
// not they were ended first. The watcher pair's state goes with its threads.
TEST_F(DownloadsMonitor, NeitherServiceOutlivesTheApplication)
{
    for (const bool exit_handling : {true, false}) {
        SCOPED_TRACE(exit_handling ? "with the exit handling" : "without it");
        start_on();
        const auto pairs = file_watcher::watcher_states(app_);
        ASSERT_EQ(pairs.size(), 1U);
        if (exit_handling) {
            handle_exit_event(app_);
            EXPECT_FALSE(status(app_).watching);
            EXPECT_TRUE(file_watcher::watcher_states(app_).empty());
        }
        app_.join_runtime();
        const AppHandle::Weak application = app_.weak();
        app_ = AppHandle::create({});
        EXPECT_TRUE(testing::wait_until([&] { return !application.lock(); }, 5s)) << "the application is still alive";
        EXPECT_TRUE(testing::wait_until([&] { return pairs[0].expired(); }, 5s)) << "the watcher pair still runs";
    }
}

} // namespace
} // namespace zenfold::downloads
