/*
 * Runs the file-moving functions against real files and checks what is on disk afterwards: names,
 * contents, permission bits, times and inodes. Each test gets a fresh temporary home and a Moves
 * object from the fixture, writes its sources below that home, calls one of the moving functions,
 * and reads both ends back. Tests that need a real copy instead of a rename take a second folder
 * under /dev/shm and skip themselves when that is not another device. The crash test goes through
 * a separate helper process, because that process has to die in the middle of a move.
 */
#include "fs_utils/fs_utils.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "inode_flags.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using zenfold::test::entry_names;
using zenfold::test::read_file;
using zenfold::test::TempHome;
using zenfold::test::write_file;
namespace fsu = zenfold::fs_utils;

namespace {

// Asks the production is_partial_name instead of repeating the reserved prefix here.
// PartialNamesAndLeftovers pins down which names that function accepts, so the two have to be read
// together.
bool has_partial(const fs::path& folder)
{
    const auto names = entry_names(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return fsu::is_partial_name(n); });
}

// Follows symbolic links, since it calls stat and not lstat. The call's result is not looked at,
// so pass a path that exists.
struct stat stat_of(const fs::path& path)
{
    // The struct keyword is required: the function stat has the same name and hides the type.
    struct stat info
    {};
    ::stat(path.c_str(), &info);
    return info;
}

// A fresh folder on another file system than the test's temporary folder (the tmpfs /dev/shm), or empty when
// this machine has none.
fs::path other_file_system_folder(const fs::path& here)
{
    // With an error_code, is_directory answers false for a path it cannot examine instead of
    // throwing.
    std::error_code error;
    // Equal device numbers mean one file system. A move between the two folders would then be a
    // rename, and the copying tests would pass without copying anything.
    if (!fs::is_directory("/dev/shm", error) || stat_of("/dev/shm").st_dev == stat_of(here).st_dev) {
        return {};
    }
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string. After success the same string holds the name of the folder that was made, and that
    // is what is returned.
    std::string pattern = "/dev/shm/zenfold-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// Removes a folder made by other_file_system_folder.
struct RemovedAtEnd
{
    // Empty when no folder was made; the destructor then does nothing.
    fs::path folder;
    // Runs on every way out of the test body, including the early return inside a failed ASSERT or
    // a GTEST_SKIP, so nothing stays behind in /dev/shm.
    ~RemovedAtEnd()
    {
        // The overload with an error_code keeps remove_all from throwing a file-system error out
        // of a destructor, which would end the program.
        std::error_code ignored;
        if (!folder.empty()) {
            fs::remove_all(folder, ignored);
        }
    }
};

// Masks off the file type and keeps the permission, set-id and sticky bits. A regular file with
// mode 0640 has st_mode 0100640, and 0100640 & 07777 gives 0640.
mode_t mode_of(const fs::path& path)
{
    struct stat info
    {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

using zenfold::test::FolderWithoutDeletions;

// Member order matters: root is initialised from temp, so temp has to be declared first.
// Destruction runs the other way, so moves and app are gone before temp is.
class FsUtils : public ::testing::Test
{
protected:
    TempHome temp;
    fs::path root = temp.root();
    zenfold::AppHandle app = zenfold::AppHandle::create({});

    // Handed to each moving function by the tests. A test that moves several times, or from
    // several threads, shares this one object between those moves.
    fsu::Moves moves;
};

// A link counts as what it points to: the link to a folder answers true, and the dangling one
// answers false without an exception.
TEST_F(FsUtils, DirectoryExists)
{
    fs::create_directories(root / "folder");
    write_file(root / "file", "x");
    fs::create_directory_symlink(root / "folder", root / "link-to-folder");
    fs::create_symlink(root / "missing", root / "dangling");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"folder", true}, {"file", false}, {"absent", false}, {"link-to-folder", true}, {"dangling", false}};
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(fsu::directory_exists((root / name).string()), expected) << name;
    }
    EXPECT_FALSE(fsu::directory_exists(""));
}

TEST_F(FsUtils, CreateDirectory)
{
    // Three levels are missing at once, with a space and non-ASCII letters in the names, so one
    // call has to create the whole chain.
    const fs::path nested = root / "a b" / "ünï" / "c";
    ASSERT_TRUE(fsu::create_directory(nested.string()).ok());
    EXPECT_TRUE(fs::is_directory(nested));

    // An existing folder is left as it is.
    write_file(nested / "keep.txt", "kept");
    ASSERT_TRUE(fsu::create_directory(nested.string()).ok());
    EXPECT_EQ(read_file(nested / "keep.txt"), "kept");

    // A file in the way gives one of two errors. If the path itself is a file, the message says
    // that it is not a directory; if a parent is a file, creation is attempted and that failure is
    // reported.
    const std::string file = (nested / "keep.txt").string();
    auto on_file = fsu::create_directory(file);
    ASSERT_FALSE(on_file.ok());
    EXPECT_EQ(on_file.error(), "Path exists but is not a directory: " + file);

    auto under_file = fsu::create_directory(file + "/sub");
    ASSERT_FALSE(under_file.ok());
    EXPECT_TRUE(under_file.error().starts_with("Failed to create directory: ")) << under_file.error();
}

