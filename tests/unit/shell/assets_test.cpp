/*
 * Checks how packed pages are found by request path, decompressed and given a content type. The
 * ordinary cases read the shared fixture, while the damaged ones build their own PackedFile
 * entries from brotli_compress output. Failures come back as a false result with an error text, so
 * a body is read only after the result has been asserted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace zenfold::shell {
const std::vector<PackedFile>& packed_fixture();
}

namespace {

using zenfold::shell::content_type_for;
using zenfold::shell::packed_fixture;
using zenfold::shell::serve_packed;

TEST(PackedPages, PackedFolderServesEveryFileDecompressedUnderItsPath)
{
    const auto& files = packed_fixture();
    // The three files are the index page, the script and the empty stylesheet requested below.
    ASSERT_EQ(files.size(), 3U);

    auto index = serve_packed(files, "/index.html");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->body, "<!doctype html><title>fixture</title>\n");
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");

    // Query and fragment are dropped before the lookup, so this finds /assets/app.js.
    auto script = serve_packed(files, "/assets/app.js?v=3#top");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->body, "export const answer = 42;\n");
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");

    // A file of zero bytes is a valid answer and must not be mistaken for a failed decompression.
    auto empty = serve_packed(files, "/assets/empty.css");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->body, "");

    // The root and folder paths name their index page.
    auto root = serve_packed(files, "/");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->body, index->body);
}

TEST(PackedPages, UnknownOrEscapingPathsAreNotFound)
{
    // Paths match by exact case, and dot segments are not resolved: /../index.html does not become
    // /index.html. /assets/ fails because that folder has no index page.
    for (const char* path :
         {"/missing.html", "/assets/", "/../index.html", "/assets/../../etc/passwd", "/INDEX.HTML"}) {
        auto served = serve_packed(packed_fixture(), path);
        EXPECT_FALSE(served) << path;
    }
}

TEST(PackedPages, DamagedDataIsReportedNotServed)
{
    const std::string packed = zenfold::shell::brotli_compress("hello, world");
    const std::string truncated = packed.substr(0, packed.size() / 2);
    // The entries point into packed and truncated, so both strings must outlive this list. The
    // last number is the expected unpacked size: /short.txt holds a whole stream, but it yields 12
    // bytes where 40 are declared.
    const std::vector<zenfold::shell::PackedFile> files{
        {"/ok.txt", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 12},
        {"/cut.txt", reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size(), 12},
        {"/short.txt", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 40},
    };
    auto ok = serve_packed(files, "/ok.txt");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, "hello, world");
    EXPECT_FALSE(serve_packed(files, "/cut.txt"));
    EXPECT_FALSE(serve_packed(files, "/short.txt"));
}

TEST(PackedPages, ContentTypesFollowTheExtension)
{
    // Extensions match in any case, as .PNG shows, and count only in the last path segment: the
    // dot in /dir.v2/file belongs to the folder.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.svg", "image/svg+xml"},
        {"/a.PNG", "image/png"},
        {"/a.woff2", "font/woff2"},
        {"/a.json", "application/json"},
        {"/a.mjs", "text/javascript; charset=utf-8"},
        {"/noext", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

} // namespace
