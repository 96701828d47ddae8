/*
 * Chooses between a graphics card and the CPU for a server start, and reads from the server's
 * output where it ended up. A start goes through wants_list, then list_environment and parse_list
 * if a listing is wanted, and then plan, which turns the devices into arguments and environment.
 * While the server runs, RunningOn collects facts line by line; after it died, failed_on_device
 * judges its last lines, and a caller can carry that verdict into the next Wish as
 * cpu_after_failure. The functions keep no state between calls, so only RunningOn depends on what
 * it was fed before.
 */
#include "ai/server/device.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/environment.hpp"
#include "lib/numbers.hpp"

namespace zenfold::ai::device {
namespace {

// "12288 MiB" as 12288.
std::optional<std::uint64_t> mebibytes(std::string_view text)
{
    text = ascii_trim(text);
    if (!text.ends_with(" MiB")) {
        return std::nullopt;
    }
    return parse_unsigned(text.substr(0, text.size() - 4));
}

// The number right after `key` in `text` ("offloaded 17/17" with key "offloaded "), up to the first non-digit.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key)
{
    // Only the first occurrence of the key is tried; a later one is not looked at when no digits
    // follow the first.
    const auto at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(at + key.size());
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    return parse_unsigned(text.substr(0, digits));
}

} // namespace

std::vector<Listed> parse_list(std::string_view output)
{
    std::vector<Listed> devices;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = ascii_trim(output.substr(0, end));
        // A last line without a newline consumes the rest of the output, which ends the loop;
        // otherwise the newline goes too, so each pass makes progress.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

        // NAME: DESCRIPTION (TOTAL MiB, FREE MiB free)
        const auto colon = line.find(": ");
        // The search runs from the end because a description may hold parentheses of its own; the
        // last " (" is the one that opens the sizes.
        const auto open = line.rfind(" (");
        if (colon == std::string_view::npos || open == std::string_view::npos || open <= colon ||
            !line.ends_with(" MiB free)")) {
            continue;
        }
        // Leaves "12288 MiB, 11800 MiB" of "(12288 MiB, 11800 MiB free)": the 2 skips " (" and the
        // length of " free)" comes off the end, so both halves have the form mebibytes() expects.
        const std::string_view sizes =
            line.substr(open + 2, line.size() - open - 2 - std::string_view(" free)").size());
        const auto comma = sizes.find(", ");
        if (comma == std::string_view::npos) {
            continue;
        }
        auto total = mebibytes(sizes.substr(0, comma));
        auto free = mebibytes(sizes.substr(comma + 2));
        const std::string_view name = line.substr(0, colon);
        // A device name is a single word, so a log line that happens to end like a device but has
        // spaces before its first colon is dropped.
        if (!total || !free || name.empty() || name.find(' ') != std::string_view::npos) {
            continue;
        }
        devices.push_back(
            {std::string(name), std::string(ascii_trim(line.substr(colon + 2, open - colon - 2))), *total, *free});
    }
    return devices;
}

