#include "journal/journal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "categorizer/categorizer.hpp"
#include "commands/commands.hpp"
#include "fs_utils/detail.hpp"
#include "inode_flags.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline_support.hpp"

namespace zenfold::journal {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;

std::vector<std::string> keys_of(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

const std::vector<std::string> kRecordKeys{
    "id",   "time",   "origin",         "path",         "category", "decided_by",    "reason",  "summary",
    "size", "undone", "corrected_from", "duplicate_of", "trashed",  "original_name", "named_by"};

std::vector<std::string> lines_of(const fs::path& path)
{
    std::vector<std::string> lines;
    std::string text = read_file(path);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// GLib reads the data folder, where the Trash is, once per process: after an earlier test it names that test's home,
// removed since. Made again while the object lives (then removed), so a file can go to the Trash in any test.
class TrashFolderKept
{
public:
    TrashFolderKept()
    {
        fs::path missing = g_get_user_data_dir();
        while (!missing.empty() && !fs::exists(missing.parent_path())) {
            missing = missing.parent_path();
        }
        if (!fs::exists(missing)) {
            made_ = missing;
            fs::create_directories(g_get_user_data_dir());
        }
    }
    TrashFolderKept(const TrashFolderKept&) = delete;
    TrashFolderKept& operator=(const TrashFolderKept&) = delete;
    ~TrashFolderKept()
    {
        if (!made_.empty()) {
            std::error_code ignored;
            fs::remove_all(made_, ignored);
        }
    }

private:
    fs::path made_;
};

class Journal : public ::testing::Test
{
protected:
    Journal() : app_(AppHandle::create({}))
    {
        testing::store_config(app_, testing::library_config(home_, {"Work", "Legal", "Other"}));
    }

    fs::path journal_file() const { return home_.app_data() / kJournalFileName; }
    fs::path drops() const { return home_.home() / "Downloads"; }

    // Files a file of the intake folder through the categoriser, as its task does once it is read.
    Result<void> categorize(const fs::path& path)
    {
        file_processor::ProcessedFile file;
        file.path = path.string();
        file.details.file_name = path.filename().string();
        file.details.file_extension = path.extension().string().substr(1);
        file.details.file_size = fs::file_size(path);
        file.details.content = read_file(path);
        return boost::asio::co_spawn(app_.runtime(), categorizer::categorize_and_move_file(app_, file),
                                     boost::asio::use_future)
            .get();
    }

    // From now on, each "file-filed" event is kept; filed_events() gives those sent so far.
    void keep_filed_events()
    {
        app_.listen([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            if (name == kFileFiledEvent) {
                events_.push_back(payload);
            }
        });
    }
    std::vector<nlohmann::json> filed_events()
    {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // Undo, "Move to..." (into `category`) and Trash, each for a file of its own name: what it answers when it
    // cannot write the journal (the start of the error, saying where the file went), and where it leaves the file
    // (empty: in the Trash).
    struct FilingAction
    {
        std::string name;
        std::function<Result<nlohmann::ordered_json>(const std::string&)> act;
        std::string said;
        fs::path now;
    };
    std::vector<FilingAction> undo_move_and_trash(const std::string& category)
    {
        const fs::path moved = home_.library() / category / "move.txt";
        return {
            {"undo.txt", [this](const std::string& id) { return undo_filing(app_, id); },
             "The file was moved back to " + (drops() / "undo.txt").string(), drops() / "undo.txt"},
            {"move.txt", [this, category](const std::string& id) { return correct_filing(app_, id, category); },
             "The file was moved to " + moved.string(), moved},
            {"trash.txt", [this](const std::string& id) { return trash_filing(app_, id); },
             "The file was moved to the Trash", fs::path()},
        };
    }

    // Drops files the way the main window does and files each through the categoriser.
    void drop_and_file(const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::vector<std::string> sources;
        for (const auto& [name, content] : files) {
            write_file(drops() / name, content);
            sources.push_back((drops() / name).string());
        }
        auto moved = move_files_remembering_origins(app_, sources, home_.intake().string());
        ASSERT_TRUE(moved) << moved.error();
        for (const std::string& path : *moved) {
            auto filed = categorize(path);
            ASSERT_TRUE(filed) << filed.error();
        }
    }

    // A filing recorded directly for a file placed in a category folder.
    nlohmann::ordered_json filed(const std::string& name, const std::string& content, std::optional<std::string> origin)
    {
        const fs::path path = home_.library() / "Work" / name;
        write_file(path, content);
        return recorded(Filing{std::move(origin), path, "Work", DecidedBy::Rules, "reason", std::nullopt, std::nullopt,
                               std::nullopt});
    }

    nlohmann::ordered_json recorded(const Filing& filing)
    {
        auto record = record_filing(app_, filing);
        EXPECT_TRUE(record) << record.error();
        return record ? *record : nlohmann::ordered_json();
    }

    // A call through the command table, as a page makes it; its reply.
    Reply call(const std::string& name, const nlohmann::json& args)
    {
        // An asynchronous command runs after dispatch returns: the table must outlive it.
        static const Dispatcher table = build_command_table();
        std::promise<Reply> reply;
        auto answered = reply.get_future();
        table.dispatch(name, args, CallContext{app_, "main"},
                       [&reply](Reply made) { reply.set_value(std::move(made)); });
        return answered.get();
    }

    nlohmann::ordered_json list(std::size_t limit = 100, std::size_t offset = 0)
    {
        auto listed = list_filings(app_, limit, offset);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : nlohmann::ordered_json::array();
    }

    testing::TempHome home_;
    testing::LogCapture log_;
    std::mutex events_mutex_;
    std::vector<nlohmann::json> events_;
    AppHandle app_;
};

TEST_F(Journal, DroppedFilesFiledByTheRulesAreRecordedWithTheirOriginAndSentToThePages)
{
    keep_filed_events();

    drop_and_file({{"Contract_2024.pdf", "%PDF-1.4 contract"}, {"notes.txt", "hello"}});

    const auto records = list();
    ASSERT_EQ(records.size(), 2U);
    // Newest first.
    const auto& notes = records[0];
    const auto& contract = records[1];
    EXPECT_EQ(keys_of(notes), kRecordKeys);
    EXPECT_EQ(contract["origin"], (drops() / "Contract_2024.pdf").string());
    EXPECT_EQ(contract["path"], (home_.library() / "Legal" / "Contract_2024.pdf").string());
    EXPECT_EQ(contract["category"], "Legal");
    EXPECT_EQ(contract["decided_by"], "rules");
    EXPECT_EQ(contract["reason"], "Failed to get Llama client: Llama server is not running");
    EXPECT_EQ(contract["summary"], nullptr);
    EXPECT_EQ(contract["size"], 17U);
    EXPECT_EQ(contract["undone"], false);
    EXPECT_EQ(notes["category"], "Work");
    EXPECT_NE(notes["id"], contract["id"]);
    EXPECT_GT(notes["time"].get<std::int64_t>(), 1700000000);

    // One line per filing, the record's keys in order and the journal's own key last; owner-only.
    const auto lines = lines_of(journal_file());
    ASSERT_EQ(lines.size(), 2U);
    auto line_keys = keys_of(nlohmann::ordered_json::parse(lines[0]));
    EXPECT_EQ(line_keys.back(), "mtime_ns");
    line_keys.pop_back();
    EXPECT_EQ(line_keys, kRecordKeys);
    struct stat info
    {};
    ASSERT_EQ(::stat(journal_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    const auto events = filed_events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["id"], contract["id"]);
    EXPECT_EQ(events[0]["path"], contract["path"]);
    EXPECT_FALSE(events[0].contains("mtime_ns"));
}

TEST_F(Journal, AFileThatAppearedInTheIntakeFolderByItselfHasNoOrigin)
{
    write_file(home_.intake() / "scan.txt", "scan");
    file_processor::ProcessedFile file;
    file.path = (home_.intake() / "scan.txt").string();
    file.details.file_name = "scan.txt";
    file.details.file_extension = "txt";
    file.details.file_size = 4;
    ASSERT_TRUE(boost::asio::co_spawn(app_.runtime(), categorizer::categorize_and_move_file(app_, file),
                                      boost::asio::use_future)
                    .get());

    const auto records = list();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["origin"], nullptr);
}

// Each file of a dropped folder remembers its own path in that folder, so an undo returns it there; a folder drop of
// 1,000 files in nested folders moves every one and leaves nothing behind but what must stay.
TEST_F(Journal, EachFileOfADroppedFolderRemembersItsOwnPath)
{
    const fs::path scans = drops() / "Scans";
    std::vector<fs::path> sources;
    for (int i = 0; i < 1000; ++i) {
        const fs::path path = scans / ("batch " + std::to_string(i % 7)) / ("page-" + std::to_string(i) + ".txt");
        write_file(path, "page " + std::to_string(i));
        sources.push_back(path);
    }
    write_file(scans / ".DS_Store", "hidden");
    fs::create_symlink(scans / "batch 0" / "page-0.txt", scans / "batch 0" / "shortcut.txt");

    auto moved = move_files_remembering_origins(app_, {scans.string()}, home_.intake().string());
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->size(), 1000U);
    std::sort(sources.begin(), sources.end());
    for (std::size_t i = 0; i < moved->size(); ++i) {
        const fs::path arrived((*moved)[i]);
        EXPECT_EQ(find_origin(app_, arrived).path, sources[i].string());
        EXPECT_EQ(arrived.filename(), sources[i].filename());
    }
    EXPECT_EQ(names_in(home_.intake()).size(), 1000U);
    // The shortcut keeps its folder; the others were emptied and removed.
    EXPECT_EQ(names_in(scans), (std::vector<std::string>{".DS_Store", "batch 0"}));
    EXPECT_EQ(names_in(scans / "batch 0"), std::vector<std::string>{"shortcut.txt"});
}

TEST_F(Journal, ListsPageByLimitAndOffset)
{
    for (int i = 0; i < 5; ++i) {
        filed("f" + std::to_string(i) + ".txt", "x", std::nullopt);
    }
    const auto page = list(2, 1);
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(fs::path(page[0]["path"].get<std::string>()).filename(), "f3.txt");
    EXPECT_EQ(fs::path(page[1]["path"].get<std::string>()).filename(), "f2.txt");
    EXPECT_TRUE(list(10, 5).empty());
    EXPECT_TRUE(list(0, 0).empty());
}

TEST_F(Journal, ATornLastLineIsSkippedLoggedOnceAndNotContinuedByTheNextRecord)
{
    const auto first = filed("a.txt", "a", std::nullopt);
    // A crash in the middle of the next append.
    {
        std::ofstream out(journal_file(), std::ios::app | std::ios::binary);
        out << R"({"id":"torn","time":17000)";
    }

    EXPECT_EQ(list().size(), 1U);
    EXPECT_EQ(list().size(), 1U);
    EXPECT_EQ(log_.count("Skipped 1 unreadable line(s) of the filing journal"), 1U);

    const auto second = filed("b.txt", "b", std::nullopt);
    const auto records = list();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0]["id"], second["id"]);
    EXPECT_EQ(records[1]["id"], first["id"]);
    EXPECT_EQ(log_.count("unreadable line"), 1U);
    // Garbage, blank lines and records of the wrong shape are skipped the same way.
    write_file(journal_file(), "\n{not json}\n[1,2]\n{\"id\":\"x\"}\n" + read_file(journal_file()));
    EXPECT_EQ(list().size(), 2U);
}

TEST_F(Journal, PastTheSizeLimitTheOldestHalfIsDropped)
{
    // 50 bytes under the limit, in valid records of about 1 KiB each.
    auto line_of = [](std::size_t count, std::size_t padding) {
        return R"({"id":"old-)" + std::to_string(count) + R"(","time":1700000000,"origin":null,"path":"/nowhere/)" +
               std::string(padding, 'p') +
               R"(","category":"Work","decided_by":"rules","reason":null,"summary":null,"size":1,"undone":false})"
               "\n";
    };
    const std::size_t target = kMaxJournalBytes - 50;
    std::string text;
    std::size_t count = 0;
    while (text.size() + 2 * line_of(count, 900).size() < target) {
        text += line_of(count++, 900);
    }
    text += line_of(count, 900 - (text.size() + line_of(count, 900).size() - target));
    ASSERT_EQ(text.size(), target);
    write_file(journal_file(), text);
    ::chmod(journal_file().c_str(), 0600);

    filed("a.txt", "a", std::nullopt);
    const auto newest = filed("b.txt", "b", std::nullopt);

    const auto size = fs::file_size(journal_file());
    EXPECT_LE(size, kMaxJournalBytes / 2 + 2000);
    EXPECT_GE(size, kMaxJournalBytes / 2 - 2000);
    const auto records = list(1);
    EXPECT_EQ(records[0]["id"], newest["id"]);
    // Whole lines remain, the newest half of the old ones among them.
    const auto lines = lines_of(journal_file());
    const auto first = nlohmann::json::parse(lines.front());
    EXPECT_EQ(first["id"], "old-" + std::to_string(count + 3 - lines.size())) << lines.size();
    EXPECT_EQ(nlohmann::json::parse(lines.back())["id"], newest["id"]);
    EXPECT_EQ(log_.count("unreadable line"), 0U);
    for (const auto& entry : fs::directory_iterator(fs::path(journal_file()).parent_path())) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << "a temporary file is left: " << entry.path();
    }
    struct stat info
    {};
    ASSERT_EQ(::stat(journal_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(Journal, UndoPutsTheFileBackWhereItWasDroppedAndStaysUndoneAfterARestart)
{
    drop_and_file({{"Contract.pdf", "contract bytes"}});
    // Another file took the name in the meantime: the one coming back gets a number.
    write_file(drops() / "Contract.pdf", "newer download");
    const std::string id = list()[0]["id"];

    auto undone = undo_filing(app_, id);

    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(keys_of(*undone), kRecordKeys);
    EXPECT_EQ((*undone)["undone"], true);
    EXPECT_EQ((*undone)["path"], (drops() / "Contract (1).pdf").string());
    EXPECT_EQ(read_file(drops() / "Contract (1).pdf"), "contract bytes");
    EXPECT_EQ(read_file(drops() / "Contract.pdf"), "newer download");
    EXPECT_TRUE(names_in(home_.library() / "Legal").empty());

    AppHandle restarted = AppHandle::create({});
    const auto records = list_filings(restarted, 10, 0);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1U);
    EXPECT_EQ((*records)[0]["undone"], true);
    EXPECT_EQ((*records)[0]["path"], (drops() / "Contract (1).pdf").string());
}

// A filing whose move fails (a category folder that takes no file) keeps the origin for the next attempt, so the undo
// of the filing that succeeds still returns the file to where it was dropped from.
TEST_F(Journal, AFailedMoveKeepsTheOriginForTheNextFiling)
{
    write_file(drops() / "Contract.pdf", "contract bytes");
    auto moved = move_files_remembering_origins(app_, {(drops() / "Contract.pdf").string()}, home_.intake().string());
    ASSERT_TRUE(moved && moved->size() == 1U);
    file_processor::ProcessedFile file;
    file.path = moved->front();
    file.details.file_name = "Contract.pdf";
    file.details.file_extension = "pdf";
    file.details.file_size = fs::file_size(file.path);
    auto file_once = [&] {
        return boost::asio::co_spawn(app_.runtime(), categorizer::categorize_and_move_file(app_, file),
                                     boost::asio::use_future)
            .get();
    };
    // A folder that takes no new file, whoever runs the test: the category folder leads into /proc.
    const fs::path legal = home_.library() / "Legal";
    fs::create_directories(home_.library());
    fs::create_directory_symlink("/proc/self", legal);
    EXPECT_FALSE(file_once());
    fs::remove(legal);
    ASSERT_TRUE(file_once());

    const auto records = list();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["origin"], (drops() / "Contract.pdf").string());
    ASSERT_TRUE(undo_filing(app_, records[0]["id"]));
    EXPECT_EQ(read_file(drops() / "Contract.pdf"), "contract bytes");
}

