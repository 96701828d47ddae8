/*
 * Tests the configuration store at three levels: JSON text parsed to and from a record, the file
 * behind an application handle, and small rules for category names and descriptions. The file
 * tests share a fixture whose temporary home holds config.json, so a test can plant or read the
 * bytes directly and drive the store through the handle. Expected values are mostly exact texts,
 * since the written form has a fixed key order and layout, and optional keys appear only when they
 * differ from their defaults. Refusals are checked by message and by the file staying as it was.
 * Two tests race real threads, to show that loads and saves do not mix or overwrite each other
 * wrongly.
 */
#include "config/config.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace fs = std::filesystem;
namespace config = zenfold::config;
using zenfold::test::read_file;
using zenfold::test::TempHome;
using zenfold::test::write_file;

namespace {

// Compared byte for byte, so key order, the two-space indent, the inline empty list and the
// missing final newline all count. It also serves as the known state that refused saves must leave
// on disk.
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

// A valid record on one line except for its last member(s), given by the caller to build variants.
std::string record_with(const std::string& user_info_member)
{
    // The fixed part ends in a comma, so the caller must supply at least one member. It leaves out
    // userInfo: an argument without that key gives a record with a missing required field.
    return R"({"mainDirectory": "/home/u/Zenfold", "categories": ["Tax"], "useAICategories": true,
               "monitorDownloads": false, "launchAtLogin": false, "setupComplete": true, "username": "Ann", )" +
           user_info_member + "}";
}

// Each test gets a fresh instance, hence its own home and no config.json left by another test.
class ConfigStore : public ::testing::Test
{
protected:
    // Declared first because members are initialised in declaration order and destroyed in
    // reverse: the path below is computed from it, and the handle lives entirely within its
    // lifetime.
    TempHome temp;
    zenfold::AppHandle app = zenfold::AppHandle::create({});
    // Only a path; nothing is created here. Tests that need a file there write it themselves or
    // let a load or save do it.
    fs::path file = temp.app_data() / "config.json";
};

TEST_F(ConfigStore, FirstLoadCreatesTheDefaultFile)
{
    // Not even the parent data folder exists yet, so the load has to create the folders as well as
    // the file.
    ASSERT_FALSE(fs::exists(temp.data()));
    auto text = config::load_config(app);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kDefaultText);
    EXPECT_EQ(read_file(file), kDefaultText);
    // Ties the constant to the record's own default values: changing a default or the writer's
    // layout without the other fails here.
    EXPECT_EQ(config::to_json_text(config::Config{}), kDefaultText);

    // The second load reads the file it wrote.
    auto again = config::load_config(app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, kDefaultText);
}

// The reading rules, through the file: each bad text gets its message and the file is left exactly as it was.
TEST_F(ConfigStore, LoadRejectsBadFilesAndKeepsThem)
{
    struct Case
    {
        const char* what;
        std::string text;
        // A prefix, because what follows can be parser detail. For plain syntax errors only the
        // part up to the colon is fixed.
        std::string error_prefix;
    };
    // Each case breaks one rule. Bytes that are not UTF-8 fail while reading, before any parsing,
    // which is why the last case expects a different prefix from the others.
    const std::vector<Case> cases = {
        {"missing key", record_with(R"("extra": 1)"), "Invalid config format: missing field `userInfo`"},
        {"null", record_with(R"("userInfo": null)"), "Invalid config format: invalid type: null"},
        {"wrong type", record_with(R"("userInfo": 7)"), "Invalid config format: invalid type: number"},
        {"list of numbers", R"({"mainDirectory": "", "categories": [1], "useAICategories": false,
            "monitorDownloads": false, "launchAtLogin": false, "setupComplete": false, "username": "",
            "userInfo": ""})",
         "Invalid config format: invalid type: number"},
        {"duplicate key", record_with(R"("userInfo": "a", "userInfo": "b")"),
         "Invalid config format: duplicate field `userInfo`"},
        {"trailing garbage", record_with(R"("userInfo": "")") + " x", "Invalid config format: "},
        {"two objects", std::string(kDefaultText) + std::string(kDefaultText), "Invalid config format: "},
        {"not an object", "[]", "Invalid config format: "},
        {"empty file", "", "Invalid config format: "},
        {"not UTF-8", "{\"mainDirectory\": \"\xff\xfe\"}", "Failed to read config file: "},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto loaded = config::load_config(app);
        ASSERT_FALSE(loaded.ok()) << c.what;
        EXPECT_TRUE(loaded.error().starts_with(c.error_prefix)) << c.what << ": " << loaded.error();
        // A refused file must not be replaced by the defaults, or one typing mistake in it would
        // cost the user every setting.
        EXPECT_EQ(read_file(file), c.text) << c.what;
    }
}

