#pragma once

// Shared by the model store's tests: a temporary home, an application handle whose model settings point at a
// loopback model host, and a recorder of "model-download-progress" events.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model/model.hpp"
#include "lib/app_handle.hpp"
#include "temp_home.hpp"

namespace zenfold::test {

// Bytes that start with the GGUF signature and never repeat in a short period, so a misplaced range shows.
inline std::string model_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242U;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state & 0xff);
    }
    bytes.replace(0, std::min<std::size_t>(4, size), std::string("GGUF").substr(0, std::min<std::size_t>(4, size)));
    return bytes;
}

class ModelTest : public ::testing::Test
{
protected:
    ModelTest() : app_(AppHandle::create({{}, 2, 2}))
    {
        listener_ = app_.listen([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, payload});
        });
    }
    ~ModelTest() override
    {
        app_.unlisten(listener_);
        app_.join_runtime();
    }

    void use_settings(std::string url, std::string sha256, std::uint64_t size)
    {
        app_.manage(std::make_shared<ai::ModelSettings>(ai::ModelSettings{std::move(url), std::move(sha256), size}));
    }

    std::filesystem::path model_path() const { return home_.app_data() / "models" / ai::kModelFileName; }
    std::filesystem::path partial_path() const
    {
        return home_.app_data() / "models" / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.partial";
    }

    struct Event
    {
        std::string name;
        nlohmann::json payload;
    };
    std::vector<Event> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<nlohmann::json> progress()
    {
        std::vector<nlohmann::json> result;
        for (const auto& event : events()) {
            EXPECT_EQ(event.name, "model-download-progress");
            result.push_back(event.payload);
        }
        return result;
    }

    TempHome home_;
    AppHandle app_;

private:
    std::uint64_t listener_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
};

} // namespace zenfold::test
