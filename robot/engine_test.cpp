// The engine bridge against an OpenAI-compatible engine of our own on
// loopback that records each request and answers as the test tells it.
#include "robot/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "robot/answerer.h"
#include "robot/engine_error.h"
#include "robot/testing/stand_in_engine.h"
#include "robot/utf8.h"
#include "tests/support/loopback_server.h"
#include "text/ascii.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::ServerReply;

TEST(ChatCompletionsUrl, AddsThePathOnce) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1/chat/completions"},
      {"https://api.example/v1/", "https://api.example/v1/chat/completions"},
      {"https://h/proxy", "https://h/proxy/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatCompletionsUrl(c.base), c.url) << c.base;
}

TEST(UrlForLog, BlotsOutCredentialsOnly) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://ann:secret@api.example/v1", "https://***@api.example/v1"},
      {"https://token@api.example", "https://***@api.example"},
      {"http://h/path@not-credentials", "http://h/path@not-credentials"},
      {"http://a:b@c@h:1/x", "http://***@h:1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.url), c.logged) << c.url;
}

TEST(CutAtCharacter, NeverSplitsACharacter) {
  const struct {
    std::string text;
    size_t most;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"你好", 6, "你好"}, {"你好", 5, "你"},
      {"你好", 4, "你"}, {"你好", 3, "你"},  {"你好", 2, ""},     {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},  {"éé", 3, "é"},     {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAtCharacter(c.text, c.most), c.cut) << c.text << " to " << c.most;
  }
}

TEST(ReadChatReply, TakesTheFirstChoicesContentOrSaysWhyNot) {
  const struct {
    const char* body;
    const char* text;  // nullptr: no reply
  } cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"你好！"}}]})", "你好！"},
      {R"({"choices":[{"message":{"content":"  hi \n"}},{"message":{"content":"no"}}]})", "hi"},
      {R"({"choices":[{"message":{"content":"a\u0000b\u001bc\r\nd"}}]})", "abc\nd"},
      {R"({"choices":[]})", nullptr},
      {R"({"choices":[{"message":{"content":null}}]})", nullptr},
      {R"({"choices":[{"message":{"content":"   "}}]})", nullptr},
      {R"({"choices":[{"text":"old completion API"}]})", nullptr},
      {R"({"error":{"message":"model not found"}})", nullptr},
      {R"([1,2])", nullptr},
      {R"({"choices":[{"message":{"content":"cut)", nullptr},
      {"<html>502 Bad Gateway</html>", nullptr},
      {"", nullptr},
      {"{\"choices\":[{\"message\":{\"content\":\"\xFF\"}}]}", nullptr},  // not UTF-8
  };
  for (const auto& c : cases) {
    const EngineReply reply = ReadChatReply(c.body);
    if (c.text == nullptr) {
      EXPECT_FALSE(reply.text) << c.body;
      EXPECT_FALSE(reply.cause.empty()) << c.body;
    } else {
      EXPECT_EQ(reply.text.value_or("(none)"), c.text) << c.body;
    }
  }
}

// A chat completion whose reply is `content`.
ServerReply Completion(const std::string& content) {
  const Json body = {{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"choices",
                      {{{"index", 0},
                        {"message", {{"role", "assistant"}, {"content", content}}},
                        {"finish_reason", "stop"}}}}};
  return test::OkReply(body.dump(), "Content-Type: application/json\r\n");
}

// Friday 11 December 2026, 14:05.
constexpr Moment kAfternoon{2026, 12, 11, 5, 14, 5};
constexpr auto kShortLimit = 1500ms;

// The robot's answering side with an engine at `url`, its log kept.
struct Bridge {
  explicit Bridge(const std::string& url, std::string key = "", size_t turns = 20) {
    AnswererOptions options;
    options.limits.turns = turns;
    options.engine = EngineSettings{url, "test-model", std::move(key), kShortLimit};
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.emplace_back(line);
    };
    answerer = std::make_unique<Answerer>(std::vector<Topic>{}, std::move(options));
  }

  // The reply to `message` in this bridge's one conversation.
  std::string Say(const std::string& message) {
    const HttpAnswer answer =
        answerer->Answer("para=" + PercentEncode(message), cookie, kAfternoon, 0);
    for (const auto& [name, value] : answer.headers) {
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
    return PercentDecode(answer.body);
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex);
    return log;
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::unique_ptr<Answerer> answerer;
  std::string cookie;
};