// Loading hands back the stored text untouched, while saving parses it and writes it anew, so
// normalisation happens only on a save.
TEST_F(ConfigStore, LoadAcceptsAnyKeyOrderWhiteSpaceAndExtraKeys)
{
    const std::string text = "\n  " + record_with(R"("userInfo": "I file things", "theme": "dark")") + " \n\t";
    write_file(file, text);
    auto loaded = config::load_config(app);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Returned exactly as stored, extra key included.
    EXPECT_EQ(*loaded, text);

    // The next save writes the canonical form, without the extra key.
    ASSERT_TRUE(config::save_config(app, *loaded).ok());
    const std::string saved = read_file(file);
    EXPECT_EQ(saved.find("theme"), std::string::npos);
    // Keys are back in the fixed order and the surrounding white space is gone. A list with
    // elements is spread over lines, unlike the inline [] of the default text.
    EXPECT_EQ(saved, "{\n"
                     "  \"mainDirectory\": \"/home/u/Zenfold\",\n"
                     "  \"categories\": [\n"
                     "    \"Tax\"\n"
                     "  ],\n"
                     "  \"useAICategories\": true,\n"
                     "  \"monitorDownloads\": false,\n"
                     "  \"launchAtLogin\": false,\n"
                     "  \"setupComplete\": true,\n"
                     "  \"username\": \"Ann\",\n"
                     "  \"userInfo\": \"I file things\"\n"
                     "}");
}

