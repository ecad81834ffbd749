#include "ombrel/dictation/llm_providers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ombrel/base/log.h"
#include "testing/loopback.h"

namespace ombrel {
namespace {

namespace lp = llm_providers;
using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;

std::string chat_reply(const std::string& content) {
    return raw_reply(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
}

// The header lines that the adapter itself chose, in the order sent (curl adds Host, Accept ...).
std::vector<std::string> own_headers(const RawRequest& r) {
    std::vector<std::string> out;
    for (const auto& line : r.header_lines()) {
        const std::string name = line.substr(0, line.find(':'));
        if (name != "Host" && name != "Accept" && name != "User-Agent" && name != "Content-Length" &&
            name != "Accept-Encoding") {
            out.push_back(line);
        }
    }
    return out;
}

std::string request_line(const RawRequest& r) {
    return r.head.substr(0, r.head.find("\r\n"));
}

class ProvidersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.start();
        for (const char* p : {"openai", "groq", "anthropic", "google"}) {
            endpoints[p] = server.url() + "/" + p;
        }
        log::set_observer([this](log::Level, const std::string& msg) {
            std::lock_guard lock(mutex_);
            logs_.push_back(msg);
        });
    }
    void TearDown() override {
        log::set_observer({});
        server.stop();
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }

    RawServer server;
    lp::Endpoints endpoints;
    std::mutex mutex_;
    std::vector<std::string> logs_;
};

TEST(ProviderTable, VendorAddresses) {
    const std::map<std::string, std::string> expected = {{"anthropic", "https://api.anthropic.com"},
                                                         {"google", "https://generativelanguage.googleapis.com"},
                                                         {"groq", "https://api.groq.com/openai/v1"},
                                                         {"openai", "https://api.openai.com/v1"}};
    EXPECT_EQ(lp::vendor_endpoints(), expected);
}

TEST(ProviderTable, CleanupPromptIsElevenLines) {
    const std::string prompt = lp::CLEANUP_PROMPT;
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 10);
    EXPECT_EQ(prompt.substr(0, 34), "You are a dictation cleanup tool. ");
    EXPECT_NE(prompt.find("\n- Preserve placeholders like [PERSON_1] [PHONE_2] [DATE_3] EXACTLY as-is — these are PII "
                          "tokens that will be reconstituted client-side\n"),
              std::string::npos);
    const std::string last = "\n- Return ONLY the cleaned text without any tags or commentary";
    EXPECT_EQ(prompt.substr(prompt.size() - last.size()), last);
}

TEST_F(ProvidersTest, EachAdapterSendsExactlyItsRequest) {
    struct Case {
        std::string provider;
        Json block;
        std::string reply;
        std::string line;
        std::vector<std::string> headers;
        std::string body;
        std::string log;
    };
    const std::string user = R"(<transcription>\nSee [PERSON_1] on Zoë's day\n</transcription>)";
    const std::string text = "See [PERSON_1] on Zoë's day";
    const std::vector<Case> cases = {
        {"openai",
         Json{{"key", " sk-o "}, {"model", " gpt-4o-mini "}},
         chat_reply(" Cleaned. "),
         "POST /openai/chat/completions HTTP/1.1",
         {"Content-Type: application/json", "Authorization: Bearer sk-o"},
         R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Fix it."},{"role":"user","content":")" +
             user + R"("}],"temperature":0.1,"max_tokens":4096})",
         "LLM cleanup [openai]: 27 chars → " + server.url() + "/openai (gpt-4o-mini)"},
        {"groq",
         Json{{"key", "gsk"}, {"model", "llama"}},
         chat_reply("Cleaned."),
         "POST /groq/chat/completions HTTP/1.1",
         {"Content-Type: application/json", "Authorization: Bearer gsk"},
         R"({"model":"llama","messages":[{"role":"system","content":"Fix it."},{"role":"user","content":")" + user +
             R"("}],"temperature":0.1,"max_tokens":4096})",
         "LLM cleanup [groq]: 27 chars → " + server.url() + "/groq (llama)"},
        {"custom",
         Json{{"key", ""}, {"model", "local"}, {"url", " " + server.url() + "/lm/v1/// "}},
         chat_reply("Cleaned."),
         "POST /lm/v1/chat/completions HTTP/1.1",
         {"Content-Type: application/json"},
         R"({"model":"local","messages":[{"role":"system","content":"Fix it."},{"role":"user","content":")" + user +
             R"("}],"temperature":0.1,"max_tokens":4096})",
         "LLM cleanup [custom]: 27 chars → " + server.url() + "/lm/v1 (local)"},
        {"anthropic",
         Json{{"key", "ak"}, {"model", "claude-haiku-4-5"}},
         raw_reply(200, R"({"content":[{"type":"text","text":"Clea"},{"type":"tool"},{"text":"ned."}]})"),
         "POST /anthropic/v1/messages HTTP/1.1",
         {"x-api-key: ak", "anthropic-version: 2023-06-01", "Content-Type: application/json"},
         R"({"model":"claude-haiku-4-5","max_tokens":4096,"system":"Fix it.","messages":[{"role":"user","content":")" +
             user + R"("}],"temperature":0.1})",
         "LLM cleanup [anthropic]: 27 chars → claude-haiku-4-5"},
        {"google",
         Json{{"key", "gk"}, {"model", "gemini-2.5-flash"}},
         raw_reply(
             200,
             R"({"candidates":[{"content":{"parts":[{"text":"Clea"},{}]}},{"content":{"parts":[{"text":"ned."}]}}]})"),
         "POST /google/v1beta/models/gemini-2.5-flash:generateContent HTTP/1.1",
         {"Content-Type: application/json", "x-goog-api-key: gk"},
         R"({"system_instruction":{"parts":[{"text":"Fix it."}]},"contents":[{"role":"user","parts":[{"text":")" +
             user + R"("}]}],"generationConfig":{"temperature":0.1,"maxOutputTokens":4096}})",
         "LLM cleanup [google]: 27 chars → gemini-2.5-flash"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        server.reply = [&c](const RawRequest&) { return c.reply; };
        EXPECT_EQ(lp::clean_text(text, c.provider, c.block, "  Fix it.\n", 30.0, endpoints), "Cleaned.") << c.provider;
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), i + 1) << c.provider;
        EXPECT_EQ(request_line(reqs[i]), c.line) << c.provider;
        EXPECT_EQ(own_headers(reqs[i]), c.headers) << c.provider;
        EXPECT_EQ(reqs[i].body, c.body) << c.provider;
        auto l = logs();
        EXPECT_NE(std::find(l.begin(), l.end(), c.log), l.end()) << c.provider;
    }
}