// Filings that wait for a drop still being recorded wait off the task runtime: with two runtime threads and two
// such waits, a command still answers at once.
TEST(JournalOrigins, FilingsWaitingForADropInFlightLeaveTheRuntimeFree)
{
    testing::TempHome home;
    testing::LogCapture log;
    AppHandle app = AppHandle::create({.executable_dir = {}, .runtime_threads = 2, .blocking_threads = 2});
    testing::store_config(app, testing::library_config(home, {"Work"}));
    write_file(home.intake() / "a.txt", "a");
    write_file(home.intake() / "b.txt", "b");

    // A drop from another file system copies the file, and the copy is held at its first step: the move stays in
    // flight, and a filing looking for an origin meanwhile waits for it.
    const fs::path other_fs = fs::path("/dev/shm") / home.home().parent_path().filename();
    write_file(other_fs / "held.txt", "held");
    struct stat shm_info
    {};
    struct stat intake_info
    {};
    ASSERT_EQ(::stat(other_fs.c_str(), &shm_info), 0);
    ASSERT_EQ(::stat(home.intake().c_str(), &intake_info), 0);
    if (shm_info.st_dev == intake_info.st_dev) {
        fs::remove_all(other_fs);
        GTEST_SKIP() << "the temporary folder is on /dev/shm: a drop from there is a rename, never held";
    }
    auto& partials = fs_utils::moves(app)->state().partials;
    std::unique_lock hold(partials.mutex);
    std::atomic<pid_t> mover{0};
    std::thread drop([&] {
        mover = static_cast<pid_t>(::gettid());
        (void)move_files_remembering_origins(app, {(other_fs / "held.txt").string()}, home.intake().string());
    });
    // Blocked on the held lock: in a futex wait.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            if (mover.load() == 0) {
                return false;
            }
            std::ifstream syscall("/proc/self/task/" + std::to_string(mover.load()) + "/syscall");
            long number = -1;
            return syscall >> number && number == SYS_futex;
        },
        std::chrono::seconds(60)));

    auto file = [&](const std::string& name) {
        file_processor::ProcessedFile processed;
        processed.path = (home.intake() / name).string();
        processed.details.file_name = name;
        processed.details.file_extension = "txt";
        processed.details.file_size = 1;
        return boost::asio::co_spawn(app.runtime(), categorizer::categorize_and_move_file(app, processed),
                                     boost::asio::use_future);
    };
    auto first = file("a.txt");
    auto second = file("b.txt");
    auto command = boost::asio::co_spawn(app.runtime(), categorizer::file_by_rules_now(app, "nothing.txt"),
                                         boost::asio::use_future);
    // The waits last up to 30 s each; the command must not wait for them.
    EXPECT_EQ(command.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    hold.unlock();
    drop.join();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(names_in(home.library() / "Work"), (std::vector<std::string>{"a.txt", "b.txt"}));
    fs::remove_all(other_fs);
}

