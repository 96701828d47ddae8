#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold::config {

// The user's settings, kept in config.json in the application data directory.
struct Config
{
    std::string main_directory;          // "mainDirectory": the library folder
    std::vector<std::string> categories; // "categories": the user's categories, in the user's order
    bool use_ai_categories = false;      // "useAICategories"
    bool monitor_downloads = false;      // "monitorDownloads"
    bool launch_at_login = false;        // "launchAtLogin"
    bool setup_complete = false;         // "setupComplete"
    std::string username;                // "username"
    std::string user_info;               // "userInfo"
    // Where the model runs: empty for the built-in engine, else the address of a model server the user runs
    // that speaks the OpenAI chat API, and the model to ask there. Written only when set, so a file that never
    // had them stays byte for byte what older versions wrote.
    std::string inference_url;   // "inferenceUrl"
    std::string inference_model; // "inferenceModel"
    // A desktop notification when a batch of files has been filed while the window is in the background. Written
    // only when off, for the same reason.
    bool notify_when_done = true; // "notifyWhenDone"
    // Whether the built-in engine may use a graphics card: automatic (true) or off. Written only when off.
    bool use_graphics_card = true; // "useGraphicsCard"
    // Decided files wait in the review place as proposals until the user accepts or returns them, instead of
    // being filed at once. Written only when on.
    bool review_before_filing = false; // "reviewBeforeFiling"
    // The languages of text recognition in scans and photos (Tesseract codes: "eng", "deu"); empty: English and the
    // locale's language, where installed. Written only when the user chose, for the same reason.
    std::vector<std::string> ocr_languages; // "ocrLanguages"
    // Files get a clear name from their content when filed ("2026-03-02 Northwind Energy invoice.pdf"). Written
    // only when on.
    bool rename_files = false; // "renameFiles"
    // One line per category saying what belongs in it, for the model ("Receipts": "shop receipts and card slips,
    // not supplier invoices"). Written only when not empty, last.
    std::map<std::string, std::string> category_hints; // "categoryHints"

    bool operator==(const Config&) const = default;
};

// The file's exact text: the eight keys in order, then "inferenceUrl" and "inferenceModel" when not empty,
// "notifyWhenDone" when false, "useGraphicsCard" when false, "reviewBeforeFiling" when true, "ocrLanguages" when not
// empty, "renameFiles" when true, then "categoryHints" when it holds any (one member per line, names in byte order);
// two-space indentation, one list element per line, `[]` for an empty list, no newline at the end.
std::string to_json_text(const Config& config);

// The reading rules: one JSON object holding all eight keys with values of the right type (null is not one),
// and "inferenceUrl" and "inferenceModel" as strings when present (absent means empty), "notifyWhenDone" and
// "useGraphicsCard" as booleans when present (absent means true), "reviewBeforeFiling" and "renameFiles" as booleans
// when present (absent means false), "ocrLanguages" as a list of strings when present, "categoryHints" as an object of
// strings when present (an empty text is no description); keys in any order, unknown keys ignored; a repeated key, or
// anything but white space after the object, is an error. The error is the parser's description, without a prefix.
Result<Config> parse_config(std::string_view text);

// `Config { main_directory: "...", categories: ["a", "b"], ... }`, for log lines.
std::string to_log_text(const Config& config);

// Whether the model runs on a server the user chose rather than the built-in engine.
inline bool uses_model_server(const Config& config)
{
    return !config.inference_url.empty();
}

// Whether `name` can be a category: its folder must be a direct, visible entry of the library folder. Refused, with
// a message for the user: the empty name, "." and "..", a name holding "/" or a NUL, and a name that starts with
// "." (".tmp" is the intake folder). The message is "Invalid category name \"{name}\": {reason}".
Result<void> validate_category_name(std::string_view name);

// The longest description of a category, in characters.
inline constexpr std::size_t kMaxCategoryHintChars = 200;

// Whether `hint` can describe a category: one line of at most kMaxCategoryHintChars characters, without control
// characters. The message is "Invalid description of \"{category}\": {reason}".
Result<void> validate_category_hint(std::string_view category, std::string_view hint);

// The description of `source`, merged into `target`: it becomes the target's when the target has none, else it
// is dropped. Whether anything changed.
bool merge_category_hint(Config& config, const std::string& source, const std::string& target);

// The folder that files of `category` go to: the library folder joined with the name, or the library folder
// itself when the name is not a valid category name (a configuration written before names were checked).
std::filesystem::path category_folder(const std::filesystem::path& library, std::string_view category);

// The application data directory joined with config.json; the directory is created first. Fails with "Failed to
// get app data directory: ..." or "Failed to create app data directory: ...", which every operation below returns
// as its own error: a worker thread that loads the configuration must not end the process.
Result<std::filesystem::path> get_config_path(const AppHandle& app);

// Replaces the file's content as a whole: a concurrent load sees the old or the new text, never a part.
Result<void> save_config_to_file(const Config& config, const std::filesystem::path& path);

// The file's text exactly as stored, after checking it parses; creates the file with defaults when missing.
Result<std::string> load_config(const AppHandle& app);

// load_config, parsed: the record as stored, with load_config's errors.
Result<Config> load_config_record(const AppHandle& app);

// Parses `text` and writes the canonical form of the record. A description that validate_category_hint refuses is
// refused with its message, and nothing is written.
Result<void> save_config(const AppHandle& app, std::string_view text);

// True when `text` parses as a record; never false.
Result<bool> validate_config(std::string_view text);

} // namespace zenfold::config
