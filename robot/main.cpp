// quibo-robot: the local chat service the quibo window talks to by default.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "robot/answerer.h"
#include "robot/engine.h"
#include "robot/robot_config.h"
#include "robot/service.h"
#include "robot/topics.h"

namespace {

using namespace quibo::robot;

constexpr const char* kUsage =
    "usage: quibo-robot [--listen HOST:PORT] [--topics FILE] [--request-time SECONDS]\n"
    "                   [--engine URL --model NAME]\n"
    "\n"
    "Answers chat messages over HTTP: POST /ajax.php with the form body\n"
    "para=<percent-encoded UTF-8>; the reply is percent-encoded UTF-8. Each client\n"
    "session (the cookie quibo_session) is a conversation: the robot remembers the\n"
    "user's name, language and last topic, and forgets after 30 idle minutes.\n"
    "\n"
    "Two modes:\n"
    "  rules (the default)  the robot's own rules and small-talk topics answer.\n"
    "  engine               a language-model engine with the OpenAI-compatible chat\n"
    "                       API (llama.cpp's server, Ollama, vLLM, a hosted service)\n"
    "                       answers, given the conversation's recent messages; the\n"
    "                       rules still answer the time, the date and arithmetic.\n"
    "                       When the engine fails or takes over 45 s, the user gets a\n"
    "                       short apology and the cause goes to stderr.\n"
    "\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:7780); port 0\n"
    "                      picks a free port. The line \"listening on HOST:PORT\"\n"
    "                      on stderr says that connections are accepted.\n"
    "  --topics FILE       the small-talk topics (default: topics.txt beside\n"
    "                      the robot, else ../../share/quibo/topics.txt from it)\n"
    "  --request-time SECONDS  how long a client has to send a whole request,\n"
    "                      head and body (default 10); then its connection is closed\n"
    "  --engine URL        the engine's base URL, e.g. http://127.0.0.1:8080 (llama.cpp)\n"
    "                      or http://127.0.0.1:11434 (Ollama); requests go to\n"
    "                      URL/v1/chat/completions\n"
    "  --model NAME        the model the engine is asked for (needed with --engine)\n"
    "  --help              this text\n"
    "\n"
    "engine= and model= may instead be set in $XDG_CONFIG_HOME/quibo/robot.conf\n"
    "(~/.config/quibo/robot.conf), one name=value a line; the command line wins.\n"
    "An engine key is read only from the environment variable QUIBO_ENGINE_KEY and\n"
    "sent as \"Authorization: Bearer KEY\"; it is never logged.\n"
    "\n"
    "One line per request goes to stderr. SIGINT or SIGTERM stops the robot.\n";

struct Arguments {
  ListenAddress address;
  std::string topicsPath = DefaultTopicsPath();
  bool topicsGiven = false;
  int requestSeconds = ServiceLimits{}.requestSeconds;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  bool help = false;
};

// Nothing when the command line is wrong; the reason is already printed.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments out;
  out.address = *ParseListenAddress(kDefaultListen);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view option) -> std::optional<std::string_view> {
      if (arg.starts_with(std::string(option) + "=")) return arg.substr(option.size() + 1);
      if (arg == option && i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg.starts_with("--listen")) {
      const auto text = value("--listen");
      const auto address = text ? ParseListenAddress(*text) : std::nullopt;
      if (!address) {
        std::fprintf(stderr, "quibo-robot: --listen needs HOST:PORT, e.g. 127.0.0.1:7780\n");
        return std::nullopt;
      }
      out.address = *address;
    } else if (arg.starts_with("--topics")) {
      const auto path = value("--topics");
      if (!path || path->empty()) {
        std::fprintf(stderr, "quibo-robot: --topics needs a file name\n");
        return std::nullopt;
      }
      out.topicsPath = std::string(*path);
      out.topicsGiven = true;
    } else if (arg.starts_with("--request-time")) {
      const auto text = value("--request-time");
      int seconds = 0;
      const bool whole =
          text && std::from_chars(text->data(), text->data() + text->size(), seconds).ptr ==
                      text->data() + text->size();
      if (!whole || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "quibo-robot: --request-time needs whole seconds, 1 to 3600\n");
        return std::nullopt;
      }
      out.requestSeconds = seconds;
    } else if (arg.starts_with("--engine") || arg.starts_with("--model")) {
      const bool engine = arg.starts_with("--engine");
      const auto text = value(engine ? "--engine" : "--model");
      if (!text || text->empty()) {
        std::fprintf(stderr, "quibo-robot: %s\n",
                     engine ? "--engine needs a URL, e.g. http://127.0.0.1:8080"
                            : "--model needs a model name");
        return std::nullopt;
      }
      (engine ? out.engine : out.model) = std::string(*text);
    } else if (arg.starts_with("--key") || arg.starts_with("--api-key")) {
      std::fprintf(stderr,
                   "quibo-robot: an engine key is not taken from the command line, where "
                   "other users can read it; set QUIBO_ENGINE_KEY instead\n");
      return std::nullopt;
    } else {
      std::fprintf(stderr, "quibo-robot: unknown argument '%s' (see --help)\n", argv[i]);
      return std::nullopt;
    }
  }
  return out;
}

struct EngineChoice {
  std::optional<EngineSettings> engine;  // nothing: the rules alone
  bool usable = true;                    // false: a setting cannot work (already said why)
};

