// The run-time settings: each source alone, their precedence, every kind of
// bad value, and the real program's --help, --version and refusals without
// a display. A chosen service is where a real exchange's request goes.
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/history/history_store.h"
#include "app/testing/chat_server.h"
#include "app/testing/memory_controls.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "text/encodings.h"

namespace quibo {
namespace {

namespace fs = std::filesystem;

constexpr char kBuiltIn[] = "127.0.0.1:7780";

// A scratch folder that goes with the test.
class ScratchFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and returns nullptr on failure. The path then
  // stays empty, and each test asserts on that before using the folder.
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quibo-settings-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Copying is deleted so that only one object ever removes the folder.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }
  // Writes `content` to the file `name` in the folder; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before Write returns its path.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Every member has a default, so a case can list only its leading members: {{"--no-robot"}} gives
// arguments and nothing else.
struct Given {
  std::vector<std::string> arguments = {};  // after the program's name
  Environment environment = {};
  std::optional<std::string> config = std::nullopt;  // quibo.conf's content; nothing: no file
};

// Builds fresh sources for each call, so no case sees another case's arguments or environment.
// robotSocket stays empty, which is unused while kBuiltIn names an address.
StartUpChoice Read(const ScratchFolder& folder, const Given& given) {
  SettingsSources sources;
  sources.arguments = {"quibo"};
  sources.arguments.insert(sources.arguments.end(), given.arguments.begin(), given.arguments.end());
  sources.environment = given.environment;
  sources.configPath = folder.Path() + "/quibo.conf";
  // A previous case's quibo.conf is removed first; a case without `config` must find no file at
  // all.
  fs::remove(sources.configPath);
  if (given.config) folder.Write("quibo.conf", *given.config);
  sources.builtInHost = kBuiltIn;
  return ReadSettings(sources);
}

// Checks only the service URL and startRobot. Each case varies the sources that can name them,
// alone and combined.
TEST(ReadSettings, EachSourceAloneAndTheStrongestWins) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  struct Case {
    const char* name;
    Given given;
    std::string url;
    bool robot;
  } cases[] = {
      {"nothing given: the build's host", {}, "http://127.0.0.1:7780/ajax.php", true},
      {"command line", {{"--service", "10.1.2.3:81"}}, "http://10.1.2.3:81/ajax.php", true},
      {"command line with =", {{"--service=h.example"}}, "http://h.example/ajax.php", true},
      {"environment",
       {{}, {{"QUIBO_SERVICE", "e.example:8080"}}},
       "http://e.example:8080/ajax.php",
       true},
      {"config file", {{}, {}, "service=c.example:99\n"}, "http://c.example:99/ajax.php", true},
      {"config file: comments, blanks, CRLF and spaces around",
       {{}, {}, "# mine\r\n\r\n   \n  service =  c.example:99  \r\n  # robot=true\n"},
       "http://c.example:99/ajax.php",
       true},
      {"config file without a final line break",
       {{}, {}, "robot=false"},
       "http://127.0.0.1:7780/ajax.php",
       false},
      {"an empty config file", {{}, {}, ""}, "http://127.0.0.1:7780/ajax.php", true},
      {"whole https URL with its own path",
       {{"--service", "https://s.example/chat/ask.php?x=1"}},
       "https://s.example/chat/ask.php?x=1",
       true},
      {"environment beats the config file",
       {{}, {{"QUIBO_SERVICE", "e.example"}}, "service=c.example\n"},
       "http://e.example/ajax.php",
       true},
      {"command line beats environment and config file",
       {{"--service", "a.example"}, {{"QUIBO_SERVICE", "e.example"}}, "service=c.example\n"},
       "http://a.example/ajax.php",
       true},
      {"--no-robot", {{"--no-robot"}}, "http://127.0.0.1:7780/ajax.php", false},
      {"robot=false", {{}, {}, "robot=false\n"}, "http://127.0.0.1:7780/ajax.php", false},
      {"robot=true", {{}, {}, "robot=true\n"}, "http://127.0.0.1:7780/ajax.php", true},
      {"--no-robot beats robot=true",
       {{"--no-robot"}, {}, "robot=true\n"},
       "http://127.0.0.1:7780/ajax.php",
       false},
  };
  for (const Case& c : cases) {
    const StartUpChoice choice = Read(folder, c.given);
    // ASSERT ends the test at the first case that was refused and prints that case's error.
    ASSERT_TRUE(choice.settings) << c.name << ": " << choice.error;
    EXPECT_EQ(choice.settings->service.url, c.url) << c.name;
    EXPECT_EQ(choice.settings->startRobot, c.robot) << c.name;
    // A successful read writes nothing to either stream.
    EXPECT_EQ(choice.output + choice.error, "") << c.name;
  }
}

