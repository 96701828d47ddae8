// Drives the built zenfold-cli as a separate process, the way scripts and end-to-end tests do.

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_home.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using zenfold::test::read_file;
using zenfold::test::TempHome;
using zenfold::test::write_file;

namespace {

// Compared byte for byte with config.json, so key order, the two-space indent and the missing
// final newline all count.
constexpr const char* kDefaultText = "{\n"
                                     "  \"mainDirectory\": \"\",\n"
                                     "  \"categories\": [],\n"
                                     "  \"useAICategories\": false,\n"
                                     "  \"monitorDownloads\": false,\n"
                                     "  \"launchAtLogin\": false,\n"
                                     "  \"setupComplete\": false,\n"
                                     "  \"username\": \"\",\n"
                                     "  \"userInfo\": \"\"\n"
                                     "}";

// What one finished run of the program left behind: its exit status and the full text of both
// output streams.
struct Outcome
{
    // Stays -1 for a child that did not exit by itself, a value no test expects.
    int status = -1;
    std::string out;
    std::string err;
};

// Each test gets a fresh temporary home, but the runs within one test share it, so what one call
// writes is there for the next.
class Cli : public ::testing::Test
{
protected:
    TempHome temp;

    // Runs zenfold-cli with `args` and `input` on standard input; HOME and XDG_DATA_HOME are the temporary ones.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "")
    {
        // Plain files rather than pipes: the child can write any amount without blocking while the
        // parent only waits for it. Each run reuses the same three, so runs must follow one
        // another.
        const fs::path in = temp.root() / "stdin";
        const fs::path out = temp.root() / "stdout";
        const fs::path err = temp.root() / "stderr";
        write_file(in, input);
        std::vector<std::string> argv_text = {ZENFOLD_CLI_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv_text, so they are taken only after its last
        // insertion; a later one could move the strings and leave them dangling.
        std::vector<char*> argv;
        for (auto& arg : argv_text) {
            argv.push_back(arg.data());
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);

        // The child inherits the environment as it is at this moment, so the temporary home must
        // already be set up.
        const pid_t child = ::fork();
        // The child only redirects its streams and becomes the program. If that fails it leaves
        // through _exit with 127, so it doesn't go on to run the remaining tests as a second copy
        // of the runner.
        if (child == 0) {
            const int in_fd = ::open(in.c_str(), O_RDONLY);
            // Truncated on opening, or a short output would keep the tail of a longer one from an
            // earlier run in the same test.
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        Outcome result;
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit status and is reported as -1, so a crash can't
        // pass for an ordinary failure with status 1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after waitpid, when the child has ended and its output is complete.
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }
};

std::vector<json> json_lines(const std::string& text)
{
    // parse throws on a line that is not JSON, a blank one included, so a stray diagnostic on
    // standard output fails the calling test.
    std::vector<json> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

TEST_F(Cli, FirstLoadConfigWritesAndPrintsTheDefaults)
{
    const Outcome result = run({"invoke", "load_config"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The result is a JSON string that contains the config text, so quotes and newlines are
    // escaped and the whole answer takes one line. The file checked next holds the same text
    // unescaped.
    EXPECT_EQ(result.out, json(kDefaultText).dump() + "\n");
    EXPECT_EQ(read_file(temp.app_data() / "config.json"), kDefaultText);
    // Diagnostics stay off standard output.
    EXPECT_NE(result.err.find("Exiting application"), std::string::npos);
}

TEST_F(Cli, InvokeExitStatuses)
{
    fs::create_directories(temp.home() / "dir");
    // An empty err matches whatever was printed, since find of an empty string gives position 0;
    // such cases don't check standard error.
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string out; // exact standard output
        std::string err; // a part of standard error
    };
    // Status 1 is a command that ran and failed, with its message as a JSON string on standard
    // output. Status 2 is a call that could not be carried out as given, such as an unknown
    // command or a bad argument; standard output then stays empty and the reason goes to standard
    // error.
    const std::vector<Case> cases = {
        {{"invoke", "directory_exists", R"({"path":")" + (temp.home() / "dir").string() + R"("})"}, 0, "true\n", ""},
        {{"invoke", "create_directory", R"({"path":")" + (temp.home() / "new").string() + R"("})"}, 0, "null\n", ""},
        {{"invoke", "validate_config", R"({"config":"{}"})"},
         1,
         "\"Invalid config: missing field `mainDirectory`\"\n",
         ""},
        {{"invoke", "merge_category", R"({"sourceCategory":"A","targetCategory":"B","extra":1})"},
         1,
         json("Source directory does not exist: A").dump() + "\n",
         "Merging category: A B"},
        // Counts are JSON numbers, or decimal text for callers that send them so.
        {{"invoke", "list_filings", R"({"limit":10,"offset":0})"}, 0, "[]\n", ""},
        {{"invoke", "list_filings", R"({"limit":"10","offset":"0"})"}, 0, "[]\n", ""},
        {{"invoke", "list_filings", R"({"limit":"ten","offset":"0"})"}, 2, "", "`limit`"},
        {{"invoke", "list_filings", R"({"limit":10,"offset":-1})"}, 2, "", "`offset`"},
        {{"invoke", "undo_filing", R"({"id":"nope"})"},
         1,
         json("Cannot undo: no filing has the id nope").dump() + "\n",
         ""},
        {{"invoke", "no_such_command"}, 2, "", "no_such_command"},
        {{"invoke", "Load_config"}, 2, "", "Load_config"},
        {{"invoke", "save_config", R"({"config":{}})"}, 2, "", "`config`"},
        {{"invoke", "merge_category", R"({"sourceCategory":"A"})"}, 2, "", "`targetCategory`"},
        {{"invoke", "load_config", "[1]"}, 2, "", ""},
        {{"invoke", "load_config", "{not json"}, 2, "", ""},
        {{"invoke"}, 2, "", "usage"},
        {{}, 2, "", "usage"},
        {{"bogus"}, 2, "", "usage"},
    };
    for (const auto& c : cases) {
        const Outcome result = run(c.args);
        // The last argument tells the cases apart best, as nearly all begin with invoke; back() on
        // an empty list would be undefined.
        const std::string label = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(result.status, c.status) << label << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << label;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << label << "\n" << result.err;
    }
}

TEST_F(Cli, ServeAnswersEveryRequestWithItsId)
{
    // The space and the non-ASCII letter check that a path comes through the request, the move and
    // the answer unchanged.
    const fs::path source = temp.home() / "in box" / "naïve.txt";
    write_file(source, "text");
    const fs::path intake = temp.home() / "Zenfold" / ".tmp";
    // Nine lines go in, one of them blank. The path is pasted in without escaping, which works
    // only while it has no quote or backslash.
    const std::string input = R"({"id":1,"cmd":"load_config","args":{}})"
                              "\n\n"
                              R"({"id":"two","cmd":"move_files","args":{"sources":[")" +
                              source.string() + R"("],"destinationDir":")" + intake.string() +
                              R"("}})"
                              "\n"
                              R"({"id":3,"cmd":"nope","args":{}})"
                              "\n"
                              R"({"id":4,"cmd":"validate_config","args":{"config":7}})"
                              "\n"
                              "this is not json\n"
                              R"({"id":5,"cmd":"merge_category","args":{"sourceCategory":"X","targetCategory":"Y"}})"
                              "\n"
                              R"({"id":6,"cmd":"directory_exists"})"
                              "\n"
                              R"({"id":7,"args":{}})"
                              "\n";
    const Outcome result = run({"serve"}, input);
    EXPECT_EQ(result.status, 0) << result.err;