// The second half relies on the folder still being empty, because fs::remove throws on a folder
// that holds anything.
TEST_F(FsUtils, GetAppDataDirCreatesIt)
{
    auto dir = fsu::get_app_data_dir(app);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, temp.app_data().string());
    EXPECT_TRUE(fs::is_directory(temp.app_data()));

    // A file where the folder should be.
    fs::remove(temp.app_data());
    write_file(temp.app_data(), "");
    auto blocked = fsu::get_app_data_dir(app);
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create app data directory: ")) << blocked.error();
}

TEST_F(FsUtils, MoveFileCreatesParentsAndKeepsPermissionsAndTime)
{
    const fs::path source = root / "in put" / "résumé.pdf";
    write_file(source, "pdf bytes");
    ::chmod(source.c_str(), 0640);
    // Two days back, so a destination stamped with the time of the move cannot pass for one that
    // kept the source's time.
    const auto old_time = fs::last_write_time(source) - std::chrono::hours(48);
    fs::last_write_time(source, old_time);

    // Neither "new" nor "deep" exists yet; move_file has to create both.
    const fs::path destination = root / "new" / "deep" / "résumé.pdf";
    ASSERT_TRUE(fsu::move_file(moves, source.string(), destination.string()).ok());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(destination), "pdf bytes");
    EXPECT_EQ(mode_of(destination), 0640U);
    EXPECT_EQ(fs::last_write_time(destination), old_time);
    EXPECT_FALSE(has_partial(destination.parent_path()));
}

// A taken name is no error for move_file: the call succeeds and the file arrives under a numbered
// name, so the path asked for may hold someone else's file.
TEST_F(FsUtils, MoveFileNeverOverwritesAndLeavesSelfMovesAlone)
{
    write_file(root / "dst" / "a.txt", "already there");
    write_file(root / "src" / "a.txt", "incoming");
    ASSERT_TRUE(fsu::move_file(moves, (root / "src" / "a.txt").string(), (root / "dst" / "a.txt").string()).ok());
    EXPECT_EQ(read_file(root / "dst" / "a.txt"), "already there");
    EXPECT_EQ(read_file(root / "dst" / "a (1).txt"), "incoming");
    EXPECT_FALSE(fs::exists(root / "src" / "a.txt"));

    // The destination is the source itself: nothing changes.
    ASSERT_TRUE(fsu::move_file(moves, (root / "dst" / "a.txt").string(), (root / "dst" / "a.txt").string()).ok());
    // Had the self-move been treated as a move onto a taken name, a.txt would now be "a (2).txt",
    // since "a (1).txt" exists from the first half.
    EXPECT_EQ(entry_names(root / "dst"), (std::set<std::string>{"a.txt", "a (1).txt"}));
    EXPECT_EQ(read_file(root / "dst" / "a.txt"), "already there");
}

