/*
 * Turns the settings record into the text of config.json and back, and loads, checks and saves
 * that file. Loading goes through load, which finds the path, creates the file with defaults when
 * there is none, and otherwise reads and parses it; load_config hands out the text and
 * load_config_record the record. Saving parses the given text first and writes the record that
 * results, so the disk gets the layout of to_json_text and not the caller's own. The category
 * helpers at the end check names and descriptions and map a category to its folder. Nothing is
 * kept in memory between calls; the file is the only store.
 */
#include "config/config.hpp"

#include <array>
#include <map>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/os_error.hpp"
#include "lib/strict_json.hpp"
#include "lib/utf8.hpp"
#include "lib/whole_file.hpp"

namespace zenfold::config {
namespace {

using nlohmann::json;

// The keys a record cannot do without. A key added here makes parse_config refuse every file that
// lacks it, so a new setting belongs with the optional members, which have a default when absent.
constexpr std::array<const char*, 8> kKeys = {"mainDirectory", "categories",    "useAICategories", "monitorDownloads",
                                              "launchAtLogin", "setupComplete", "username",        "userInfo"};

// JSON string literal: quote, backslash and control characters escaped, everything else as UTF-8.
// Throws nlohmann's type_error on invalid UTF-8.
std::string quoted(const std::string& text)
{
    return json(text).dump();
}

// The key must be present, because at() throws for an absent one. parse_config makes sure of that
// through kKeys or through contains() before it calls the take_ functions.
Result<std::string> take_text(const json& object, const char* key)
{
    const auto& value = object.at(key);
    if (!value.is_string()) {
        return fail(std::string("invalid type: ") + value.type_name() + ", expected a string for field `" + key + "`");
    }
    return value.get<std::string>();
}

// Nothing is converted: 0, "true" and null are errors here, not false or true.
Result<bool> take_bool(const json& object, const char* key)
{
    const auto& value = object.at(key);
    if (!value.is_boolean()) {
        return fail(std::string("invalid type: ") + value.type_name() + ", expected a boolean for field `" + key + "`");
    }
    return value.get<bool>();
}

// One element of the wrong type fails the whole list; no shortened list is returned. An empty
// array is valid.
Result<std::vector<std::string>> take_list(const json& object, const char* key)
{
    const auto& value = object.at(key);
    if (!value.is_array()) {
        return fail(std::string("invalid type: ") + value.type_name() + ", expected a list of strings for field `" +
                    key + "`");
    }
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) {
            return fail(std::string("invalid type: ") + element.type_name() +
                        ", expected a string in the list of field `" + key + "`");
        }
        list.push_back(element.get<std::string>());
    }
    return list;
}

// "categoryHints": absent, or an object of texts. An empty text is no description and is dropped.
Result<std::map<std::string, std::string>> take_hints(const json& object)
{
    std::map<std::string, std::string> hints;
    // Uses find and not at() because this key is optional, and its absence means no descriptions
    // rather than an error.
    auto it = object.find("categoryHints");
    if (it == object.end()) {
        return hints;
    }
    if (!it->is_object()) {
        return fail(std::string("invalid type: ") + it->type_name() +
                    ", expected an object of strings for field `categoryHints`");
    }
    for (const auto& [category, hint] : it->items()) {
        if (!hint.is_string()) {
            return fail(std::string("invalid type: ") + hint.type_name() +
                        ", expected a string in the object of field `categoryHints`");
        }
        // With empty texts dropped, an entry in the map means that there is a description.
        // merge_category_hint relies on this when it takes a present entry as the target's own
        // text.
        if (!hint.get_ref<const std::string&>().empty()) {
            hints.emplace(category, hint.get<std::string>());
        }
    }
    return hints;
}

} // namespace

