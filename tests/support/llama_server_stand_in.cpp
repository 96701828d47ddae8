// A stand-in for llama.cpp's llama-server, for tests only: the same command line and the two endpoints the
// application uses, with fault modes. Never installed beside a build of the application.
//
// Command line: --model PATH --host HOST --port PORT --ctx-size N (all required; the model file must exist),
// optionally --parallel N, --batch-size N and --no-kv-unified as the real server takes them.
//
// Environment:
//   ZENFOLD_STAND_IN_RECORD   file to which one JSON line is appended per start and per request:
//                             {"kind":"start","argv":[...],"pid":N,"key":K} (K: its LLAMA_API_KEY) and
//                             {"kind":"request","method":M,"path":P,"body":B}
//   ZENFOLD_STAND_IN_CONTROL  file holding a JSON object, read again for every request:
//                             "mode": "normal" (default), "slow", "loading", "health_not_ok", "bad_json",
//                                     "code_fence", "unknown_category", "null_content", "no_choices", "drop",
//                                     "chat_error"
//                             "delay_ms": wait before answering a chat request in "slow" mode (default 1000)
//                             "loading_ms": in "loading" mode, answer 503 until this long after start
//                                           (default: for ever)
//                             "content": when present, the exact text of the answer's message content
//                             Asked to stream ("stream": true), it answers in server-sent events, token by token,
//                             as the real server does, or with one of the stream faults:
//                             "stream_garbage" (a data line that is not JSON), "stream_cut" (the connection ends
//                             in the middle of the answer), "stream_huge" (an answer without end),
//                             "stream_pause" (waits delay_ms after the first token);
//                             "no_schema": a request with a response_format is refused with 400, as by a server
//                             that knows no schemas
//   LLAMA_API_KEY             as the real server: every route but /health wants "Authorization: Bearer KEY"
//   ZENFOLD_STAND_IN_NOISE    bytes to write to standard output and to standard error before serving, to
//                             check that the parent keeps reading them
//   ZENFOLD_STAND_IN_DEVICES  the device lines `--list-devices` prints ("  Vulkan0: Some GPU (8192 MiB,
//                             8000 MiB free)"); none when unset
//   ZENFOLD_STAND_IN_DEVICE_FAILURE
//                             a start asked to use a device writes this to standard error and aborts, as a
//                             server whose graphics device fails
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_started = Clock::now();
std::mutex g_record_mutex;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

