// The time Zenfold spends per file through the model (summarize_with_ai then categorize_with_ai: health checks,
// token counts, the two chat requests and reading the answers) against the same two chat requests sent straight
// to the same llama-server in the same run, and the server's own speeds. Prints both medians, their ratio, and
// prompt and generated tokens with tokens per second.
//
// Usage: inference_bench LLAMA_SERVER MODEL [rounds]   (bench/run_inference_bench.sh makes the tiny model)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "ai/agents/agents.hpp"
#include "ai/server/server.hpp"
#include "lib/log.hpp"

// Starts the given server as a child process on a free port, waits until it reports healthy, then
// times two routes through it: the agents' own calls, and the same prompts posted by hand with
// libcurl. Both routes run once per round on texts of equal length, and the second request of each
// builds on the answer to the first. Round 0 only warms up and enters no figure. Token counts and
// server speeds are gathered from the direct route alone, since it keeps the raw answers. The
// child is killed before the medians are printed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the caller's order alone. Needs at least one
// sample. Five samples 9, 4, 7, 5, 6 sort to 4, 5, 6, 7, 9 and index 2 gives 6; with an even count
// it takes the upper of the two middle values.
double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// libcurl may call this several times for one answer, so each piece is appended. Returning
// anything other than the size received makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One chat request as Zenfold sends it, straight over libcurl; the parsed answer (null when it failed).
nlohmann::json post_chat(const std::string& url, const std::vector<zenfold::ai::Message>& messages)
{
    // The ordered type keeps the keys in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json request;
    request["model"] = "local-model";
    request["messages"] = nlohmann::ordered_json::array();
    for (const auto& message : messages) {
        request["messages"].push_back({{"role", message.role}, {"content", message.content}});
    }
    // The ratio compares like with like only while these two settings match what the agents send.
    request["temperature"] = 0.1;
    request["max_tokens"] = 300;
    const std::string body = request.dump();
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with nothing after the colon removes that header. Otherwise libcurl may add
    // "Expect: 100-continue" to a larger body and wait for the server's go-ahead, which would add
    // to the measured time.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, (url + "/v1/chat/completions").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The asterisk turns off proxies for every host, including those set in the environment, so
    // the request goes straight to the local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // libcurl keeps this pointer without copying the text, so body has to stay alive and unchanged
    // until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return nullptr;
    }
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    // first_content turns that into an empty string, and contains() on it is false.
    return nlohmann::json::parse(answer, nullptr, false);
}