// Assembled by hand because the key order and layout are fixed, while nlohmann's default object
// sorts its keys and dump() would lay out short lists differently. Throws json::exception when a
// text is not valid UTF-8, so callers that must not throw have to catch it.
std::string to_json_text(const Config& config)
{
    std::string text = "{\n";
    text += "  \"mainDirectory\": " + quoted(config.main_directory) + ",\n";
    if (config.categories.empty()) {
        text += "  \"categories\": [],\n";
    } else {
        text += "  \"categories\": [\n";
        for (std::size_t i = 0; i < config.categories.size(); ++i) {
            // The comma goes between elements only: with two categories, index 0 gives 1 < 2 and a
            // comma, index 1 gives 2 < 2 and just the line end.
            text += "    " + quoted(config.categories[i]) + (i + 1 < config.categories.size() ? ",\n" : "\n");
        }
        text += "  ],\n";
    }
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    text += std::string("  \"useAICategories\": ") + flag(config.use_ai_categories) + ",\n";
    text += std::string("  \"monitorDownloads\": ") + flag(config.monitor_downloads) + ",\n";
    text += std::string("  \"launchAtLogin\": ") + flag(config.launch_at_login) + ",\n";
    text += std::string("  \"setupComplete\": ") + flag(config.setup_complete) + ",\n";
    text += "  \"username\": " + quoted(config.username) + ",\n";
    // The last required member ends without a comma. Each optional member below brings its own
    // leading comma and line break, so any combination of them, or none, still gives valid JSON.
    text += "  \"userInfo\": " + quoted(config.user_info);
    // Added after the original keys and only when set: older versions ignore unknown keys, and a record that
    // never used them keeps its exact old text.
    if (!config.inference_url.empty()) {
        text += ",\n  \"inferenceUrl\": " + quoted(config.inference_url);
    }
    if (!config.inference_model.empty()) {
        text += ",\n  \"inferenceModel\": " + quoted(config.inference_model);
    }
    if (!config.notify_when_done) {
        text += ",\n  \"notifyWhenDone\": false";
    }
    if (!config.use_graphics_card) {
        text += ",\n  \"useGraphicsCard\": false";
    }
    if (config.review_before_filing) {
        text += ",\n  \"reviewBeforeFiling\": true";
    }
    if (!config.ocr_languages.empty()) {
        text += ",\n  \"ocrLanguages\": [";
        for (std::size_t i = 0; i < config.ocr_languages.size(); ++i) {
            text += (i == 0 ? "" : ", ") + quoted(config.ocr_languages[i]);
        }
        text += "]";
    }
    if (config.rename_files) {
        text += ",\n  \"renameFiles\": true";
    }
    if (!config.category_hints.empty()) {
        text += ",\n  \"categoryHints\": {\n";
        std::size_t written = 0;
        for (const auto& [category, hint] : config.category_hints) {
            // The map has no index, so a counter finds the last entry. It is raised before the
            // comparison: with two entries the first compares 1 < 2 and gets a comma, the second 2
            // < 2 and gets none.
            text += "    " + quoted(category) + ": " + quoted(hint) +
                    (++written < config.category_hints.size() ? ",\n" : "\n");
        }
        text += "  }";
    }
    text += "\n}";
    return text;
}

