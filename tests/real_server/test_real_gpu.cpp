// The built-in engine on a Vulkan device and on the CPU, with the real llama-server (built with its Vulkan
// backend) and the tiny model, through the real application host. This machine has no graphics card: Mesa's
// lavapipe is a real Vulkan device in software, which automatic mode must leave alone and a forced start uses;
// a Vulkan layer of the tests makes it fail on demand, as a lost or full graphics card does.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "pipeline_support.hpp"
#include "real_server_paths.hpp"
#include "serve_process.hpp"

namespace zenfold {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::kLlamaServer;
using testing::write_file;

using Environment = std::map<std::string, std::string>;

const std::string kFaultLayerDir = ZENFOLD_VK_FAULT_LAYER_DIR;

#define SKIP_WITHOUT_VULKAN_SERVER()                                                                                   \
    if (kLlamaServer.empty() || !std::filesystem::exists(kLlamaServer)) {                                              \
        GTEST_SKIP() << "no llama-server built; run scripts/bootstrap";                                                \
    }                                                                                                                  \
    if (!std::filesystem::exists(kLlamaServer.parent_path() / "libggml-vulkan.so") &&                                  \
        !std::filesystem::exists(std::filesystem::canonical(kLlamaServer).parent_path() / "libggml-vulkan.so")) {      \
        GTEST_SKIP() << "this llama-server has no Vulkan backend; run scripts/bootstrap";                              \
    }

// What `llama-server --list-devices` prints with the given environment.
std::string list_devices(const std::string& environment)
{
    const std::string command = environment + " " + kLlamaServer.string() + " --list-devices 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        ::pclose(pipe);
    }
    return output;
}

struct Filed
{
    std::string log;
    std::string running_on;
};

// Starts the host with `environment`, files one text through the model and says where the engine ran. The file
// is dropped once the log has shown `starts` server starts (a start that fails gives way to another).
Filed file_one(const Environment& environment, std::size_t starts = 1)
{
    testing::TempHome home;
    testing::ServeProcess host(testing::place_host(home), home.home(), environment);
    const auto config = testing::library_config(home, {"Work", "Invoices", "Other"});
    EXPECT_TRUE(host.call("save_config", {{"config", config::to_json_text(config)}}).contains("ok"));
    EXPECT_TRUE(host.call("start_llama_server").contains("ok"));
    EXPECT_TRUE(host.call("start_file_watcher").contains("ok"));
    if (!host.wait_for_log("Llama server started on port ", starts, 120s)) {
        // Nothing to file through: fail now rather than wait for a filing that cannot come.
        ADD_FAILURE() << "the server did not start\n" << host.log();
        return {};
    }
    write_file(home.home() / "drops" / "march.txt", "Amount due: 120 EUR for three items.");
    auto moved = host.call("move_files", {{"sources", {(home.home() / "drops" / "march.txt").string()}},
                                          {"destinationDir", home.intake().string()}});
    EXPECT_TRUE(moved.contains("ok")) << moved.dump();
    EXPECT_TRUE(host.wait_for_log("Successfully processed and categorized file", 1, 150s)) << host.log();
    Filed filed;
    const auto device = host.call("get_llama_server_device");
    filed.running_on = device.value("ok", nlohmann::json()).is_string() ? device["ok"].get<std::string>() : "";
    filed.log = host.log();
    EXPECT_EQ(host.finish(), 0);
    return filed;
}

// The model decided (the schema makes even the tiny model's answer a category), once.
void expect_model_decided(const std::string& log)
{
    EXPECT_EQ(count_of(log, "Sending categorization request to Llama server"), 1U) << log;
    EXPECT_EQ(count_of(log, "AI categorization failed: "), 0U) << log;
    EXPECT_EQ(count_of(log, "Moved file to category: "), 1U) << log;
}

TEST(RealGpu, AForcedSoftwareDeviceRunsTheModelThroughVulkan)
{
    SKIP_WITHOUT_VULKAN_SERVER();
    // The server lists lavapipe only when it is named.
    EXPECT_EQ(list_devices("env -u GGML_VK_VISIBLE_DEVICES").find("llvmpipe"), std::string::npos);
    const std::string listed = list_devices("GGML_VK_VISIBLE_DEVICES=0");
    ASSERT_NE(listed.find("Vulkan0: llvmpipe"), std::string::npos) << listed;

    const Filed filed = file_one({{"ZENFOLD_GPU", "force"}});
    EXPECT_EQ(count_of(filed.log, "Llama server runs on Vulkan0 (llvmpipe"), 1U) << filed.log;
    expect_model_decided(filed.log);
    EXPECT_TRUE(filed.running_on.starts_with("Running on: llvmpipe")) << filed.running_on;
}

TEST(RealGpu, WithoutARealGraphicsCardTheCpuFilesIt)
{
    SKIP_WITHOUT_VULKAN_SERVER();
    struct Case
    {
        const char* what;
        Environment environment;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"automatic mode on lavapipe", {}, "no graphics card was found"},
        {"automatic mode with lavapipe named by the user",
         {{"GGML_VK_VISIBLE_DEVICES", "0"}},
         "the only graphics device is a software renderer"},
        {"forced, with no Vulkan driver at all",
         {{"ZENFOLD_GPU", "force"}, {"VK_ICD_FILENAMES", "/nonexistent.json"}},
         "no graphics card was found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Filed filed = file_one(c.environment);
        EXPECT_EQ(count_of(filed.log, std::string("Llama server runs on the CPU: ") + c.reason), 1U) << filed.log;
        expect_model_decided(filed.log);
        // The tests give llama-server one thread (LLAMA_ARG_THREADS).
        EXPECT_EQ(filed.running_on, "Running on: CPU (1 thread)");
    }
}

TEST(RealGpu, AFailingGraphicsDeviceGivesWayToTheCpu)
{
    SKIP_WITHOUT_VULKAN_SERVER();
    ASSERT_FALSE(kFaultLayerDir.empty()) << "the fault layer was not built";
    for (const char* fault : {"device-lost", "out-of-memory"}) {
        SCOPED_TRACE(fault);
        const Filed filed = file_one({{"ZENFOLD_GPU", "force"},
                                      {"VK_LAYER_PATH", kFaultLayerDir},
                                      {"VK_INSTANCE_LAYERS", "VK_LAYER_ZENFOLD_fault"},
                                      {"ZENFOLD_VK_FAULT", fault},
                                      {"ZENFOLD_VK_FAULT_AFTER", "0"}},
                                     2);
        EXPECT_EQ(count_of(filed.log, "Llama server runs on Vulkan0 (llvmpipe"), 1U) << filed.log;
        EXPECT_EQ(count_of(filed.log, "The graphics card failed ("), 1U) << filed.log;
        EXPECT_EQ(count_of(filed.log, "Llama server runs on the CPU: the graphics card failed since Zenfold started"),
                  1U)
            << filed.log;
        expect_model_decided(filed.log);
        EXPECT_EQ(filed.running_on, "Running on: CPU (1 thread)");
    }
}

} // namespace
} // namespace zenfold