// Each case expects exactly one stderr line naming the source that held the bad value: an option,
// a variable, or the config file with its line.
TEST(ReadSettings, ABadValueStopsWithOneLineNamingItsSource) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // Config sources print as this path followed by ":LINE", so the expected lines are built from
  // it.
  const std::string conf = folder.Path() + "/quibo.conf";
  struct Case {
    const char* name;
    Given given;
    std::string line;  // the whole stderr line, without its line break
  } cases[] = {
      {"empty on the command line", {{"--service="}}, "quibo: --service: the address is empty"},
      {"empty in the environment",
       {{}, {{"QUIBO_SERVICE", ""}}},
       "quibo: QUIBO_SERVICE: the address is empty"},
      {"empty in the config file",
       {{}, {}, "service=\n"},
       "quibo: " + conf + ":1: the address is empty"},
      {"another scheme",
       {{"--service", "ftp://h/x"}},
       "quibo: --service: the scheme 'ftp' is not http or https"},
      {"port 0",
       {{}, {{"QUIBO_SERVICE", "h:0"}}},
       "quibo: QUIBO_SERVICE: port '0' is not a number from 1 to 65535"},
      {"port 65536",
       {{"--service", "http://h:65536/p"}},
       "quibo: --service: port '65536' is not a number from 1 to 65535"},
      {"port not a number",
       {{}, {}, "\n\nservice=h:http\n"},
       "quibo: " + conf + ":3: port 'http' is not a number from 1 to 65535"},
      {"empty port",
       {{"--service", "h:"}},
       "quibo: --service: port '' is not a number from 1 to 65535"},
      {"no host", {{"--service", "http://:80/p"}}, "quibo: --service: the address names no host"},
      {"a path without a scheme",
       {{"--service", "h/ajax.php"}},
       "quibo: --service: 'h/ajax.php' is neither host[:port], an http:// or https:// URL, nor "
       "unix:PATH"},
      {"an engine that is no URL",
       {{"--engine", "127.0.0.1:8080"}},
       "quibo: --engine: engine is an http:// or https:// URL, auto or none, not '127.0.0.1:8080'"},
      {"an engine of another scheme",
       {{}, {}, "engine=ftp://h\n"},
       "quibo: " + conf + ":1: engine is an http:// or https:// URL, auto or none, not 'ftp://h'"},
      {"a key for no URL",
       {{"--set-engine-key", "auto"}},
       "quibo: --set-engine-key: the engine's http:// or https:// URL is needed, not 'auto'"},
      {"a socket without its path",
       {{"--service", "unix:"}},
       "quibo: --service: unix: names no socket (unix:PATH)"},
      {"a relative socket path",
       {{}, {{"QUIBO_SERVICE", "unix:robot.sock"}}},
       "quibo: QUIBO_SERVICE: the socket path 'robot.sock' does not start with /"},
      {"a socket path too long to connect to",
       {{}, {}, "service=unix:/" + std::string(107, 's') + "\n"},
       "quibo: " + conf + ":1: the socket path is longer than 107 bytes"},
      {"control bytes",
       {{"--service", "h\r\nX-Evil: 1"}},
       "quibo: --service: 'h\\x0D\\x0AX-Evil: 1' holds control bytes"},
      {"tab in the environment",
       {{}, {{"QUIBO_SERVICE", "h\t:80"}}},
       "quibo: QUIBO_SERVICE: 'h\\x09:80' holds control bytes"},
      {"a line that is not key=value",
       {{}, {}, "service 127.0.0.1\n"},
       "quibo: " + conf + ":1: 'service 127.0.0.1' is not KEY=VALUE"},
      {"an unknown key",
       {{}, {}, "# ok\nsevrice=h\n"},
       "quibo: " + conf + ":2: unknown key 'sevrice'"},
      {"a key given twice",
       {{}, {}, "service=a\nservice=b\n"},
       "quibo: " + conf + ":2: 'service' is set already on line 1"},
      {"robot neither true nor false",
       {{}, {}, "robot=no\n"},
       "quibo: " + conf + ":1: robot is true or false, not 'no'"},
      {"enter=both",
       {{}, {}, "enter=both\n"},
       "quibo: " + conf + ":1: enter is global or window, not 'both'"},
      {"--enter nowhere",
       {{"--enter", "nowhere"}},
       "quibo: --enter: enter is global or window, not 'nowhere'"},
      {"send_key=HYPER+Return",
       {{}, {}, "send_key=HYPER+Return\n"},
       "quibo: " + conf + ":1: send_key 'HYPER+Return': 'HYPER' is not CTRL, ALT, SHIFT or LOGO"},
      {"--send-key a",
       {{"--send-key", "a"}},
       "quibo: --send-key: send_key 'a' would take that character from every program: add "
       "CTRL, ALT or LOGO"},
      {"history=no",
       {{}, {}, "history=no\n"},
       "quibo: " + conf + ":1: history is true or false, not 'no'"},
      {"restore=1",
       {{}, {}, "restore=1\n"},
       "quibo: " + conf + ":1: restore is true or false, not '1'"},
      {"alert=off",
       {{}, {}, "alert=off\n"},
       "quibo: " + conf + ":1: alert is true or false, not 'off'"},
      {"notify=yes",
       {{}, {}, "notify=yes\n"},
       "quibo: " + conf + ":1: notify is true or false, not 'yes'"},
      {"--forget with --history",
       {{"--history", "--forget"}},
       "quibo: --forget: --forget goes alone, not with --history"},
      // A bad value is refused even where a stronger source would win.
      {"bad config file under a good command line",
       {{"--service", "a"}, {}, "service=h:0\n"},
       "quibo: " + conf + ":1: port '0' is not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    const StartUpChoice choice = Read(folder, c.given);
    // A refused value must leave no settings, exit with kBadSettingsExit, print nothing on stdout,
    // and put exactly the expected line on stderr.
    EXPECT_FALSE(choice.settings) << c.name;
    EXPECT_EQ(choice.exitCode, kBadSettingsExit) << c.name;
    EXPECT_EQ(choice.error, c.line + "\n") << c.name;
    EXPECT_EQ(choice.output, "") << c.name;
  }
}