Result<Config> parse_config(std::string_view text)
{
    auto parsed = parse_strict_json(text);
    if (!parsed) {
        return fail(parsed);
    }
    const json& object = *parsed;
    if (!object.is_object()) {
        return fail(std::string("invalid type: ") + object.type_name() + ", expected struct Config");
    }
    // Runs before any value is read, so that at() in the take_ functions cannot throw, and so that
    // a missing key is reported ahead of a wrong type elsewhere.
    for (const char* key : kKeys) {
        if (!object.contains(key)) {
            return fail(std::string("missing field `") + key + "`");
        }
    }

    Config config;
    // Every field is read into its own Result first and checked together below. A new field needs
    // three places: its read here, its error in the list, and its assignment at the end.
    auto main_directory = take_text(object, "mainDirectory");
    auto categories = take_list(object, "categories");
    auto use_ai = take_bool(object, "useAICategories");
    auto monitor = take_bool(object, "monitorDownloads");
    auto launch = take_bool(object, "launchAtLogin");
    auto complete = take_bool(object, "setupComplete");
    auto username = take_text(object, "username");
    auto user_info = take_text(object, "userInfo");
    // The empty string is wrapped in a Result so that both branches of the conditional have the
    // same type; an absent key then counts as a successful read of the default.
    auto optional_text = [&](const char* key) -> Result<std::string> {
        return object.contains(key) ? take_text(object, key) : Result<std::string>(std::string());
    };
    auto inference_url = optional_text("inferenceUrl");
    auto inference_model = optional_text("inferenceModel");
    auto notify = object.contains("notifyWhenDone") ? take_bool(object, "notifyWhenDone") : Result<bool>(true);
    auto graphics = object.contains("useGraphicsCard") ? take_bool(object, "useGraphicsCard") : Result<bool>(true);
    auto review = object.contains("reviewBeforeFiling") ? take_bool(object, "reviewBeforeFiling") : Result<bool>(false);
    auto rename = object.contains("renameFiles") ? take_bool(object, "renameFiles") : Result<bool>(false);
    auto category_hints = take_hints(object);
    auto ocr_languages = object.contains("ocrLanguages") ? take_list(object, "ocrLanguages")
                                                         : Result<std::vector<std::string>>(std::vector<std::string>{});
    // Holds a null pointer for each field that was read and a pointer to the message for each that
    // failed. The first failure in this order is returned, whatever the order in the text: if
    // "username" comes first in the file and both it and "categories" have wrong types, the
    // message names "categories".
    for (const std::string* error :
         {main_directory ? nullptr : &main_directory.error(), categories ? nullptr : &categories.error(),
          use_ai ? nullptr : &use_ai.error(), monitor ? nullptr : &monitor.error(), launch ? nullptr : &launch.error(),
          complete ? nullptr : &complete.error(), username ? nullptr : &username.error(),
          user_info ? nullptr : &user_info.error(), inference_url ? nullptr : &inference_url.error(),
          inference_model ? nullptr : &inference_model.error(), notify ? nullptr : &notify.error(),
          graphics ? nullptr : &graphics.error(), review ? nullptr : &review.error(),
          rename ? nullptr : &rename.error(), category_hints ? nullptr : &category_hints.error(),
          ocr_languages ? nullptr : &ocr_languages.error()}) {
        if (error != nullptr) {
            return fail(*error);
        }
    }
    // From here on every Result holds a value, so dereferencing is valid. A field left out of the
    // error list above would be dereferenced here even after a failed read.
    config.main_directory = std::move(*main_directory);
    config.categories = std::move(*categories);
    config.use_ai_categories = *use_ai;
    config.monitor_downloads = *monitor;
    config.launch_at_login = *launch;
    config.setup_complete = *complete;
    config.username = std::move(*username);
    config.user_info = std::move(*user_info);
    config.inference_url = std::move(*inference_url);
    config.inference_model = std::move(*inference_model);
    config.notify_when_done = *notify;
    config.use_graphics_card = *graphics;
    config.review_before_filing = *review;
    config.rename_files = *rename;
    config.category_hints = std::move(*category_hints);
    config.ocr_languages = std::move(*ocr_languages);
    return config;
}