Json RequestJson(const std::string& request) {
  return Json::parse(test::RequestBody(request), nullptr, false);
}

std::optional<std::string> HeaderValue(const std::string& request, std::string_view name) {
  for (const std::string& line : test::RequestHeaderLines(request)) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && EqualsIgnoringAsciiCase(line.substr(0, colon), name)) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return std::nullopt;
}

TEST(EngineBridge, SendsTheModelThePromptAndTheConversationInOrder) {
  test::LoopbackServer engine(test::ReplyInTurn({Completion("第一句回答"), Completion("second")}));
  Bridge bridge(engine.Url("/"));
  EXPECT_EQ(bridge.Say("我叫小明"), "第一句回答");
  EXPECT_EQ(bridge.Say("hello there"), "second");

  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(test::RequestLine(requests[1]), "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(HeaderValue(requests[1], "content-type"), "application/json");
  EXPECT_EQ(HeaderValue(requests[1], "authorization"), std::nullopt);
  const Json body = RequestJson(requests[1]);
  ASSERT_FALSE(body.is_discarded()) << requests[1];
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  const Json& messages = body["messages"];
  ASSERT_EQ(messages.size(), 4u) << body.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  const std::string prompt = messages[0]["content"];
  EXPECT_NE(prompt.find("Quibo"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("language"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("English"), std::string::npos) << prompt;  // the latest message's
  EXPECT_NE(prompt.find("小明"), std::string::npos) << prompt;     // the name the rules noted
  const std::vector<std::pair<std::string, std::string>> said = {
      {"user", "我叫小明"}, {"assistant", "第一句回答"}, {"user", "hello there"}};
  for (size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(messages[i + 1]["role"], said[i].first) << i;
    EXPECT_EQ(messages[i + 1]["content"], said[i].second) << i;
  }
}

TEST(EngineBridge, SendsOnlyTheNewestHistoryWithinItsBound) {
  test::LoopbackServer engine(test::ReplyInTurn({Completion("ok")}));
  Bridge bridge(engine.Url(), "", /*turns=*/4);
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(bridge.Say("message " + std::to_string(i)), "ok");
  const Json body = RequestJson(engine.Requests().back());
  const Json& messages = body["messages"];
  // The prompt, the last two exchanges, the new message.
  ASSERT_EQ(messages.size(), 6u) << body.dump();
  EXPECT_EQ(messages[1]["content"], "message 4");
  EXPECT_EQ(messages[2]["content"], "ok");
  EXPECT_EQ(messages[3]["content"], "message 5");
  EXPECT_EQ(messages[5]["content"], "message 6");
}

TEST(EngineBridge, SendsTheKeyAsABearerAndNeverLogsIt) {
  const std::string key = "sk-quibo-test-4242";
  // The engine even repeats the key in its error, as some do.
  test::LoopbackServer engine(test::ReplyInTurn(
      {Completion("fine"),
       {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 30\r\n\r\nbad key sk-quibo-test-4242 !!!"},
       test::OkReply("not json " + key)}));
  Bridge bridge(engine.Url(), key);
  EXPECT_EQ(bridge.Say("hi"), "fine");
  EXPECT_EQ(bridge.Say("hi again"), std::string(EngineApology(Language::kEnglish)));
  EXPECT_EQ(bridge.Say("and again"), std::string(EngineApology(Language::kEnglish)));
  for (const auto& request : engine.Requests()) {
    EXPECT_EQ(HeaderValue(request, "authorization"), "Bearer " + key);
  }
  // The failed exchange is not shown to the engine again.
  const Json last = RequestJson(engine.Requests().back());
  ASSERT_EQ(last["messages"].size(), 4u) << last.dump();
  EXPECT_EQ(last["messages"][2]["content"], "fine");
  EXPECT_EQ(last["messages"][3]["content"], "and again");
  const auto log = bridge.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(EngineBridge, RulesAnswerTheTimeTheDateAndSumsWithoutTheEngine) {
  test::LoopbackServer engine(test::ReplyInTurn({Completion("from the engine")}));
  Bridge bridge(engine.Url());
  const struct {
    const char* message;
    const char* mustContain;
  } cases[] = {
      {"3*(4+5)等于几", "27"},
      {"what time is it", "14:05"},
      {"今天几号", "2026年12月11日"},
      {"1/0", "除数不能是零"},
  };
  for (const auto& c : cases) {
    const std::string reply = bridge.Say(c.message);
    EXPECT_NE(reply.find(c.mustContain), std::string::npos) << c.message << " -> " << reply;
  }
  EXPECT_TRUE(engine.Requests().empty());
  EXPECT_EQ(bridge.Say("tell me about the sea"), "from the engine");
}

TEST(EngineBridge, ALongReplyIsCutAtACharacterBoundary) {
  std::string longReply;
  for (int i = 0; i < 7000; ++i) longReply += "好";  // 21000 bytes
  test::LoopbackServer engine(test::ReplyInTurn({Completion(longReply)}));
  Bridge bridge(engine.Url());
  const std::string reply = bridge.Say("说个长的");
  EXPECT_LE(reply.size(), kLongestEngineReply);
  EXPECT_GE(reply.size(), kLongestEngineReply - 3);
  EXPECT_TRUE(DecodeUtf8(reply).valid);
  EXPECT_TRUE(longReply.starts_with(reply));
}

TEST(EngineBridge, EveryFailureEndsInAnApologyInTheUsersLanguageWithinTheLimit) {
  // A port nothing listens on: one the test's own server had and gave up.
  int refusedPort = 0;
  {
    test::LoopbackServer gone(test::ReplyInTurn({Completion("")}));
    refusedPort = gone.Port();
  }
  const std::string oneMegabyte(1 << 20, 'x');
  const struct {
    const char* name;
    std::optional<ServerReply> reply;  // nothing: the refused port
  } cases[] = {
      {"refused", std::nullopt},
      {"slow beyond the limit", ServerReply{"", ServerReply::After::kStall}},
      {"500", ServerReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 21\r\n\r\n"
                          "engine exploded: oops"}},
      {"malformed JSON",
       test::OkReply("{\"choices\":[{\"message\":", "Content-Type: application/json\r\n")},
      {"1 MB reply", Completion(oneMegabyte)},
      {"reset mid-answer", ServerReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ch",
                                       ServerReply::After::kReset}},
  };
  for (const auto& c : cases) {
    for (const auto& [message, language] :
         {std::pair{"给我讲讲大海", Language::kChinese},
          std::pair{"tell me about the sea", Language::kEnglish}}) {
      std::optional<test::LoopbackServer> engine;
      std::string url = "http://127.0.0.1:" + std::to_string(refusedPort);
      if (c.reply) {
        engine.emplace(test::ReplyInTurn({*c.reply}));
        url = engine->Url();
      }
      Bridge bridge(url);
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = bridge.Say(message);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(reply, EngineApology(language)) << c.name << ": " << message;
      // Generous: the limit plus room for a loaded machine, well short of the window's 60 s.
      EXPECT_LT(took, kShortLimit + 20s) << c.name;
      const auto log = bridge.Log();
      ASSERT_EQ(log.size(), 1u) << c.name;
      EXPECT_TRUE(log[0].starts_with("engine: ")) << c.name << ": " << log[0];
      EXPECT_EQ(reply.find("exploded"), std::string::npos) << c.name;
    }
  }
}

TEST(EngineErrors, EachEnginesFormIsReadWithItsWords) {
  const struct {
    const char* answer;  // a body, or the data of an event
    const char* words;   // nullptr: no error
    bool contextFull;
  } cases[] = {
      // OpenAI's form, also Ollama's OpenAI layer and vLLM's newer one.
      {R"({"error":{"message":"model 'x' not found","type":"api_error","param":null,"code":null}})",
       "model 'x' not found", false},
      {R"({"error":{"message":"This model's maximum context length is 4096 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})",
       "This model's maximum context length is 4096 tokens.", true},
      // vLLM's older form: the error's fields at the top.
      {R"({"object":"error","message":"This model's maximum context length is 1024 tokens. However, you requested 1100 tokens","type":"BadRequestError","param":null,"code":400})",
       "This model's maximum context length is 1024 tokens. However, you requested 1100 tokens",
       true},
      // Ollama's own API: the message as a string.
      {R"({"error":"an error was encountered while running the model: unexpected EOF"})",
       "an error was encountered while running the model: unexpected EOF", false},
      // llama.cpp's error objects, as its body's "error".
      {R"({"error":{"code":400,"message":"request (1200 tokens) exceeds the available context size (1024 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":1200,"n_ctx":1024}})",
       "request (1200 tokens) exceeds the available context size (1024 tokens), try increasing it",
       true},
      // Controls in the engine's words are escaped for the log.
      {R"({"error":{"message":"bad\u001b[31m\nthing"}})", "bad\\x1b[31m\\x0athing", false},
      {R"({"choices":[{"delta":{"content":"hi"}}]})", nullptr, false},
      {R"({"error":null,"choices":[]})", nullptr, false},
  };
  for (const auto& c : cases) {
    const std::optional<EngineError> error = ErrorInAnswer(Json::parse(c.answer));
    if (c.words == nullptr) {
      EXPECT_FALSE(error) << c.answer;
      continue;
    }
    ASSERT_TRUE(error) << c.answer;
    EXPECT_EQ(error->words, c.words) << c.answer;
    EXPECT_EQ(error->contextFull, c.contextFull) << c.answer;
  }
}

TEST(EngineContextLength, ReadFromLlamaServersPropsAndOllamasShow) {
  const struct {
    const char* props;
    std::optional<int> tokens;
  } props[] = {
      {R"({"default_generation_settings":{"n_ctx":1024,"params":{}},"total_slots":1})", 1024},
      {R"({"n_ctx":8192,"total_slots":1})", 8192},  // older servers
      {R"({"default_generation_settings":{"params":{}}})", std::nullopt},
      {R"({"default_generation_settings":{"n_ctx":-1}})", std::nullopt},
      {"<html>404</html>", std::nullopt},
  };
  for (const auto& c : props) EXPECT_EQ(ContextInProps(c.props), c.tokens) << c.props;
  const struct {
    const char* show;
    std::optional<int> tokens;
  } shows[] = {
      {R"({"parameters":"stop \"<|im_end|>\"\nnum_ctx                        8192","model_info":{"qwen2.context_length":32768}})",
       8192},
      // Without num_ctx Ollama runs the model at its default, 4096 at least.
      {R"({"parameters":"stop \"x\"","model_info":{"general.architecture":"llama","llama.context_length":131072}})",
       4096},
      {R"({"model_info":{"gemma.context_length":2048}})", 2048},
      {R"({"model_info":{}})", std::nullopt},
  };
  for (const auto& c : shows) EXPECT_EQ(ContextInShow(c.show), c.tokens) << c.show;
}

const std::string kSorry = std::string(EngineApology(Language::kEnglish));

TEST(StandInEngines, AFailureBeforeOrAfterTheFirstWordsIsLoggedWithItsCause) {
  using stand_in::EngineFault;
  using stand_in::EngineKind;
  const std::string key = "sk-stand-in-77";
  const struct {
    const char* name;
    stand_in::EngineOptions engine;
    std::string reply;
    std::string logged;  // what the log line must hold
  } cases[] = {
      {"llama.cpp, before words",
       {.kind = EngineKind::kLlamaServer, .fault = EngineFault::kBeforeWords},
       kSorry,
       std::string("engine: the engine reported an error in its stream: ") +
           stand_in::kLlamaContextError},
      {"llama.cpp, after words",
       {.kind = EngineKind::kLlamaServer, .fault = EngineFault::kAfterWords},
       "one two three four\n" + kSorry,
       "engine: the engine reported an error in its stream: context shift is disabled"},
      {"Ollama, before words",
       {.kind = EngineKind::kOllama,
        .fault = EngineFault::kBeforeWords,
        .faultMessage = "no such model \x1b[1m" + key},
       kSorry,
       "engine: the engine answered HTTP 500: no such model \\x1b[1m[key]"},
      {"Ollama, after words",
       {.kind = EngineKind::kOllama, .fault = EngineFault::kAfterWords},
       "one two three four\n" + kSorry,
       "engine: the stream ended before the engine said it was done"},
      {"llama.cpp, whole", {.kind = EngineKind::kLlamaServer}, "one two three four", ""},
      {"Ollama, whole", {.kind = EngineKind::kOllama}, "one two three four", ""},
  };
  for (const auto& c : cases) {
    const auto engine = stand_in::StartEngine(c.engine);
    Bridge bridge(engine->Url(), key);
    EXPECT_EQ(bridge.Say("tell me a story"), c.reply) << c.name;
    const auto log = bridge.Log();
    if (c.logged.empty()) {
      EXPECT_TRUE(log.empty()) << c.name << ": " << (log.empty() ? "" : log[0]);
      continue;
    }
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0], c.logged) << c.name;
  }
}