TEST_F(Journal, UndoRestoresTheDroppedNameOrFallsBackToTheLibraryFolder)
{
    fs::create_directories(drops());
    // Numbered when it was filed; back under the name it was dropped with.
    const auto numbered = filed("report (1).txt", "r", (drops() / "report.txt").string());
    const auto no_origin = filed("a.txt", "a", std::nullopt);
    const auto gone_origin = filed("b.txt", "b", (home_.home() / "gone" / "b.txt").string());

    ASSERT_TRUE(undo_filing(app_, numbered["id"]));
    ASSERT_TRUE(undo_filing(app_, no_origin["id"]));
    ASSERT_TRUE(undo_filing(app_, gone_origin["id"]));

    EXPECT_EQ(names_in(drops()), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(read_file(home_.library() / "a.txt"), "a");
    EXPECT_EQ(read_file(home_.library() / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(home_.home() / "gone"));
}

TEST_F(Journal, ARenamedFileKeepsItsOriginalNameForUndoEvenWhenThatNameIsTakenAgain)
{
    auto config = testing::library_config(home_, {"Work", "Legal", "Other"});
    config.rename_files = true;
    testing::store_config(app_, config);
    // The keyword rules decide (no server): the name is kept, with the text's date in front.
    drop_and_file({{"scan0001.txt", "Northwind Energy, invoice of 02.03.2026"},
                   {"scan0002.txt", "Letter, 2026-01-05"},
                   {"plain.txt", "no date"}});
    const auto records = list();
    ASSERT_EQ(records.size(), 3U);
    const auto& plain = records[0];
    const auto& second = records[1];
    const auto& first = records[2];
    EXPECT_EQ(first["path"], (home_.library() / "Work" / "2026-03-02 scan0001.txt").string());
    EXPECT_EQ(first["original_name"], "scan0001.txt");
    EXPECT_EQ(first["named_by"], "rules");
    EXPECT_EQ(plain["path"], (home_.library() / "Work" / "plain.txt").string());
    EXPECT_EQ(plain["original_name"], "plain.txt");
    EXPECT_EQ(plain["named_by"], nullptr);

    // "Move to..." keeps the new name.
    auto moved = categorizer::refile(app_, first["id"], "Legal");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["path"], (home_.library() / "Legal" / "2026-03-02 scan0001.txt").string());

    // Undo: back where it was dropped, under the name it was dropped with.
    auto undone = undo_filing(app_, first["id"]);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["path"], (drops() / "scan0001.txt").string());
    EXPECT_EQ(read_file(drops() / "scan0001.txt"), "Northwind Energy, invoice of 02.03.2026");

    // The original name is taken at the origin meanwhile: the file comes back numbered, the other is untouched.
    write_file(drops() / "scan0002.txt", "a newer download");
    auto numbered = undo_filing(app_, second["id"]);
    ASSERT_TRUE(numbered) << numbered.error();
    EXPECT_EQ((*numbered)["path"], (drops() / "scan0002 (1).txt").string());
    EXPECT_EQ(read_file(drops() / "scan0002 (1).txt"), "Letter, 2026-01-05");
    EXPECT_EQ(read_file(drops() / "scan0002.txt"), "a newer download");
    EXPECT_TRUE(names_in(home_.library() / "Legal").empty());

    // A renamed file with no origin goes back to the library folder under its original name.
    const fs::path path = home_.library() / "Work" / "2026-01-01 Acme invoice.txt";
    write_file(path, "x");
    const auto no_origin = recorded(Filing{std::nullopt, path, "Work", DecidedBy::Model, std::nullopt, "An invoice",
                                           std::nullopt, "IMG_2041.txt", NamedBy::Model});
    ASSERT_TRUE(undo_filing(app_, no_origin["id"]));
    EXPECT_EQ(read_file(home_.library() / "IMG_2041.txt"), "x");
}