// Not a full dump: the model server's address and model appear only when an address is set,
// renaming and descriptions only when in use, and the notification, graphics card, review and text
// recognition settings are left out.
std::string to_log_text(const Config& config)
{
    const auto text = [](const std::string& value) {
        // The replace handler puts U+FFFD in place of invalid UTF-8 where a plain dump() would
        // throw, so a damaged name cannot turn a log line into an exception. The -1 keeps the
        // output on one line.
        return json(value).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string list = "[";
    for (std::size_t i = 0; i < config.categories.size(); ++i) {
        list += (i == 0 ? "" : ", ") + text(config.categories[i]);
    }
    list += "]";
    std::string hints;
    if (!config.category_hints.empty()) {
        hints = ", category_hints: {";
        const char* separator = "";
        for (const auto& [category, hint] : config.category_hints) {
            hints += separator + text(category) + ": " + text(hint);
            separator = ", ";
        }
        hints += "}";
    }
    return "Config { main_directory: " + text(config.main_directory) + ", categories: " + list +
           ", use_ai_categories: " + flag(config.use_ai_categories) +
           ", monitor_downloads: " + flag(config.monitor_downloads) +
           ", launch_at_login: " + flag(config.launch_at_login) + ", setup_complete: " + flag(config.setup_complete) +
           ", username: " + text(config.username) + ", user_info: " + text(config.user_info) +
           (uses_model_server(config) ? ", inference_url: " + text(config.inference_url) +
                                            ", inference_model: " + text(config.inference_model)
                                      : std::string()) +
           (config.rename_files ? ", rename_files: true" : "") + hints + " }";
}

Result<std::filesystem::path> get_config_path(const AppHandle& app)
{
    auto dir = app.app_data_dir();
    if (!dir) {
        return fail("Failed to get app data directory: ", dir);
    }
    std::error_code error;
    // Only the error code tells failure: the return value is also false when the directory already
    // exists, which is the usual case.
    std::filesystem::create_directories(*dir, error);
    if (error) {
        return fail("Failed to create app data directory: " + os_error(error));
    }
    return *dir / "config.json";
}

namespace {

// Writes the record beside `path` and renames it into place. With `replace` false an existing file is kept and
// the result is false: the defaults of a first load must not replace a record that a save has just written.
Result<bool> write_config_file(const Config& config, const std::filesystem::path& path, bool replace)
{
    // The text is complete before the disk is touched, so a record that cannot be rendered leaves
    // the existing file as it was.
    std::string text;
    try {
        text = to_json_text(config);
    } catch (const json::exception& error) {
        return fail(std::string("Failed to serialize config: ") + error.what());
    }

    // Written beside the file and renamed over it, so a concurrent reader never sees a partial file.
    FileStep failed_at = FileStep::Write;
    // failed_at is filled by the call and only picks the wording of the message below.
    auto written = write_whole_file(path, text, 0666, replace ? Existing::Replace : Existing::Keep, &failed_at);
    if (!written) {
        return fail(failed_at == FileStep::Open ? "Failed to create config file: " : "Failed to write config to file: ",
                    written);
    }
    return *written;
}

} // namespace

// The flag from write_config_file is dropped, since it tells something only when an existing file
// is to be kept.
Result<void> save_config_to_file(const Config& config, const std::filesystem::path& path)
{
    if (auto written = write_config_file(config, path, true); !written) {
        return fail(written);
    }
    return {};
}

namespace {

struct Loaded
{
    // The text as stored, including unknown keys and the file's own spacing, which the record does
    // not carry.
    std::string text;
    Config record;
};

// The file's text and its record, parsed once.
Result<Loaded> load(const AppHandle& app)
{
    auto found = get_config_path(app);
    if (!found) {
        return fail(found);
    }
    const std::filesystem::path& path = *found;

    struct stat info
    {};
    // Any failure of stat leads here, not just a missing file. Since the write is told to keep an
    // existing file, a record that is there after all is not overwritten by the defaults.
    if (::stat(path.c_str(), &info) != 0) {
        const Config defaults;
        auto created = write_config_file(defaults, path, false);
        if (!created) {
            return fail("Failed to create default config: ", created);
        }
        // True means that the defaults are now the file, so they are returned without reading it
        // back. False goes on to the normal read below.
        if (*created) {
            try {
                return Loaded{to_json_text(defaults), defaults};
            } catch (const json::exception& error) {
                return fail(std::string("Failed to serialize default config: ") + error.what());
            }
        }
        // Another writer created the file meanwhile; read what it wrote.
    }

    FileStep failed_at = FileStep::Read;
    auto read = read_whole_file(path, nullptr, &failed_at);
    if (!read) {
        return fail(failed_at == FileStep::Open ? "Failed to open config file: " : "Failed to read config file: ",
                    read);
    }
    std::string text = std::move(*read);
    // Checked ahead of the parser so that an encoding problem gets its own message instead of a
    // syntax error.
    if (!utf8::valid_utf8(text)) {
        return fail("Failed to read config file: stream did not contain valid UTF-8");
    }
    auto parsed = parse_config(text);
    if (!parsed) {
        return fail("Invalid config format: ", parsed);
    }
    // Moving the text is fine at this point because the record owns copies of its strings and does
    // not point into it.
    return Loaded{std::move(text), std::move(*parsed)};
}

} // namespace

Result<std::string> load_config(const AppHandle& app)
{
    auto loaded = load(app);
    if (!loaded) {
        return fail(loaded);
    }
    return std::move(loaded->text);
}

Result<Config> load_config_record(const AppHandle& app)
{
    auto loaded = load(app);
    if (!loaded) {
        return fail(loaded);
    }
    return std::move(loaded->record);
}

// Since only the fields of Config are written, unknown keys in the text are lost on saving.
// Category names are not checked here; category_folder deals with an invalid one when it is used.
Result<void> save_config(const AppHandle& app, std::string_view text)
{
    auto parsed = parse_config(text);
    if (!parsed) {
        return fail("Invalid config format: ", parsed);
    }
    // This check is here and not in parse_config so that a file already holding a refused
    // description, such as one that is too long, can still be loaded.
    for (const auto& [category, hint] : parsed->category_hints) {
        if (auto valid = validate_category_hint(category, hint); !valid) {
            return valid;
        }
    }
    auto path = get_config_path(app);
    if (!path) {
        return fail(path);
    }
    return save_config_to_file(*parsed, *path);
}

Result<bool> validate_config(std::string_view text)
{
    if (auto parsed = parse_config(text); !parsed) {
        return fail("Invalid config: ", parsed);
    }
    return true;
}

// The order of the tests matters: the empty name must go first because front() needs a character,
// and "." and ".." come before the test for a leading dot to get their own message. ".tmp" passes
// all the others and is refused by the last.
Result<void> validate_category_name(std::string_view name)
{
    const char* reason = nullptr;
    if (name.empty()) {
        reason = "a category needs a name";
    } else if (name == "." || name == "..") {
        reason = "\".\" and \"..\" are not names";
    } else if (name.find('/') != std::string_view::npos) {
        reason = "a name cannot contain \"/\"";
    } else if (name.find('\0') != std::string_view::npos) {
        reason = "a name cannot contain a NUL character";
    } else if (name.front() == '.') {
        reason = "a name cannot start with \".\"";
    }
    if (reason == nullptr) {
        return {};
    }
    std::string shown;
    // A NUL is shown as the two characters \0, because a raw one would cut the message short
    // wherever it is read as a C string.
    for (char c : name) {
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return fail("Invalid category name \"" + shown + "\": " + reason);
}

Result<void> validate_category_hint(std::string_view category, std::string_view hint)
{
    std::string reason;
    std::size_t chars = 0;
    // The loop has no increment of its own: next_code_point moves i past the character it reads.
    // Counting code points and not bytes makes the limit the same for every script; "é" is two
    // bytes in UTF-8 but counts once.
    for (std::size_t i = 0; i < hint.size() && reason.empty();) {
        const char32_t code = utf8::next_code_point(hint, i);
        ++chars;
        // Tested before the control characters, as line feed and carriage return are below 0x20
        // and would get the other message. U+2028 and U+2029 lie outside the control ranges and
        // have to be named.
        if (code == U'\n' || code == U'\r' || code == U'\u2028' || code == U'\u2029') {
            reason = "a description is one line, without line breaks";
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            reason = "a description cannot hold control characters";
        }
    }
    // The loop ran to the end if no reason was found, so chars is the full length here and the
    // message can state it. 200 characters pass, 201 do not.
    if (reason.empty() && chars > kMaxCategoryHintChars) {
        reason = "a description has at most " + std::to_string(kMaxCategoryHintChars) + " characters (this one has " +
                 std::to_string(chars) + ")";
    }
    if (reason.empty()) {
        return {};
    }
    return fail("Invalid description of \"" + std::string(category) + "\": " + reason);
}

// Changes only the record in memory; the caller has to save it, and the categories list is left
// alone.
bool merge_category_hint(Config& config, const std::string& source, const std::string& target)
{
    auto it = config.category_hints.find(source);
    // Equal names must stop here, or the entry would be erased, put back, and reported as a
    // change.
    if (source == target || it == config.category_hints.end()) {
        return false;
    }
    // The text is moved out first because erase invalidates the iterator.
    std::string hint = std::move(it->second);
    config.category_hints.erase(it);
    // try_emplace does nothing when the target already has a description, so that one stays and
    // the source's is lost. The result is true either way, since the source's entry is gone.
    config.category_hints.try_emplace(target, std::move(hint));
    return true;
}

std::filesystem::path category_folder(const std::filesystem::path& library, std::string_view category)
{
    // Joining an unchecked name could leave the library: ".." names its parent, and an absolute
    // name such as "/etc" replaces the whole path under operator/.
    if (!validate_category_name(category)) {
        return library;
    }
    return library / std::string(category);
}

} // namespace zenfold::config
