/*
 * Tests the checks made on a model file: where it lies, whether it counts as installed, a quick
 * look at size and signature, and the full SHA-256 digest. The tests put files or folders at the
 * fixture's paths in a temporary home and then call the functions directly. Without managed
 * settings a handle uses the built-in ones, so a test that needs a small size or another digest
 * manages its own first. Failures come back as an error text, while a digest that differs is a
 * successful result holding false.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "model_fixture.hpp"

namespace zenfold::test {
namespace {

constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A file of `size` bytes that holds `head` at its start and nothing else on disk.
void write_sparse(const std::filesystem::path& path, std::uint64_t size, const std::string& head)
{
    std::filesystem::create_directories(path.parent_path());
    {
        // Closing the stream flushes the head before the resize, so the size set last is the final
        // one. The bytes added by the resize read as zeros.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    std::filesystem::resize_file(path, size);
}

using CheckTest = ModelTest;

TEST_F(CheckTest, ModelPathCreatesTheModelsFolder)
{
    auto path = ai::get_model_path(app_);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, model_path());
    EXPECT_TRUE(std::filesystem::is_directory(home_.app_data() / "models"));
    EXPECT_EQ(ai::partial_path_for(*path), partial_path());
}

TEST_F(CheckTest, ModelsFolderThatCannotBeCreated)
{
    write_file(home_.app_data() / "models", "a file where the folder belongs");
    auto path = ai::get_model_path(app_);
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().starts_with("Failed to create models directory")) << path.error();
}

TEST_F(CheckTest, InstalledMeansAnythingAtTheModelPath)
{
    ASSERT_TRUE(ai::get_model_path(app_).ok());
    write_file(partial_path(), "GGUF");
    EXPECT_FALSE(*ai::is_model_installed(app_)) << "a partial file alone is not the model";

    std::filesystem::create_directories(model_path());
    EXPECT_TRUE(*ai::is_model_installed(app_)) << "even a folder counts";

    std::filesystem::remove(model_path());
    write_file(model_path(), "");
    EXPECT_TRUE(*ai::is_model_installed(app_));
}

TEST_F(CheckTest, BuiltInSizeWindow)
{
    const ai::ModelSettings settings = ai::built_in_model_settings();
    // The window runs from 90 % to 110 % of the size, each rounded down: 4428665308.8 becomes
    // 4428665308 and 5412813155.2 becomes 5412813155.
    EXPECT_EQ(settings.size, 4920739232U);
    EXPECT_EQ(settings.min_accepted_size(), 4428665308U);
    EXPECT_EQ(settings.max_accepted_size(), 5412813155U);
    EXPECT_EQ(settings.sha256, "7b064f5842bf9532c91456deda288a1b672397a54fa729aa665952863033557c");
}

// The edges of the window with the built-in size, on sparse files: only the metadata and four bytes are read.
TEST_F(CheckTest, QuickCheckAtTheBuiltInEdges)
{
    struct Case
    {
        std::uint64_t size;
        std::string head;
        std::string error; // empty: true
    };
    // Both edges lie inside the window, and one byte beyond either fails. The last case has the
    // exact size, so it gets past the size check and fails on the signature.
    const std::vector<Case> cases = {
        {4428665307U, "GGUF", "File size mismatch: expected approximately 4920739232 bytes but got 4428665307 bytes"},
        {4428665308U, "GGUF", ""},
        {5412813155U, "GGUF", ""},
        {5412813156U, "GGUF", "File size mismatch: expected approximately 4920739232 bytes but got 5412813156 bytes"},
        {4920739232U, "GGML", "Invalid model file format: missing GGUF signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        write_sparse(model_path(), c.size, c.head);
        auto result = ai::fast_verify_model_now(app_);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST_F(CheckTest, QuickCheckFailures)
{
    auto missing = ai::fast_verify_model_now(app_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Model file does not exist");

    // With a tiny expected size the window reaches down to empty and short files.
    use_settings("http://127.0.0.1:9/model.gguf", std::string(64, '0'), 1);
    // Nine tenths of 1 byte rounds down to 0, so an empty file passes the size check and gets an
    // error of its own.
    write_file(model_path(), "");
    auto empty = ai::fast_verify_model_now(app_);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Model file is empty");

    std::filesystem::remove(model_path());
    std::filesystem::create_directories(model_path());
    auto folder = ai::fast_verify_model_now(app_);
    ASSERT_FALSE(folder.ok());
    // The size reported for a folder depends on the file system, so only the start of the message
    // is compared.
    EXPECT_TRUE(folder.error().starts_with("File size mismatch: ")) << folder.error();
}

TEST_F(CheckTest, DigestOfKnownContent)
{
    const auto dir = home_.root();
    write_file(dir / "abc", "abc");
    write_file(dir / "empty", "");
    // mmap refuses a length of zero, so the empty file is an edge case for WholeMapping, which
    // must still give the digest of no bytes.
    for (auto method : {ai::HashMethod::WholeMapping, ai::HashMethod::SequentialSlices}) {
        EXPECT_EQ(*ai::sha256_of_file(dir / "abc", method), kAbcDigest);
        EXPECT_EQ(*ai::sha256_of_file(dir / "empty", method), kEmptyDigest);
    }

    // Across the slice boundary both ways agree.
    const auto big = dir / "big";
    write_sparse(big, 64ULL * 1024 * 1024 + 3, "GGUF");
    {
        // Opening with in as well as out keeps the content; out alone would truncate the file.
        std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
        // Writing starts one byte before 64 MiB: the first letter falls in the first slice and the
        // other three in the second, ending exactly at the file's size of 64 MiB + 3.
        out.seekp(64LL * 1024 * 1024 - 1);
        out << "edge";
    }
    EXPECT_EQ(*ai::sha256_of_file(big, ai::HashMethod::WholeMapping),
              *ai::sha256_of_file(big, ai::HashMethod::SequentialSlices));
}

TEST_F(CheckTest, DigestVerification)
{
    write_file(model_path(), "abc");
    struct Case
    {
        std::string expected;
        bool matches;
    };
    // The second digest is the first in capitals, so the comparison has to ignore case.
    const std::vector<Case> cases = {
        {kAbcDigest, true},
        {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
        {kEmptyDigest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        AppHandle app = AppHandle::create({{}, 1, 1});
        app.manage(std::make_shared<ai::ModelSettings>(ai::ModelSettings{"http://127.0.0.1:9/m", c.expected, 3}));
        auto result = ai::verify_model_sha256_now(app);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, c.matches);
    }
}

TEST_F(CheckTest, DigestFailures)
{
    auto missing = ai::verify_model_sha256_now(app_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to open model file: No such file or directory");

    // A folder can be opened for reading but not mapped, so this failure comes one step later than
    // the one for a missing file.
    std::filesystem::create_directories(model_path());
    auto folder = ai::verify_model_sha256_now(app_);
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(folder.error().starts_with("Failed to memory-map the file: ")) << folder.error();
}

TEST(DownloadProgressTest, SerialisesInOrderWithSinglePrecision)
{
    // The percentage must be printed with the digits of a float; widened to double it would show
    // more of them. The keys are expected in this order, not in the alphabetical one of a plain
    // nlohmann::json.
    EXPECT_EQ(ai::to_json(ai::DownloadProgress{1, 3, 1.0F / 3.0F * 100.0F, "downloading"}).dump(),
              R"({"downloaded":1,"total":3,"percentage":33.333336,"status":"downloading"})");
    EXPECT_EQ(ai::to_json(ai::DownloadProgress{5, 5, 100.0F, "completed"}).dump(),
              R"({"downloaded":5,"total":5,"percentage":100.0,"status":"completed"})");
}

} // namespace
} // namespace zenfold::test