TEST_F(Journal, TheUsersNamesAreListedNewestFirstWithoutUndoneOnes)
{
    auto user_named = [&](const std::string& name, const std::string& original) {
        const fs::path path = home_.library() / "Work" / name;
        write_file(path, name);
        return recorded(Filing{std::nullopt, path, "Work", DecidedBy::Model, std::nullopt, "A summary", std::nullopt,
                               original, NamedBy::User});
    };
    user_named("Old name.pdf", "scan1.pdf");
    const auto undone = user_named("Undone name.pdf", "scan2.pdf");
    user_named("New name.pdf", "scan3.pdf");
    filed("by-the-rules.pdf", "r", std::nullopt);
    ASSERT_TRUE(undo_filing(app_, undone["id"]));

    auto edits = recent_name_edits(app_, 10);
    ASSERT_TRUE(edits) << edits.error();
    ASSERT_EQ(edits->size(), 2U);
    EXPECT_EQ((*edits)[0].name, "New name.pdf");
    EXPECT_EQ((*edits)[0].original_name, "scan3.pdf");
    EXPECT_EQ((*edits)[0].summary, "A summary");
    EXPECT_EQ((*edits)[1].name, "Old name.pdf");
    EXPECT_EQ(recent_name_edits(app_, 1)->size(), 1U);
}

