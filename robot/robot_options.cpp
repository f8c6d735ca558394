/*
 * One table, kRows, drives the command line, the settings file and the help text. Each row gives
 * an option name, the name of its value, an optional robot.conf key, help text and an Apply
 * function. That function checks the value and writes it into RobotSettings, returning a message
 * or "" on success. ParseRobotCommandLine records each option it applies in `settings.given`.
 * ApplyRobotConfig then skips those options, so it must run after the command line is parsed if
 * the command line is to win. RobotHelpText lays the same rows out as the help.
 */
#include "robot/robot_options.h"

#include <charconv>

#include "robot/engine_discovery.h"
#include "robot/request_site.h"

namespace quibo::robot {
namespace {

// Printed above the option list that RobotHelpText builds from kRows; kUsageTail follows that
// list.
constexpr const char* kUsageHead =
    "usage: quibo-robot [--listen HOST:PORT|unix:PATH] [--topics FILE]\n"
    "                   [--request-time SECONDS]\n"
    "                   [--engine URL --model NAME [--context TOKENS]]\n"
    "                   [--engine-key-file FILE | --engine-key-fd FD]\n"
    "                   [--engine auto [--engine-addresses LIST] | --engine none]\n"
    "                   [--store ADDRESS] [--allow-host NAME] [--allow-origin ORIGIN]\n"
    "\n"
    "Answers chat messages over HTTP: POST /ajax.php with the form body\n"
    "para=<percent-encoded UTF-8>; the reply is percent-encoded UTF-8. Each client\n"
    "session (the cookie quibo_session) is a conversation: the robot remembers the\n"
    "user's name, language and last topic, and forgets after 30 idle minutes.\n"
    "\n"
    "Two modes:\n"
    "  rules                the robot's own rules and small-talk topics answer: while\n"
    "                       no engine is set or found, and with --engine none.\n"
    "  engine               a language-model engine with the OpenAI-compatible chat\n"
    "                       API (llama.cpp's server, Ollama, vLLM, a hosted service)\n"
    "                       answers, given the conversation's recent messages; the\n"
    "                       rules still answer the time, the date and arithmetic.\n"
    "                       The answer goes to the client as the engine writes it.\n"
    "                       When the engine fails, writes nothing for 45 s before\n"
    "                       its first words or for 30 s after any, or has not\n"
    "                       finished within 5 minutes, the user gets a short\n"
    "                       apology (after the words already written) and the\n"
    "                       cause goes to stderr. Without --engine the robot\n"
    "                       looks for one on this machine (see --engine auto).\n"
    "\n";

constexpr const char* kUsageTail =
    "\n"
    "engine=, engine_addresses=, model=, context=, engine_key_file=, store=,\n"
    "allow_host= and allow_origin= may instead be set in\n"
    "$XDG_CONFIG_HOME/quibo/robot.conf (~/.config/quibo/robot.conf), one\n"
    "name=value a line; the command line wins.\n"
    "An engine key is never taken from the command line or robot.conf itself:\n"
    "it is read from --engine-key-fd (quibo hands over the key it keeps in the\n"
    "desktop's Secret Service this way), else from the key file, else from the\n"
    "environment variable QUIBO_ENGINE_KEY, and sent as\n"
    "\"Authorization: Bearer KEY\" to an engine that is named; an engine found\n"
    "on this machine is sent no key. A Redis password comes only from\n"
    "QUIBO_STORE_PASSWORD. Neither is ever logged.\n"
    "\n"
    "One line per request goes to stderr; a refused request's line ends with why.\n"
    "SIGINT or SIGTERM stops the robot.\n";

// A missing value and one ParseListenAddress rejects both get the same message.
std::string ApplyListen(RobotSettings& settings, std::optional<std::string_view> value) {
  const auto address = value ? ParseListenAddress(*value) : std::nullopt;
  if (!address) {
    return "--listen needs HOST:PORT or unix:PATH, e.g. 127.0.0.1:7780 or "
           "unix:/run/user/1000/quibo/robot.sock";
  }
  settings.address = *address;
  return {};
}

// topicsGiven tells an explicit --topics apart from the default path that ParseRobotCommandLine
// puts into topicsPath.
std::string ApplyTopics(RobotSettings& settings, std::optional<std::string_view> value) {
  if (!value || value->empty()) return "--topics needs a file name";
  settings.topicsPath = std::string(*value);
  settings.topicsGiven = true;
  return {};
}

// `value` as a number of decimal digits alone; nothing otherwise.
std::optional<int> WholeNumber(std::optional<std::string_view> value) {
  int number = 0;
  if (!value) return std::nullopt;
  // std::from_chars also takes a leading '-', so callers refuse negatives with their range checks.
  // A '+', blanks, an empty value and numbers beyond int all fail, and so do trailing characters:
  // "12s" fails because `end` stops at 's'.
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return number;
}

std::string ApplyRequestTime(RobotSettings& settings, std::optional<std::string_view> value) {
  const std::optional<int> seconds = WholeNumber(value);
  // "0" and "3601" are refused, as are "10 " and "1e2", because WholeNumber needs the whole text.
  if (!seconds || *seconds < 1 || *seconds > 3600) {
    return "--request-time needs whole seconds, 1 to 3600";
  }
  settings.requestSeconds = *seconds;
  return {};
}

std::string ApplyEngine(RobotSettings& settings, std::optional<std::string_view> value) {
  if (!value || value->empty()) {
    return "--engine needs a URL, e.g. http://127.0.0.1:8080, or auto, or none";
  }
  // Any non-empty text is kept as it is; "auto" and "none" are not told apart from URLs here.
  settings.engine = std::string(*value);
  return {};
}

std::string ApplyEngineAddresses(RobotSettings& settings, std::optional<std::string_view> value) {
  // A missing value is passed on as "", so ParseEngineAddresses gives the message for it as for
  // any bad list.
  EngineAddresses addresses = ParseEngineAddresses(value.value_or(""));
  if (!addresses.problem.empty()) return addresses.problem;
  settings.engineAddresses = std::move(addresses.addresses);
  return {};
}

std::string ApplyModel(RobotSettings& settings, std::optional<std::string_view> value) {
  if (!value || value->empty()) return "--model needs a model name";
  settings.model = std::string(*value);
  return {};
}

std::string ApplyContext(RobotSettings& settings, std::optional<std::string_view> value) {
  const std::optional<int> tokens = WholeNumber(value);
  // A context below 256 tokens is refused; 100 000 000 is the highest accepted.
  if (!tokens || *tokens < 256 || *tokens > 100'000'000) {
    return "--context needs the engine's context length in tokens, 256 or more";
  }
  settings.context = *tokens;
  return {};
}

std::string ApplyEngineKeyFd(RobotSettings& settings, std::optional<std::string_view> value) {
  const std::optional<int> fd = WholeNumber(value);
  // 0 is accepted, since any open descriptor may carry the key.
  if (!fd || *fd < 0) return "--engine-key-fd needs an open file descriptor's number, e.g. 3";
  settings.engineKeyFd = *fd;
  return {};
}

std::string ApplyEngineKeyFile(RobotSettings& settings, std::optional<std::string_view> value) {
  if (!value || value->empty()) return "--engine-key-file needs a file name";
  settings.engineKeyFile = std::string(*value);
  return {};
}

std::string ApplyWatchQuibo(RobotSettings& settings, std::optional<std::string_view> value) {
  const std::optional<int> pid = WholeNumber(value);
  // 0 and negative process ids are refused.
  if (!pid || *pid <= 0) return "--watch-quibo needs the process id of a quibo";
  settings.watchedQuibo = *pid;
  return {};
}

std::string ApplyStore(RobotSettings& settings, std::optional<std::string_view> value) {
  // Like engine-addresses, a missing value becomes "" and ParseStoreAddress's problem is returned
  // unchanged.
  StoreChoice choice = ParseStoreAddress(value.value_or(""));
  if (!choice.problem.empty()) return choice.problem;
  settings.store = std::move(choice.address);
  return {};
}

std::string ApplyAllowHost(RobotSettings& settings, std::optional<std::string_view> value) {
  // The normalised value is appended, so repeated options, and repeated lines in robot.conf, add
  // up rather than replace.
  std::optional<std::string> host = value ? AllowedHostValue(*value) : std::nullopt;
  if (!host) return "--allow-host needs a host name, e.g. quibo-robots or chat.example.org:7780";
  settings.allowedHosts.push_back(std::move(*host));
  return {};
}

std::string ApplyAllowOrigin(RobotSettings& settings, std::optional<std::string_view> value) {
  std::optional<std::string> origin = value ? AllowedOriginValue(*value) : std::nullopt;
  if (!origin) {
    return "--allow-origin needs an origin, scheme://host[:port], e.g. https://chat.example.org";
  }
  settings.allowedOrigins.push_back(std::move(*origin));
  return {};
}

// The value is ignored; because the help row has no valueName, the argument after --help is not
// consumed.
std::string ApplyHelp(RobotSettings& settings, std::optional<std::string_view>) {
  settings.help = true;
  return {};
}

// Fields in order: option, value name (nullptr takes no value), robot.conf key (nullptr for the
// command line only), help, apply. The row order is the order of the help text, and
// robot_config.cpp reads the same config keys through RobotOptionRows.
constexpr RobotOptionRow kRows[] = {
    {"listen", "HOST:PORT|unix:PATH", nullptr,
     "where to listen (default 127.0.0.1:7780); port 0 picks a free port. unix:PATH listens on "
     "a unix-domain socket made at PATH with mode 0600, so that only this user can connect; an "
     "old socket there that nobody answers on is replaced, one that answers is left alone and "
     "the robot ends; the socket is removed when the robot ends. The line \"listening on "
     "HOST:PORT\" (or \"listening on unix:PATH\") on stderr says that connections are "
     "accepted.",
     &ApplyListen},
    {"topics", "FILE", nullptr,
     "the small-talk topics (default: topics.txt beside the robot, else "
     "../../share/quibo/topics.txt from it)",
     &ApplyTopics},
    {"request-time", "SECONDS", nullptr,
     "how long a client has to send a whole request, head and body (default 10); then its "
     "connection is closed",
     &ApplyRequestTime},
    {"engine", "URL|auto|none", "engine",
     "the engine's base URL, e.g. http://127.0.0.1:8080 (llama.cpp) or http://127.0.0.1:11434 "
     "(Ollama); requests go to URL/v1/chat/completions. auto (the default) looks for an engine "
     "on this machine, in the background while the rules answer: each address of "
     "--engine-addresses in turn is asked for its models (GET /v1/models, 1.5 s at most), "
     "and the first that lists a chat model answers, with the model --model names when it is "
     "listed, else the first one that is no embedding model. An address where a program of "
     "another person's account listens (a user id of 1000 or more other than the robot's) is "
     "never asked; system accounts, such as a packaged engine's, are. The line \"answering "
     "with the engine found at URL (model NAME)\" on stderr says which answers. When it can no "
     "longer be reached, the robot looks again, at most once a minute (also while none is "
     "found). An engine found so gets no key. none: the rules answer everything.",
     &ApplyEngine},
    {"engine-addresses", "LIST", "engine_addresses",
     "where --engine auto looks, in order: HOST:PORT addresses on this machine separated by "
     "commas (default 127.0.0.1:11434,127.0.0.1:8080,127.0.0.1:1234,127.0.0.1:8000: Ollama, "
     "llama.cpp's server and LocalAI, LM Studio, vLLM)",
     &ApplyEngineAddresses},
    {"model", "NAME", "model",
     "the model the engine is asked for (needed with an engine URL; with auto, the model "
     "preferred when the engine lists it)",
     &ApplyModel},
    {"context", "TOKENS", "context",
     "the engine's context length in tokens, for an engine that does not tell it (llama.cpp's "
     "server and Ollama do; default 2048). Each message is sent with the system prompt and as "
     "many of the newest turns as fit, leaving room for the answer",
     &ApplyContext},
    {"engine-key-file", "FILE", "engine_key_file",
     "read the engine key from FILE (blanks around it dropped). The file must be this user's "
     "own with mode 0600 (or 0400): one that others may read is refused and the robot ends. "
     "QUIBO_ENGINE_KEY is used when no key file is named",
     &ApplyEngineKeyFile},
    {"engine-key-fd", "FD", nullptr,
     "read the engine key from the open file descriptor FD to its end, then close it; quibo "
     "hands over the key it keeps in the desktop's Secret Service this way. It wins over the "
     "key file and QUIBO_ENGINE_KEY",
     &ApplyEngineKeyFd},
    {"store", "ADDRESS", "store",
     "where conversations are kept: memory (the default, this robot's own), or a Redis server "
     "shared by several robots, redis://HOST:PORT[/DB] or unix:PATH[?db=N]. A password is read "
     "only from QUIBO_STORE_PASSWORD. Conversations are then keys quibo:conversation:<id> that "
     "expire after 30 idle minutes; while Redis is out of reach the robot answers without "
     "memory.",
     &ApplyStore},
    {"watch-quibo", "PID", nullptr,
     "serve the quibo window of process PID, and every quibo that later attaches with POST "
     "/attach and the body pid=N, and end 5 s after the last of them has ended (quibo starts "
     "the robot on demand this way); without it the robot serves until it is stopped",
     &ApplyWatchQuibo},
    {"allow-host", "NAME", "allow_host",
     "on TCP, answer requests naming NAME (with any port) or NAME:PORT as their Host too, e.g. "
     "the upstream name a front such as nginx sends; may be given more than once. Without it "
     "only the listening address, localhost, 127.0.0.1 and [::1] with the robot's port (or "
     "none), and the address a connection came in on, are answered: any other Host, an empty "
     "or missing one, gets 403, so that no web page can reach the robot by a name rebound to "
     "its address.",
     &ApplyAllowHost},
    {"allow-origin", "ORIGIN", "allow_origin",
     "answer requests from web pages of ORIGIN (scheme://host[:port]), e.g. "
     "https://chat.example.org; may be given more than once. Without it a request with an "
     "Origin header, or with Sec-Fetch-Site other than none or same-origin, gets 403, on a unix "
     "socket too: a web page in the user's browser must not spend the user's engine.",
     &ApplyAllowOrigin},
    {"help", nullptr, nullptr, "this text", &ApplyHelp},
};

// Words a secret would be given under; the robot refuses them, since other
// users can read a process's command line.
bool NamesAKey(std::string_view name) {
  // Only these spellings are matched, as option names after "--"; "--key=..." is caught before any
  // row lookup.
  return name == "key" || name == "api-key";
}
bool NamesAPassword(std::string_view name) {
  return name == "password" || name == "store-password";
}

// A linear search by option name; the empty name given for arguments without "--" finds no row.
const RobotOptionRow* RowNamed(std::string_view name) {
  for (const RobotOptionRow& row : kRows) {
    if (name == row.option) return &row;
  }
  return nullptr;
}

// `text` wrapped to lines of at most `width` characters, each after `indent`.
std::string Wrapped(std::string_view text, size_t indent, size_t width) {
  // `flush` writes the indent, the line so far and a newline, then starts a new line.
  std::string out, line;
  auto flush = [&] {
    out += std::string(indent, ' ') + line + "\n";
    line.clear();
  };
  // Words are split on single spaces, so two spaces in a row make an empty word. A word longer
  // than the room left is never broken but sits on a line of its own.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // With indent 22 and width 79, a line holds 57 characters of text; a word that would pass that
    // starts a new line.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) flush();
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  if (!line.empty()) flush();
  return out;
}

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const RobotOptionRow> RobotOptionRows() {
  return kRows;
}

RobotCommandLine ParseRobotCommandLine(const std::vector<std::string>& arguments,
                                       std::string defaultTopicsPath) {
  RobotSettings settings;
  settings.topicsPath = std::move(defaultTopicsPath);
  // A value may follow in the same argument after '=' or as the next argument, so `i` can move on
  // by two.
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    // Only the short -h is handled here; --help goes through its row.
    if (arg == "-h") {
      settings.help = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // For "--engine=x" `equals` is 8, and the name is "engine". Without '=', npos - 2 takes the
    // rest of the argument. An argument that does not start with "--" gets an empty name and ends
    // up as unknown.
    const std::string_view name = arg.starts_with("--") ? arg.substr(2, equals - 2) : "";
    // The secret names are checked before the lookup, so "--key=..." gets this message rather than
    // "unknown argument", which would repeat the whole argument, secret included.
    if (NamesAKey(name)) {
      return {std::nullopt,
              "an engine key is not taken from the command line, where other users can read it; "
              "name a key file with --engine-key-file, or set QUIBO_ENGINE_KEY instead"};
    }
    if (NamesAPassword(name)) {
      return {std::nullopt,
              "a store password is not taken from the command line, where other users can read "
              "it; set QUIBO_STORE_PASSWORD instead"};
    }
    const RobotOptionRow* row = RowNamed(name);
    if (row == nullptr)
      return {std::nullopt, "unknown argument '" + std::string(arg) + "' (see --help)"};
    std::optional<std::string_view> value;
    // "--model=" gives an empty value, which is not the same as no value.
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (row->valueName != nullptr && i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    // The first bad option ends the parse; none of the settings are returned then.
    if (std::string problem = row->apply(settings, value); !problem.empty()) {
      return {std::nullopt, std::move(problem)};
    }
    // Recorded only after Apply succeeds, so that robot.conf is told this option came from the
    // command line.
    settings.given.insert(row->option);
  }
  return {std::move(settings), {}};
}

// Each pair is applied to the rows whose configKey it names, unless that option was given on the
// command line. Failures come back as "key=: message", e.g. "context=: --context needs ..." for
// context=100, and do not stop the remaining pairs.
std::vector<std::string> ApplyRobotConfig(
    RobotSettings& settings, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> problems;
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;  // "engine=" says no more than its absence
    for (const RobotOptionRow& row : kRows) {
      if (row.configKey == nullptr || key != row.configKey || settings.given.contains(row.option)) {
        continue;
      }
      if (std::string problem = row.apply(settings, value); !problem.empty()) {
        problems.push_back(key + "=: " + problem);
      }
    }
  }
  return problems;
}

std::string RobotHelpText() {
  // The help column is 22 and the width 79, so each row's help is wrapped by Wrapped to lines
  // starting at column 22.
  constexpr size_t kHelpColumn = 22, kWidth = 79;
  std::string text = kUsageHead;
  for (const RobotOptionRow& row : kRows) {
    std::string head = std::string("  --") + row.option;
    if (row.valueName != nullptr) head += std::string(" ") + row.valueName;
    const std::string body = Wrapped(row.help, kHelpColumn, kWidth);
    // A head that leaves at least two spaces before column 22 shares the first line with the help.
    // "  --topics FILE" (15 characters) is padded with 7 spaces, and the help's own 22-space
    // indent is cut from that line. A longer head, such as "  --listen HOST:PORT|unix:PATH", goes
    // on a line of its own.
    if (head.size() + 2 <= kHelpColumn) {
      text += head + std::string(kHelpColumn - head.size(), ' ') + body.substr(kHelpColumn);
    } else {
      text += head + "\n" + body;
    }
  }
  return text + kUsageTail;
}

}  // namespace quibo::robot