// An absent config file is accepted, while one that exists but cannot be read stops start-up.
TEST(ReadSettings, AnUnreadableConfigFileStopsAndAMissingOneDoesNot) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // Aggregate order: arguments, environment, config path, build address. The config path lies in a
  // folder that does not exist, so reading it reports a missing file.
  SettingsSources sources{{"quibo"}, {}, folder.Path() + "/absent/quibo.conf", kBuiltIn};
  EXPECT_TRUE(ReadSettings(sources).settings) << "a missing file is no error";

  // A folder where the file should be cannot be read, whoever runs the test.
  fs::create_directory(folder.Path() + "/quibo.conf");
  // Reading a directory fails with EISDIR, whose C library text ends the expected line.
  sources.configPath = folder.Path() + "/quibo.conf";
  const StartUpChoice choice = ReadSettings(sources);
  EXPECT_FALSE(choice.settings);
  EXPECT_EQ(choice.exitCode, kBadSettingsExit);
  EXPECT_EQ(choice.error, "quibo: " + sources.configPath + ": cannot be read: Is a directory\n");
}

// --help and --version must succeed while the config file is broken. Bad options must print their
// parser message followed by the usage.
TEST(ReadSettings, HelpVersionAndUnknownOptions) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // A broken config file does not stand in the way of --help or --version.
  const Given broken{{}, {}, "nonsense\n"};
  // Both --help and --version start from the same broken config file.
  Given help = broken;
  help.arguments = {"--help"};
  StartUpChoice choice = Read(folder, help);
  EXPECT_FALSE(choice.settings);
  EXPECT_EQ(choice.exitCode, 0);
  // Parts of the help text come from different places: option rows, the help of --enter, the
  // config path, the variable list and the default service.
  for (const std::string& part :
       {std::string("Usage: quibo [options]"), std::string("--service"), std::string("--no-robot"),
        std::string("--version"), std::string("--no-alert"), std::string("--notify"),
        std::string("QT_QPA_PLATFORM=xcb"), std::string("=wayland"), folder.Path() + "/quibo.conf",
        std::string("QUIBO_SERVICE"), std::string("Default service: ") + kBuiltIn}) {
    EXPECT_NE(choice.output.find(part), std::string::npos) << part << " in\n" << choice.output;
  }

  Given version = broken;
  version.arguments = {"--version"};
  choice = Read(folder, version);
  EXPECT_EQ(choice.exitCode, 0);
  EXPECT_EQ(choice.output, std::string("quibo ") + QuiboVersion() + "\n");

  struct Bad {
    std::vector<std::string> arguments;
    std::string firstLine;
  } bads[] = {
      {{"--servce", "h"}, "quibo: Unknown option 'servce'."},
      {{"--service"}, "quibo: Missing value after '--service'."},
      {{"stray"}, "quibo: unexpected argument 'stray'"},
  };
  for (const Bad& bad : bads) {
    // No config file here, so the only fault is on the command line.
    choice = Read(folder, {bad.arguments, {}, std::nullopt});
    EXPECT_FALSE(choice.settings) << bad.firstLine;
    EXPECT_EQ(choice.exitCode, kBadSettingsExit) << bad.firstLine;
    // Only the first line is compared exactly; the usage that follows it is checked just for its
    // start.
    EXPECT_EQ(choice.error.substr(0, choice.error.find('\n')), bad.firstLine);
    EXPECT_NE(choice.error.find("Usage: quibo [options]"), std::string::npos) << choice.error;
  }
}