// The names are read from the journal once, then follow each filing, undo and move in memory: a filing with
// renaming on does not read the whole journal again.
TEST_F(Journal, TheUsersNamesFollowEachChangeWithoutReadingTheJournalAgain)
{
    auto user_named = [&](const std::string& name, const std::string& original) {
        const fs::path path = home_.library() / "Work" / name;
        write_file(path, name);
        return recorded(Filing{std::nullopt, path, "Work", DecidedBy::Model, std::nullopt, "A summary", std::nullopt,
                               original, NamedBy::User});
    };
    auto names = [](const AppHandle& app) {
        std::vector<std::string> listed;
        auto edits = recent_name_edits(app, 10);
        EXPECT_TRUE(edits) << edits.error();
        for (const auto& edit : edits ? *edits : std::vector<NameEdit>{}) {
            listed.push_back(edit.name);
        }
        return listed;
    };
    const auto first = user_named("First.pdf", "scan1.pdf");
    const auto second = user_named("Second.pdf", "scan2.pdf");
    EXPECT_EQ(names(app_), (std::vector<std::string>{"Second.pdf", "First.pdf"}));

    user_named("Third.pdf", "scan3.pdf");
    filed("by-the-rules.pdf", "r", std::nullopt);
    ASSERT_TRUE(undo_filing(app_, second["id"]));
    ASSERT_TRUE(correct_filing(app_, first["id"], "Legal"));
    const std::vector<std::string> expected{"First.pdf", "Third.pdf"};
    EXPECT_EQ(names(app_), expected);
    // As a new session reads them from the journal.
    EXPECT_EQ(names(AppHandle::create({})), expected);

    // Kept in memory: the journal is not read for them again.
    write_file(journal_file(), "");
    EXPECT_EQ(names(app_), expected);
    EXPECT_TRUE(names(AppHandle::create({})).empty());
}