// On one file system every move is a rename: the file that arrives is the same inode, however it is moved.
TEST_F(FsUtils, MovesOnOneFileSystemAreRenames)
{
    write_file(root / "dst" / "taken.txt", "resident");
    struct Case
    {
        std::string label;
        fs::path source;
        // Performs the move and returns where the file arrived. The functions report that
        // differently: move_files in a list, move_into_folder in its outcome, while for move_file
        // the case supplies the path it asked for.
        std::function<fs::path()> move;
    };
    const std::vector<Case> cases = {
        {"move_files", root / "drop" / "one.pdf",
         [&] {
             return fs::path(
                 fsu::move_files(moves, {(root / "drop" / "one.pdf").string()}, (root / "dst").string())->front());
         }},
        {"move_files onto a taken name", root / "drop" / "taken.txt",
         [&] {
             return fs::path(
                 fsu::move_files(moves, {(root / "drop" / "taken.txt").string()}, (root / "dst").string())->front());
         }},
        {"move_file", root / "drop" / "two.pdf",
         [&] {
             EXPECT_TRUE(
                 fsu::move_file(moves, (root / "drop" / "two.pdf").string(), (root / "new" / "two.pdf").string()).ok());
             return root / "new" / "two.pdf";
         }},
        {"move_into_folder", root / "drop" / "three.pdf",
         [&] { return fsu::move_into_folder(moves, root / "drop" / "three.pdf", root / "dst").path; }},
    };
    for (const auto& c : cases) {
        // The source is written just before its own move. 0604 is a mode that a new file does not
        // get under a usual umask, so finding it on the arrived file shows that it was carried
        // over.
        write_file(c.source, "content of " + c.label);
        ::chmod(c.source.c_str(), 0604);
        // Taken before the move, while the source can still be examined. A copy is made while its
        // source exists and so cannot have the same inode number on that file system.
        const ino_t inode = stat_of(c.source).st_ino;
        const fs::path arrived = c.move();
        EXPECT_FALSE(fs::exists(c.source)) << c.label;
        EXPECT_EQ(read_file(arrived), "content of " + c.label) << c.label;
        EXPECT_EQ(stat_of(arrived).st_ino, inode) << c.label << ": copied instead of renamed";
        EXPECT_EQ(mode_of(arrived), 0604U) << c.label;
    }
    EXPECT_EQ(read_file(root / "dst" / "taken.txt"), "resident");
    EXPECT_EQ(read_file(root / "dst" / "taken (1).txt"), "content of move_files onto a taken name");
}

// Across file systems the move is a copy with everything a user sees kept: content, permission bits, time.
TEST_F(FsUtils, MovesAcrossFileSystemsCopyWhole)
{
    const RemovedAtEnd other{other_file_system_folder(root)};
    if (other.folder.empty()) {
        GTEST_SKIP() << "no second file system here";
    }
    // 2 MiB and 3 bytes: a copy working in round blocks is left with a short last piece, which
    // must not be lost or padded.
    std::string content(2 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats after 253 bytes. That is odd, so it does not line up with
        // power-of-two blocks, and a block that is repeated or put in the wrong place changes the
        // content.
        content[i] = static_cast<char>(i * 7 % 253);
    }
    // Both directions are tried: first from /dev/shm into the temporary home, then from the home
    // back to /dev/shm.
    for (const fs::path& from : {other.folder, root / "here"}) {
        const fs::path to = from == other.folder ? root / "here-dst" : other.folder / "dst";
        const fs::path source = from / "video.bin";
        write_file(source, content);
        ::chmod(source.c_str(), 0640);
        // Set after the content is written, because writing would move the time forward again.
        const auto old_time = fs::last_write_time(source) - std::chrono::hours(5);
        fs::last_write_time(source, old_time);
        auto moved = fsu::move_files(moves, {source.string()}, to.string());
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_FALSE(fs::exists(source));
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB each.
        EXPECT_TRUE(read_file(to / "video.bin") == content);
        EXPECT_EQ(mode_of(to / "video.bin"), 0640U);
        EXPECT_EQ(fs::last_write_time(to / "video.bin"), old_time);
        EXPECT_FALSE(has_partial(to));
    }
}