// How each form of address becomes a URL, scheme, host, port and socket path.
TEST(CheckServiceAddress, TheUrlAndItsParts) {
  struct Case {
    const char* given;
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    // TCP cases leave the socket path empty.
    const char* socket = "";
  } cases[] = {
      {"unix:/run/user/1000/quibo/robot.sock", "http://localhost/ajax.php", "http", "localhost", 80,
       "/run/user/1000/quibo/robot.sock"},
      {"unix:/tmp/a:b?c.sock", "http://localhost/ajax.php", "http", "localhost", 80,
       "/tmp/a:b?c.sock"},
      {"127.0.0.1:7780", "http://127.0.0.1:7780/ajax.php", "http", "127.0.0.1", 7780},
      {"localhost", "http://localhost/ajax.php", "http", "localhost", 80},
      {"[::1]:8080", "http://[::1]:8080/ajax.php", "http", "::1", 8080},
      {"http://h.example/a/b.php", "http://h.example/a/b.php", "http", "h.example", 80},
      {"HTTPS://h.example:8443", "HTTPS://h.example:8443", "https", "h.example", 8443},
      {"https://u:p@h.example/x", "https://u:p@h.example/x", "https", "h.example", 443},
      {"h:65535", "http://h:65535/ajax.php", "http", "h", 65535},
      {"h:1", "http://h:1/ajax.php", "http", "h", 1},
  };
  // The rows show several rules at once. A unix socket always gets the localhost URL on port 80.
  // An uppercase scheme is kept in the URL but stored lowercase. Brackets around an IPv6 host and
  // user info before '@' are not part of `host`.
  for (const Case& c : cases) {
    const CheckedAddress checked = CheckServiceAddress(c.given);
    ASSERT_TRUE(checked.address) << c.given << ": " << checked.problem;
    EXPECT_EQ(checked.address->url, c.url) << c.given;
    EXPECT_EQ(checked.address->scheme, c.scheme) << c.given;
    EXPECT_EQ(checked.address->host, c.host) << c.given;
    EXPECT_EQ(checked.address->port, c.port) << c.given;
    EXPECT_EQ(checked.address->socketPath, c.socket) << c.given;
  }
}

// Nothing named and a build that names nothing: the user's own robot on its
// socket. Anything named, or a build that names an address, is a service of
// its own, never the user's robot.
TEST(ReadSettings, TheUsersOwnRobotIsTheServiceOnlyWhenNothingNamesOne) {
  // Each case gives its own build address and the robot socket `own`, so ownRobot is decided only
  // by what names a service.
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string own = "/run/user/1000/quibo/robot.sock";
  struct Case {
    const char* name;
    Text builtIn;
    Given given;
    std::string socket;
    std::string url;
    bool ownRobot;
  } cases[] = {
      {"nothing named", "", {}, own, "http://localhost/ajax.php", true},
      {"a socket named",
       "",
       {{"--service", "unix:/srv/r.sock"}},
       "/srv/r.sock",
       "http://localhost/ajax.php",
       false},
      {"the own socket named by its path",
       "",
       {{}, {{"QUIBO_SERVICE", "unix:" + own}}},
       own,
       "http://localhost/ajax.php",
       false},
      {"an address named",
       "",
       {{}, {}, "service=127.0.0.1:7780\n"},
       "",
       "http://127.0.0.1:7780/ajax.php",
       false},
      {"the build names an address",
       "127.0.0.1:7780",
       {},
       "",
       "http://127.0.0.1:7780/ajax.php",
       false},
      {"the build names a socket",
       "unix:/srv/b.sock",
       {},
       "/srv/b.sock",
       "http://localhost/ajax.php",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Aggregate order again, with the robot socket added last. The arguments follow the program's
    // name.
    SettingsSources sources{
        {"quibo"}, c.given.environment, folder.Path() + "/quibo.conf", c.builtIn, own};
    sources.arguments.insert(sources.arguments.end(), c.given.arguments.begin(),
                             c.given.arguments.end());
    // Removed before every case, so only the case that writes a config file has one.
    fs::remove(sources.configPath);
    if (c.given.config) folder.Write("quibo.conf", *c.given.config);
    const StartUpChoice choice = ReadSettings(sources);
    ASSERT_TRUE(choice.settings) << choice.error;
    EXPECT_EQ(choice.settings->service.socketPath, c.socket);
    EXPECT_EQ(choice.settings->service.url, c.url);
    EXPECT_EQ(choice.settings->ownRobot, c.ownRobot);
  }
}

// Changes the process environment, so the expected paths are exact and leave no room for the
// runner's own HOME or XDG settings.
TEST(ConfigFilePath, FollowsXdgConfigHome) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  const std::string savedConfig = oldConfig != nullptr ? oldConfig : "";
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  setenv("XDG_CONFIG_HOME", "/tmp/quibo-elsewhere", 1);
  // With XDG_CONFIG_HOME set, it replaces the whole base folder.
  EXPECT_EQ(ConfigFilePath(), "/tmp/quibo-elsewhere/quibo/quibo.conf");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/quibo-home", 1);
  // Without XDG_CONFIG_HOME, the path falls back to HOME/.config.
  EXPECT_EQ(ConfigFilePath(), "/tmp/quibo-home/.config/quibo/quibo.conf");
  // Restores the values these variables had when they were set before the test.
  if (oldConfig != nullptr) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  if (oldHome != nullptr) setenv("HOME", savedHome.c_str(), 1);
}