TEST_F(Journal, UndoRefusesClearlyAndMovesNothing)
{
    const std::string origin = (drops() / "x.txt").string();
    fs::create_directories(drops());
    const auto undone_once = filed("undone.txt", "u", origin);
    ASSERT_TRUE(undo_filing(app_, undone_once["id"]));
    fs::remove(drops() / "x.txt");

    const auto gone = filed("gone.txt", "g", origin);
    fs::remove(home_.library() / "Work" / "gone.txt");
    const auto grown = filed("grown.txt", "g", origin);
    write_file(home_.library() / "Work" / "grown.txt", "grown");
    const auto touched = filed("touched.txt", "t", origin);
    const fs::path touched_path = home_.library() / "Work" / "touched.txt";
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched_path.c_str(), times.data(), 0), 0);

    struct Case
    {
        std::string id;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no-such-id", "Cannot undo: no filing has the id no-such-id"},
        {undone_once["id"], "Cannot undo: this filing was already undone"},
        {gone["id"], "Cannot undo: the file is no longer at " + (home_.library() / "Work" / "gone.txt").string()},
        {grown["id"],
         "Cannot undo: the file was changed since it was filed: " + (home_.library() / "Work" / "grown.txt").string()},
        {touched["id"], "Cannot undo: the file was changed since it was filed: " + touched_path.string()},
    };
    const auto work_before = names_in(home_.library() / "Work");
    const auto journal_before = read_file(journal_file());
    for (const auto& c : cases) {
        auto refused = undo_filing(app_, c.id);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_TRUE(names_in(drops()).empty());
    EXPECT_EQ(names_in(home_.library() / "Work"), work_before);
    EXPECT_EQ(read_file(journal_file()), journal_before);
}

// A correction moves the file into the new category's folder with the never-overwrite move, keeps who decided
// first, and names the categoriser's choice; undo afterwards still puts the file back where it was dropped.
TEST_F(Journal, ACorrectionMovesTheFileAndUndoStillTakesItBackToWhereItWasDropped)
{
    drop_and_file({{"Contract.pdf", "contract bytes"}});
    write_file(home_.library() / "Work" / "Contract.pdf", "another contract");
    const std::string id = list()[0]["id"];

    auto moved = correct_filing(app_, id, "Work");

    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(keys_of(*moved), kRecordKeys);
    EXPECT_EQ((*moved)["category"], "Work");
    EXPECT_EQ((*moved)["corrected_from"], "Legal");
    EXPECT_EQ((*moved)["decided_by"], "rules");
    EXPECT_EQ((*moved)["path"], (home_.library() / "Work" / "Contract (1).pdf").string());
    EXPECT_EQ(read_file(home_.library() / "Work" / "Contract (1).pdf"), "contract bytes");
    EXPECT_EQ(read_file(home_.library() / "Work" / "Contract.pdf"), "another contract");
    EXPECT_TRUE(names_in(home_.library() / "Legal").empty());
    EXPECT_EQ(list()[0], *moved) << "the record reads as answered";

    // Moved on again: still the categoriser's choice that was corrected; moved back to it: no correction.
    auto again = correct_filing(app_, id, "Other");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["corrected_from"], "Legal");
    auto corrections = recent_corrections(app_, 20);
    ASSERT_TRUE(corrections);
    ASSERT_EQ(corrections->size(), 1U);
    EXPECT_EQ((*corrections)[0].category, "Other");
    EXPECT_EQ((*corrections)[0].corrected_from, "Legal");
    EXPECT_EQ((*corrections)[0].file_name, "Contract (1).pdf");
    auto back = correct_filing(app_, id, "Legal");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["corrected_from"], nullptr);
    EXPECT_TRUE(recent_corrections(app_, 20)->empty());

    ASSERT_TRUE(correct_filing(app_, id, "Work"));
    auto undone = undo_filing(app_, id);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["path"], (drops() / "Contract.pdf").string());
    EXPECT_EQ(read_file(drops() / "Contract.pdf"), "contract bytes");
    EXPECT_EQ(names_in(home_.library() / "Work"), std::vector<std::string>{"Contract.pdf"});
}