// The at() calls throw on a missing key, an empty choices array or a value of the wrong type, so
// any answer without usable text ends up as an empty string.
std::string first_content(const nlohmann::json& answer)
{
    try {
        return answer.at("choices").at(0).at("message").at("content").get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace zenfold;
    if (argc < 3) {
        std::cerr << "usage: inference_bench LLAMA_SERVER MODEL [rounds]" << std::endl;
        return 2;
    }
    const std::string server = argv[1];
    const std::string model = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::ofstream quiet("/dev/null");
    log::set_line_stream(quiet);

    const auto port = ai::find_available_port(ai::kFirstServerPort).value_or(ai::kFirstServerPort);
    std::vector<std::string> args = ai::server_arguments(model, port);
    // The program path goes in front because argv[0] is by convention the program itself. This has
    // to happen before the pointers are taken below, as an insert moves the strings.
    args.insert(args.begin(), server);
    std::vector<char*> argv_c;
    for (auto& arg : args) {
        argv_c.push_back(arg.data());
    }
    argv_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 of the child go to /dev/null, so the server's output does not mix with
    // the printed figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the executable. It
    // returns the error number itself, with 0 for success.
    if (::posix_spawn(&pid, server.c_str(), &actions, nullptr, argv_c.data(), environ) != 0) {
        std::cerr << "cannot start " << server << std::endl;
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    auto client = ai::LlamaServerClient::create(port);
    const auto load_started = Clock::now();
    while (true) {
        // A failed call and an unhealthy answer both mean "not ready yet" and lead to another try,
        // until 120 seconds have passed.
        if (auto healthy = client->health_check(); healthy && *healthy) {
            break;
        }
        if (Clock::now() - load_started > std::chrono::seconds(120)) {
            std::cerr << "the server did not get ready" << std::endl;
            ::kill(pid, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_started).count();

    // An English text of 3,000 characters, the most the summary prompt takes.
    std::string text;
    while (text.size() < 3000) {
        text += "The invoice for March lists three items, their prices and the total amount due by April. ";
    }
    text.resize(3000);
    const std::vector<std::string> categories = {"Work", "Invoices", "Other"};
    const std::string profile = "Ada, student";

    std::vector<double> zenfold_ms;
    std::vector<double> direct_ms;
    double prompt_tokens = 0;
    double generated_tokens = 0;
    double prompt_speed = 0;
    double generation_speed = 0;
    // Every request differs from all before it (the server would otherwise answer a repeated prompt from its
    // cache), and the two ways take turns going first.
    auto unique_text = [&](int round, const char* way) {
        // The marker stands at the start so that two prompts part early and share little that a
        // cache could reuse. Cutting back to the original length keeps both ways at the same size.
        std::string marked = "Round " + std::to_string(round) + " " + way + ". " + text;
        marked.resize(text.size());
        return marked;
    };
    auto zenfold_way = [&](int round) {
        const std::string mine = unique_text(round, "zenfold");
        const auto started = Clock::now();
        auto summary = ai::summarize_with_ai(*client, "march.txt", "txt", "Text Document", mine.size(), mine);
        // A failed summary is replaced by an empty string, so the second call still runs and is
        // timed.
        auto category = ai::categorize_with_ai(*client, "march.txt", "txt", summary ? *summary : std::string(),
                                               categories, profile);
        (void)category;
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    auto direct_way = [&](int round) {
        const std::string mine = unique_text(round, "straight");
        const auto started = Clock::now();
        auto first = post_chat(client->base_url(),
                               ai::prompts::summary_messages("march.txt", "txt", "Text Document", mine.size(), mine));
        auto second =
            post_chat(client->base_url(),
                      ai::prompts::category_messages("march.txt", "txt", first_content(first), categories, profile));
        // The clock stops before the checks and the token sums, so they do not count against the
        // direct way.
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (first_content(first).empty() || second.is_null()) {
            std::cerr << "a direct request failed" << std::endl;
        }
        if (round > 0) {
            for (const auto* answer : {&first, &second}) {
                if (answer->contains("usage")) {
                    prompt_tokens += (*answer)["usage"].value("prompt_tokens", 0);
                    generated_tokens += (*answer)["usage"].value("completion_tokens", 0);
                }
                if (answer->contains("timings")) {
                    // Each of the two answers adds half its speed, so a round adds their mean: 100
                    // and 300 tokens/s add 200. Dividing by rounds at the end gives the mean over
                    // all rounds.
                    prompt_speed += (*answer)["timings"].value("prompt_per_second", 0.0) / 2.0;
                    generation_speed += (*answer)["timings"].value("predicted_per_second", 0.0) / 2.0;
                }
            }
        }
        return elapsed;
    };
    // One extra round makes up for the warm-up: with 5 rounds this runs 0 to 5, Zenfold going
    // first in 2 and 4 and the direct way in 1, 3 and 5.
    for (int round = 0; round < rounds + 1; ++round) {
        double zenfold = 0;
        double direct = 0;
        if (round % 2 == 0) {
            zenfold = zenfold_way(round);
            direct = direct_way(round);
        } else {
            direct = direct_way(round);
            zenfold = zenfold_way(round);
        }
        if (round == 0) {
            continue; // warm-up
        }
        zenfold_ms.push_back(zenfold);
        direct_ms.push_back(direct);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const double zenfold = median(zenfold_ms);
    const double direct = median(direct_ms);
    std::cout << "model load (to /health 200): " << load_ms << " ms\n";
    // A ratio above 1 is the share Zenfold adds: 1050 ms against 1000 ms gives 1.05, within the
    // goal. The goal is only printed and does not change the exit status.
    std::cout << "per file, " << rounds << " rounds (medians): zenfold " << zenfold << " ms, the two requests straight "
              << direct << " ms, ratio " << zenfold / direct << " (goal <= 1.1)\n";
    std::cout << "per file: " << prompt_tokens / rounds << " prompt tokens, " << generated_tokens / rounds
              << " generated tokens\n";
    std::cout << "server speed: prompt " << prompt_speed / rounds << " tokens/s, generation "
              << generation_speed / rounds << " tokens/s" << std::endl;
    return 0;
}