// The model-server keys come after the original eight, only when set, so older files keep their exact text and
// older versions (which ignore unknown keys) still load a newer file.
TEST_F(ConfigStore, ModelServerKeysAreOptionalAndWrittenLast)
{
    // This one record gathers optional keys step by step. Each ends_with check below therefore
    // proves the position of the new key after the previous one, not just its presence.
    config::Config record;
    record.username = "Ann";
    const std::string without = config::to_json_text(record);
    EXPECT_EQ(without.find("inference"), std::string::npos);

    record.inference_url = "http://127.0.0.1:11434/v1";
    const std::string url_only = config::to_json_text(record);
    // The comma after userInfo appears only because another key follows; without one, that line
    // ends bare.
    EXPECT_TRUE(url_only.ends_with("  \"userInfo\": \"\",\n  \"inferenceUrl\": \"http://127.0.0.1:11434/v1\"\n}"))
        << url_only;
    record.inference_model = "llama3.2:latest";
    const std::string both = config::to_json_text(record);
    EXPECT_TRUE(both.ends_with(",\n  \"inferenceUrl\": \"http://127.0.0.1:11434/v1\",\n"
                               "  \"inferenceModel\": \"llama3.2:latest\"\n}"))
        << both;
    // Everything before the new keys is the old text.
    EXPECT_TRUE(both.starts_with(without.substr(0, without.size() - 2))) << both;

    // Parsing and writing again must give the same text with none, one or both of the keys, so a
    // URL without a model is accepted too.
    for (const std::string& text : {without, url_only, both}) {
        auto parsed = config::parse_config(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(config::to_json_text(*parsed), text);
    }
    // Kept as the reference for a file that has none of the optional keys; later checks read from
    // it the value each missing key takes.
    auto old = config::parse_config(kDefaultText);
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(config::uses_model_server(*old));

    // Used by the loop at the end of this test, which feeds wrongly typed optional members to the
    // parser.
    struct Case
    {
        const char* member;
        const char* error;
    };
    // The notification switch is written only when off, after the model-server keys.
    record.notify_when_done = false;
    // This switch defaults to on, so false is the value that has to be stored; a missing key reads
    // as true.
    const std::string quiet = config::to_json_text(record);
    EXPECT_TRUE(quiet.ends_with("  \"inferenceModel\": \"llama3.2:latest\",\n  \"notifyWhenDone\": false\n}")) << quiet;
    auto parsed_quiet = config::parse_config(quiet);
    ASSERT_TRUE(parsed_quiet.ok()) << parsed_quiet.error();
    EXPECT_FALSE(parsed_quiet->notify_when_done);
    EXPECT_TRUE(old->notify_when_done);

    // So is the graphics card switch, after it.
    record.use_graphics_card = false;
    const std::string on_cpu = config::to_json_text(record);
    EXPECT_TRUE(on_cpu.ends_with("  \"notifyWhenDone\": false,\n  \"useGraphicsCard\": false\n}")) << on_cpu;
    auto parsed_cpu = config::parse_config(on_cpu);
    ASSERT_TRUE(parsed_cpu.ok()) << parsed_cpu.error();
    EXPECT_FALSE(parsed_cpu->use_graphics_card);
    EXPECT_TRUE(old->use_graphics_card);

    // The review switch is written only when on, after it.
    record.review_before_filing = true;
    // The opposite default from the two switches before it: missing means off, so only true is
    // written.
    const std::string reviewing = config::to_json_text(record);
    EXPECT_TRUE(reviewing.ends_with("  \"useGraphicsCard\": false,\n  \"reviewBeforeFiling\": true\n}")) << reviewing;
    auto parsed_review = config::parse_config(reviewing);
    ASSERT_TRUE(parsed_review.ok()) << parsed_review.error();
    EXPECT_TRUE(parsed_review->review_before_filing);
    EXPECT_FALSE(old->review_before_filing);

    // The text recognition languages, only once chosen, after it.
    EXPECT_TRUE(old->ocr_languages.empty());
    record.ocr_languages = {"eng", "deu"};
    // This list stays on one line, whereas categories puts each element on its own.
    const std::string chosen = config::to_json_text(record);
    EXPECT_TRUE(chosen.ends_with("  \"reviewBeforeFiling\": true,\n  \"ocrLanguages\": [\"eng\", \"deu\"]\n}"))
        << chosen;
    auto parsed_chosen = config::parse_config(chosen);
    ASSERT_TRUE(parsed_chosen.ok()) << parsed_chosen.error();
    EXPECT_EQ(parsed_chosen->ocr_languages, (std::vector<std::string>{"eng", "deu"}));

    // Renaming is written only when on, after the recognition languages.
    record.rename_files = true;
    const std::string renaming = config::to_json_text(record);
    EXPECT_TRUE(renaming.ends_with("  \"ocrLanguages\": [\"eng\", \"deu\"],\n  \"renameFiles\": true\n}")) << renaming;
    auto parsed_renaming = config::parse_config(renaming);
    ASSERT_TRUE(parsed_renaming.ok()) << parsed_renaming.error();
    EXPECT_TRUE(parsed_renaming->rename_files);
    EXPECT_FALSE(old->rename_files);
    record.rename_files = false;

    // Optional means the key may be absent, not that its type is loose: null is refused, 0 is not
    // taken for false, and a single string is not taken for a list of one. Each case supplies a
    // good userInfo, so the failure can come only from the key under test.
    for (const Case& c : {Case{R"("userInfo": "", "inferenceUrl": 5)", "invalid type: number"},
                          Case{R"("userInfo": "", "notifyWhenDone": "no")", "invalid type: string"},
                          Case{R"("userInfo": "", "useGraphicsCard": 0)", "invalid type: number"},
                          Case{R"("userInfo": "", "reviewBeforeFiling": "yes")", "invalid type: string"},
                          Case{R"("userInfo": "", "ocrLanguages": "eng")", "invalid type: string"},
                          Case{R"("userInfo": "", "ocrLanguages": [1])", "invalid type: number"},
                          Case{R"("userInfo": "", "renameFiles": "yes")", "invalid type: string"},
                          Case{R"("userInfo": "", "inferenceModel": null)", "invalid type: null"},
                          Case{R"("userInfo": "", "inferenceUrl": "a", "inferenceUrl": "b")", "duplicate field"}}) {
        auto parsed = config::parse_config(record_with(c.member));
        ASSERT_FALSE(parsed.ok()) << c.member;
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
}

TEST_F(ConfigStore, LoadOfAFolderFailsToRead)
{
    // A folder at the file's own path does exist, so the load must not treat this as a first start
    // and try to write defaults; it has to report a read failure.
    fs::create_directories(file);
    auto loaded = config::load_config(app);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().starts_with("Failed to read config file: ")) << loaded.error();
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(ConfigStore, AnUncreatableDataFolderIsAnErrorOfEachOperationOnAWorkerThread)
{
    // A file where the data folder belongs: the folder cannot be created. The process must live on and each
    // operation report it, as a worker thread (the watcher, the categoriser) loads the configuration too.
    write_file(temp.data(), "not a folder");
    // Filled only by the worker and read only after the join, so it needs no lock.
    std::vector<std::string> errors;
    // Generic because the four calls return different result types. An unexpected success becomes
    // the word "succeeded", which then fails the prefix check with a readable message.
    auto error_of = [](const auto& result) { return result.ok() ? std::string("succeeded") : result.error(); };
    // An exception that escapes a std::thread function ends the whole process, so this also proves
    // that the failures come back as values rather than being thrown.
    std::thread worker([&] {
        errors.push_back(error_of(config::get_config_path(app)));
        errors.push_back(error_of(config::load_config(app)));
        errors.push_back(error_of(config::load_config_record(app)));
        errors.push_back(error_of(config::save_config(app, kDefaultText)));
    });
    worker.join();
    for (const std::string& error : errors) {
        EXPECT_TRUE(error.starts_with("Failed to create app data directory: ")) << error;
    }
    // The obstacle must survive: none of the operations may delete or replace it to make room for
    // the folder.
    EXPECT_EQ(read_file(temp.data()), "not a folder");
}

TEST_F(ConfigStore, SaveWritesEscapedTextsAndEveryListElementOnItsOwnLine)
{
    config::Config record;
    record.main_directory = "/home/ü ser/Zenfold";
    // Covers the quote, the backslash and a control character, each of which JSON must escape
    // inside a string.
    record.categories = {"Tax \"2024\"", "back\\slash", "tab\there", "Other"};
    record.username = "Zoë";
    record.user_info = "line\nbreak";
    // Nothing has been loaded in this test, so the folder is made here before the direct write to
    // the path.
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(config::save_config_to_file(record, file).ok());
    EXPECT_EQ(read_file(file), "{\n"
                               "  \"mainDirectory\": \"/home/ü ser/Zenfold\",\n"
                               "  \"categories\": [\n"
                               "    \"Tax \\\"2024\\\"\",\n"
                               "    \"back\\\\slash\",\n"
                               "    \"tab\\there\",\n"
                               "    \"Other\"\n"
                               "  ],\n"
                               "  \"useAICategories\": false,\n"
                               "  \"monitorDownloads\": false,\n"
                               "  \"launchAtLogin\": false,\n"
                               "  \"setupComplete\": false,\n"
                               "  \"username\": \"Zoë\",\n"
                               "  \"userInfo\": \"line\\nbreak\"\n"
                               "}");
    auto parsed = config::parse_config(read_file(file));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Compares whole records, so it shows that reading undoes the escaping.
    EXPECT_EQ(*parsed, record);
}

TEST_F(ConfigStore, SaveOfAnInvalidTextLeavesTheFile)
{
    // Puts the default file on disk, the state each refused save is compared with.
    ASSERT_TRUE(config::load_config(app).ok());
    // Three different failures: valid JSON without the required keys, text that is not JSON, and a
    // complete record with a list where a string belongs.
    for (const std::string& text : {std::string("{}"), std::string("not json"), record_with(R"("userInfo": [])")}) {
        auto saved = config::save_config(app, text);
        ASSERT_FALSE(saved.ok()) << text;
        EXPECT_TRUE(saved.error().starts_with("Invalid config format: ")) << saved.error();
        EXPECT_EQ(read_file(file), kDefaultText);
    }
}

TEST_F(ConfigStore, ValidateNeverSaysFalse)
{
    // An empty main directory counts as valid, as it does before setup. The answer is either true
    // or an error, as the test's name says.
    auto empty_directory = config::validate_config(kDefaultText);
    ASSERT_TRUE(empty_directory.ok()) << empty_directory.error();
    EXPECT_TRUE(*empty_directory);

    auto invalid = config::validate_config(R"({"mainDirectory": ""})");
    ASSERT_FALSE(invalid.ok());
    // mainDirectory is present, so the first missing key is categories. The prefix here is
    // "Invalid config: ", without the word "format" that load and save use.
    EXPECT_EQ(invalid.error(), "Invalid config: missing field `categories`");
    // Validation works on the text alone and must not create the file as a load would.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigStore, LogText)
{
    config::Config record;
    record.main_directory = "/z";
    record.categories = {"A", "B \"q\""};
    record.setup_complete = true;
    record.username = "Ann";
    // The log form uses the record's field names rather than the JSON keys, stays on one line even
    // with list elements, and escapes quotes inside strings.
    EXPECT_EQ(config::to_log_text(record),
              R"(Config { main_directory: "/z", categories: ["A", "B \"q\""], use_ai_categories: false, )"
              R"(monitor_downloads: false, launch_at_login: false, setup_complete: true, username: "Ann", )"
              R"(user_info: "" })");
    EXPECT_EQ(config::to_log_text(config::Config{}),
              R"(Config { main_directory: "", categories: [], use_ai_categories: false, monitor_downloads: false, )"
              R"(launch_at_login: false, setup_complete: false, username: "", user_info: "" })");
}

// Loads running while saves replace the file see one whole record or the other, never a part of one.
TEST_F(ConfigStore, ConcurrentLoadNeverSeesAPartialFile)
{
    config::Config first;
    // The two records differ in both length and content: one long string here, and below 2000 list
    // lines of 16 bytes each, about 32,000 bytes. A cut or mixed file can thus match neither text.
    first.main_directory = std::string(20000, 'a');
    config::Config second;
    second.categories = std::vector<std::string>(2000, "Category");
    const std::string first_text = config::to_json_text(first);
    const std::string second_text = config::to_json_text(second);
    // The file must exist before the race starts; otherwise an early load would create the
    // defaults, which equal neither record.
    ASSERT_TRUE(config::save_config(app, first_text).ok());

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            // The first round writes the second record, so every save changes the content. EXPECT
            // rather than ASSERT, because ASSERT would return from the lambda before done is set
            // and the loop below would never end.
            EXPECT_TRUE(config::save_config(app, i % 2 == 0 ? second_text : first_text).ok());
        }
        done = true;
    });
    int loads = 0;
    // The second condition guarantees at least one load even if the writer finishes before this
    // thread gets going.
    while (!done || loads == 0) {
        auto loaded = config::load_config(app);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // Compared inside ASSERT_TRUE so that a failure prints the size instead of tens of
        // thousands of characters.
        ASSERT_TRUE(*loaded == first_text || *loaded == second_text) << loaded->size();
        ++loads;
    }
    // Joined before the folder is counted, since a save still running could have its temporary
    // file there.
    writer.join();
    // No temporary file is left beside config.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.app_data()), fs::directory_iterator()), 1);
}