TEST_F(Journal, ACorrectionRefusesLikeUndoAndMovesNothing)
{
    const std::string origin = (drops() / "x.txt").string();
    fs::create_directories(drops());
    const auto undone_once = filed("undone.txt", "u", origin);
    ASSERT_TRUE(undo_filing(app_, undone_once["id"]));
    const auto kept = filed("kept.txt", "k", origin);
    const auto gone = filed("gone.txt", "g", origin);
    fs::remove(home_.library() / "Work" / "gone.txt");
    const auto grown = filed("grown.txt", "g", origin);
    write_file(home_.library() / "Work" / "grown.txt", "grown");

    struct Case
    {
        std::string id;
        std::string category;
        std::string error;
    };
    const std::vector<Case> cases{
        {kept["id"], "Taxes", "Cannot move: \"Taxes\" is not one of your categories"},
        {kept["id"], "work", "Cannot move: \"work\" is not one of your categories"},
        {kept["id"], "Work", "Cannot move: the file is already in Work"},
        {"no-such-id", "Legal", "Cannot move: no filing has the id no-such-id"},
        {undone_once["id"], "Legal", "Cannot move: this filing was undone"},
        {gone["id"], "Legal",
         "Cannot move: the file is no longer at " + (home_.library() / "Work" / "gone.txt").string()},
        {grown["id"], "Legal",
         "Cannot move: the file was changed since it was filed: " + (home_.library() / "Work" / "grown.txt").string()},
    };
    const auto journal_before = read_file(journal_file());
    for (const auto& c : cases) {
        auto refused = correct_filing(app_, c.id, c.category);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(home_.library() / "Legal"));
    EXPECT_EQ(names_in(home_.library() / "Work"), (std::vector<std::string>{"grown.txt", "kept.txt"}));
    EXPECT_EQ(read_file(journal_file()), journal_before);
}

// The most recently corrected first, also when an older filing is corrected last; lines written before
// corrections existed read as never corrected.
TEST_F(Journal, CorrectionsAreListedMostRecentlyCorrectedFirst)
{
    {
        std::ofstream out(journal_file(), std::ios::app | std::ios::binary);
        out << R"({"id":"old","time":1700000000,"origin":null,"path":"/nowhere/a.txt","category":"Work",)"
               R"("decided_by":"rules","reason":null,"summary":null,"size":1,"undone":false})"
            << '\n';
    }
    EXPECT_EQ(list()[0]["corrected_from"], nullptr);
    const auto first = filed("first.txt", "1", std::nullopt);
    const auto second = filed("second.txt", "2", std::nullopt);
    ASSERT_TRUE(correct_filing(app_, second["id"], "Legal"));
    ASSERT_TRUE(correct_filing(app_, first["id"], "Other"));
    auto corrections = recent_corrections(app_, 20);
    ASSERT_TRUE(corrections);
    ASSERT_EQ(corrections->size(), 2U);
    EXPECT_EQ((*corrections)[0].file_name, "first.txt");
    EXPECT_EQ((*corrections)[1].file_name, "second.txt");
    EXPECT_EQ(recent_corrections(app_, 1)->size(), 1U);
    // Read afresh by another process start, the same.
    AppHandle restarted = AppHandle::create({});
    auto read_again = recent_corrections(restarted, 20);
    ASSERT_TRUE(read_again);
    ASSERT_EQ(read_again->size(), 2U);
    EXPECT_EQ((*read_again)[0].category, "Other");
}

TEST_F(Journal, TwoUndosOfOneRecordAtOnceMoveTheFileOnce)
{
    fs::create_directories(drops());
    // Large enough that the copy back takes a moment while the second undo arrives.
    const std::string content(8 * 1024 * 1024, 'z');
    for (int round = 0; round < 3; ++round) {
        const std::string name = "big" + std::to_string(round) + ".bin";
        const auto record = filed(name, content, (drops() / name).string());
        const std::string id = record["id"];

        std::barrier start(2);
        std::array<std::optional<Result<nlohmann::ordered_json>>, 2> results;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i].emplace(undo_filing(app_, id));
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const int succeeded = (results[0]->ok() ? 1 : 0) + (results[1]->ok() ? 1 : 0);
        EXPECT_EQ(succeeded, 1);
        for (const auto& result : results) {
            if (!result->ok()) {
                EXPECT_TRUE(result->error() == "Cannot undo: this filing is already being undone or moved" ||
                            result->error() == "Cannot undo: this filing was already undone")
                    << result->error();
            }
        }
    }
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        expected.push_back("big" + std::to_string(round) + ".bin");
    }
    EXPECT_EQ(names_in(drops()), expected);
    EXPECT_TRUE(names_in(home_.library() / "Work").empty());
    EXPECT_EQ(read_file(drops() / "big0.bin"), content);
}

// A filing the journal could not record is still a filing (the file stays where it went), but it is not told as a
// success: the answer names where the file is, and the pages get no id to undo or move.
TEST_F(Journal, AnUnwritableJournalDoesNotStopFilingButIsReported)
{
    keep_filed_events();
    // A folder where the journal should be.
    fs::create_directories(journal_file());
    write_file(home_.intake() / "a.txt", "a");
    auto filed = categorize(home_.intake() / "a.txt");

    const fs::path where = home_.library() / "Work" / "a.txt";
    EXPECT_EQ(read_file(where), "a");
    ASSERT_FALSE(filed);
    EXPECT_TRUE(
        filed.error().starts_with("Filed into " + where.string() + ", but the filing journal could not be written: "))
        << filed.error();
    EXPECT_NE(log_.errors().find("Failed to write the filing journal: "), std::string::npos);
    const auto events = filed_events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0]["id"].is_null());
    EXPECT_EQ(events[0]["path"], where.string());
    EXPECT_EQ(events[0]["error"], filed.error());
}

