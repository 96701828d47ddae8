#pragma once

// Helpers shared by the pipeline's tests: a temporary home, captured diagnostic lines, files and waiting.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "temp_home.hpp"

namespace zenfold::testing {

// A temporary home for one test, with its data folder inside it as `zenfold-cli serve` started with that home
// uses, and the library folder of the test configurations.
class TempHome : public test::TempHome
{
public:
    TempHome() : test::TempHome(DataFolder::InsideHome) {}

    std::filesystem::path library() const { return home() / "Zenfold"; }
    std::filesystem::path intake() const { return library() / ".tmp"; }
};

// A stream buffer that may be written by the log from any thread while a test reads what it holds.
class SharedTextBuffer : public std::streambuf
{
public:
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type ch) override
    {
        if (ch != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            text_.push_back(static_cast<char>(ch));
        }
        return ch;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Diagnostic lines and error lines of the back end, for the life of the object. The streams stay valid after it
// ends (threads of earlier tests may still write), so they are never destroyed.
class LogCapture
{
public:
    LogCapture() : lines_(new SharedTextBuffer), errors_(new SharedTextBuffer)
    {
        // Kept reachable, not even destroyed at exit, so a leak check does not count them.
        static auto* kept = new std::vector<const void*>;
        static std::mutex guard;
        auto* line_stream = new std::ostream(lines_);
        auto* error_stream = new std::ostream(errors_);
        {
            std::lock_guard lock(guard);
            kept->insert(kept->end(), {lines_, errors_, line_stream, error_stream});
        }
        log::set_line_stream(*line_stream);
        log::set_error_stream(*error_stream);
    }

    std::string lines() const { return lines_->text(); }
    std::string errors() const { return errors_->text(); }
    std::size_t count(const std::string& part) const { return count_of(lines(), part); }
    bool wait_for(const std::string& part, std::size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return wait_until([&] { return count(part) >= times; }, timeout);
    }

private:
    SharedTextBuffer* lines_;
    SharedTextBuffer* errors_;
};

using test::read_file;
using test::write_file;

// Names of the entries of a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline config::Config library_config(const TempHome& home, std::vector<std::string> categories)
{
    config::Config config;
    config.main_directory = home.library().string();
    config.categories = std::move(categories);
    config.setup_complete = true;
    config.username = "Ada";
    config.user_info = "student";
    return config;
}

inline void store_config(const AppHandle& app, const config::Config& config)
{
    auto saved = config::save_config_to_file(config, *config::get_config_path(app));
    if (!saved) {
        throw std::runtime_error(saved.error());
    }
}

} // namespace zenfold::testing
