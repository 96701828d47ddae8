#pragma once

// Where the real-server tests find the real llama-server and the tiny model the fixture writes, and the name the
// model store gives the model file.

#include <filesystem>

#include "pipeline_support.hpp"

namespace zenfold::testing {

inline const std::filesystem::path kLlamaServer = ZENFOLD_REAL_LLAMA_SERVER;
inline const std::filesystem::path kTinyModel = ZENFOLD_TINY_MODEL;
inline constexpr const char* kModelName = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";

// A folder of `home` laid out as zenfold-cli is installed (its document reader and the real llama-server beside
// it), and the tiny model where the model store keeps the real one, so the host can start its built-in engine.
// Returns the path of the copied zenfold-cli.
inline std::filesystem::path place_host(const TempHome& home)
{
    const auto bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(ZENFOLD_CLI_PATH, bin / "zenfold-cli");
    std::filesystem::copy_file(std::filesystem::path(ZENFOLD_CLI_PATH).parent_path() / "zenfold-reader",
                               bin / "zenfold-reader");
    std::filesystem::create_symlink(kLlamaServer, bin / "llama-server");
    std::filesystem::create_directories(home.app_data() / "models");
    std::filesystem::create_symlink(kTinyModel, home.app_data() / "models" / kModelName);
    return bin / "zenfold-cli";
}

} // namespace zenfold::testing