// The request of one real exchange, with the chosen service's URL in use.
std::string RequestOfOneExchange(const std::string& service) {
  // A config path that cannot exist keeps the runner's own quibo.conf out of the exchange.
  SettingsSources sources{{"quibo", "--service", service}, {}, "/nonexistent/quibo.conf", kBuiltIn};
  const StartUpChoice choice = ReadSettings(sources);
  // A refused address returns its error so the ASSERT in the caller prints why.
  if (!choice.settings) return "refused: " + choice.error;
  // The gathered URL is what this exchange uses; it is set back to empty after the exchange so
  // later tests start without it.
  UseChatServiceUrl(choice.settings->service.url);
  memory::ResetControls();
  SetText(Control::kInputBox, "hi");
  OnSendRequested();
  // Waits for the threads the send started, so the request has reached the server before the
  // caller counts requests.
  memory::JoinStartedThreads();
  UseChatServiceUrl("");
  return "";
}

// The URL written as host:port and a whole URL with its own path and query both reach the server.
// Each keeps its own request line and Referer, and the same Host header.
TEST(ChosenService, TheRequestGoesThereWithItsOwnRequestLineHostAndReferer) {
  test::ChatServer server;
  const std::string hostAndPort = server.HostAndPort();
  struct Case {
    std::string service;
    std::string requestLine;
    std::string referer;
  } cases[] = {
      {hostAndPort, "POST /ajax.php HTTP/1.1", "Referer: http://" + hostAndPort + "/ajax.php"},
      {"http://" + hostAndPort + "/robot/ask.php?v=2", "POST /robot/ask.php?v=2 HTTP/1.1",
       "Referer: http://" + hostAndPort + "/robot/ask.php?v=2"},
  };
  // One more request is expected per case; `seen` indexes the request that case sent.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(RequestOfOneExchange(c.service), "") << c.service;
    ASSERT_EQ(server.Requests().size(), seen + 1) << c.service;
    const std::string request = server.Requests()[seen++];
    EXPECT_EQ(test::RequestLine(request), c.requestLine) << c.service;
    const std::vector<std::string> lines = test::RequestHeaderLines(request);
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Host: " + hostAndPort)) << c.service << "\n" << request;
    EXPECT_TRUE(has(c.referer)) << c.service << "\n" << request;
    // The body carries the input box's "hi", each byte percent-encoded.
    EXPECT_EQ(test::RequestBody(request), "para=%68%69") << c.service;
  }
}

// The real program, without a display: what it prints and how it ends.
struct ProgramRun {
  // Stays -1 when the child has not exited within the wait.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the built program with stdout and stderr sent to files in the folder, then reads both files
// back after it ends.
ProgramRun RunProgram(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                      const Environment& environment) {
  test::ChildOptions options;
  options.outputFile = folder.Path() + "/out";
  options.errorFile = folder.Path() + "/err";
  std::filesystem::remove(options.outputFile);
  std::filesystem::remove(options.errorFile);
  // The display variables and QUIBO_SERVICE from the runner go in with no value. The program must
  // end before needing a window, and only a case's own environment names a service.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUIBO_SERVICE"}) {
    options.environment.emplace_back(name, std::nullopt);
  }
  // The config file is then looked for under this folder as quibo/quibo.conf, and is absent unless
  // a case writes it.
  options.environment.emplace_back("XDG_CONFIG_HOME", folder.Path());
  // English unless a case names a language: the runner's own locale is no
  // part of any case.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
    options.environment.emplace_back(name, std::nullopt);
  }
  // English by default. A case's own variables, LANG included, are added after these, later in the
  // list.
  options.environment.emplace_back("LANG", "C.UTF-8");
  for (const auto& [name, value] : environment) options.environment.emplace_back(name, value);
  // QUIBO_PROGRAM is the path of the built program, given by the build.
  std::vector<std::string> argv{QUIBO_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramRun run;
  {
    // The child lives in its own block so it is destroyed before its output files are read.
    test::ChildProcess child(argv, options);
    run.exitCode = child.WaitForExit(std::chrono::seconds(60)).value_or(-1);
  }
  // A file that was never written reads as an empty string.
  auto slurp = [](const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  run.out = slurp(options.outputFile);
  run.err = slurp(options.errorFile);
  return run;
}

// The real program must end before any window: exit 0 with text on stdout for --help and
// --version, and exit 2 with text on stderr for bad settings.
TEST(QuiboProgram, EndsBeforeAnyWindowForHelpVersionAndBadSettings) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    int exitCode;
    std::string outStart;
    std::string errStart;
  } cases[] = {
      {{"--help"}, {}, 0, "Usage: quibo [options]", ""},
      {{"--version"}, {}, 0, std::string("quibo ") + QuiboVersion() + "\n", ""},
      {{"--no-such-option"}, {}, 2, "", "quibo: Unknown option 'no-such-option'.\nUsage: quibo"},
      {{},
       {{"QUIBO_SERVICE", "gopher://h"}},
       2,
       "",
       "quibo: QUIBO_SERVICE: the scheme 'gopher' is not http or https\n"},
      {{"--service", "h:99999"},
       {},
       2,
       "",
       "quibo: --service: port '99999' is not a number from 1 to 65535\n"},
      {{"--send-key", "CTRL+"},
       {},
       2,
       "",
       "quibo: --send-key: send_key 'CTRL+': no key ''; use a letter, a digit, space, F1 to F24, "
       "Return, KP_Enter, Tab, BackSpace, Insert, Delete, Home, End, Page_Up, Page_Down, Left, Up, "
       "Right, Down, Pause, Print, Scroll_Lock, Menu or Break\n"},
  };
  for (const Case& c : cases) {
    // Cases without arguments are named by their first variable's value.
    const std::string name = c.arguments.empty() ? c.environment.at(0).second : c.arguments[0];
    const ProgramRun run = RunProgram(folder, c.arguments, c.environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << name << "\n" << run.err;
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << name << "\n" << run.out;
    EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart) << name << "\n" << run.err;
    // Of the exit-2 cases, only the single unknown option is followed by the usage. The ones
    // refused by a setting's value must print their one line and nothing more.
    if (c.exitCode == 2 && c.arguments.size() != 1) {
      EXPECT_EQ(run.err, c.errStart) << name << ": one line only";
    }
  }
  // The config file under $XDG_CONFIG_HOME is read.
  fs::create_directory(folder.Path() + "/quibo");
  // Checked after the cases so that no earlier case ran with this config file present.
  folder.Write("quibo/quibo.conf", "service=ftp://h\n");
  const ProgramRun run = RunProgram(folder, {}, {});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quibo: " + folder.Path() +
                         "/quibo/quibo.conf:1: the scheme 'ftp' is not http or https\n");
}