TEST_F(ProvidersTest, KeysAndPrompts) {
    server.reply = [](const RawRequest&) { return chat_reply("ok"); };
    // Anthropic and Google send their key header even when the key is empty.
    server.reply = [](const RawRequest& r) {
        return r.head.find("/anthropic/") != std::string::npos ? raw_reply(200, R"({"content":[{"text":"ok"}]})")
               : r.head.find("/google/") != std::string::npos
                   ? raw_reply(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})")
                   : chat_reply("ok");
    };
    lp::clean_text("x", "anthropic", Json{{"model", "m"}}, "", 30.0, endpoints);
    lp::clean_text("x", "google", Json{{"key", nullptr}, {"model", "m"}}, "", 30.0, endpoints);
    lp::clean_text("x", "openai", Json::object(), "", 30.0, endpoints);
    lp::clean_text("x", "groq", Json{{"model", "m"}}, " \t ", 30.0, endpoints);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_TRUE(reqs[0].has_header("x-api-key"));
    EXPECT_EQ(reqs[0].header("x-api-key"), "");
    EXPECT_TRUE(reqs[1].has_header("x-goog-api-key"));
    EXPECT_FALSE(reqs[2].has_header("Authorization"));
    // No prompt means the default one; a blank prompt is sent blank.
    EXPECT_EQ(Json::parse(reqs[2].body)["messages"][0]["content"], lp::CLEANUP_PROMPT);
    EXPECT_EQ(Json::parse(reqs[3].body)["messages"][0]["content"], "");
}

TEST_F(ProvidersTest, FailuresBecomeProviderErrors) {
    struct Case {
        const char* name;
        std::string provider;
        std::string reply;
        std::string message_prefix;
        std::optional<long> status;
        std::string body;
    };
    const std::string junk(600, 'x');
    const std::vector<Case> cases = {
        {"401", "groq", raw_reply(401, R"({"error":"bad key"})"), "groq returned HTTP 401", 401,
         R"({"error":"bad key"})"},
        {"429", "openai", raw_reply(429, "slow down"), "openai returned HTTP 429", 429, "slow down"},
        {"500 anthropic", "anthropic", raw_reply(500, "oops"), "anthropic returned HTTP 500", 500, "oops"},
        {"403 google", "google", raw_reply(403, "no"), "google returned HTTP 403", 403, "no"},
        {"not JSON", "groq", raw_reply(200, junk), "Unexpected response shape: ", std::nullopt, junk.substr(0, 500)},
        {"choices empty", "groq", raw_reply(200, R"({"choices":[]})"), "Unexpected response shape: ", std::nullopt,
         R"({"choices":[]})"},
        {"no message", "openai", raw_reply(200, R"({"choices":[{}]})"), "Unexpected response shape: ", std::nullopt,
         R"({"choices":[{}]})"},
        {"content not text", "openai", raw_reply(200, R"({"choices":[{"message":{"content":5}}]})"),
         "Unexpected response shape: ", std::nullopt, R"({"choices":[{"message":{"content":5}}]})"},
        {"anthropic content not a list", "anthropic", raw_reply(200, R"({"content":"hi"})"),
         "Unexpected response shape: ", std::nullopt, R"({"content":"hi"})"},
        {"google reply a list", "google", raw_reply(200, "[1]"), "Unexpected response shape: ", std::nullopt, "[1]"},
    };
    for (const auto& c : cases) {
        server.reply = [&c](const RawRequest&) { return c.reply; };
        try {
            lp::clean_text("hello", c.provider, Json{{"key", "k"}, {"model", "m"}}, "", 30.0, endpoints);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const lp::ProviderError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message_prefix.size()), c.message_prefix) << c.name;
            EXPECT_EQ(e.provider(), c.provider) << c.name;
            EXPECT_EQ(e.status_code(), c.status) << c.name;
            EXPECT_EQ(e.body(), c.body) << c.name;
        }
    }
}

