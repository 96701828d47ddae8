/*
 * Writes whole lines to two replaceable streams, one for diagnostics and one for errors, under one
 * mutex. The debug switch is an atomic outside that mutex, so checking it takes no lock.
 * debug_line and line_or_debug consult the switch and then go through line, which does the
 * locking.
 */
#include "lib/log.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>

namespace zenfold::log {
namespace {

// Guards both stream pointers and every write through them.
std::mutex g_mutex;
std::ostream* g_line_stream = &std::cout;
std::ostream* g_error_stream = &std::cerr;

bool debug_from_environment()
{
    const char* value = std::getenv("ZENFOLD_LOG");
    return value != nullptr && std::string_view(value) == "debug";
}

std::atomic<bool>& debug_flag()
{
    // The environment is read once, on the first use from any thread; set_debug_enabled also
    // triggers that read and then overwrites its result.
    static std::atomic<bool> flag{debug_from_environment()};
    return flag;
}

void write(std::ostream* stream, std::string_view text)
{
    // The caller must hold g_mutex, as the stream pointer and the write are both guarded by it.
    std::string whole(text);
    whole.push_back('\n');
    stream->write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream->flush();
}

} // namespace

void line(std::string_view text)
{
    std::lock_guard lock(g_mutex);
    write(g_line_stream, text);
}

void error_line(std::string_view text)
{
    std::lock_guard lock(g_mutex);
    write(g_error_stream, text);
}

bool debug_enabled()
{
    return debug_flag().load(std::memory_order_relaxed);
}

void debug_line(std::string_view text)
{
    if (debug_enabled()) {
        // line locks g_mutex, which is not recursive, so it must not be held here.
        line(text);
    }
}

void line_or_debug(std::string_view plain, std::string_view detailed)
{
    line(debug_enabled() ? detailed : plain);
}

void set_line_stream(std::ostream& stream)
{
    std::lock_guard lock(g_mutex);
    g_line_stream = &stream;
}

void set_error_stream(std::ostream& stream)
{
    std::lock_guard lock(g_mutex);
    g_error_stream = &stream;
}

void set_debug_enabled(bool enabled)
{
    debug_flag().store(enabled, std::memory_order_relaxed);
}

} // namespace zenfold::log
