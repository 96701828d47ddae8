#pragma once

#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// What a second instance writes to standard error before it ends with status 1.
inline constexpr std::string_view kAlreadyRunning = "Zenfold is already running";

// The lock that makes one instance per user: an advisory lock on "instance.lock" in the application data folder,
// held by the desktop app and by `zenfold-cli serve` for the life of the process (one-shot hosts such as
// `zenfold-cli invoke` do not take it). The kernel lets go of it when the process ends, however it ends, so a
// crash never leaves a stale lock. Child processes do not inherit it.
class InstanceLock
{
public:
    enum class Outcome
    {
        Held,           // this process now holds the lock
        AlreadyRunning, // another process holds it
        Unavailable,    // the lock file cannot be opened (the reason is in `error`)
    };

    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Tries to take the lock without waiting.
    static InstanceLock acquire(const AppHandle& app);

    Outcome outcome() const { return outcome_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::Unavailable;
    std::string error_;
};

} // namespace zenfold