void record(const nlohmann::json& line)
{
    const std::string path = env("ZENFOLD_STAND_IN_RECORD");
    if (path.empty()) {
        return;
    }
    std::lock_guard lock(g_record_mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Recorded as the request arrives, before any answer or fault.
void record_request(const httplib::Request& request)
{
    record({{"kind", "request"}, {"method", request.method}, {"path", request.path}, {"body", request.body}});
}

nlohmann::json control()
{
    const std::string path = env("ZENFOLD_STAND_IN_CONTROL");
    if (path.empty()) {
        return nlohmann::json::object();
    }
    std::ifstream in(path);
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::string mode_of(const nlohmann::json& settings)
{
    return settings.value("mode", std::string("normal"));
}

bool still_loading(const nlohmann::json& settings)
{
    if (mode_of(settings) != "loading") {
        return false;
    }
    if (!settings.contains("loading_ms")) {
        return true;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count();
    return elapsed < settings["loading_ms"].get<long long>();
}

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The value after "{label}" up to the end of its line in `text`.
std::string line_value(const std::string& text, const std::string& label)
{
    const auto at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + label.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The categories from the line after "<<Categories list>>", without the closing full stop.
std::vector<std::string> offered_categories(const std::string& system)
{
    std::string list = line_value(system, "<<Categories list>>\n");
    if (!list.empty() && list.back() == '.') {
        list.pop_back();
    }
    std::vector<std::string> categories;
    std::size_t from = 0;
    while (from <= list.size()) {
        const auto comma = list.find(", ", from);
        categories.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 2;
    }
    return categories;
}

// What a sensible classifier would answer.
std::string sensible_answer(const std::string& system, const std::string& user)
{
    if (system.find("file summarizer") != std::string::npos) {
        const std::string name = line_value(user, "- Name: ");
        const std::string type = line_value(user, "- Type: ");
        return nlohmann::json{{"summary", "A " + type + " file named " + name + "."}, {"keywords", {name, type}}}
            .dump();
    }
    const auto categories = offered_categories(system);
    const std::string haystack = lower(line_value(user, "Name: ") + " " + line_value(user, "Summary: "));
    std::string chosen;
    for (const auto& category : categories) {
        // "Invoices" matches a name or summary that speaks of an invoice.
        std::string stem = lower(category);
        if (stem.size() > 3 && stem.back() == 's') {
            stem.pop_back();
        }
        if (!stem.empty() && haystack.find(stem) != std::string::npos) {
            chosen = category;
            break;
        }
    }
    if (chosen.empty()) {
        for (const auto& category : categories) {
            if (lower(category) == "other") {
                chosen = category;
            }
        }
    }
    if (chosen.empty() && !categories.empty()) {
        chosen = categories.front();
    }
    return nlohmann::json{{"category", chosen}, {"reason", "The name and summary point to it."}}.dump();
}

std::string sse(const nlohmann::json& event)
{
    return "data: " + event.dump() + "\n\n";
}

nlohmann::json delta_event(const nlohmann::json& delta, const nlohmann::json& finish_reason)
{
    return {{"object", "chat.completion.chunk"},
            {"model", "local-model"},
            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}};
}

// The answer as the real server streams it: a first chunk with the role, pieces of the content, a last chunk
// with the finish reason and the timings, then [DONE].
void stream_answer(const std::string& content, const std::string& mode, int delay_ms, httplib::Response& response)
{
    response.set_chunked_content_provider(
        "text/event-stream", [content, mode, delay_ms](std::size_t, httplib::DataSink& sink) {
            auto write = [&sink](const std::string& text) { return sink.write(text.data(), text.size()); };
            write(sse(delta_event({{"role", "assistant"}, {"content", nullptr}}, nullptr)));
            if (mode == "stream_garbage") {
                write("data: {\"choices\": [ this is not JSON\n\n");
                sink.done();
                return true;
            }
            if (mode == "stream_huge") {
                const std::string piece(1000, 'a');
                for (int i = 0; i < 200; ++i) {
                    if (!write(sse(delta_event({{"content", piece}}, nullptr)))) {
                        return false;
                    }
                }
                sink.done();
                return true;
            }
            for (std::size_t at = 0; at < content.size(); at += 4) {
                if (mode == "stream_cut" && at >= content.size() / 2) {
                    // The connection ends without the rest of the answer.
                    return false;
                }
                write(sse(delta_event({{"content", content.substr(at, 4)}}, nullptr)));
                if (at == 0 && mode == "stream_pause") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                }
            }
            nlohmann::json last = delta_event(nlohmann::json::object(), "stop");
            last["timings"] = {
                {"prompt_n", 100}, {"prompt_per_second", 500.0}, {"predicted_n", 40}, {"predicted_per_second", 80.0}};
            write(sse(last));
            write("data: [DONE]\n\n");
            sink.done();
            return true;
        });
}

void answer_chat(const httplib::Request& request, httplib::Response& response)
{
    const nlohmann::json settings = control();
    const std::string mode = mode_of(settings);
    if (still_loading(settings)) {
        response.status = 503;
        response.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                             "application/json");
        return;
    }
    if (mode == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.value("delay_ms", 1000)));
    }
    if (mode == "drop") {
        // Promise a body and end the connection before any of it.
        response.set_content_provider(1000, "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    if (mode == "chat_error") {
        response.status = 500;
        response.set_content(R"({"error":{"code":500,"message":"internal"}})", "application/json");
        return;
    }
    if (mode == "bad_json") {
        response.set_content("{\"choices\": [", "application/json");
        return;
    }
    if (mode == "no_schema" && request.body.find("\"response_format\"") != std::string::npos) {
        response.status = 400;
        response.set_content(R"({"error":{"code":400,"message":"response_format json_schema is not supported"}})",
                             "application/json");
        return;
    }
    if (mode == "no_choices") {
        response.set_content(R"({"choices":[],"model":"local-model"})", "application/json");
        return;
    }

    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string system;
    std::string user;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
        for (const auto& message : body["messages"]) {
            const std::string role = message.value("role", "");
            if (role == "system") {
                system = message.value("content", "");
            } else if (role == "user") {
                user = message.value("content", "");
            }
        }
    }

    nlohmann::json content;
    if (settings.contains("content")) {
        content = settings["content"];
    } else if (mode == "null_content") {
        content = nullptr;
    } else if (mode == "code_fence") {
        content = "```json\n" + sensible_answer(system, user) + "\n```";
    } else if (mode == "unknown_category" && system.find("file classification") != std::string::npos) {
        content = R"({"category": "Spaceships", "reason": "It is about spaceships."})";
    } else {
        content = sensible_answer(system, user);
    }
    if (body.is_object() && body.value("stream", false) && content.is_string()) {
        stream_answer(content.get<std::string>(), mode, settings.value("delay_ms", 1000), response);
        return;
    }
    nlohmann::json reply = {
        {"object", "chat.completion"},
        {"model", "local-model"},
        {"choices",
         {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
    };
    response.set_content(reply.dump(), "application/json");
}

void answer_health(httplib::Response& response)
{
    const nlohmann::json settings = control();
    if (still_loading(settings)) {
        response.status = 503;
        response.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                             "application/json");
        return;
    }
    if (mode_of(settings) == "health_not_ok") {
        response.set_content(R"({"status":"loading"})", "application/json");
        return;
    }
    response.set_content(R"({"status":"ok"})", "application/json");
}

void make_noise(std::size_t bytes)
{
    const std::string chunk(4096, 'x');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::string model;
    std::string host;
    int port = 0;
    int ctx_size = 0;
    std::string device;
    nlohmann::json argv_json = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) {
        argv_json.push_back(argv[i]);
    }
    // Its devices, as the real server lists them: the lines of ZENFOLD_STAND_IN_DEVICES ("  Vulkan0: ...").
    if (argc == 2 && std::string_view(argv[1]) == "--list-devices") {
        record({{"kind", "list"}, {"visible_devices", env("GGML_VK_VISIBLE_DEVICES")}});
        const std::string devices = env("ZENFOLD_STAND_IN_DEVICES");
        std::cout << "Available devices:\n" << (devices.empty() ? std::string("  (none)\n") : devices + "\n");
        return 0;
    }
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--no-kv-unified") {
            --i; // a flag without a value
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "error: " << option << " needs a value" << std::endl;
            return 1;
        }
        const std::string value = argv[i + 1];
        if (option == "--parallel") {
            if (std::atoi(value.c_str()) <= 0) {
                std::cerr << "error: invalid value for n_parallel" << std::endl;
                return 1;
            }
        } else if (option == "--batch-size") {
            if (std::atoi(value.c_str()) <= 0) {
                std::cerr << "error: invalid value for n_batch" << std::endl;
                return 1;
            }
        } else if (option == "--model") {
            model = value;
        } else if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            port = std::atoi(value.c_str());
        } else if (option == "--ctx-size") {
            ctx_size = std::atoi(value.c_str());
        } else if (option == "--device") {
            device = value;
        } else if (option == "--n-gpu-layers") {
            // How much of the model a device holds makes no difference to a stand-in.
        } else {
            std::cerr << "error: unknown argument: " << option << std::endl;
            return 1;
        }
    }
    if (model.empty() || host.empty() || port <= 0 || ctx_size <= 0) {
        std::cerr << "error: --model, --host, --port and --ctx-size are required" << std::endl;
        return 1;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(model, error)) {
        std::cerr << "error: failed to load model '" << model << "'" << std::endl;
        return 1;
    }
    record({{"kind", "start"},
            {"argv", argv_json},
            {"pid", static_cast<long long>(::getpid())},
            {"key", env("LLAMA_API_KEY")},
            {"visible_devices", env("GGML_VK_VISIBLE_DEVICES")}});

    // A graphics device that fails as the real server's does: its error on standard error, then an abort.
    if (const std::string failure = env("ZENFOLD_STAND_IN_DEVICE_FAILURE");
        !failure.empty() && !device.empty() && device != "none") {
        std::cerr << failure << std::endl;
        std::abort();
    }

    if (const std::string noise = env("ZENFOLD_STAND_IN_NOISE"); !noise.empty()) {
        make_noise(std::stoull(noise));
    }

    httplib::Server server;
    // As the real server does: a port whose earlier server left connections in TIME_WAIT (a test that ran just
    // before) can be bound again at once. This httplib sets only SO_REUSEPORT, which does not allow that.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::string key = env("LLAMA_API_KEY");
    server.set_pre_routing_handler([key](const httplib::Request& request, httplib::Response& response) {
        if (key.empty() || request.path == "/health" || request.get_header_value("Authorization") == "Bearer " + key) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        record_request(request);
        response.status = 401;
        response.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                             "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/health", [](const httplib::Request& request, httplib::Response& response) {
        record_request(request);
        answer_health(response);
    });
    server.Post("/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
        record_request(request);
        answer_chat(request, response);
    });
    std::cerr << "main: server is listening on http://" << host << ":" << port << std::endl;
    if (!server.listen(host, port)) {
        std::cerr << "error: couldn't bind HTTP server socket, hostname: " << host << ", port: " << port << std::endl;
        return 1;
    }
    return 0;
}