// A process killed at any point of a copy across file systems leaves every source, or a complete copy, never
// neither; a partial copy it leaves behind is a leftover that the next sweep removes. One file as the categoriser
// moves it, and a batch as move_files moves a drop.
TEST_F(FsUtils, ACrashDuringACopyLeavesTheSourceOrACompleteCopy)
{
    const RemovedAtEnd other{other_file_system_folder(root)};
    if (other.folder.empty()) {
        GTEST_SKIP() << "no second file system here";
    }
    for (const std::string mode : {"one", "batch"}) {
        // Both points lie before the removal of a source, which is why the checks below can demand
        // that the sources are all still whole. A point after the first removal would need the
        // weaker check alone.
        for (const std::string point : {"after-copy", "before-unlink"}) {
            const std::string label = mode + " " + point;
            const fs::path from = other.folder / mode / point;
            const fs::path destination = root / mode / point;
            fs::create_directories(destination);
            // The first entry becomes the helper's argv[0], which it skips; its own arguments
            // start with the mode.
            std::vector<std::string> args = {ZENFOLD_MOVE_HELPER, mode};
            std::vector<fs::path> sources;
            // One file for "one" and three for "batch". Each is 300 KiB of its own letter (k, l,
            // m), so a mix-up between files shows in the content.
            for (int i = 0; i < (mode == "one" ? 1 : 3); ++i) {
                sources.push_back(from / ("report" + std::to_string(i) + ".pdf"));
                write_file(sources.back(), std::string(300 * 1024, static_cast<char>('k' + i)));
            }
            if (mode == "one") {
                // The helper takes its arguments in a different order per mode: source then folder
                // for "one", folder then sources for "batch".
                args.insert(args.end(), {sources[0].string(), destination.string()});
            } else {
                args.push_back(destination.string());
                for (const auto& source : sources) {
                    args.push_back(source.string());
                }
            }
            // The crash point is set in the child alone, so the moves made by the test process
            // itself do not see it.
            const pid_t child = ::fork();
            if (child == 0) {
                ::setenv("ZENFOLD_TEST_CRASH_AT", point.c_str(), 1);
                // execv wants writable character pointers ending in a null pointer. These point
                // into the strings of args, so args must not change between here and the call.
                std::vector<char*> argv;
                for (auto& arg : args) {
                    argv.push_back(arg.data());
                }
                argv.push_back(nullptr);
                ::execv(ZENFOLD_MOVE_HELPER, argv.data());
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // Anything but death by SIGKILL means that the crash point was not reached and the
            // checks below would prove nothing. An exit status of 127 means that the helper could
            // not be started, 2 that it rejected its arguments, and 0 that the move ran to its
            // end.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << label << ": status " << status;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const std::string content(300 * 1024, static_cast<char>('k' + i));
                const fs::path copy = destination / sources[i].filename();
                const bool source_whole = fs::exists(sources[i]) && read_file(sources[i]) == content;
                // Looks under the final name, so a half-written file under a partial name does not
                // count as a copy.
                const bool copy_whole = fs::exists(copy) && read_file(copy) == content;
                EXPECT_TRUE(source_whole || copy_whole) << label << " " << i;
                // Stricter than the line above: at these points even a complete copy does not
                // excuse a missing source, as the source may go only once its copy would survive a
                // crash.
                EXPECT_TRUE(source_whole) << label << " " << i << ": the source went before its copy was durable";
            }
            // The dead helper had a Moves object of its own, so this one knows nothing of the
            // files left behind and has to find them in the folder.
            auto swept = fsu::remove_partial_leftovers(moves, destination);
            ASSERT_TRUE(swept.ok());
            EXPECT_FALSE(has_partial(destination)) << label;
        }
    }
}

// A drop across file systems larger than one batch arrives whole, in order, with every source gone.
TEST_F(FsUtils, MoveFilesAcrossFileSystemsSettlesEveryBatch)
{
    const RemovedAtEnd other{other_file_system_folder(root)};
    if (other.folder.empty()) {
        GTEST_SKIP() << "no second file system here";
    }
    std::vector<std::string> sources;
    for (int i = 0; i < 150; ++i) {
        sources.push_back((other.folder / ("n" + std::to_string(i) + ".txt")).string());
        write_file(sources.back(), "note " + std::to_string(i));
    }
    auto moved = fsu::move_files(moves, sources, (root / "intake").string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    // Has to stop the test on a mismatch, because the loop below indexes both lists together.
    ASSERT_EQ(moved->size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The names are all different, so none gets a number and each result can be computed from
        // its index.
        EXPECT_EQ((*moved)[i], (root / "intake" / ("n" + std::to_string(i) + ".txt")).string());
        EXPECT_EQ(read_file((*moved)[i]), "note " + std::to_string(i));
        EXPECT_FALSE(fs::exists(sources[i]));
    }
    EXPECT_FALSE(has_partial(root / "intake"));
}

TEST_F(FsUtils, MoveFileErrors)
{
    const std::string missing = (root / "nope.txt").string();
    auto absent = fsu::move_file(moves, missing, (root / "x.txt").string());
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), "Source file does not exist: " + missing);

    // A folder is not moved, and a folder at the destination is not replaced.
    fs::create_directories(root / "folder");
    write_file(root / "file.txt", "data");
    // The name "copy" is free, so the refusal can only come from the source being a folder.
    auto folder_source = fsu::move_file(moves, (root / "folder").string(), (root / "copy").string());
    ASSERT_FALSE(folder_source.ok());
    EXPECT_TRUE(folder_source.error().starts_with("Failed to copy file: ")) << folder_source.error();
    // Unlike a name taken by a file, which leads to a numbered name, a name taken by a folder is
    // an error and the source stays where it is.
    auto folder_destination = fsu::move_file(moves, (root / "file.txt").string(), (root / "folder").string());
    ASSERT_FALSE(folder_destination.ok());
    EXPECT_TRUE(folder_destination.error().starts_with("Failed to copy file: ")) << folder_destination.error();
    EXPECT_EQ(read_file(root / "file.txt"), "data");
    EXPECT_TRUE(fs::is_empty(root / "folder"));

    // The destination's folder cannot be created: a file is in the way.
    auto blocked = fsu::move_file(moves, (root / "file.txt").string(), (root / "file.txt" / "sub" / "x").string());
    // The destination lies below the source file itself, so its parent folders cannot be made. The
    // failure has to come before the source is touched.
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create destination directory: ")) << blocked.error();
    EXPECT_EQ(read_file(root / "file.txt"), "data");
}

