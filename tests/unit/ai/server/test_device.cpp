/*
 * Checks how a compute device is chosen and reported, using literal text and no running server.
 * The printed device list becomes entries, and a wish plus such entries becomes a plan: arguments,
 * environment, reason and perhaps a device. Log lines fed one by one then build the text that says
 * where the model runs, and a last check tells device errors from other failures. The tests share
 * no state.
 */
#include "ai/server/device.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zenfold::ai::device;

TEST(DeviceList, ReadsTheServersListAndSkipsEverythingElse)
{
    // Descriptions may hold parentheses and commas of their own, so only the last group is the
    // memory: "(Laptop) (12288 MiB, 11800 MiB free)" leaves "(Laptop)" in the description. Vulkan2
    // is dropped because "lots" is not a number.
    const auto devices = parse_list("ggml_vulkan: Found 2 Vulkan devices:\n"
                                    "Available devices:\n"
                                    "  Vulkan0: NVIDIA GeForce RTX 3060 (Laptop) (12288 MiB, 11800 MiB free)\n"
                                    "  Vulkan1: llvmpipe (LLVM 15.0.6, 256 bits) (24104 MiB, 24104 MiB free)\n"
                                    "  Vulkan2: broken (lots MiB, 1 MiB free)\n"
                                    "  (none)\n");
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_EQ(devices[0].name, "Vulkan0");
    EXPECT_EQ(devices[0].description, "NVIDIA GeForce RTX 3060 (Laptop)");
    EXPECT_EQ(devices[0].total_mib, 12288U);
    EXPECT_EQ(devices[0].free_mib, 11800U);
    EXPECT_FALSE(is_software(devices[0]));
    EXPECT_EQ(devices[1].description, "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_TRUE(is_software(devices[1]));
    EXPECT_TRUE(parse_list("Available devices:\n  (none)\n").empty());
}

TEST(DevicePlan, ChoosesARealGraphicsCardOrTheCpu)
{
    // The software renderer has the most free memory, 24104 MiB against 7900 and 1500, so ranking
    // by free memory alone would pick it and fail the third case.
    const Listed soft{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)", 24104, 24104};
    const Listed small{"Vulkan1", "Intel(R) UHD Graphics 620", 3072, 1500};
    const Listed big{"Vulkan2", "Radeon RX 7600", 8176, 7900};
    const std::vector<std::string> cpu = {"--device", "none", "--n-gpu-layers", "0"};
    struct Case
    {
        const char* what;
        // In order: use the graphics card, force it, it failed this run. An empty wish takes the
        // defaults, which allow a card.
        Wish wish;
        std::vector<Listed> devices;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"no device", {}, {}, cpu},
        {"only a software renderer", {}, {soft}, cpu},
        {"the card with the most free memory; llama.cpp fits the layers",
         {},
         {soft, small, big},
         {"--device", "Vulkan2"}},
        {"turned off", {false, false, false}, {big}, cpu},
        {"failed this run", {true, false, true}, {big}, cpu},
        {"forced: a software renderer takes every layer",
         {true, true, false},
         {soft},
         {"--device", "Vulkan0", "--n-gpu-layers", "all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Plan chosen = plan(c.wish, c.devices);
        EXPECT_EQ(chosen.arguments, c.arguments);
        // A device is set only when the plan leaves the CPU, while a reason is given either way.
        EXPECT_EQ(chosen.device.has_value(), c.arguments != cpu);
        EXPECT_FALSE(chosen.reason.empty());
        if (c.arguments == cpu) {
            // The CPU plan shows the Vulkan backend no device, so a broken driver is not touched again.
            ASSERT_EQ(chosen.environment.size(), 1U);
            EXPECT_EQ(chosen.environment[0], (std::pair<std::string, std::string>{kVisibleDevicesVariable, ""}));
        }
    }
    // Being turned off or having failed already settles on the CPU, so the list could change
    // nothing and is not asked for.
    EXPECT_FALSE(wants_list({false, false, false}));
    EXPECT_FALSE(wants_list({true, false, true}));
    EXPECT_TRUE(wants_list({true, false, false}));
}

TEST(RunningOn, SaysWhatTheServerReported)
{
    RunningOn cpu;
    EXPECT_EQ(cpu.text(), "");
    cpu.line("0.03.414.807 I cmn          init: llama threadpool init, n_threads = 2");
    EXPECT_EQ(cpu.text(), "Running on: CPU (2 threads)");

    RunningOn gpu("Radeon RX 7600");
    // The name logged here replaces the one given at construction. It ends at its own closing
    // parenthesis, past the nested "(RADV NAVI33)", and the bus address is left out.
    gpu.line("I llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 7600 (RADV NAVI33)) "
             "(0000:03:00.0) - 7900 MiB free");
    // With 33 layers offloaded, the thread line that follows no longer means the CPU; with 0 of
    // 33, further down, it does.
    gpu.line("I load_tensors: offloaded 33/33 layers to GPU");
    gpu.line("I init: llama threadpool init, n_threads = 8");
    EXPECT_EQ(gpu.text(), "Running on: AMD Radeon RX 7600 (RADV NAVI33)");

    // Without the layer line (the server's default log level) the device asked for is where it runs.
    RunningOn asked("llvmpipe (LLVM 15.0.6, 256 bits)");
    asked.line("I init: llama threadpool init, n_threads = 1");
    EXPECT_EQ(asked.text(), "Running on: llvmpipe (LLVM 15.0.6, 256 bits)");

    // A card too small for even one layer leaves the work to the CPU.
    RunningOn none("Intel(R) UHD Graphics 620");
    none.line("I load_tensors: offloaded 0/33 layers to GPU");
    none.line("I init: llama threadpool init, n_threads = 1");
    EXPECT_EQ(none.text(), "Running on: CPU (1 thread)");
}

TEST(DeviceFailure, KnowsADeviceErrorFromAnyOther)
{
    struct Case
    {
        std::deque<std::string> lines;
        bool device;
    };
    // The word "device" alone proves nothing: the unknown argument "--device" must count as an
    // ordinary error, and so must a model that fails to load. No output at all is not a device
    // error either.
    const std::vector<Case> cases = {
        {{"terminate called after throwing an instance of 'vk::DeviceLostError'",
          "  what():  vk::Queue::submit: ErrorDeviceLost"},
         true},
        {{"ggml_vulkan: Device memory allocation of size 4294967296 failed.",
          "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory"},
         true},
        {{"E llama_model_load: error loading model: failed to allocate Vulkan0 buffer"}, true},
        {{"error: failed to load model '/models/x.gguf'"}, false},
        {{"error: unknown argument: --device"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty deque is undefined, so the case without lines needs its own
        // label.
        SCOPED_TRACE(c.lines.empty() ? std::string("no output") : c.lines.front());
        EXPECT_EQ(failed_on_device(c.lines), c.device);
    }
}

} // namespace
