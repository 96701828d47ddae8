/*
 * Checks that a bounded read returns the bytes of a small regular file and promptly refuses other
 * things. The test walks a table of things that can sit at one path: each is created, read with a
 * cap of 16 bytes, and compared by its text or by the start of the error. A missing path and a
 * device named directly follow.
 */
#include "lib/whole_file.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "temp_home.hpp"

namespace zenfold {
namespace {

namespace fs = std::filesystem;

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is written out before the read under test.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Whatever a hand or another program put at the path, the read answers at once: the bytes of a small regular file,
// else words that say why not.
TEST(ReadBoundedRegularFile, ReadsOnlySmallRegularFilesAndNeverWaits)
{
    const fs::path folder = test::make_temp_folder("zenfold-bounded");
    const fs::path path = folder / "index.json";
    struct Case
    {
        const char* what;
        // Run in the loop and not while the table is built, because the cases share one path.
        std::function<void()> make;
        std::optional<std::string> text; // none: refused
        std::string words;               // what the refusal starts with
    };
    const std::vector<Case> cases{
        {"a small file", [&] { write(path, "{}"); }, "{}", ""},
        {"an empty file", [&] { write(path, ""); }, "", ""},
        {"a file at the cap", [&] { write(path, std::string(16, 'x')); }, std::string(16, 'x'), ""},
        {"a file over the cap", [&] { write(path, std::string(17, 'x')); }, std::nullopt, "larger than 16 bytes"},
        {"a sparse file of 1 GB",
         [&] {
             // Growing an empty file sets its length without writing a gigabyte of data.
             write(path, "");
             fs::resize_file(path, 1ULL << 30);
         },
         std::nullopt, "larger than 16 bytes"},
        {"a named pipe without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
         "not a regular file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, std::nullopt, "not a regular file"},
        {"a link to a small file",
         [&] {
             // The target alone would be accepted, so the refusal must come from the link itself.
             write(folder / "target", "{}");
             fs::create_symlink(folder / "target", path);
         },
         std::nullopt, "not a regular file"},
        {"a folder", [&] { fs::create_directory(path); }, std::nullopt, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case, as mkfifo and create_symlink fail on an existing name. A link
        // is removed without touching its target.
        fs::remove_all(path);
        c.make();
        const auto start = std::chrono::steady_clock::now();
        // Starts as true, so that the check below proves the call cleared it.
        bool missing = true;
        auto read = read_bounded_regular_file(path, 16, &missing);
        // A plain open of a pipe for reading waits for a writer, and /dev/zero never ends.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(missing);
        if (c.text) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().starts_with(c.words)) << read.error();
        }
    }
    // A missing file says so.
    fs::remove_all(path);
    // Starts as false this time, so the call itself must set it.
    bool missing = false;
    EXPECT_FALSE(read_bounded_regular_file(path, 16, &missing));
    EXPECT_TRUE(missing);
    // /dev/zero named directly is a device, never read.
    auto device = read_bounded_regular_file("/dev/zero", 16);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "not a regular file");
    fs::remove_all(folder);
}

} // namespace
} // namespace zenfold
