#include "lib/log.hpp"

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

void write(std::ostream* stream, std::string_view text)
{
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

} // namespace zenfold::log
