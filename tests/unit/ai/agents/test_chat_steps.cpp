// The steps of a chat request, each alone: what is sent, and what an answer that is not yet the answer leads to.

#include "ai/agents/chat_steps.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zenfold::ai::chat {
namespace {

http::Response answer(long status, std::string body = {}, std::optional<long> retry_after = std::nullopt)
{
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    response.retry_after = retry_after;
    return response;
}

TEST(ChatSteps, TheBodyAsksForWhatTheShapeAndTheServerAllow)
{
    const std::vector<Message> messages = {{"system", "Be brief."}, {"user", "Which category?"}};
    const std::string model = "tiny";
    const std::string schema = R"({"type":"object"})";

    auto full = nlohmann::json::parse(request_body(messages, {true, true}, {&model, true, &schema}));
    EXPECT_EQ(full["model"], "tiny");
    EXPECT_EQ(full["messages"].size(), 2U);
    EXPECT_EQ(full["messages"][1]["content"], "Which category?");
    EXPECT_EQ(full["stream"], true);
    EXPECT_EQ(full["return_progress"], true);
    EXPECT_EQ(full["response_format"]["json_schema"]["schema"]["type"], "object");
    EXPECT_NE(request_body(messages, {true, true}, {&model, true, &schema}).find("\"temperature\":0.1"),
              std::string::npos);

    // A model server of the user's with no model chosen, asked without streaming and without the schema.
    auto plain = nlohmann::json::parse(request_body(messages, {false, false}, {nullptr, false, &schema}));
    EXPECT_FALSE(plain.contains("model"));
    EXPECT_FALSE(plain.contains("stream"));
    EXPECT_FALSE(plain.contains("return_progress"));
    EXPECT_FALSE(plain.contains("response_format"));
}

TEST(ChatSteps, WhatEachAnswerLeadsTo)
{
    struct Case
    {
        const char* what;
        http::Response response;
        Shape shape;
        bool endpoint;
        int attempt;
        Next next;
    };
    const std::vector<Case> cases = {
        {"success", answer(200), {true, true}, true, 0, Next::Answer},
        {"streaming refused",
         answer(400, R"({"error":"Streaming is not supported"})"),
         {true, true},
         true,
         0,
         Next::WithoutStreaming},
        {"streaming refused, not streamed", answer(400, "stream"), {false, true}, true, 0, Next::Answer},
        {"schema refused",
         answer(400, R"({"error":"response_format unsupported"})"),
         {true, true},
         false,
         0,
         Next::WithoutSchema},
        {"grammar refused", answer(422, "bad grammar"), {false, true}, true, 1, Next::WithoutSchema},
        {"other 400", answer(400, "bad request"), {true, true}, true, 0, Next::Answer},
        {"short busy", answer(429, {}, 3), {true, false}, true, 0, Next::WaitThenAgain},
        {"short busy again", answer(429, {}, 3), {true, false}, true, 1, Next::BackOff},
        {"long busy", answer(429, {}, 60), {true, false}, true, 0, Next::BackOff},
        {"busy without a time", answer(429), {true, false}, true, 0, Next::Answer},
        {"busy built-in server", answer(429, {}, 3), {true, false}, false, 0, Next::Answer},
        {"still loading", answer(503), {true, false}, true, 0, Next::Answer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_step(c.response, c.shape, c.endpoint, c.attempt), c.next) << c.what;
    }
}

// A refusal keeps its status all the way up: a 503 from the server is what makes the caller wait for a loading
// model and ask again, and a forwarded error must not lose it.
TEST(ChatSteps, ARefusalKeepsItsStatusWhenPassedOn)
{
    Exchange done;
    done.response = answer(503);
    auto refused = answer_of(done, {false, false}, true, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The model server answered 503 Service Unavailable");

    auto forwarded = [&]() -> Result<std::string> { return fail(refused); }();
    auto prefixed = [&]() -> Result<int> { return fail("AI summarization failed: ", forwarded); }();
    for (const auto& [kind, status] : {std::pair{forwarded.error_kind(), forwarded.error_status()},
                                       std::pair{prefixed.error_kind(), prefixed.error_status()}}) {
        EXPECT_EQ(kind, ErrorKind::Status);
        EXPECT_EQ(status, 503);
    }
    EXPECT_TRUE(model_server_loading(prefixed));
    EXPECT_EQ(prefixed.error(), "AI summarization failed: The model server answered 503 Service Unavailable");
}

} // namespace
} // namespace zenfold::ai::chat