// No sources is a success with an empty result, and the destination is created even so.
TEST_F(FsUtils, MoveFilesEmptyListCreatesDestination)
{
    const fs::path destination = root / "Zen fold" / ".tmp";
    auto moved = fsu::move_files(moves, {}, destination.string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(moved->empty());
    EXPECT_TRUE(fs::is_directory(destination));
}

// move_files passes over a missing source, where move_file reports an error. The result can
// therefore be shorter than the input, and index i of one need not belong to index i of the other.
TEST_F(FsUtils, MoveFilesSkipsMissingSourcesAndKeepsOrder)
{
    write_file(root / "b.txt", "b");
    write_file(root / "ç d.txt", "c");
    const fs::path destination = root / "intake";
    auto moved = fsu::move_files(
        moves, {(root / "missing.txt").string(), (root / "b.txt").string(), (root / "ç d.txt").string()},
        destination.string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, (std::vector<std::string>{(destination / "b.txt").string(), (destination / "ç d.txt").string()}));
    EXPECT_EQ(read_file(destination / "ç d.txt"), "c");
    EXPECT_FALSE(fs::exists(root / "b.txt"));
}

// A dropped folder files every regular file below it; hidden entries, links and special files stay, and so do the
// folders that still hold anything. Files beside it in the drop move as before, in order.
TEST_F(FsUtils, MoveFilesFilesAFolderRecursively)
{
    const fs::path scans = root / "Scans";
    write_file(root / "first.txt", "1");
    write_file(scans / "a.txt", "top");
    write_file(scans / "sub" / "a.txt", "same name, deeper");
    write_file(scans / "sub" / "deeper" / "c.pdf", "deepest");
    write_file(scans / ".hidden", "hidden file");
    write_file(scans / "sub" / ".git" / "config", "hidden folder");
    // The .keep file makes this folder non-empty, and being hidden it is not moved, so the folder
    // has to survive.
    write_file(scans / "empty-before" / ".keep", "");
    write_file(root / "outside.txt", "pointed at");
    fs::create_symlink(root / "outside.txt", scans / "link.txt");
    // Opening a pipe for reading blocks until someone writes to it, so a move that did not pass
    // over special files would hang here.
    ASSERT_EQ(::mkfifo((scans / "pipe").c_str(), 0600), 0);
    write_file(root / "last.txt", "3");

    const fs::path dst = root / "dst";
    auto moved = fsu::move_files(moves, {(root / "first.txt").string(), scans.string(), (root / "last.txt").string()},
                                 dst.string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    // The folder's files take its place in the list, between first.txt and last.txt. The upper
    // a.txt comes before the one in "sub", so the deeper one gets the number.
    EXPECT_EQ(*moved, (std::vector<std::string>{(dst / "first.txt").string(), (dst / "a.txt").string(),
                                                (dst / "a (1).txt").string(), (dst / "c.pdf").string(),
                                                (dst / "last.txt").string()}));
    EXPECT_EQ(read_file(dst / "a (1).txt"), "same name, deeper");
    EXPECT_EQ(read_file(dst / "c.pdf"), "deepest");
    EXPECT_EQ(entry_names(scans), (std::set<std::string>{".hidden", "empty-before", "link.txt", "pipe", "sub"}));
    // "deeper" is gone because c.pdf was all it held, while "sub" stays for its hidden folder.
    EXPECT_EQ(entry_names(scans / "sub"), std::set<std::string>{".git"});
    EXPECT_EQ(read_file(scans / "sub" / ".git" / "config"), "hidden folder");
    EXPECT_TRUE(fs::is_symlink(scans / "link.txt"));
    // A link found inside a dropped folder is left alone along with its target; a link that is
    // itself in the drop is followed, as MoveFilesFollowsSymbolicLinksAndRemovesTheLink shows.
    EXPECT_EQ(read_file(root / "outside.txt"), "pointed at");
}

TEST_F(FsUtils, MoveFilesRemovesAFolderThatItEmptied)
{
    const fs::path scans = root / "Scans";
    write_file(scans / "one.txt", "1");
    write_file(scans / "two" / "three" / "four.txt", "4");
    // A subfolder that was empty from the start must go as well, or Scans could not be removed.
    fs::create_directories(scans / "empty");
    // Appending an empty path adds a trailing slash, so the folder is also recognised when spelt
    // that way.
    auto moved = fsu::move_files(moves, {(scans / "").string()}, (root / "dst").string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->size(), 2U);
    EXPECT_FALSE(fs::exists(scans));
}

// A folder that holds the destination (the destination itself, its parent, "/") would be filed into itself: refused
// before anything moves, naming the folder as the user knows it.
TEST_F(FsUtils, MoveFilesRefusesAFolderThatHoldsTheDestination)
{
    const fs::path library = root / "library";
    const fs::path intake = library / ".tmp";
    write_file(library / "Work" / "filed.txt", "filed");
    write_file(root / "first.txt", "1");
    fs::create_directories(intake);
    // The second value is the name expected in the message. That is the folder's last component,
    // also with a trailing slash, but the whole path when it ends in ".." and "/" for the root,
    // where the last component would tell the user nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {library.string(), "library"},
        {(library / "").string(), "library"},
        {(library / "Work" / "..").string(), (library / "Work" / "..").string()},
        {intake.string(), ".tmp"},
        {"/", "/"},
    };
    for (const auto& [folder, shown] : cases) {
        // first.txt stands before the refused folder in the list. That it is still there
        // afterwards shows that the whole list is checked before the first move.
        auto moved = fsu::move_files(moves, {(root / "first.txt").string(), folder}, intake.string());
        ASSERT_FALSE(moved.ok()) << folder;
        EXPECT_EQ(moved.error(), "Cannot file the folder '" + shown + "': the files are filed into " + intake.string() +
                                     ", which is inside it, so they would go round in a loop");
        EXPECT_TRUE(fs::exists(root / "first.txt")) << folder;
        EXPECT_EQ(read_file(library / "Work" / "filed.txt"), "filed");
    }
}

// The folder is prepared before any source is handled, so a destination that cannot be one costs
// nothing: the source stays.
TEST_F(FsUtils, MoveFilesDestinationThatIsAFile)
{
    write_file(root / "a.txt", "a");
    write_file(root / "blocker", "");
    auto moved = fsu::move_files(moves, {(root / "a.txt").string()}, (root / "blocker").string());
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(moved.error().starts_with("Failed to create destination directory: ")) << moved.error();
    EXPECT_EQ(read_file(root / "a.txt"), "a");
}

// Every incoming name that is taken gets the first free numbered name; nothing already there is replaced.
TEST_F(FsUtils, MoveFilesNumbersTakenNames)
{
    struct Case
    {
        std::string name;
        std::vector<std::string> already_there;
        std::string expected;
    };
    // Numbers are tried from 1 upwards, so a gap is filled: with (2) taken and (1) free, (1) is
    // used. The number goes before the last extension, and a name whose single dot is its first
    // character has none. The long name is 251 + 4 = 255 bytes, the usual limit for a file name; "
    // (1)" needs 4 more, so the stem is cut to 247 and 247 + 4 + 4 is 255 again.
    const std::vector<Case> cases = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
        {"README", {"README"}, "README (1)"},
        {".bashrc", {".bashrc"}, ".bashrc (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"dé jà vu.pdf", {"dé jà vu.pdf"}, "dé jà vu (1).pdf"},
        {std::string(251, 'n') + ".txt", {std::string(251, 'n') + ".txt"}, std::string(247, 'n') + " (1).txt"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case has its own pair of folders, so names taken in one do not affect the next.
        const fs::path destination = root / ("dst" + std::to_string(index));
        const fs::path source = root / ("src" + std::to_string(index)) / c.name;
        ++index;
        for (const auto& name : c.already_there) {
            write_file(destination / name, "old " + name);
        }
        write_file(source, "new");
        auto moved = fsu::move_files(moves, {source.string()}, destination.string());
        ASSERT_TRUE(moved.ok()) << c.name << ": " << moved.error();
        ASSERT_EQ(moved->size(), 1U);
        EXPECT_EQ(fs::path(moved->front()).filename().string(), c.expected) << c.name;
        EXPECT_EQ(read_file(destination / c.expected), "new") << c.name;
        for (const auto& name : c.already_there) {
            EXPECT_EQ(read_file(destination / name), "old " + name) << c.name;
        }
        EXPECT_FALSE(has_partial(destination));
    }
}

// The second file has to see the name that the first took earlier in the same call, not only what
// was in the folder when the call began.
TEST_F(FsUtils, MoveFilesSameNameFromTwoFolders)
{
    write_file(root / "one" / "scan.pdf", "first");
    write_file(root / "two" / "scan.pdf", "second");
    auto moved = fsu::move_files(moves, {(root / "one" / "scan.pdf").string(), (root / "two" / "scan.pdf").string()},
                                 (root / "dst").string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, (std::vector<std::string>{(root / "dst" / "scan.pdf").string(),
                                                (root / "dst" / "scan (1).pdf").string()}));
    EXPECT_EQ(read_file(root / "dst" / "scan.pdf"), "first");
    EXPECT_EQ(read_file(root / "dst" / "scan (1).pdf"), "second");
}

TEST_F(FsUtils, MoveFilesLeavesAFileAlreadyInTheDestination)
{
    const fs::path intake = root / "Zenfold" / ".tmp";
    write_file(intake / "note.txt", "stay");
    // Spelt differently: through a symbolic link to the folder.
    fs::create_directory_symlink(intake, root / "link");
    // The second spelling reaches the same file through the link, so comparing path strings would
    // miss it and number the file as "note (1).txt".
    for (const std::string& source : {(intake / "note.txt").string(), (root / "link" / "note.txt").string()}) {
        auto moved = fsu::move_files(moves, {source}, intake.string());
        ASSERT_TRUE(moved.ok()) << moved.error();
        // The result repeats the source as the caller spelt it, not the path below the
        // destination.
        EXPECT_EQ(*moved, std::vector<std::string>{source});
        EXPECT_EQ(entry_names(intake), std::set<std::string>{"note.txt"});
        EXPECT_EQ(read_file(intake / "note.txt"), "stay");
    }
}

TEST_F(FsUtils, MoveFilesFollowsSymbolicLinksAndRemovesTheLink)
{
    write_file(root / "real.txt", "content");
    fs::create_symlink(root / "real.txt", root / "alias.txt");
    auto moved = fsu::move_files(moves, {(root / "alias.txt").string()}, (root / "dst").string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_FALSE(fs::is_symlink(root / "dst" / "alias.txt"));
    EXPECT_EQ(read_file(root / "dst" / "alias.txt"), "content");
    // Checks the link itself. Plain exists follows it, so a link left dangling would look as if it
    // had been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "alias.txt")));
    EXPECT_EQ(read_file(root / "real.txt"), "content");
}

TEST_F(FsUtils, MoveKeepsPermissionBits)
{
    // 0400 is included because moving a file takes rights on its folder, not the right to write to
    // the file. The names below use the decimal value, so 0600 becomes "mode384".
    for (const mode_t mode : {0600U, 0644U, 0755U, 0400U}) {
        const fs::path source = root / ("mode" + std::to_string(mode));
        write_file(source, "x");
        ::chmod(source.c_str(), mode);
        auto moved = fsu::move_files(moves, {source.string()}, (root / "dst").string());
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(mode_of(moved->front()), mode);
    }
}

// Both ends lie below root, so this is a rename, as MovesOnOneFileSystemAreRenames shows; large
// content that is really copied is covered by MovesAcrossFileSystemsCopyWhole.
TEST_F(FsUtils, MoveCopiesLargeFilesWhole)
{
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 131 % 251);
    }
    write_file(root / "big.bin", content);
    auto moved = fsu::move_files(moves, {(root / "big.bin").string()}, (root / "dst").string());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(read_file(root / "dst" / "big.bin") == content);
}

// Writers that race for one name each end with their own file: the no-replace publish settles who gets which.
TEST_F(FsUtils, ConcurrentMovesOfOneNameLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // All 100 sources are written before a thread starts, each with its own "thread-index" text,
    // so the threads compete only for the name doc.txt.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            write_file(root / ("src" + std::to_string(t) + "-" + std::to_string(i)) / "doc.txt",
                       std::to_string(t) + "-" + std::to_string(i));
        }
    }
    const fs::path destination = root / "dst";
    fs::create_directories(destination);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run. The rest can
        // be captured by reference, as the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto outcome = fsu::move_into_folder(
                    moves, root / ("src" + std::to_string(t) + "-" + std::to_string(i)) / "doc.txt", destination);
                EXPECT_TRUE(outcome.ok());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The texts are all different, so 100 distinct ones in the folder mean that no file was lost
    // or replaced by another.
    std::set<std::string> contents;
    for (const auto& entry : fs::directory_iterator(destination)) {
        contents.insert(read_file(entry.path()));
    }
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_TRUE(fs::exists(destination / "doc.txt"));
    // The names are used without gaps: doc.txt and then (1) to (99), where 99 is 4 * 25 - 1.
    EXPECT_TRUE(fs::exists(destination / ("doc (" + std::to_string(kThreads * kPerThread - 1) + ").txt")));
}

