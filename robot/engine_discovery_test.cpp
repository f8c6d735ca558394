// Which model of an engine's list the robot asks for, which addresses it
// may look at, whose listeners it passes over, and the holder the answering
// threads read the engine from.
#include "robot/engine_discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "robot/answerer.h"

namespace quibo::robot {
namespace {

// GET /v1/models of llama.cpp's server: its own "models" (with
// capabilities) beside the OpenAI "data".
constexpr char kLlamaList[] = R"({"models":[
  {"name":"gemma-3-4b-it","model":"gemma-3-4b-it","type":"model","capabilities":["completion"]},
  {"name":"bge-small","model":"bge-small","type":"model","capabilities":["embedding"]},
  {"name":"qwen3-8b","model":"qwen3-8b","type":"model","capabilities":["completion","multimodal"]}],
 "object":"list","data":[
  {"id":"gemma-3-4b-it","object":"model","created":1,"owned_by":"llamacpp","meta":{}},
  {"id":"bge-small","object":"model","created":1,"owned_by":"llamacpp","meta":{}},
  {"id":"qwen3-8b","object":"model","created":1,"owned_by":"llamacpp","meta":{}}]})";

// Ollama: the OpenAI list marks nothing; /api/tags has each model's
// capabilities (newer Ollama) or only its family (older).
constexpr char kOllamaList[] = R"({"object":"list","data":[
  {"id":"all-minilm:latest","object":"model","created":1,"owned_by":"library"},
  {"id":"nomic-embed-text:latest","object":"model","created":1,"owned_by":"library"},
  {"id":"qwen3:4b","object":"model","created":1,"owned_by":"library"},
  {"id":"llama3.2:3b","object":"model","created":1,"owned_by":"library"}]})";
// The /api/tags body of a newer Ollama: the two embedding models lack "completion" among their
// capabilities and are passed over, so with kOllamaList the first chat model is qwen3:4b.
constexpr char kOllamaTags[] = R"({"models":[
  {"name":"all-minilm:latest","model":"all-minilm:latest","details":{"family":"bert"},
   "capabilities":["embedding"]},
  {"name":"nomic-embed-text:latest","model":"nomic-embed-text:latest",
   "details":{"family":"nomic-bert"},"capabilities":["embedding"]},
  {"name":"qwen3:4b","model":"qwen3:4b","details":{"family":"qwen3"},
   "capabilities":["completion","tools","thinking"]},
  {"name":"llama3.2:3b","model":"llama3.2:3b","details":{"family":"llama"},
   "capabilities":["completion","tools"]}]})";
// With no capabilities here, all-minilm:latest is passed over by its bert family, which leaves
// qwen3:4b.
constexpr char kOlderOllamaTags[] = R"({"models":[
  {"name":"all-minilm:latest","model":"all-minilm:latest","details":{"family":"bert"}},
  {"name":"qwen3:4b","model":"qwen3:4b","details":{"family":"qwen3"}}]})";

// A wanted model that is listed wins even over the embedding check, as bge-small shows. A wanted
// model that is not listed falls back to the first chat model, so "mistral" gives gemma-3-4b-it.
// Errors, web pages, bare arrays and entries whose ids are missing, numeric or empty all give
// nothing.
TEST(ChooseChatModel, TheWantedModelElseTheFirstChatModel) {
  const struct {
    const char* what;
    const char* models;
    const char* tags;
    const char* wanted;
    std::optional<std::string> chosen;
  } cases[] = {
      {"llama.cpp: the first", kLlamaList, "", "", "gemma-3-4b-it"},
      {"llama.cpp: the wanted one", kLlamaList, "", "qwen3-8b", "qwen3-8b"},
      {"llama.cpp: an embedding model wanted is the user's choice", kLlamaList, "", "bge-small",
       "bge-small"},
      {"llama.cpp: a wanted model not listed", kLlamaList, "", "mistral", "gemma-3-4b-it"},
      {"Ollama: embedding models passed over", kOllamaList, kOllamaTags, "", "qwen3:4b"},
      {"Ollama: the wanted one", kOllamaList, kOllamaTags, "llama3.2:3b", "llama3.2:3b"},
      {"Ollama without capabilities: by family and name", kOllamaList, kOlderOllamaTags, "",
       "qwen3:4b"},
      {"no /api/tags: by name alone", R"({"object":"list","data":[
         {"id":"text-embedding-nomic-embed-text-v1.5"},{"id":"qwen2.5-7b-instruct"}]})",
       "", "", "qwen2.5-7b-instruct"},
      {"only embedding models", R"({"object":"list","data":[{"id":"all-minilm:latest"}]})",
       kOllamaTags, "", std::nullopt},
      {"an empty list", R"({"object":"list","data":[]})", "", "", std::nullopt},
      {"entries without ids", R"({"object":"list","data":[{"name":"x"},{"id":7},{"id":""}]})", "",
       "", std::nullopt},
      {"an error", R"({"error":{"code":503,"message":"Loading model"}})", "", "", std::nullopt},
      {"a web page", "<html><body>It works!</body></html>", "", "", std::nullopt},
      {"a bare array", R"([{"id":"qwen3:4b"}])", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case's name is printed beside a failure, so the failing row can be told apart.
    EXPECT_EQ(ChooseChatModel(c.models, c.tags, c.wanted), c.chosen) << c.what;
  }
}