// The engine from the command line over the settings file, with the key
// from the environment.
EngineChoice ChooseEngine(const Arguments& arguments) {
  RobotConfig config;
  const std::string path = RobotConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (const auto content = path.empty() ? std::nullopt : ReadWholeFile(path)) {
    config = ParseRobotConfig(*content);
    for (const auto& problem : config.problems) {
      std::fprintf(stderr, "quibo-robot: %s: %s\n", path.c_str(), problem.c_str());
    }
  }
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "quibo-robot: %s\n", why.c_str());
    return EngineChoice{std::nullopt, false};
  };
  EngineSettings engine;
  engine.url = arguments.engine.value_or(config.engine);
  engine.model = arguments.model.value_or(config.model);
  if (engine.url.empty()) {
    if (arguments.model) return refuse("--model needs --engine (or engine= in " + path + ")");
    return {};
  }
  if (!engine.url.starts_with("http://") && !engine.url.starts_with("https://")) {
    return refuse("the engine URL must start with http:// or https://");
  }
  if (engine.model.empty()) {
    return refuse("the engine needs a model: --model NAME (or model= in " + path + ")");
  }
  if (const char* key = std::getenv("QUIBO_ENGINE_KEY")) {
    // Blanks around the key are a copy-and-paste's, never the key's; a
    // control character inside would break the request's headers.
    std::string_view text = key;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    for (char c : text) {
      if (std::iscntrl(static_cast<unsigned char>(c))) {
        return refuse("QUIBO_ENGINE_KEY holds a control character; it cannot be sent");
      }
    }
    engine.key = std::string(text);
  }
  return {std::move(engine), true};
}

// The topics the robot talks about: none, with a note, when the default
// file is missing; nothing when a file named on the command line cannot be
// read.
std::optional<std::vector<Topic>> LoadTopics(const Arguments& arguments) {
  // A directory opens as a file would, and reads as no topics at all.
  std::error_code notAFile;
  const bool directory = std::filesystem::is_directory(arguments.topicsPath, notAFile);
  if (const auto content = directory ? std::nullopt : ReadWholeFile(arguments.topicsPath)) {
    TopicFile file = ParseTopics(*content);
    for (const auto& problem : file.problems) {
      std::fprintf(stderr, "quibo-robot: %s: %s\n", arguments.topicsPath.c_str(), problem.c_str());
    }
    return std::move(file.topics);
  }
  if (arguments.topicsGiven) {
    std::fprintf(stderr, "quibo-robot: cannot read the topics file %s\n",
                 arguments.topicsPath.c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "quibo-robot: no topics file at %s; answering without topics\n",
               arguments.topicsPath.c_str());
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
ServiceLimits LimitsFor(const Arguments& arguments, bool withEngine) {
  ServiceLimits limits;
  limits.requestSeconds = arguments.requestSeconds;
  limits.eventThreads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  limits.connections = static_cast<unsigned>(std::clamp(RaiseOpenFileLimit() - 64, 64, 16384));
  if (withEngine) limits.answerThreads = 32;
  return limits;
}

// Binds the service to the address asked for: the port it listens on, or
// nothing, with the reason printed, when it cannot listen there.
std::optional<int> Listen(ChatService& service, const ListenAddress& address) {
  const auto bound = service.Bind(address);
  if (bound.port < 0) {
    const char* reason = bound.error == EADDRINUSE ? "the address is already in use"
                         : bound.error != 0        ? std::strerror(bound.error)
                                                   : "the address cannot be used";
    std::fprintf(stderr, "quibo-robot: cannot listen on %s:%d: %s\n", address.host.c_str(),
                 address.port, reason);
    return std::nullopt;
  }
  if (!bound.loopbackOnly) {
    std::fprintf(stderr,
                 "quibo-robot: warning: %s is not a loopback address; the robot is reachable "
                 "from other machines\n",
                 address.host.c_str());
  }
  return bound.port;
}

// Serves until SIGINT or SIGTERM; the exit code.
int ServeUntilStopped(ChatService& service, const sigset_t& stopSignals, const std::string& host,
                      int port) {
  std::thread watcher([&service, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "quibo-robot: %s received, stopping\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    AbandonEngineRequests();
    service.Stop();
  });

  std::fprintf(stderr, "quibo-robot: listening on %s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  const bool served = service.Serve();
  if (!served) {
    std::fprintf(stderr, "quibo-robot: the server stopped unexpectedly\n");
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  watcher.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = ParseArguments(argc, argv);
  if (!arguments) return 2;
  if (arguments->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  EngineChoice choice = ChooseEngine(*arguments);
  if (!choice.usable) return 2;
  std::optional<std::vector<Topic>> topics = LoadTopics(*arguments);
  if (!topics) return 2;

  const sigset_t stopSignals = BlockStopSignals();
  // Each connection's buffers are freed when it closes; handing that memory
  // back to the system at once, as glibc would, costs every core a TLB
  // flush per connection. Kept up to a few MiB, it is reused by the next.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  const ServiceLimits limits = LimitsFor(*arguments, choice.engine.has_value());
  if (const auto& engine = choice.engine) {
    std::fprintf(stderr, "quibo-robot: answering with the engine at %s (model %s)%s\n",
                 UrlForLog(ChatCompletionsUrl(engine->url)).c_str(), engine->model.c_str(),
                 engine->key.empty() ? "" : ", with the key from QUIBO_ENGINE_KEY");
  }
  AnswererOptions options;
  options.engine = std::move(choice.engine);
  ChatService service(std::make_shared<Answerer>(std::move(*topics), std::move(options)), limits);
  const std::optional<int> port = Listen(service, arguments->address);
  if (!port) return 1;
  return ServeUntilStopped(service, stopSignals, arguments->address.host, *port);
}
