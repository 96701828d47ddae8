#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zenfold {

inline constexpr const char* kAppIdentifier = "com.zenfold.app";
inline constexpr const char* kProductName = "zenfold";
inline constexpr const char* kAppVersion = "1.0.0";

// The running application as the back end sees it: shared values, events to pages, the open windows, the
// per-user folders, the task runtime and the exit request. Copies are cheap and share one state; every member
// is safe to call from any thread.
class AppHandle
{
    struct State;

public:
    struct Options
    {
        // Folder of the application's own executable; the inference server is started from here.
        std::filesystem::path executable_dir;
        // Worker threads of the shared task runtime and of the pool for blocking work (0: chosen from the CPU).
        unsigned runtime_threads = 0;
        unsigned blocking_threads = 0;
    };

    // Payloads keep the key order their sender gave them: records go out with their keys in declaration order.
    using EventListener = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;
    using ExitHandler = std::function<void(int status)>;

    static AppHandle create(Options options);

    // Shared-value registry: one value per type for the life of the application.
    // Registering a type that is already present keeps the old value and returns false.
    template <typename T> bool manage(std::shared_ptr<T> value) const
    {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    // Borrowing a type that was never registered is a programming error and ends the program.
    template <typename T> std::shared_ptr<T> state() const
    {
        return std::static_pointer_cast<T>(state_erased(typeid(T), true));
    }
    template <typename T> std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(state_erased(typeid(T), false));
    }

    // The value of type T, made with `make()` the first time it is asked for. Two threads asking at once get the
    // same value; `make` runs outside the registry's lock and may itself ask for other values.
    template <typename T, typename Make> std::shared_ptr<T> state_or_emplace(Make&& make) const
    {
        if (auto existing = try_state<T>()) {
            return existing;
        }
        manage<T>(std::forward<Make>(make)());
        return state<T>();
    }
    template <typename T> std::shared_ptr<T> state_or_emplace() const
    {
        return state_or_emplace<T>([] { return std::make_shared<T>(); });
    }

    // Events: every listener receives every event.
    std::uint64_t listen(EventListener listener) const;
    void unlisten(std::uint64_t id) const;
    void emit(const std::string& name, const nlohmann::ordered_json& payload) const;

    // Labels of the open windows, kept up to date by the shell.
    void add_window(const std::string& label) const;
    void remove_window(const std::string& label) const;
    std::vector<std::string> windows() const;

    // $XDG_DATA_HOME/com.zenfold.app, else ~/.local/share/com.zenfold.app. Resolved, not created.
    Result<std::filesystem::path> app_data_dir() const;
    // $HOME, else the password database's entry for this user.
    Result<std::filesystem::path> home_dir() const;
    std::filesystem::path executable_dir() const;
    void set_executable_dir(std::filesystem::path dir) const;

    // The shared task runtime and its separate pool for blocking work (hashing, HTTP, large copies).
    boost::asio::thread_pool& runtime() const;
    boost::asio::thread_pool& blocking_pool() const;
    // Waits for queued work and joins both pools; later posts are not run.
    void join_runtime() const;

    // A reference that does not keep the application alive, for what the application itself keeps: a value in its
    // registry that holds a handle would keep the application, and so itself, alive for ever.
    class Weak
    {
    public:
        std::optional<AppHandle> lock() const
        {
            if (auto state = state_.lock()) {
                return AppHandle(std::move(state));
            }
            return std::nullopt;
        }

    private:
        friend class AppHandle;
        std::weak_ptr<State> state_;
    };
    Weak weak() const
    {
        Weak reference;
        reference.state_ = state_;
        return reference;
    }

    // The host decides what exiting means (ending its loop); the program only asks.
    void set_exit_handler(ExitHandler handler) const;
    void request_exit(int status) const;

private:
    explicit AppHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type, bool required) const;

    std::shared_ptr<State> state_;
};

// Folder of the running executable (for Options::executable_dir), or the working folder when /proc cannot say.
std::filesystem::path own_executable_dir();

} // namespace zenfold