TEST(ParseEngineAddresses, LoopbackHostsAndPortsOnly) {
  const struct {
    const char* text;
    std::vector<std::string> addresses;  // empty: refused
  } cases[] = {
      {"127.0.0.1:11434,127.0.0.1:8080", {"127.0.0.1:11434", "127.0.0.1:8080"}},
      {" localhost:1234 , [::1]:8000\t127.1.2.3:9",
       {"localhost:1234", "[::1]:8000", "127.1.2.3:9"}},
      {"example.org:11434", {}},
      {"192.168.1.20:11434", {}},
      {"[::2]:8080", {}},
      {"127.0.0.1", {}},
      {"127.0.0.1:0", {}},
      {"127.0.0.1:65536", {}},
      {"127.0.0.1:80x", {}},
      {"http://127.0.0.1:8080", {}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    const EngineAddresses parsed = ParseEngineAddresses(c.text);
    EXPECT_EQ(parsed.addresses, c.addresses) << c.text;
    // A refusal always comes with a problem in words, and an accepted list never does.
    EXPECT_EQ(parsed.problem.empty(), !c.addresses.empty()) << c.text << ": " << parsed.problem;
  }
  // The defaults are these four, in this order of asking.
  EXPECT_EQ(ParseEngineAddresses("127.0.0.1:11434,127.0.0.1:8080,127.0.0.1:1234,127.0.0.1:8000")
                .addresses,
            DefaultEngineAddresses());
}

// One owner who is another person is enough to mark the address, even beside the user's own
// program, as {kSelf, 1002} shows. Uids below 1000 count as system accounts. Uid 1000 and uid
// 65534 do not.
TEST(WhoListens, OtherPeoplesProgramsAreTold) {
  constexpr uid_t kSelf = 1001;
  const struct {
    std::vector<uid_t> owners;
    ListenerKind kind;
  } cases[] = {
      {{}, ListenerKind::kNobody},
      {{kSelf}, ListenerKind::kOwnOrSystem},
      {{0}, ListenerKind::kOwnOrSystem},    // root
      {{998}, ListenerKind::kOwnOrSystem},  // a packaged engine's own account
      {{1000}, ListenerKind::kAnotherPerson},
      {{65534}, ListenerKind::kAnotherPerson},  // nobody: no account of the system's services
      {{kSelf, 1002}, ListenerKind::kAnotherPerson},
      {{998, kSelf}, ListenerKind::kOwnOrSystem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhoListens(c.owners, kSelf), c.kind) << ::testing::PrintToString(c.owners);
  }
  // When running as root, uid 0 is the user's own, but uid 1000 is still another person.
  EXPECT_EQ(WhoListens({0}, 0), ListenerKind::kOwnOrSystem);
  EXPECT_EQ(WhoListens({1000}, 0), ListenerKind::kAnotherPerson);
}

// A settings value with only the url and model filled, which is all CurrentEngine compares here.
EngineSettings Engine(const std::string& url, const std::string& model) {
  EngineSettings engine;
  engine.url = url;
  engine.model = model;
  return engine;
}

// Set reports true only when the engine changes. Readers hold shared snapshots, and reports of
// trouble are matched against the snapshot in use.
TEST(CurrentEngine, ChangesAndReportsOfTrouble) {
  CurrentEngine current;
  EXPECT_EQ(current.Get(), nullptr);
  EXPECT_EQ(EngineHeaderValue(current.Get().get()), "rules");
  EXPECT_FALSE(current.Set(std::nullopt));
  EXPECT_TRUE(current.Set(Engine("http://127.0.0.1:11434", "qwen3:4b")));
  const std::shared_ptr<const EngineSettings> first = current.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(EngineHeaderValue(current.Get().get()), "http://127.0.0.1:11434 qwen3:4b");
  // The same engine again is no change: readers keep the same snapshot.
  EXPECT_FALSE(current.Set(Engine("http://127.0.0.1:11434", "qwen3:4b")));
  EXPECT_EQ(current.Get(), first);

  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  // With no report, the wait runs to its deadline, 20 ms later, and gives false.
  EXPECT_FALSE(current.WaitForTrouble(soon()));
  EXPECT_TRUE(current.Set(Engine("http://127.0.0.1:11434", "llama3.2:3b")));
  // `first` was replaced by the llama3.2:3b engine, so a report about it is dropped.
  current.Unreachable(first);  // an engine no longer in use: nothing to look for
  EXPECT_FALSE(current.WaitForTrouble(soon()));
  // A report about the engine in use wakes a waiter on another thread well before the 60 s
  // deadline.
  std::thread reporter([&current] { current.Unreachable(current.Get()); });
  EXPECT_TRUE(current.WaitForTrouble(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  reporter.join();
  // Once a waiter has taken a report, a second wait finds nothing.
  EXPECT_FALSE(current.WaitForTrouble(soon()));  // each report is taken once

  // After Stop, reports give no trouble. The wait ends with false instead of holding its caller
  // for the hour.
  current.Stop();
  EXPECT_TRUE(current.Stopped());
  current.Unreachable(current.Get());
  EXPECT_FALSE(current.WaitForTrouble(std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace quibo::robot