TEST_F(FsUtils, MoveIntoFolderTellsCopyFromRemoveFailures)
{
    write_file(root / "locked" / "a.txt", "a");
    fs::create_directories(root / "dst");
    // The source's folder refuses deletions, so the source stays; the copy stays published.
    FolderWithoutDeletions locked(root / "locked");
    if (!locked.active()) {
        GTEST_SKIP() << "cannot make a folder refuse deletions here";
    }
    const auto outcome = fsu::move_into_folder(moves, root / "locked" / "a.txt", root / "dst");
    // An error does not mean that the file failed to arrive. Here the error is set and landed() is
    // true as well, so a caller has to look at both before it tries again, or it would file a
    // second copy.
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->step, fsu::MoveStep::Remove);
    EXPECT_TRUE(outcome.landed());
    EXPECT_EQ(outcome.path, root / "dst" / "a.txt");
    EXPECT_EQ(read_file(root / "dst" / "a.txt"), "a");
    EXPECT_EQ(read_file(root / "locked" / "a.txt"), "a");

    // Uses another destination, so the copy published above does not take the name. move_files
    // reports the undeleted source as a failure of the whole call.
    auto batch = fsu::move_files(moves, {(root / "locked" / "a.txt").string()}, (root / "dst2").string());
    ASSERT_FALSE(batch.ok());
    EXPECT_TRUE(
        batch.error().starts_with("Failed to remove original file " + (root / "locked" / "a.txt").string() + ": "))
        << batch.error();

    // The opposite case: a failure in the Copy step, with nothing at the destination.
    const auto unreadable = fsu::move_into_folder(moves, root / "nothing-here", root / "dst");
    ASSERT_TRUE(unreadable.error.has_value());
    EXPECT_EQ(unreadable.error->step, fsu::MoveStep::Copy);
    EXPECT_FALSE(unreadable.landed());
}

