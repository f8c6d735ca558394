// The real quibo-robot looking for an engine: stand-in engines in the shapes
// of llama.cpp's server and Ollama, and listeners that are no engine, too
// slow, or another person's, along the list of addresses; the default
// addresses themselves inside a private network of the test's own. And the
// search in the background losing its engine and finding another.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "robot/answerer.h"
#include "robot/engine_discovery.h"
#include "robot/testing/chat_client.h"
#include "robot/testing/stand_in_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/wait_until.h"

namespace quibo::robot {
namespace {

using quibo::test::ChildProcess;
using quibo::test::LoopbackServer;
using stand_in::EngineKind;
using stand_in::EngineOptions;
using stand_in::ListedModel;
using stand_in::StartEngine;

constexpr auto kPatience = std::chrono::seconds(60);
constexpr const char* kFound = "answering with the engine found at ";

// A settings folder of the test's own, without robot.conf: no setting of
// the machine's user takes part.
std::string EmptyConfigHome() {
  const std::string dir = testing::TempDir() + "quibo_discovery_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

std::unique_ptr<ChildProcess> StartRobot(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {QUIBO_ROBOT_EXECUTABLE, "--listen", "127.0.0.1:0"});
  quibo::test::ChildOptions options;
  options.environment = {{"XDG_CONFIG_HOME", EmptyConfigHome()}};
  options.stopSignal = SIGTERM;
  return std::make_unique<ChildProcess>(arguments, std::move(options));
}

std::string LineWith(ChildProcess& robot, const std::string& text) {
  return robot
      .WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                   kPatience)
      .value_or("");
}

int PortOf(ChildProcess& robot) {
  const std::string line = LineWith(robot, "listening on 127.0.0.1:");
  return line.empty() ? 0 : std::atoi(line.c_str() + line.rfind(':') + 1);
}

size_t LinesWith(const std::string& output, std::string_view text) {
  size_t count = 0;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (output.substr(start, end - start).find(text) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// The request lines a server received, in order.
std::vector<std::string> RequestLines(const LoopbackServer& server) {
  std::vector<std::string> lines;
  for (const std::string& request : server.Requests()) {
    std::string line = quibo::test::RequestLine(request);
    line.resize(line.rfind(' '));  // without " HTTP/1.1"
    lines.push_back(std::move(line));
  }
  return lines;
}

// The chat requests a server received, each the model it named.
std::vector<std::string> ModelsAsked(const LoopbackServer& server) {
  std::vector<std::string> models;
  for (const std::string& request : server.Requests()) {
    if (!quibo::test::RequestLine(request).starts_with("POST /v1/chat/completions ")) continue;
    const std::string body = quibo::test::RequestBody(request);
    const size_t at = body.find("\"model\":\"");
    models.push_back(
        at == std::string::npos ? "(none)" : body.substr(at + 9, body.find('"', at + 9) - at - 9));
  }
  return models;
}

std::string AddressOf(const LoopbackServer& server) {
  return server.HostAndPort();
}

// A port where nobody listens (any more).
int ClosedPort() {
  const LoopbackServer closed(quibo::test::ReplyInTurn({quibo::test::OkReply("")}));
  return closed.Port();
}

// The stand-ins every search meets, in their order on the list.
struct Neighbourhood {
  int closed = ClosedPort();
  // A web server: 200 and a page for whatever is asked.
  std::unique_ptr<LoopbackServer> webPage =
      std::make_unique<LoopbackServer>(quibo::test::ReplyInTurn({quibo::test::OkReply(
          "<html><body>It works!</body></html>", "Content-Type: text/html\r\n")}));
  std::unique_ptr<LoopbackServer> slow =
      StartEngine({.kind = EngineKind::kLlamaServer, .listsNever = true});
  std::unique_ptr<LoopbackServer> embeddingOnly =
      StartEngine({.kind = EngineKind::kOllama,
                   .models = {{"all-minilm:latest", {"embedding"}, "bert"},
                              {"nomic-embed-text:latest", {"embedding"}, "nomic-bert"}}});

  [[nodiscard]] std::vector<std::string> Addresses() const {
    return {"127.0.0.1:" + std::to_string(closed), AddressOf(*webPage), AddressOf(*slow),
            AddressOf(*embeddingOnly)};
  }
};

std::string Joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text += (text.empty() ? "" : ",") + address;
  return text;
}

TEST(FindingAnEngine, TheFirstAddressListingAChatModelAnswersAndTheOthersArePassedOver) {
  const Neighbourhood around;
  const auto ollama =
      StartEngine({.kind = EngineKind::kOllama,
                   .models = {{"all-minilm:latest", {"embedding"}, "bert"}, {"qwen3:4b"}}});
  const auto llama = StartEngine({.kind = EngineKind::kLlamaServer, .models = {{"gemma-3-4b-it"}}});
  std::vector<std::string> addresses = around.Addresses();
  addresses.push_back(AddressOf(*ollama));
  addresses.push_back(AddressOf(*llama));

  const auto robot = StartRobot({"--engine-addresses", Joined(addresses)});
  const int port = PortOf(*robot);
  ASSERT_GT(port, 0) << robot->Transcript();
  // The robot listens before the search is over: the slow one alone holds
  // it up for its deadline. Meanwhile the rules answer.
  robot::test::ChatClient client(port);
  EXPECT_NE(client.Say("hello"), "(no answer)");
  EXPECT_EQ(LineWith(*robot, kFound), "quibo-robot: " + std::string(kFound) + "http://" +
                                          AddressOf(*ollama) + " (model qwen3:4b)");

  EXPECT_EQ(client.Say("tell me about rivers"), "one two three four");
  // The rules still answer arithmetic, the engine is not asked.
  EXPECT_NE(client.Say("what is 12*3?").find("36"), std::string::npos);
  EXPECT_EQ(ModelsAsked(*ollama), std::vector<std::string>{"qwen3:4b"});

  EXPECT_EQ(robot->Stop(std::chrono::seconds(30)), 0);
  const std::string output = robot->Transcript();
  EXPECT_EQ(LinesWith(output, "engine"), 1u) << output;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(RequestLines(*around.webPage), Lines{"GET /v1/models"});
  EXPECT_EQ(RequestLines(*around.slow), Lines{"GET /v1/models"});
  EXPECT_EQ(RequestLines(*around.embeddingOnly), (Lines{"GET /v1/models", "GET /api/tags"}));
  EXPECT_EQ(RequestLines(*llama), Lines{});
}

TEST(FindingAnEngine, TheModelSetIsAskedForWhenTheEngineListsIt) {
  const auto llama = StartEngine({.kind = EngineKind::kLlamaServer,
                                  .models = {{"gemma-3-4b-it"},
                                             {"bge-small", {"embedding"}, ""},
                                             {"qwen3-8b", {"completion", "multimodal"}, ""}}});
  const struct {
    std::vector<std::string> model;
    const char* asked;
  } cases[] = {
      {{}, "gemma-3-4b-it"},
      {{"--model", "qwen3-8b"}, "qwen3-8b"},
      {{"--model", "mistral-7b"}, "gemma-3-4b-it"},
  };
  // Each robot searches at once, side by side.
  std::vector<std::unique_ptr<ChildProcess>> robots;
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--engine-addresses", AddressOf(*llama)};
    arguments.insert(arguments.end(), c.model.begin(), c.model.end());
    robots.push_back(StartRobot(arguments));
  }
  for (size_t i = 0; i < robots.size(); ++i) {
    const int port = PortOf(*robots[i]);
    ASSERT_GT(port, 0) << robots[i]->Transcript();
    EXPECT_NE(LineWith(*robots[i], kFound).find(std::string("(model ") + cases[i].asked + ")"),
              std::string::npos)
        << robots[i]->Transcript();
    const size_t before = ModelsAsked(*llama).size();
    EXPECT_EQ(robot::test::ChatClient(port).Say("tell me a story"), "one two three four");
    const std::vector<std::string> asked = ModelsAsked(*llama);
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), cases[i].asked);
  }
}