// The chat requests an engine received, in order, as JSON.
std::vector<Json> ChatRequests(const test::LoopbackServer& engine) {
  std::vector<Json> chats;
  for (const std::string& request : engine.Requests()) {
    if (test::RequestLine(request).starts_with("POST /v1/chat/completions ")) {
      chats.push_back(RequestJson(request));
    }
  }
  return chats;
}

TEST(FittedConversations, ThirtyMessagesToASmallContextAreAllAnsweredWithTheWholePrompt) {
  // The engine refuses a request whose messages pass 2500 bytes, as
  // llama-server -c 1024 does with about as many tokens; each message and
  // reply is long enough that twenty turns would not fit.
  const std::string reply =
      "That is a lovely thought, and I would like to hear more about it, "
      "tell me what you think. 我很想听你多说一点。";
  const struct {
    const char* name;
    std::optional<int> told;  // what /props says
    size_t fewestRefused;
    size_t mostRefused;
  } cases[] = {
      // Asked once the conversation outgrows the assumed 2048 tokens: the
      // first refusal is what makes the robot ask.
      {"the engine tells its context", 1024, 0, 1},
      // Each refusal also makes the robot count on less from then on.
      {"the engine claims more than it has", 8192, 1, 2},
      {"the engine tells nothing (the default)", std::nullopt, 1, 2},
  };
  for (const auto& c : cases) {
    const auto engine = stand_in::StartEngine({.kind = stand_in::EngineKind::kLlamaServer,
                                               .words = {reply},
                                               .toldContext = c.told,
                                               .contextBytes = 2500});
    Bridge bridge(engine->Url());
    for (int i = 1; i <= 30; ++i) {
      const std::string message = "Message " + std::to_string(i) +
                                  ": here is something about my day that I want to share with "
                                  "you at some length, 今天的事情我想慢慢地告诉你，好吗？";
      ASSERT_EQ(bridge.Say(message), reply) << c.name << ", message " << i;
    }
    const std::vector<Json> chats = ChatRequests(*engine);
    ASSERT_GE(chats.size(), 30u) << c.name;
    const std::string prompt = EnginePrompt(Memory{}, Language::kEnglish);
    size_t refused = 0;
    for (const Json& chat : chats) {
      const Json& messages = chat["messages"];
      ASSERT_GE(messages.size(), 2u) << c.name;
      EXPECT_EQ(messages[0]["role"], "system") << c.name;
      EXPECT_EQ(messages[0]["content"], prompt) << c.name;
      EXPECT_EQ(messages[messages.size() - 1]["role"], "user") << c.name;
      EXPECT_GT(chat.value("max_tokens", 0), 0) << c.name;
      size_t bytes = 0;
      for (const Json& message : messages) bytes += message["content"].get<std::string>().size();
      if (bytes > 2500) ++refused;
    }
    // Each refusal was asked again at once, and answered.
    EXPECT_EQ(chats.size(), 30u + refused) << c.name;
    EXPECT_GE(refused, c.fewestRefused) << c.name;
    EXPECT_LE(refused, c.mostRefused) << c.name;
    // The conversation still reaches back: the newest turns went along.
    EXPECT_GT(chats.back()["messages"].size(), 4u) << c.name;
  }
}

}  // namespace
}  // namespace quibo::robot
