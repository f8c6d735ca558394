// quibo-robot: the local chat service the quibo window talks to by default.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/whole_file.h"
#include "base/whole_write.h"
#include "robot/answerer.h"
#include "robot/engine.h"
#include "robot/engine_discovery.h"
#include "robot/engine_key.h"
#include "robot/quibo_watch.h"
#include "robot/redis_store.h"
#include "robot/robot_config.h"
#include "robot/robot_options.h"
#include "robot/service.h"
#include "robot/topics.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

namespace {

using namespace quibo;
using namespace quibo::robot;

// One line on stderr, "quibo-robot: " first: whatever a file, a setting or
// the command line put in it, no control character reaches the terminal.
void Say(const std::string& line) {
  WriteWhole(STDERR_FILENO, "quibo-robot: " + EscapeForMessage(line) + "\n");
}

// The command line, or nothing when it is wrong (the reason printed).
std::optional<RobotSettings> ReadCommandLine(int argc, char** argv) {
  RobotCommandLine read =
      ParseRobotCommandLine(std::vector<std::string>(argv + 1, argv + argc), DefaultTopicsPath());
  if (!read.settings) Say(read.problem);
  return std::move(read.settings);
}

struct EngineChoice {
  std::optional<EngineSettings> engine;  // nothing: the rules alone, or until one is found
  bool usable = true;                    // false: a setting cannot work (already said why)
  bool search = false;                   // look for an engine on this machine
};

// The settings file's values beneath the command line's; its problems are
// said, and the robot goes on without the lines that have them.
void ApplySettingsFile(RobotSettings& settings, const std::string& path) {
  const auto content = path.empty() ? std::nullopt : ReadWholeFile(path);
  if (!content) return;
  const RobotConfig config = ParseRobotConfig(*content);
  std::vector<std::string> problems = config.problems;
  for (std::string& problem : ApplyRobotConfig(settings, config.values)) {
    problems.push_back(std::move(problem));
  }
  for (const auto& problem : problems) {
    Say(path + ": " + problem);
  }
}

// The engine the settings ask for, with `key`.
EngineChoice ChooseEngine(const RobotSettings& settings, const std::string& configPath,
                          const EngineKey& key) {
  auto refuse = [](const std::string& why) {
    Say(why);
    return EngineChoice{std::nullopt, false};
  };
  EngineSettings engine;
  engine.url = settings.engine.value_or("auto");
  engine.model = settings.model.value_or("");
  engine.contextTokens = settings.context;
  if (engine.url == "none") return {};
  if (engine.url == "auto") return {std::nullopt, true, true};
  if (!engine.url.starts_with("http://") && !engine.url.starts_with("https://")) {
    return refuse("the engine URL must start with http:// or https://");
  }
  if (engine.model.empty()) {
    return refuse("the engine needs a model: --model NAME (or model= in " + configPath + ")");
  }
  engine.key = key.key;
  return {std::move(engine), true};
}

// The search for an engine on this machine, filling `current` with what it finds.
std::unique_ptr<EngineSearch> SearchForEngine(const RobotSettings& settings,
                                              std::shared_ptr<CurrentEngine> current) {
  EngineSearchOptions options;
  if (settings.engineAddresses) options.addresses = *settings.engineAddresses;
  options.wantedModel = settings.model.value_or("");
  options.contextTokens = settings.context;
  options.say = [](const std::string& line) { Say(line); };
  return std::make_unique<EngineSearch>(std::move(current), std::move(options));
}

// The store the settings name, with the password from the environment;
// none for the robot's own memory. Whether Redis answers is said at once.
std::shared_ptr<ConversationStore> OpenStore(const RobotSettings& settings) {
  if (!settings.store) return nullptr;
  RedisStoreOptions options;
  options.address = *settings.store;
  if (const char* password = std::getenv("QUIBO_STORE_PASSWORD")) {
    // As for the engine key: blanks around it are a copy-and-paste's.
    options.password = std::string(TrimAsciiWhitespace(password));
  }
  Say("conversations are kept in Redis at " + StoreAddressText(*settings.store) +
      (options.password.empty() ? "" : ", with the password from QUIBO_STORE_PASSWORD"));
  auto store = std::make_shared<RedisConversationStore>(std::move(options));
  (void)store->Check();
  return store;
}

// The topics the robot talks about: none, with a note, when the default
// file is missing; nothing when a file named on the command line cannot be
// read.
std::optional<std::vector<Topic>> LoadTopics(const RobotSettings& arguments) {
  // A directory opens as a file would, and reads as no topics at all.
  std::error_code notAFile;
  const bool directory = std::filesystem::is_directory(arguments.topicsPath, notAFile);
  if (const auto content = directory ? std::nullopt : ReadWholeFile(arguments.topicsPath)) {
    TopicFile file = ParseTopics(*content);
    for (const auto& problem : file.problems) {
      Say(arguments.topicsPath + ": " + problem);
    }
    return std::move(file.topics);
  }
  if (arguments.topicsGiven) {
    Say("cannot read the topics file " + arguments.topicsPath);
    return std::nullopt;
  }
  Say("no topics file at " + arguments.topicsPath + "; answering without topics");
  return std::vector<Topic>{};
}

// A client that hangs up while its answer is being written must not end
// the robot; SIGINT and SIGTERM are blocked here, before any other thread
// exists, so that they never interrupt a worker: the returned set is for
// one thread of our own to wait on.
sigset_t BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Idle and slow connections cost a descriptor each and nothing more: let
// there be many, short of the process's limit. An engine's answer may take
// up to its time limit: such answers wait on threads of their own, never on
// the threads that watch connections.
ServiceLimits LimitsFor(const RobotSettings& arguments, bool withEngine) {
  ServiceLimits limits;
  limits.requestSeconds = arguments.requestSeconds;
  limits.eventThreads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  limits.connections = static_cast<unsigned>(std::clamp(RaiseOpenFileLimit() - 64, 64, 16384));
  if (withEngine) limits.answerThreads = 32;
  return limits;
}

// Why the robot cannot listen at an address, in words.
std::string ListenProblem(int error) {
  if (error == EADDRINUSE) return "the address is already in use";
  if (error == EEXIST) return "a file that is not a socket is there; it is left alone";
  return error != 0 ? std::strerror(error) : "the address cannot be used";
}

// Binds the service to the address asked for: the address as it listens
// there ("127.0.0.1:7780" with the port it got, "unix:PATH"), or nothing,
// with the reason printed, when it cannot listen there.
std::optional<std::string> Listen(ChatService& service, const ListenAddress& address) {
  const auto bound = service.Bind(address);
  if (bound.port < 0) {
    Say("cannot listen on " + ListenAddressText(address) + ": " + ListenProblem(bound.error));
    return std::nullopt;
  }
  if (!bound.loopbackOnly) {
    Say("warning: " + address.host +
        " is not a loopback address; the robot is reachable from other machines");
  }
  ListenAddress listening = address;
  listening.port = bound.port;
  return ListenAddressText(listening);
}

// The quibo windows a robot started on demand serves: none (nothing) for a
// robot started by hand. When the last of them has ended, the robot stops.
std::unique_ptr<QuiboWatch> WatchQuibos(ChatService& service, int firstQuibo) {
  if (firstQuibo <= 0) return nullptr;
  auto watch = std::make_unique<QuiboWatch>(kLastQuiboGrace, [&service] {
    std::fprintf(stderr, "quibo-robot: no quibo uses the robot any more, stopping\n");
    AbandonEngineRequests();
    service.Stop();
  });
  if (watch->Add(firstQuibo) != QuiboWatch::Added::kWatching) {
    std::fprintf(stderr, "quibo-robot: quibo %d is not there to be served\n", firstQuibo);
  }
  service.AnswerAlso(kAttachPath, [watch = watch.get()](std::string_view body) {
    return watch->AnswerAttach(body);
  });
  return watch;
}

// Serves until SIGINT or SIGTERM, or until the last quibo it serves has
// ended; the exit code.
int ServeUntilStopped(ChatService& service, const sigset_t& stopSignals, const std::string& address,
                      int firstQuibo, const std::function<void()>& whenListening) {
  std::atomic<bool> served{false};  // Serve returned: the wake-up below is no signal of a user's
  std::thread watcher([&service, &served, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (served) return;
    std::fprintf(stderr, "quibo-robot: %s received, stopping\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    AbandonEngineRequests();
    service.Stop();
  });
  const std::unique_ptr<QuiboWatch> quibos = WatchQuibos(service, firstQuibo);

  Say("listening on " + address);
  whenListening();
  const bool ok = service.Serve();
  if (!ok) std::fprintf(stderr, "quibo-robot: the server stopped unexpectedly\n");
  // The signal thread waits for a signal that may never come: one of its own ends it.
  served = true;
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<RobotSettings> arguments = ReadCommandLine(argc, argv);
  if (!arguments) return 2;
  if (arguments->help) {
    std::fputs(RobotHelpText().c_str(), stdout);
    return 0;
  }
  const std::string configPath =
      RobotConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  ApplySettingsFile(*arguments, configPath);
  // The key's pipe is read and closed at start, whatever the engine; a key
  // file others may read, or a key that cannot be sent, ends the robot
  // whether or not an engine is set.
  const EngineKey key = ChooseEngineKey(arguments->engineKeyFd, arguments->engineKeyFile,
                                        std::getenv("QUIBO_ENGINE_KEY"));
  if (!key.problem.empty()) {
    Say(key.problem);
    return 2;
  }
  EngineChoice choice = ChooseEngine(*arguments, configPath, key);
  if (!choice.usable) return 2;
  std::optional<std::vector<Topic>> topics = LoadTopics(*arguments);
  if (!topics) return 2;

  const sigset_t stopSignals = BlockStopSignals();
  // Each connection's buffers are freed when it closes; handing that memory
  // back to the system at once, as glibc would, costs every core a TLB
  // flush per connection. Kept up to a few MiB, it is reused by the next.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  const ServiceLimits limits = LimitsFor(*arguments, choice.engine || choice.search);
  if (const auto& engine = choice.engine) {
    Say("answering with the engine at " + UrlForLog(ChatCompletionsUrl(engine->url)) + " (model " +
        engine->model + ")" + (engine->key.empty() ? "" : ", with the key from " + key.source));
  }
  AnswererOptions options;
  options.engine = std::move(choice.engine);
  options.store = OpenStore(*arguments);
  auto answerer = std::make_shared<Answerer>(std::move(*topics), std::move(options));
  ChatService service(answerer, limits);
  service.AllowSites(arguments->allowedHosts, arguments->allowedOrigins);
  const std::optional<std::string> listening = Listen(service, arguments->address);
  if (!listening) return 1;
  // Looked for only once the robot has said that it listens: until an
  // engine is found, the rules answer.
  std::unique_ptr<EngineSearch> search;
  return ServeUntilStopped(service, stopSignals, *listening, arguments->watchedQuibo, [&] {
    if (choice.search) search = SearchForEngine(*arguments, answerer->Engine());
  });
}
