// The desktop app for end-to-end tests of the model download: the real application, with the model's address,
// digest and size taken from the environment instead of the built-in settings, so the download goes to a loopback
// model host. Never installed.
#include <cstdlib>
#include <memory>
#include <string>

#include "ai/model/model.hpp"
#include "app/app.hpp"

namespace {

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

int main(int argc, char** argv)
{
    return zenfold::run(argc, argv, [](const zenfold::AppHandle& app) {
        const std::string url = env_text("ZENFOLD_TEST_MODEL_URL");
        if (url.empty()) {
            return;
        }
        auto settings = std::make_shared<zenfold::ai::ModelSettings>();
        settings->url = url;
        settings->sha256 = env_text("ZENFOLD_TEST_MODEL_SHA256");
        settings->size = std::strtoull(env_text("ZENFOLD_TEST_MODEL_SIZE").c_str(), nullptr, 10);
        app.manage(settings);
    });
}