// The first load writes the defaults; a save that lands while it does so must not be replaced by them.
TEST_F(ConfigStore, FirstLoadNeverOverwritesAConcurrentSave)
{
    config::Config record;
    // Values that differ from the defaults, so the saved text cannot be confused with what the
    // first load writes.
    record.username = "Ann";
    record.setup_complete = true;
    const std::string text = config::to_json_text(record);
    // The timing is up to the scheduler, so the race is repeated to meet different interleavings.
    for (int round = 0; round < 30; ++round) {
        // Makes every round a first load again. In the first round there is nothing to remove,
        // which std::filesystem::remove reports as false, not as an error.
        fs::remove(file);
        // The load may return either the defaults or the saved record, depending on who comes
        // first, so only its success is checked.
        std::thread loader([&] { EXPECT_TRUE(config::load_config(app).ok()); });
        ASSERT_TRUE(config::save_config(app, text).ok());
        loader.join();
        // The saved text must win in each order: a load that runs first is replaced by the save,
        // and one that runs later finds the file.
        ASSERT_EQ(read_file(file), text) << "round " << round;
    }
}

// Descriptions come after every other key, only when there are any, so a file without them keeps its exact text.
TEST_F(ConfigStore, CategoryHintsAreWrittenLastAndOnlyWhenSet)
{
    config::Config record;
    // An optional key is set on purpose, to show that the descriptions follow even those.
    record.inference_url = "http://127.0.0.1:11434/v1";
    const std::string without = config::to_json_text(record);
    EXPECT_EQ(without.find("categoryHints"), std::string::npos);

    // Given with Receipts first but written with Arzt first: the map keeps its keys sorted.
    // Neither name is in the record's category list, and parsing accepts that.
    record.category_hints = {{"Receipts", "shop receipts and card slips, not supplier invoices"},
                             {"Arzt \"Ü\"", "Befunde"}};
    const std::string with = config::to_json_text(record);
    // The last two characters of the shorter text are the newline and the closing brace; cutting
    // them leaves the place where the new key is added.
    EXPECT_EQ(with, without.substr(0, without.size() - 2) +
                        ",\n  \"categoryHints\": {\n"
                        "    \"Arzt \\\"Ü\\\"\": \"Befunde\",\n"
                        "    \"Receipts\": \"shop receipts and card slips, not supplier invoices\"\n"
                        "  }\n}");
    auto parsed = config::parse_config(with);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, record);

    // An empty text is no description; anything but an object of texts is refused.
    auto empty = config::parse_config(record_with(R"("userInfo": "", "categoryHints": {"Work": ""})"));
    ASSERT_TRUE(empty.ok()) << empty.error();
    // The entry is dropped while parsing, so the record holds no empty descriptions and the next
    // write omits the key altogether.
    EXPECT_TRUE(empty->category_hints.empty());
    EXPECT_EQ(config::to_json_text(*empty).find("categoryHints"), std::string::npos);
    for (const char* member :
         {R"("userInfo": "", "categoryHints": ["Work"])", R"("userInfo": "", "categoryHints": {"Work": 1})",
          R"("userInfo": "", "categoryHints": null)"}) {
        auto bad = config::parse_config(record_with(member));
        ASSERT_FALSE(bad.ok()) << member;
        EXPECT_NE(bad.error().find("categoryHints"), std::string::npos) << bad.error();
    }
}