    // Every line of standard output is one protocol message.
    const auto lines = json_lines(result.out);
    // One answer for each line that is not blank, the malformed ones included: nine lines less one
    // gives eight.
    ASSERT_EQ(lines.size(), 8U) << result.out;
    // Looked up by id, so the test does not depend on the order of the answers. The key is the id
    // as JSON text: 1 for the number, "two" with its quotes for the string, null for the line that
    // could not be parsed.
    std::map<std::string, json> by_id;
    for (const auto& line : lines) {
        ASSERT_TRUE(line.is_object());
        ASSERT_TRUE(line.contains("id")) << line.dump();
        // On two booleans, unequal means exactly one is true: an answer has a result or an error,
        // not both and not neither.
        ASSERT_TRUE(line.contains("ok") != line.contains("error")) << line.dump();
        by_id[line["id"].dump()] = line;
    }
    EXPECT_EQ(by_id["1"]["ok"], json(kDefaultText));
    EXPECT_EQ(by_id["\"two\""]["ok"], json::array({(intake / "naïve.txt").string()}));
    EXPECT_EQ(read_file(intake / "naïve.txt"), "text");
    EXPECT_TRUE(by_id["3"]["error"].get<std::string>().find("nope") != std::string::npos);
    EXPECT_TRUE(by_id["4"]["error"].get<std::string>().find("`config`") != std::string::npos);
    EXPECT_TRUE(by_id["null"].contains("error"));
    EXPECT_EQ(by_id["5"]["error"], json("Source directory does not exist: X"));
    // A request without args is still a valid request; it fails on the argument its command needs.
    // Request 7 has no cmd and is turned down as a whole.
    EXPECT_TRUE(by_id["6"]["error"].get<std::string>().find("`path`") != std::string::npos);
    EXPECT_TRUE(by_id["7"]["error"].get<std::string>().starts_with("invalid request"));