bool is_software(const Listed& device)
{
    const std::string description = ascii_lower(device.description);
    for (const char* renderer : {"llvmpipe", "lavapipe", "softpipe", "swiftshader"}) {
        if (description.find(renderer) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool wants_list(const Wish& wish)
{
    // When this is false, plan() returns a CPU plan before it looks at the devices, so the caller
    // can pass an empty list.
    return wish.use_graphics_card && !wish.cpu_after_failure;
}

std::vector<std::pair<std::string, std::string>> list_environment(const Wish& wish)
{
    // llama.cpp leaves software renderers out unless they are named; a forced start names the first device,
    // or keeps what the user named.
    if (wish.forced && std::getenv(kVisibleDevicesVariable) == nullptr) {
        return {{kVisibleDevicesVariable, "0"}};
    }
    // Nothing is overridden here, so a value the user set reaches the child through the inherited
    // environment.
    return {};
}

Plan plan(const Wish& wish, const std::vector<Listed>& devices)
{
    const auto on_cpu = [](std::string reason) {
        Plan chosen;
        // No device is named, so the Vulkan backend opens none: a driver that broke the last start is not
        // touched again.
        chosen.arguments = {"--device", "none", "--n-gpu-layers", "0"};
        chosen.environment = {{kVisibleDevicesVariable, ""}};
        chosen.reason = std::move(reason);
        return chosen;
    };
    if (!wish.use_graphics_card) {
        return on_cpu("the graphics card is turned off in Settings");
    }
    if (wish.cpu_after_failure) {
        return on_cpu("the graphics card failed since Zenfold started");
    }
    const Listed* best = nullptr;
    for (const auto& candidate : devices) {
        if (!wish.forced && is_software(candidate)) {
            continue;
        }
        // The strict comparison keeps the earlier device when two have equal free memory. A null
        // best after the loop means that the list was empty or that each entry was skipped as a
        // software renderer.
        if (best == nullptr || candidate.free_mib > best->free_mib) {
            best = &candidate;
        }
    }
    if (best == nullptr) {
        return on_cpu(devices.empty() ? "no graphics card was found"
                                      : "the only graphics device is a software renderer");
    }
    Plan chosen;
    chosen.arguments = {"--device", best->name};
    // Without a forced start no layer count is passed, which leaves the split between card and CPU
    // to llama-server.
    if (wish.forced) {
        chosen.arguments.insert(chosen.arguments.end(), {"--n-gpu-layers", "all"});
    }
    // The start gets the same variable as the listing did, so that a name such as "Vulkan0" means
    // the same device in both runs.
    chosen.environment = list_environment(wish);
    chosen.device = *best;
    chosen.reason = "the graphics card with the most free memory";
    return chosen;
}

void RunningOn::line(std::string_view text)
{
    // "llama_model_load_from_file_impl: using device Vulkan0 (NVIDIA GeForce RTX 3060) (0000:01:00.0) - 11800 MiB free"
    if (const auto at = text.find("using device "); at != std::string_view::npos) {
        // In the example above, " (" is at 7 and the last ") (" at 32 of the rest, so 32 - 7 - 2 =
        // 23 characters, "NVIDIA GeForce RTX 3060", are kept. Taking the last ") (" keeps
        // parentheses inside the name. A later line of this kind replaces the name, and one
        // without both marks leaves it alone.
        std::string_view rest = text.substr(at + std::string_view("using device ").size());
        const auto open = rest.find(" (");
        const auto last = rest.rfind(") (");
        if (open != std::string_view::npos && last != std::string_view::npos && last > open) {
            device_ = std::string(rest.substr(open + 2, last - open - 2));
        }
        return;
    }
    // "load_tensors: offloaded 17/17 layers to GPU"
    if (text.find(" layers to GPU") != std::string_view::npos) {
        if (auto layers = number_after(text, "offloaded ")) {
            // The cap keeps the conversion to int in range whatever number the line holds.
            offloaded_layers_ = static_cast<int>(std::min<std::uint64_t>(*layers, 1U << 20));
        }
        return;
    }
    // "init: llama threadpool init, n_threads = 2"
    if (auto threads = number_after(text, "n_threads = ")) {
        threads_ = static_cast<int>(std::min<std::uint64_t>(*threads, 1U << 16));
    }
}

std::string RunningOn::text() const
{
    // The server says how many layers it placed only at higher log levels; without that line the device asked for
    // is where it runs.
    if (!device_.empty() && offloaded_layers_ != 0) {
        return "Running on: " + device_;
    }
    if (threads_ > 0) {
        return "Running on: CPU (" + std::to_string(threads_) + (threads_ == 1 ? " thread)" : " threads)");
    }
    return {};
}

bool failed_on_device(const std::deque<std::string>& lines)
{
    for (const auto& raw : lines) {
        const std::string line = ascii_lower(raw);
        const auto has = [&line](std::string_view word) { return line.find(word) != std::string::npos; };
        if (has("devicelost") || has("device lost") || has("outofdevicememory") || has("out of device memory")) {
            return true;
        }
        // Naming the backend is not enough, since a healthy start may mention Vulkan too; a word
        // of failure must stand in the same line.
        if ((has("vulkan") || has("vk::")) && (has("error") || has("fail") || has("exception"))) {
            return true;
        }
    }
    return false;
}

} // namespace zenfold::ai::device