// The program speaks the user's language, chosen as gettext chooses it;
// English is the source and what a C locale or an English first choice gets.
TEST(QuiboProgram, SaysHelpAndRefusalsInTheUsersLanguage) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string englishHelp = "Usage: quibo [options]\nquibo: a desktop chat client.\n";
  const std::string simplifiedHelp = "用法：quibo [选项]\nquibo：桌面聊天客户端。\n";
  const std::string traditionalHelp = "用法：quibo [選項]\nquibo：桌面聊天用戶端。\n";
  const std::string englishRefusal = "quibo: --service: the scheme 'ftp' is not http or https\n";
  const std::string simplifiedRefusal = "quibo: --service: 协议 'ftp' 不是 http 或 https\n";
  const std::string traditionalRefusal = "quibo: --service: 協定 'ftp' 不是 http 或 https\n";
  // The members refer to the strings above, which outlive the table.
  struct Case {
    Environment environment;
    const std::string& help;
    const std::string& refusal;
  } cases[] = {
      {{{"LANG", "C.UTF-8"}}, englishHelp, englishRefusal},
      {{{"LANG", "zh_CN.UTF-8"}}, simplifiedHelp, simplifiedRefusal},
      {{{"LANG", "zh_SG.UTF-8"}}, simplifiedHelp, simplifiedRefusal},
      {{{"LANG", "zh"}}, simplifiedHelp, simplifiedRefusal},
      {{{"LANG", "zh_TW.UTF-8"}}, traditionalHelp, traditionalRefusal},
      {{{"LANG", "zh_HK.UTF-8"}}, traditionalHelp, traditionalRefusal},
      // LC_ALL over LC_MESSAGES over LANG.
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       simplifiedHelp,
       simplifiedRefusal},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, englishHelp, englishRefusal},
      // LANGUAGE first, by preference; a language without a catalogue is
      // passed over, English ends the search.
      {{{"LANGUAGE", "zh_TW:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, traditionalHelp, traditionalRefusal},
      {{{"LANGUAGE", "fr:zh_CN"}, {"LANG", "en_US.UTF-8"}}, simplifiedHelp, simplifiedRefusal},
      {{{"LANGUAGE", "en:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, englishHelp, englishRefusal},
      // A C locale is English whatever LANGUAGE says.
      {{{"LANGUAGE", "zh_CN"}, {"LANG", "C.UTF-8"}}, englishHelp, englishRefusal},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [variable, value] : c.environment) name += variable + "=" + value + " ";
    // Each environment runs the program twice: --help shows the usage's translation, and a refused
    // service shows a value problem's translation.
    const ProgramRun help = RunProgram(folder, {"--help"}, c.environment);
    EXPECT_EQ(help.exitCode, 0) << name;
    EXPECT_EQ(help.out.substr(0, c.help.size()), c.help) << name << "\n" << help.out;
    const ProgramRun refused = RunProgram(folder, {"--service", "ftp://h"}, c.environment);
    EXPECT_EQ(refused.exitCode, 2) << name;
    EXPECT_EQ(refused.err, c.refusal) << name;
  }
}

TEST(ReadSettings, HistoryRestoreAndEnterFromEachSource) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  struct Expected {
    bool storeHistory = true;
    bool restore = false;
    EnterMode enter = EnterMode::kGlobal;
    HistoryCommand command = HistoryCommand::kNone;
    int historyCount = 20;
    std::string searchWords = "";
    bool askBeforeForget = true;
    bool alert = true;
    bool notify = false;
    // Compared with SendKey's `trigger`, the form the desktop portal is asked for.
    std::string sendKey = "Return";  // as the portal is asked for it
  };
  // Designated initializers let each case name only the fields that differ from the defaults in
  // Expected.
  const struct {
    const char* name;
    Given given;
    Expected expected;
  } cases[] = {
      {"--send-key ctrl+return", {{"--send-key", "ctrl+return"}}, {.sendKey = "CTRL+Return"}},
      {"send_key=F9", {{}, {}, "send_key=F9\n"}, {.sendKey = "F9"}},
      {"--send-key over send_key=",
       {{"--send-key=alt+f9"}, {}, "send_key=F9\n"},
       {.sendKey = "ALT+F9"}},
      {"defaults", {}, {}},
      {"--no-history", {{"--no-history"}}, {.storeHistory = false}},
      {"history=false", {{}, {}, "history=false\n"}, {.storeHistory = false}},
      {"history=true", {{}, {}, "history=true\n"}, {}},
      {"--restore", {{"--restore"}}, {.restore = true}},
      {"restore=true", {{}, {}, "restore=true\n"}, {.restore = true}},
      {"--restore over restore=false", {{"--restore"}, {}, "restore=false\n"}, {.restore = true}},
      {"--enter window", {{"--enter", "window"}}, {.enter = EnterMode::kWindow}},
      {"enter=window", {{}, {}, "enter=window\n"}, {.enter = EnterMode::kWindow}},
      {"--enter global over enter=window",
       {{"--enter=global"}, {}, "enter=window\n"},
       {.enter = EnterMode::kGlobal}},
      {"--history", {{"--history"}}, {.command = HistoryCommand::kShow}},
      {"--history 5", {{"--history", "5"}}, {.command = HistoryCommand::kShow, .historyCount = 5}},
      {"--history --search two words",
       {{"--history", "--search", "two", "words"}},
       {.command = HistoryCommand::kSearch, .searchWords = "two words"}},
      {"--history --search 'quoted words'",
       {{"--history", "--search", "quoted words"}},
       {.command = HistoryCommand::kSearch, .searchWords = "quoted words"}},
      {"--forget", {{"--forget"}}, {.command = HistoryCommand::kForget}},
      {"--forget --yes",
       {{"--forget", "--yes"}},
       {.command = HistoryCommand::kForget, .askBeforeForget = false}},
      {"--no-alert", {{"--no-alert"}}, {.alert = false}},
      {"alert=false", {{}, {}, "alert=false\n"}, {.alert = false}},
      {"--no-alert over alert=true", {{"--no-alert"}, {}, "alert=true\n"}, {.alert = false}},
      {"--notify", {{"--notify"}}, {.notify = true}},
      {"notify=true", {{}, {}, "notify=true\n"}, {.notify = true}},
      {"--notify over notify=false", {{"--notify"}, {}, "notify=false\n"}, {.notify = true}},
  };
  // Every field is checked in each case, so a source that sets the wrong field also fails.
  for (const auto& c : cases) {
    const StartUpChoice choice = Read(folder, c.given);
    ASSERT_TRUE(choice.settings) << c.name << ": " << choice.error;
    const Settings& got = *choice.settings;
    EXPECT_EQ(got.storeHistory, c.expected.storeHistory) << c.name;
    EXPECT_EQ(got.restore, c.expected.restore) << c.name;
    EXPECT_EQ(got.enter, c.expected.enter) << c.name;
    EXPECT_EQ(got.command, c.expected.command) << c.name;
    EXPECT_EQ(got.historyCount, c.expected.historyCount) << c.name;
    EXPECT_EQ(got.searchWords, c.expected.searchWords) << c.name;
    EXPECT_EQ(got.askBeforeForget, c.expected.askBeforeForget) << c.name;
    EXPECT_EQ(got.sendKey.trigger, c.expected.sendKey) << c.name;
    EXPECT_EQ(got.alert, c.expected.alert) << c.name;
    EXPECT_EQ(got.notify, c.expected.notify) << c.name;
  }
}

// The engine and model handed to the robot, and the engine a key is stored
// for: the command line over the config file; URLs without a trailing '/',
// so that a key is found under the name it was stored with.
TEST(ReadSettings, EngineModelAndTheKeysEngineFromEachSource) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const struct {
    const char* name;
    Given given;
    std::string engine, model;
    // Stays empty unless --set-engine-key is given.
    std::optional<std::string> keyFor;
  } cases[] = {
      {"defaults", {}, "", "", std::nullopt},
      {"--engine --model",
       {{"--engine", "http://127.0.0.1:11434/", "--model", "qwen2.5:7b"}},
       "http://127.0.0.1:11434",
       "qwen2.5:7b",
       std::nullopt},
      {"engine= model=",
       {{}, {}, "engine=https://llm.example.org/v1\nmodel=m\n"},
       "https://llm.example.org/v1",
       "m",
       std::nullopt},
      {"--engine over engine=, model= kept",
       {{"--engine=auto"}, {}, "engine=http://127.0.0.1:8080\nmodel=m\n"},
       "auto",
       "m",
       std::nullopt},
      {"engine=none", {{}, {}, "engine=none\n"}, "none", "", std::nullopt},
      {"--set-engine-key",
       {{"--set-engine-key", "http://127.0.0.1:8080//"}},
       "",
       "",
       "http://127.0.0.1:8080"},
  };
  // Engine URLs come back without their trailing '/'. A config model survives a command-line
  // engine, since each row overwrites only its own field.
  for (const auto& c : cases) {
    const StartUpChoice choice = Read(folder, c.given);
    ASSERT_TRUE(choice.settings) << c.name << ": " << choice.error;
    EXPECT_EQ(choice.settings->engine, c.engine) << c.name;
    EXPECT_EQ(choice.settings->model, c.model) << c.name;
    EXPECT_EQ(choice.settings->keyForEngine, c.keyFor) << c.name;
  }
}

// An argument the command line has no place for is named, then the usage
// follows, as for an unknown option.
TEST(ReadSettings, AnUnexpectedArgumentStopsWithTheUsage) {
  // Each refused word is named on the first line, and the usage follows it.
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const struct {
    const char* name;
    Given given;
    std::string errorStart;
  } cases[] = {
      {"--history 0", {{"--history", "0"}}, "quibo: unexpected argument '0'\nUsage: quibo"},
      {"--history x", {{"--history", "x"}}, "quibo: unexpected argument 'x'\nUsage: quibo"},
      {"a count without --history", {{"5"}}, "quibo: unexpected argument '5'\nUsage: quibo"},
  };
  for (const auto& c : cases) {
    const StartUpChoice choice = Read(folder, c.given);
    EXPECT_FALSE(choice.settings) << c.name;
    EXPECT_EQ(choice.exitCode, kBadSettingsExit) << c.name;
    EXPECT_EQ(choice.error.substr(0, c.errorStart.size()), c.errorStart) << c.name;
  }
}

TEST(QuiboProgram, HistoryCommandsPrintAndForgetWithoutADisplay) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  // The same place HistoryFilePath gives once XDG_DATA_HOME points at the folder.
  const std::string path = folder.Path() + "/quibo/history.sqlite3";
  {
    // The store is opened and filled inside this block, so it is closed before the program opens
    // the file.
    auto store = history::Store::Open(path).store;
    ASSERT_TRUE(store);
    // Text is stored through Utf8ToGbk, and each entry's exchange is its own time.
    auto entry = [](Speaker who, const std::string& utf8, std::int64_t atMs) {
      return history::Entry{.who = who,
                            .atMs = atMs,
                            .text = Utf8ToGbk(utf8),
                            .serviceUrl = "http://h/ajax.php",
                            .exchange = atMs,
                            .utf8 = {}};
    };
    const std::int64_t t = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
    // Append reports failure as text, so an empty string means all three entries were stored.
    ASSERT_EQ(store
                  ->Append(std::vector{entry(Speaker::kUser, "早上好", t),
                                       entry(Speaker::kRobot, "", t + 1000),
                                       entry(Speaker::kUser, "今天天气很好", t + 2000)})
                  .error,
              "");
  }
  // TZ=UTC makes the printed times independent of the runner's zone.
  const Environment environment = {{"XDG_DATA_HOME", folder.Path()}, {"TZ", "UTC"}};
  // The robot's empty reply is printed as its own line, with nothing after the separator.
  const std::string all =
      "2023-11-14 22:13:20 屌丝：早上好\n"
      "2023-11-14 22:13:21 Quibo：\n"
      "2023-11-14 22:13:22 屌丝：今天天气很好\n";
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
  } cases[] = {
      {{"--history"}, 0, all},
      {{"--history", "1"}, 0, "2023-11-14 22:13:22 屌丝：今天天气很好\n"},
      {{"--history", "--search", "天气"}, 0, "2023-11-14 22:13:22 屌丝：今天天气很好\n"},
      {{"--history", "--search", "早上好"}, 0, "2023-11-14 22:13:20 屌丝：早上好\n"},
      {{"--history", "--search", "晚上"}, 0, ""},
      {{"--forget"}, 1, ""},  // asked, and stdin answers nothing
      {{"--history", "1"}, 0, "2023-11-14 22:13:22 屌丝：今天天气很好\n"},
      {{"--forget", "--yes"}, 0, ""},
      {{"--history"}, 0, ""},
  };
  // The cases share one history file and run in order. The refused --forget leaves the entries in
  // place, as the next --history 1 shows; --forget --yes then empties the file, so the last
  // --history prints nothing.
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.arguments) name += a + " ";
    const ProgramRun run = RunProgram(folder, c.arguments, environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << name << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << name;
  }
}

}  // namespace
}  // namespace quibo