// A description is one line of at most 200 characters: save_config refuses others in words and writes nothing.
TEST_F(ConfigStore, SaveRefusesADescriptionThatIsNotOneShortLine)
{
    // Starts from the default file, so a refused case finds a file without descriptions.
    ASSERT_TRUE(config::load_config(app).ok());
    struct Case
    {
        std::string hint;
        const char* reason; // empty: accepted
    };
    // The limit counts characters, not bytes: 200 of the three-byte character make 600 bytes and
    // pass, while 201 letters fail. Newline and carriage return are control characters too but get
    // the line-break message, as does U+2028, so that rule takes precedence.
    const std::vector<Case> cases = {
        {std::string(200, 'a'), ""},
        {[] {
             std::string text;
             for (int i = 0; i < 200; ++i) {
                 text += "票";
             }
             return text;
         }(),
         ""},
        {std::string(201, 'a'), "a description has at most 200 characters (this one has 201)"},
        {"two\nlines", "a description is one line, without line breaks"},
        {"carriage\rreturn", "a description is one line, without line breaks"},
        {"tab\there", "a description cannot hold control characters"},
        {"bell\x07", "a description cannot hold control characters"},
        {"line\u2028separator", "a description is one line, without line breaks"},
    };
    for (const auto& c : cases) {
        config::Config record;
        record.categories = {"Receipts"};
        record.category_hints = {{"Receipts", c.hint}};
        auto saved = config::save_config(app, config::to_json_text(record));
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(saved.ok()) << saved.error();
            EXPECT_EQ(read_file(file), config::to_json_text(record));
        } else {
            ASSERT_FALSE(saved.ok()) << c.hint;
            // The message names the category, so the user can tell which of several descriptions
            // to correct.
            EXPECT_EQ(saved.error(), std::string("Invalid description of \"Receipts\": ") + c.reason);
            EXPECT_EQ(read_file(file).find("categoryHints"), std::string::npos) << "nothing written";
        }
        // Puts the defaults back after each case. Without this, an accepted description would
        // still be in the file when a later refused case checks that none was written.
        ASSERT_TRUE(config::save_config(app, kDefaultText).ok());
    }
}