TEST_F(FsUtils, MoveIntoFolderAsPublishesUnderTheGivenNameNeverOverAnother)
{
    write_file(root / "Work" / "report (1).txt", "filed");
    write_file(root / "Downloads" / "report.txt", "newer");

    // The name asked for is report.txt, which is taken, so the first free number gives "report
    // (1).txt". That this is also the source's name is a coincidence.
    const auto moved =
        fsu::move_into_folder_as(moves, root / "Work" / "report (1).txt", root / "Downloads", "report.txt");
    ASSERT_TRUE(moved.ok()) << moved.error->error;
    EXPECT_EQ(moved.path, root / "Downloads" / "report (1).txt");
    EXPECT_EQ(read_file(root / "Downloads" / "report (1).txt"), "filed");
    EXPECT_EQ(read_file(root / "Downloads" / "report.txt"), "newer");
    EXPECT_FALSE(fs::exists(root / "Work" / "report (1).txt"));

    // The new name has to be a single plain component. The others would lead out of the folder or
    // name no file in it; joining "/abs.txt" to a path even drops the folder altogether.
    for (const std::string name : {"", ".", "..", "a/b.txt", "/abs.txt"}) {
        const auto refused = fsu::move_into_folder_as(moves, root / "Downloads" / "report.txt", root / "Work", name);
        ASSERT_TRUE(refused.error.has_value()) << name;
        EXPECT_EQ(refused.error->step, fsu::MoveStep::Copy);
    }
    EXPECT_EQ(read_file(root / "Downloads" / "report.txt"), "newer");
}

TEST_F(FsUtils, PartialNamesAndLeftovers)
{
    // The reserved prefix includes its last hyphen. It counts with nothing after it, while
    // ".zenfold-partial" lacks the hyphen and is treated as a user's file that the sweep must
    // leave.
    const std::vector<std::pair<std::string, bool>> names = {{".zenfold-part-abc123", true},
                                                             {".zenfold-part-", true},
                                                             {".zenfold-partial", false},
                                                             {"zenfold-part-abc", false},
                                                             {"report.pdf", false}};
    for (const auto& [name, partial] : names) {
        EXPECT_EQ(fsu::is_partial_name(name), partial) << name;
    }

    write_file(root / "f" / ".zenfold-part-x1", "half");
    write_file(root / "f" / ".zenfold-part-x2", "half");
    write_file(root / "f" / "keep.txt", "keep");
    auto removed = fsu::remove_partial_leftovers(moves, root / "f");
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The result is the number of files removed; keep.txt is neither counted nor touched.
    EXPECT_EQ(*removed, 2U);
    EXPECT_EQ(entry_names(root / "f"), std::set<std::string>{"keep.txt"});
}

} // namespace