TEST_F(ProvidersTest, EmptyAnswersReturnTheInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"groq", chat_reply("  \n ")},
        {"anthropic", raw_reply(200, R"({"id":"x"})")},
        {"anthropic", raw_reply(200, R"({"content":[]})")},
        {"google", raw_reply(200, R"({"candidates":[{"finishReason":"SAFETY"}]})")},
        {"google", raw_reply(200, R"({})")},
    };
    for (const auto& [provider, reply] : cases) {
        server.reply = [&reply](const RawRequest&) { return reply; };
        EXPECT_EQ(lp::clean_text("[PERSON_1] said hi", provider, Json{{"model", "m"}}, "", 30.0, endpoints),
                  "[PERSON_1] said hi")
            << provider << " " << reply;
    }
    server.reply = [](const RawRequest&) { return chat_reply(""); };
    EXPECT_EQ(lp::probe_connection("groq", Json{{"model", "m"}}, 10.0, endpoints),
              std::make_pair(true, std::string("Connected. Response: hi")));
}

TEST_F(ProvidersTest, NothingSentForBadSettings) {
    for (const Json& block : {Json{{"url", ""}}, Json{{"url", " /// "}}, Json{{"url", nullptr}}, Json()}) {
        try {
            lp::clean_text("hello", "custom", block);
            ADD_FAILURE() << "no error for " << block.dump();
        } catch (const lp::ProviderError& e) {
            EXPECT_STREQ(e.what(), "Custom endpoint URL not set");
            EXPECT_EQ(e.provider(), "custom");
            EXPECT_FALSE(e.status_code());
        }
    }
    try {
        lp::clean_text("hello", "OpenAI", Json::object());
        ADD_FAILURE() << "no error";
    } catch (const lp::ProviderError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: OpenAI");
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ProvidersTest, NoAnswerIsANetworkError) {
    server.reply = [](const RawRequest&) { return std::string(); };  // silence
    server.silence_ms = 15000;
    auto t0 = std::chrono::steady_clock::now();
    try {
        lp::clean_text("hello", "groq", Json{{"model", "m"}}, "", 1.0, endpoints);
        ADD_FAILURE() << "no error";
    } catch (const lp::ProviderError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 15), "Network error: ");
        EXPECT_FALSE(e.status_code());
    }
    // curl's low-speed window averages over several seconds, so a POST's own upload delays the
    // verdict a little past the time-out; the server stays silent for much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));

    endpoints["openai"] = "http://127.0.0.1:1/v1";
    auto [ok, detail] = lp::probe_connection("openai", Json{{"model", "m"}}, 10.0, endpoints);
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail.substr(0, 15), "Network error: ");
}

TEST_F(ProvidersTest, CredentialsInACustomAddressStayOutOfTheLog) {
    server.reply = [](const RawRequest&) { return chat_reply("ok"); };
    const std::string url = "http://me:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/v1?api-key=k3y";
    lp::clean_text("hello", "custom", Json{{"url", url}, {"model", "m"}});
    ASSERT_EQ(server.requests().size(), 1u);
    for (const auto& line : logs()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
    }
    auto l = logs();
    EXPECT_NE(
        std::find(l.begin(), l.end(),
                  "LLM cleanup [custom]: 5 chars → http://127.0.0.1:" + std::to_string(server.port()) + "/v1 (m)"),
        l.end());
}

TEST_F(ProvidersTest, ProbeReportsStatusAndBody) {
    const std::string body = std::string(250, 'e');
    server.reply = [&body](const RawRequest&) { return raw_reply(401, body); };
    auto [ok, detail] = lp::probe_connection("anthropic", Json{{"key", "k"}, {"model", "m"}}, 10.0, endpoints);
    EXPECT_FALSE(ok);
    EXPECT_EQ(detail, "HTTP 401: " + body.substr(0, 200));

    const std::string long_answer = std::string(100, 'a') + "é";
    server.reply = [&long_answer](const RawRequest&) { return chat_reply(long_answer); };
    auto [ok2, detail2] = lp::probe_connection("groq", Json{{"model", "m"}}, 10.0, endpoints);
    EXPECT_TRUE(ok2);
    EXPECT_EQ(detail2, "Connected. Response: " + std::string(80, 'a'));
    auto req = Json::parse(server.requests().back().body);
    EXPECT_EQ(req["messages"][0]["content"], "Respond with exactly: OK");
    EXPECT_EQ(req["messages"][1]["content"], "<transcription>\nhi\n</transcription>");

    auto [ok3, detail3] = lp::probe_connection("custom", Json::object());
    EXPECT_FALSE(ok3);
    EXPECT_EQ(detail3, "Custom endpoint URL not set");
}

}  // namespace
}  // namespace ombrel
