#pragma once

// A temporary folder per test that stands in for the user's home: HOME and XDG_DATA_HOME point into it while the
// object lives, so nothing a test does reaches the real home folder. Header-only; used by the unit tests, the
// pipeline tests and the benchmarks.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace zenfold::test {

// A new, empty folder of the system's temporary folder, named `prefix` and a unique suffix; throws on failure.
inline std::filesystem::path make_temp_folder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    return pattern;
}

class TempHome
{
public:
    // Where XDG_DATA_HOME points: beside the home folder, or inside it as `<home>/data`, the layout that a child
    // process given only a home folder is started with.
    enum class DataFolder
    {
        BesideHome,
        InsideHome
    };

    explicit TempHome(DataFolder data_folder = DataFolder::BesideHome)
        : root_(make_temp_folder("zenfold-test")),
          data_(data_folder == DataFolder::InsideHome ? home() / "data" : root_ / "data")
    {
        std::filesystem::create_directories(home());
        set_env("HOME", home(), saved_home_);
        set_env("XDG_DATA_HOME", data(), saved_data_);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome()
    {
        restore_env("HOME", saved_home_);
        restore_env("XDG_DATA_HOME", saved_data_);
        std::error_code ignored;
        // Tests may leave read-only folders behind; make them writable so the tree can go.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
            }
        }
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    const std::filesystem::path& data() const { return data_; }
    std::filesystem::path app_data() const { return data() / "com.zenfold.app"; }

private:
    static void set_env(const char* name, const std::filesystem::path& value, std::optional<std::string>& saved)
    {
        if (const char* old = std::getenv(name)) {
            saved = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    static void restore_env(const char* name, const std::optional<std::string>& saved)
    {
        if (saved) {
            ::setenv(name, saved->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::filesystem::path root_;
    std::filesystem::path data_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_data_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the folder's entries.
inline std::set<std::string> entry_names(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace zenfold::test