// Undo, "Move to..." and Trash move the file before they write the journal; when the write fails, the answer says
// where the file went instead of answering with a record the journal does not have.
TEST_F(Journal, AnActionWhoseJournalWriteFailsSaysWhereTheFileWent)
{
    const TrashFolderKept trash;
    fs::create_directories(drops());
    for (const FilingAction& c : undo_move_and_trash("Legal")) {
        SCOPED_TRACE(c.name);
        const auto record = filed(c.name, c.name, (drops() / c.name).string());
        test::InodeFlag unwritable(journal_file(), FS_IMMUTABLE_FL);
        if (!unwritable.active()) {
            GTEST_SKIP() << "cannot make the journal immutable here";
        }
        auto done = c.act(record["id"].get<std::string>());
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.said + ", but the filing journal could not be written: "))
            << done.error();
        EXPECT_FALSE(fs::exists(home_.library() / "Work" / c.name));
        if (!c.now.empty()) {
            EXPECT_EQ(read_file(c.now), c.name);
        }
    }
}

TEST_F(Journal, FilingByTheRulesWithNoCategoryIsRefusedInWords)
{
    testing::store_config(app_, testing::library_config(home_, {}));
    const fs::path waiting = home_.intake() / "a.txt";
    write_file(waiting, "a");
    categorizer::note_queued(app_, waiting);
    auto filed =
        boost::asio::co_spawn(app_.runtime(), categorizer::file_by_rules_now(app_, "a.txt"), boost::asio::use_future)
            .get();
    ASSERT_FALSE(filed);
    EXPECT_EQ(filed.error(), "Cannot file \"a.txt\" by the keyword rules: there are no categories to file it into "
                             "(add one in Settings)");
    EXPECT_EQ(read_file(waiting), "a");
}

// A move whose copy reached the category folder but whose original stayed in the intake folder is a filing like
// any other: recorded once, with the original left behind in the log, never filed a second time as "a (1).txt".
TEST_F(Journal, AFilingWhoseOriginalCannotBeRemovedIsRecordedOnce)
{
    write_file(drops() / "a.txt", "a");
    auto moved = move_files_remembering_origins(app_, {(drops() / "a.txt").string()}, home_.intake().string());
    ASSERT_TRUE(moved) << moved.error();
    test::FolderWithoutDeletions locked(home_.intake());
    if (!locked.active()) {
        GTEST_SKIP() << "cannot make the intake folder refuse deletions here";
    }
    auto filed = categorize(home_.intake() / "a.txt");
    ASSERT_TRUE(filed) << filed.error();

    const auto records = list();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["path"], (home_.library() / "Work" / "a.txt").string());
    EXPECT_EQ(records[0]["origin"], (drops() / "a.txt").string());
    EXPECT_EQ(read_file(home_.library() / "Work" / "a.txt"), "a");
    EXPECT_NE(log_.errors().find("Failed to remove original file " + (home_.intake() / "a.txt").string() + ": "),
              std::string::npos)
        << log_.errors();
    // The filing stands: undo takes the filed copy back where it was dropped.
    ASSERT_TRUE(undo_filing(app_, records[0]["id"]));
    EXPECT_EQ(read_file(drops() / "a.txt"), "a");
}

// A merge moves the files of one category into another; their records follow, so every action on them and the
// duplicate check still find them.
TEST_F(Journal, RecordsFollowTheFilesOfAMergedCategory)
{
    const TrashFolderKept trash;
    fs::create_directories(drops());
    const std::vector<FilingAction> cases = undo_move_and_trash("Other");
    std::vector<std::string> ids;
    for (const FilingAction& c : cases) {
        ids.push_back(filed(c.name, c.name, (drops() / c.name).string())["id"].get<std::string>());
    }
    fs::create_directories(home_.library() / "Legal");
    const Reply merged = call("merge_category", {{"sourceCategory", "Work"}, {"targetCategory", "Legal"}});
    ASSERT_EQ(merged.kind, Reply::Kind::Ok) << merged.value;
    EXPECT_EQ(merged.value, 3);

    // The duplicate check finds the merged file where it is now.
    write_file(drops() / "copy.txt", "move.txt");
    auto same = find_same_content(app_, drops() / "copy.txt");
    ASSERT_TRUE(same) << same.error();
    ASSERT_TRUE(*same);
    EXPECT_EQ((*same)->path, home_.library() / "Legal" / "move.txt");
    EXPECT_EQ((*same)->category, "Legal");

    for (std::size_t at = 0; at < cases.size(); ++at) {
        const FilingAction& c = cases[at];
        SCOPED_TRACE(c.name);
        auto done = c.act(ids[at]);
        ASSERT_TRUE(done) << done.error();
        EXPECT_FALSE(fs::exists(home_.library() / "Legal" / c.name));
        if (!c.now.empty()) {
            EXPECT_EQ(read_file(c.now), c.name);
        }
    }
}

} // namespace
} // namespace zenfold::journal