    EXPECT_NE(result.err.find("Merging category: X Y"), std::string::npos);
    EXPECT_NE(result.err.find("Exiting application"), std::string::npos);
}

// One long-running host per user: a second `serve` ends at once with status 1 and says why, while one-shot
// `invoke` calls still run beside it; once the first has ended, a new one starts.
TEST_F(Cli, ASecondServeEndsAtOnceWhileOneRuns)
{
    // Close-on-exec matters here: if a started program inherited the write end of to_first,
    // closing it in the test would not end the first host's input and waitpid would hang. The
    // copies dup2 makes on 0 and 1 don't carry the flag, so those survive.
    int to_first[2];
    int from_first[2];
    ASSERT_EQ(::pipe2(to_first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_first, O_CLOEXEC), 0);
    // Started by hand because run() waits for its child to end, and this one has to stay up while
    // others are tried.
    const pid_t first = ::fork();
    if (first == 0) {
        ::dup2(to_first[0], 0);
        ::dup2(from_first[1], 1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        ::execl(ZENFOLD_CLI_PATH, ZENFOLD_CLI_PATH, "serve", nullptr);
        ::_exit(127);
    }
    ::close(to_first[0]);
    ::close(from_first[1]);
    // Its first answer shows it is up (and holds the lock).
    const std::string request = R"({"id":1,"cmd":"directory_exists","args":{"path":"/"}})"
                                "\n";
    ASSERT_EQ(::write(to_first[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Zeroed, and read with one byte to spare, so the reply is always a terminated string.
    char reply[256] = {};
    // Blocks until the first host answers, so the second is not started too early.
    ASSERT_GT(::read(from_first[0], reply, sizeof reply - 1), 0);
    EXPECT_NE(std::string(reply).find("\"ok\":true"), std::string::npos) << reply;

    // It is given a valid request, so the empty standard output shows that it leaves without
    // serving any.
    const Outcome second = run({"serve"}, R"({"id":1,"cmd":"load_config","args":{}})"
                                          "\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Zenfold is already running\n");
    EXPECT_EQ(second.out, "");

    const Outcome invoked = run({"invoke", "directory_exists", R"({"path":"/"})"});
    EXPECT_EQ(invoked.status, 0) << invoked.err;

    ::close(to_first[1]);
    // Closing the write end above was the end of input for the first host, which must then finish
    // by itself with status 0.
    int status = 0;
    ::waitpid(first, &status, 0);
    ::close(from_first[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Same home as before: whatever kept the second host out is gone once the first has exited.
    EXPECT_EQ(run({"serve"}).status, 0);
}

// The positions of `keys` in `text`, which must all be there, in that order.
void expect_keys_in_order(const std::string& text, const std::vector<std::string>& keys)
{
    // Each search starts past the previous match, so a key that comes too early is not found and
    // the check fails.
    std::size_t from = 0;
    for (const auto& key : keys) {
        // The quotes and colon belong to the search, so content does not match inside
        // content_type.
        const std::size_t at = text.find("\"" + key + "\":", from);
        // A fatal assertion in a helper returns from the helper only; the calling test is marked
        // failed but goes on.
        ASSERT_NE(at, std::string::npos) << key << " after position " << from << " in " << text;
        // Still inside the matched key, but past its opening quote, so the same key can't match
        // twice: path found at 1 gives 5, its last letter.
        from = at + key.size();
    }
}

// Records go out with their keys in declaration order, not sorted by name.
TEST_F(Cli, ResultsListTheirKeysInDeclarationOrder)
{
    const fs::path file = temp.home() / "notes.txt";
    write_file(file, "text");
    // Not alphabetical: path comes before details, so output sorted by name would fail.
    const std::vector<std::string> keys = {"path",           "details",      "file_name",
                                           "file_extension", "file_size",    "created_time",
                                           "modified_time",  "content_type", "content"};

    const Outcome one = run({"invoke", "process_file_command", json{{"filePath", file.string()}}.dump()});
    EXPECT_EQ(one.status, 0) << one.err;
    expect_keys_in_order(one.out, keys);

    const Outcome many =
        run({"invoke", "process_files_command", json{{"filePaths", {file.string(), file.string()}}}.dump()});
    EXPECT_EQ(many.status, 0) << many.err;
    // Splits the array between its two records. Searched as one text, a key missing from the first
    // record could be found in the second and hide the fault.
    const std::size_t second = many.out.find("},{");
    ASSERT_NE(second, std::string::npos) << many.out;
    expect_keys_in_order(many.out.substr(0, second), keys);
    expect_keys_in_order(many.out.substr(second), keys);
}

// A dropped folder through the host: counted before, filed after; one inside the library folder is refused in words
// by both calls, and nothing moves.
TEST_F(Cli, FolderDropsAreCountedFiledAndRefusedInsideTheLibrary)
{
    const fs::path library = temp.home() / "Zenfold";
    const fs::path intake = library / ".tmp";
    fs::create_directories(intake);
    write_file(library / "Work" / "filed.txt", "filed");
    // The config must be in place before the first call, since each invoke is a new process that
    // learns of the library folder from disk.
    write_file(temp.app_data() / "config.json", json{{"mainDirectory", library.string()},
                                                     {"categories", {"Work"}},
                                                     {"useAICategories", false},
                                                     {"monitorDownloads", false},
                                                     {"launchAtLogin", false},
                                                     {"setupComplete", true},
                                                     {"username", ""},
                                                     {"userInfo", ""}}
                                                    .dump());
    // Two visible files at different depths and one hidden file: the count below is 2, so
    // subfolders are entered and the hidden file is left out.
    const fs::path scans = temp.home() / "Scans";
    write_file(scans / "a.pdf", "a");
    write_file(scans / "more" / "b.pdf", "b");
    write_file(scans / ".hidden", "stays");

    const auto args = [&](const fs::path& folder) {
        return json{{"sources", {folder.string()}}, {"destinationDir", intake.string()}}.dump();
    };
    Outcome counted = run({"invoke", "count_dropped_files", args(scans)});
    // Counting must leave everything in place, as the move after it still has to find both files.
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, "2\n");
    Outcome moved = run({"invoke", "move_files", args(scans)});
    EXPECT_EQ(moved.status, 0) << moved.err;
    // Files arrive side by side in the intake folder: more/b.pdf becomes b.pdf, without its
    // subfolder.
    EXPECT_EQ(json::parse(moved.out), json({(intake / "a.pdf").string(), (intake / "b.pdf").string()}));
    EXPECT_EQ(read_file(scans / ".hidden"), "stays");
    // The emptied subfolder is removed, while Scans itself stays because it still holds the hidden
    // file.
    EXPECT_FALSE(fs::exists(scans / "more"));

    // The dropped folder is given by its name alone and the library by its full path; both
    // commands must print this same text.
    const std::string refusal =
        json("Cannot file the folder 'Work': it is inside the library folder " + library.string() +
             ", where filed files go, so its files would be filed again and again in a loop")
            .dump() +
        "\n";
    for (const char* command : {"count_dropped_files", "move_files"}) {
        const Outcome refused = run({"invoke", command, args(library / "Work")});
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_EQ(refused.out, refusal) << command;
    }
    EXPECT_EQ(read_file(library / "Work" / "filed.txt"), "filed");
}

TEST_F(Cli, ServeWithNoInputExitsCleanly)
{
    // Standard input is an empty file, so the host meets its end at once; with no request there is
    // nothing to answer.
    const Outcome result = run({"serve"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

} // namespace