// An engine of the user's own listed after one of nobody's account
// (another person's, for the robot): the user's answers, and nothing at all
// reaches the other. Runs where the test may switch users.
TEST(FindingAnEngine, AnotherPersonsListenerIsNeverAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may run a listener as another account here";
  constexpr uid_t kNobody = 65534;
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  // Forked before this test starts a thread of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(finish[1]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    const auto theirs = StartEngine({.kind = EngineKind::kOllama, .models = {{"their-model"}}});
    const int port = theirs->Port();
    (void)!write(ready[1], &port, sizeof port);
    char go = 0;
    (void)!read(finish[0], &go, 1);
    const int accepted = theirs->AcceptedConnections();
    (void)!write(ready[1], &accepted, sizeof accepted);
    _exit(0);
  }
  close(ready[1]);
  close(finish[0]);
  int theirPort = 0, theirConnections = -1;
  ASSERT_EQ(read(ready[0], &theirPort, sizeof theirPort), static_cast<ssize_t>(sizeof theirPort));

  const auto mine = StartEngine({.kind = EngineKind::kLlamaServer, .models = {{"my-model"}}});
  const auto robot = StartRobot(
      {"--engine-addresses", "127.0.0.1:" + std::to_string(theirPort) + "," + AddressOf(*mine)});
  const int port = PortOf(*robot);
  ASSERT_GT(port, 0) << robot->Transcript();
  EXPECT_NE(LineWith(*robot, kFound).find("http://" + AddressOf(*mine) + " (model my-model)"),
            std::string::npos)
      << robot->Transcript();
  EXPECT_EQ(robot::test::ChatClient(port).Say("hello there, who are you?"), "one two three four");
  EXPECT_EQ(robot->Stop(std::chrono::seconds(30)), 0);

  (void)!write(finish[1], "x", 1);
  EXPECT_EQ(read(ready[0], &theirConnections, sizeof theirConnections),
            static_cast<ssize_t>(sizeof theirConnections));
  EXPECT_EQ(theirConnections, 0);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(finish[1]);
}