// The result tells whether the record changed, and the source's entry is gone afterwards unless
// source and target are the same.
TEST(CategoryHints, AMergedCategoryGivesItsDescriptionToATargetWithoutOne)
{
    config::Config record;
    record.category_hints = {{"Bills", "bills"}, {"Receipts", "receipts"}, {"Work", "work"}};
    // Invoices has no description, so it takes over the text "bills".
    EXPECT_TRUE(config::merge_category_hint(record, "Bills", "Invoices"));
    // Work already has one and keeps it; the text "receipts" is dropped, which still counts as a
    // change.
    EXPECT_TRUE(config::merge_category_hint(record, "Receipts", "Work"));
    // Taxes has no description to give, so nothing changes.
    EXPECT_FALSE(config::merge_category_hint(record, "Taxes", "Work"));
    // Merging a category into itself must not delete its own description.
    EXPECT_FALSE(config::merge_category_hint(record, "Work", "Work"));
    EXPECT_EQ(record.category_hints, (std::map<std::string, std::string>{{"Invoices", "bills"}, {"Work", "work"}}));
}

TEST(CategoryNames, OnlyVisibleDirectEntriesOfTheLibraryAreNames)
{
    struct Case
    {
        std::string name;
        bool valid;
    };
    // A dot is refused only at the front, where it would hide the entry or mean the folder itself
    // or its parent. The last name is built with an explicit length, because from the bare literal
    // the string would stop at the NUL and become the valid name "a".
    const std::vector<Case> cases = {
        {"Work", true},
        {"Tax Ü 2024", true},
        {"a.b", true},
        {"trailing.", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"../up", false},
        {".tmp", false},
        {".hidden", false},
        {std::string("a\0b", 3), false},
    };
    const std::filesystem::path library = "/home/u/Zenfold";
    for (const auto& c : cases) {
        auto valid = config::validate_category_name(c.name);
        EXPECT_EQ(valid.ok(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_TRUE(valid.error().starts_with("Invalid category name \"")) << valid.error();
        }
        // A refused name falls back to the library folder itself, so the result never leaves it.
        // Plain joining would: "../up" leads to the parent, and "/abs" would replace the library
        // path entirely, as std::filesystem does with an absolute right-hand side.
        EXPECT_EQ(config::category_folder(library, c.name), c.valid ? library / c.name : library) << c.name;
    }
}

} // namespace
