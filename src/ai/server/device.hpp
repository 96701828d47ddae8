#pragma once

// Where llama-server runs: on a graphics card through llama.cpp's Vulkan backend, or on the CPU. Internal to the
// server module; the supervisor plans each start with it and follows what the server reports.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zenfold::ai::device {

// The environment variable that makes a software renderer count as a graphics card ("force"), for measuring
// and for machines whose only Vulkan device is one.
inline constexpr const char* kForceVariable = "ZENFOLD_GPU";
// llama.cpp's Vulkan backend uses only the devices this variable names (indices into the driver's list), and by
// default every real GPU but no software renderer.
inline constexpr const char* kVisibleDevicesVariable = "GGML_VK_VISIBLE_DEVICES";

// One line of `llama-server --list-devices`: "  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11800 MiB free)".
struct Listed
{
    std::string name;        // "Vulkan0"
    std::string description; // "NVIDIA GeForce RTX 3060"
    std::uint64_t total_mib = 0;
    std::uint64_t free_mib = 0;
};

// The devices a --list-devices run printed; lines of any other shape are skipped.
std::vector<Listed> parse_list(std::string_view output);

// Mesa's llvmpipe (lavapipe), softpipe and Google's SwiftShader: Vulkan devices that are the CPU in disguise,
// slower than llama.cpp's own CPU code.
bool is_software(const Listed& device);

struct Wish
{
    bool use_graphics_card = true;  // the user's setting: automatic (true) or off
    bool forced = false;            // kForceVariable is "force"
    bool cpu_after_failure = false; // a graphics card failed since the application started
};

// What a start passes to llama-server, and the device it is meant to run on (none: the CPU).
struct Plan
{
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<Listed> device;
    std::string reason; // for the log: why this device, or why the CPU
};

// Whether the supervisor should ask llama-server for its devices before the start (never when the CPU is
// chosen anyway, so a broken driver is not even touched).
bool wants_list(const Wish& wish);
// The environment of the --list-devices run: a forced start also lists software renderers.
std::vector<std::pair<std::string, std::string>> list_environment(const Wish& wish);

// The graphics card with the most free memory, unless the user turned it off, one failed this session, or the
// only devices are software renderers (unless forced). On a graphics card llama.cpp places as many layers as
// its free memory holds with the model's context (all of them when everything fits, and its own measurement
// of the buffers, not an estimate of ours); a forced software renderer takes all layers.
Plan plan(const Wish& wish, const std::vector<Listed>& devices);

// Says where the server runs, from its device list and its own output, line by line: "Running on: <device>", or
// "Running on: CPU (N threads)" when no device was asked for or the server placed no layer on it.
class RunningOn
{
public:
    // The device the start asked for, as the server's device list described it; the CPU when none.
    explicit RunningOn(std::string device = {}) : device_(std::move(device)) {}
    void line(std::string_view text);
    // Empty until the server said enough.
    std::string text() const;

private:
    std::string device_;
    int offloaded_layers_ = -1;
    int threads_ = 0;
};

// Whether the last lines of a server that died speak of a failing graphics device: a lost device, device
// memory that ran out, or an error of the Vulkan backend.
bool failed_on_device(const std::deque<std::string>& lines);

} // namespace zenfold::ai::device