// Set in the copy of this test that runs inside a private network.
constexpr const char* kInPrivateNetwork = "QUIBO_TEST_IN_PRIVATE_NETWORK";

// The default addresses, which only a private network lets a test hold:
// Ollama's with embedding models alone, llama.cpp's port held by a web
// page, LM Studio's by a program that never lists, and vLLM's by an engine.
TEST(FindingAnEngine, TheDefaultAddressesInAPrivateNetwork) {
  if (std::getenv(kInPrivateNetwork) != nullptr) {
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    const auto ollama = StartEngine({.kind = EngineKind::kOllama,
                                     .models = {{"nomic-embed-text:latest", {"embedding"}, "bert"}},
                                     .port = 11434});
    const LoopbackServer webPage(
        quibo::test::ReplyInTurn({quibo::test::OkReply("<html>It works!</html>")}),
        quibo::test::OnLoopbackPort{8080});
    const auto slow =
        StartEngine({.kind = EngineKind::kLlamaServer, .listsNever = true, .port = 1234});
    const auto last = StartEngine(
        {.kind = EngineKind::kLlamaServer, .models = {{"Qwen2.5-7B-Instruct"}}, .port = 8000});
    const auto robot = StartRobot({});
    const int port = PortOf(*robot);
    ASSERT_GT(port, 0) << robot->Transcript();
    EXPECT_EQ(LineWith(*robot, kFound), "quibo-robot: " + std::string(kFound) +
                                            "http://127.0.0.1:8000 (model Qwen2.5-7B-Instruct)");
    EXPECT_EQ(robot::test::ChatClient(port).Say("tell me about rivers"), "one two three four");
    EXPECT_EQ(ModelsAsked(*last), std::vector<std::string>{"Qwen2.5-7B-Instruct"});
    EXPECT_EQ(ModelsAsked(*ollama), std::vector<std::string>{});
    EXPECT_EQ(robot->Stop(std::chrono::seconds(30)), 0);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace (unshare -n) needs root";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  quibo::test::ChildOptions options;
  options.environment = {{kInPrivateNetwork, "1"}};
  ChildProcess inside({"/usr/bin/unshare", "-n", "--", self,
                       "--gtest_filter=FindingAnEngine.TheDefaultAddressesInAPrivateNetwork"},
                      std::move(options));
  const std::optional<int> exit = inside.WaitForExit(std::chrono::seconds(120));
  if (exit && *exit != 0 && inside.Transcript().find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no private network namespace here: " << inside.Transcript();
  }
  EXPECT_EQ(exit, std::optional<int>(0)) << inside.Transcript();
  EXPECT_NE(inside.Transcript().find("[  PASSED  ] 1 test"), std::string::npos)
      << inside.Transcript();
}

// The search in the background: its engine goes away and another comes to
// the same address. Looks are a short interval apart here; the robot's is a
// minute.
TEST(EngineSearch, LooksAgainWhenTheEngineGoesAwayAndNotWhileItAnswers) {
  constexpr auto kInterval = std::chrono::milliseconds(300);
  auto first = StartEngine({.kind = EngineKind::kOllama, .models = {{"qwen3:4b"}}});
  const int enginePort = first->Port();
  const std::string address = AddressOf(*first);
  auto current = std::make_shared<CurrentEngine>();
  std::mutex mutex;
  std::vector<std::string> said;
  auto lines = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return said;
  };
  std::optional<EngineSearch> search;
  search.emplace(current, EngineSearchOptions{.addresses = {address},
                                              .interval = kInterval,
                                              .say = [&](const std::string& line) {
                                                std::lock_guard<std::mutex> lock(mutex);
                                                said.push_back(line);
                                              }});
  ASSERT_TRUE(quibo::test::WaitUntil([&] { return current->Get() != nullptr; }, kPatience));
  EXPECT_EQ(EngineHeaderValue(current->Get().get()), "http://" + address + " qwen3:4b");
  // While it answers, it is not looked at again.
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(RequestLines(*first), (std::vector<std::string>{"GET /v1/models", "GET /api/tags"}));

  // Gone: the engine asked fails as unreachable, the answerer says so, and
  // the rules answer until another is found.
  first.reset();
  const std::shared_ptr<const EngineSettings> gone = current->Get();
  const EngineReply reply = AskEngine(*gone, {{"user", "hello"}});
  EXPECT_FALSE(reply.text);
  EXPECT_TRUE(reply.unreachable) << reply.cause;
  current->Unreachable(gone);
  ASSERT_TRUE(quibo::test::WaitUntil([&] { return current->Get() == nullptr; }, kPatience));

  const auto second = StartEngine(
      {.kind = EngineKind::kLlamaServer, .models = {{"gemma-3-4b-it"}}, .port = enginePort});
  ASSERT_TRUE(quibo::test::WaitUntil([&] { return current->Get() != nullptr; }, kPatience));
  EXPECT_EQ(current->Get()->model, "gemma-3-4b-it");
  search.reset();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         kFound + std::string("http://") + address + " (model qwen3:4b)",
                         "the engine at http://" + address +
                             " no longer answers; the rules answer until an engine is found",
                         kFound + std::string("http://") + address + " (model gemma-3-4b-it)"}));
}

