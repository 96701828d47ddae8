#include "lib/app_handle.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "lib/environment.hpp"

namespace zenfold {
namespace {

unsigned default_runtime_threads()
{
    return std::max(2U, std::thread::hardware_concurrency());
}

} // namespace

struct AppHandle::State
{
    explicit State(const Options& options)
        : runtime(options.runtime_threads != 0 ? options.runtime_threads : default_runtime_threads()),
          blocking(options.blocking_threads != 0 ? options.blocking_threads : 4), executable_dir(options.executable_dir)
    {}
    // Every thread of the two pools is stopped and joined before any value goes, and before either pool goes: a
    // thread of theirs may be handing work to a pool held in the values (the file work's), and a thread of that
    // pool may be handing its result back to one of these two. Only then are the values destroyed (a pool among
    // them joins its own threads while these two still exist), and then the two pools.
    ~State()
    {
        runtime.stop();
        blocking.stop();
        runtime.join();
        blocking.join();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    boost::asio::thread_pool runtime;
    boost::asio::thread_pool blocking;

    // Guards values.
    std::mutex values_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;

    // Guards listeners and next_listener_id. Listeners are copied out before they are called, so a listener may
    // emit or unlisten without deadlock.
    std::mutex listeners_mutex;
    std::map<std::uint64_t, std::shared_ptr<EventListener>> listeners;
    std::uint64_t next_listener_id = 1;

    // Guards windows, executable_dir and exit_handler.
    mutable std::mutex misc_mutex;
    std::vector<std::string> windows;
    std::filesystem::path executable_dir;
    std::shared_ptr<ExitHandler> exit_handler;
};

AppHandle AppHandle::create(Options options)
{
    // The last copy may be released by a task on one of the state's own pools (a coroutine frame holding the
    // handle). A pool cannot be joined from its own thread, so the state is then destroyed on a thread of its
    // own, which joins the pools once that task has returned.
    return AppHandle(std::shared_ptr<State>(new State(options), [](State* state) {
        if (state->runtime.get_executor().running_in_this_thread() ||
            state->blocking.get_executor().running_in_this_thread()) {
            std::thread([state] { delete state; }).detach();
            return;
        }
        delete state;
    }));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const
{
    std::lock_guard lock(state_->values_mutex);
    return state_->values.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type, bool required) const
{
    std::shared_ptr<void> found;
    {
        std::lock_guard lock(state_->values_mutex);
        auto it = state_->values.find(type);
        if (it != state_->values.end()) {
            found = it->second;
        }
    }
    if (!found && required) {
        std::cerr << "state not managed for type " << type.name() << std::endl;
        std::abort();
    }
    return found;
}

std::uint64_t AppHandle::listen(EventListener listener) const
{
    std::lock_guard lock(state_->listeners_mutex);
    const std::uint64_t id = state_->next_listener_id++;
    state_->listeners.emplace(id, std::make_shared<EventListener>(std::move(listener)));
    return id;
}

void AppHandle::unlisten(std::uint64_t id) const
{
    std::lock_guard lock(state_->listeners_mutex);
    state_->listeners.erase(id);
}

void AppHandle::emit(const std::string& name, const nlohmann::ordered_json& payload) const
{
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(state_->listeners_mutex);
        for (const auto& [id, listener] : state_->listeners) {
            targets.push_back(listener);
        }
    }
    for (const auto& listener : targets) {
        (*listener)(name, payload);
    }
}

void AppHandle::add_window(const std::string& label) const
{
    std::lock_guard lock(state_->misc_mutex);
    if (std::find(state_->windows.begin(), state_->windows.end(), label) == state_->windows.end()) {
        state_->windows.push_back(label);
    }
}

void AppHandle::remove_window(const std::string& label) const
{
    std::lock_guard lock(state_->misc_mutex);
    std::erase(state_->windows, label);
}

std::vector<std::string> AppHandle::windows() const
{
    std::lock_guard lock(state_->misc_mutex);
    return state_->windows;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const
{
    std::filesystem::path base = env_path("XDG_DATA_HOME");
    if (base.empty() || !base.is_absolute()) {
        auto home = home_dir();
        if (!home) {
            return fail(home);
        }
        base = *home / ".local" / "share";
    }
    return base / kAppIdentifier;
}

Result<std::filesystem::path> AppHandle::home_dir() const
{
    std::filesystem::path home = env_path("HOME");
    if (!home.empty()) {
        return home;
    }
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
        return std::filesystem::path(entry->pw_dir);
    }
    return fail("the home folder is unknown: HOME is not set and the user has no entry in the password database");
}

std::filesystem::path AppHandle::executable_dir() const
{
    std::lock_guard lock(state_->misc_mutex);
    return state_->executable_dir;
}

void AppHandle::set_executable_dir(std::filesystem::path dir) const
{
    std::lock_guard lock(state_->misc_mutex);
    state_->executable_dir = std::move(dir);
}

boost::asio::thread_pool& AppHandle::runtime() const
{
    return state_->runtime;
}

boost::asio::thread_pool& AppHandle::blocking_pool() const
{
    return state_->blocking;
}

void AppHandle::join_runtime() const
{
    state_->runtime.join();
    state_->blocking.join();
}

void AppHandle::set_exit_handler(ExitHandler handler) const
{
    std::lock_guard lock(state_->misc_mutex);
    state_->exit_handler = std::make_shared<ExitHandler>(std::move(handler));
}

void AppHandle::request_exit(int status) const
{
    std::shared_ptr<ExitHandler> handler;
    {
        std::lock_guard lock(state_->misc_mutex);
        handler = state_->exit_handler;
    }
    if (handler) {
        (*handler)(status);
    }
}

std::filesystem::path own_executable_dir()
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::filesystem::current_path(error);
    }
    return self.parent_path();
}

} // namespace zenfold