EngineSettings EngineAt(const std::string& url) {
  EngineSettings engine;
  engine.url = url;
  engine.model = "m";
  return engine;
}

// What makes a failed request a reason to look again, and what does not.
TEST(EngineSearch, OnlyAnEngineThatIsNotThereIsUnreachable) {
  const struct {
    stand_in::EngineFault fault;
    EngineKind kind;
    bool unreachable;
  } cases[] = {
      {stand_in::EngineFault::kBeforeWords, EngineKind::kOllama, false},  // HTTP 500
      {stand_in::EngineFault::kAfterWords, EngineKind::kLlamaServer, false},
  };
  for (const auto& c : cases) {
    const auto engine = StartEngine({.kind = c.kind, .fault = c.fault});
    const EngineReply reply = AskEngine(EngineAt(engine->Url("/")), {{"user", "hello"}});
    EXPECT_FALSE(reply.text);
    EXPECT_EQ(reply.unreachable, c.unreachable) << reply.cause;
  }
  // No chat API there: 404.
  const LoopbackServer notFound(quibo::test::ReplyInTurn(
      {{.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\nmodel 'm' not found"}}));
  EXPECT_TRUE(AskEngine(EngineAt(notFound.Url("/")), {{"user", "hi"}}).unreachable);
  EXPECT_TRUE(
      AskEngine(EngineAt("http://127.0.0.1:" + std::to_string(ClosedPort())), {{"user", "hi"}})
          .unreachable);
}

}  // namespace
}  // namespace quibo::robot
