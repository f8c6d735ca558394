// quibo's run-time settings: the command line, the environment and the
// config file ($XDG_CONFIG_HOME/quibo/quibo.conf), read once at start-up
// before any window exists. The command line wins over the environment,
// the environment over the config file, the config file over the build.
//
// Every option and key is one row of the table in settings.cpp: a new
// setting is a field here and a row there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/send_key.h"
#include "app/service_address.h"
#include "text/types.h"

namespace quibo {

// How Enter sends: grabbed for the whole desktop, or only in the input box.
enum class EnterMode { kGlobal, kWindow };

// Instead of the window: a command on the history file.
enum class HistoryCommand { kNone, kShow, kSearch, kForget };

struct Settings {
  ServiceAddress service;
  bool serviceGiven = false;             // named by --service, QUIBO_SERVICE or service=
  bool ownRobot = false;                 // the service is the user's own robot's socket:
                                         // nothing named, and the build names none
  bool startRobot = true;                // start quibo-robot when the service is local and silent
  bool storeHistory = true;              // history=, --no-history
  bool restore = false;                  // restore=, --restore: the last run's transcript at start
  EnterMode enter = EnterMode::kGlobal;  // enter=, --enter
  SendKey sendKey;                       // send_key=, --send-key: the desktop-wide key
  HistoryCommand command = HistoryCommand::kNone;  // --history, --search, --forget
  int historyCount = 20;        // --history N: exchanges shown, or matches at most
  std::string searchWords;      // --search WORDS (and further words after it)
  bool askBeforeForget = true;  // --yes answers the question itself
  bool alert = true;            // alert=, --no-alert: a reply in the background asks for attention
  bool notify = false;          // notify=, --notify: and shows a desktop notification
  // Handed to the robot quibo starts: engine=, --engine (a URL without its
  // trailing '/', or auto or none) and model=, --model; empty: the robot's own.
  std::string engine;
  std::string model;
  // --set-engine-key URL: instead of the window, the key on standard input
  // is stored for that engine.
  std::optional<std::string> keyForEngine;
};

// What start-up does: open the window with `settings`, or end at once with
// `exitCode` after writing `output` to stdout and `error` to stderr.
struct StartUpChoice {
  std::optional<Settings> settings;
  int exitCode = 0;
  std::string output;
  std::string error;
};

// Everything the settings are read from, so tests can give their own.
struct SettingsSources {
  std::vector<std::string> arguments;  // the command line, the program's name first
  std::vector<std::pair<std::string, std::string>> environment;  // name, value
  std::string configPath;        // the config file; a missing file is no error
  Text builtInHost;              // the build's address; empty: the user's own robot
  std::string robotSocket = {};  // the user's own robot's socket
  std::string historyPath = {};  // named by --help; empty: not named
};

// The exit code for a bad command line or a bad setting.
inline constexpr int kBadSettingsExit = 2;

// The settings, or the reason start-up stops: --help and --version (exit
// 0, text on stdout); an unknown option (usage on stderr, exit 2); a bad
// value (one line "quibo: SOURCE: PROBLEM" on stderr, exit 2).
[[nodiscard]] StartUpChoice ReadSettings(const SettingsSources& sources);

// This process's sources: argv, its environment, the config file's path
// from QStandardPaths, `builtInHost` and `robotSocket`. Needs no
// QCoreApplication.
[[nodiscard]] SettingsSources SourcesOfThisProcess(int argc, char** argv, const Text& builtInHost,
                                                   const std::string& robotSocket);

// "$XDG_CONFIG_HOME/quibo/quibo.conf" (by default ~/.config/quibo/quibo.conf).
[[nodiscard]] std::string ConfigFilePath();

// "$XDG_DATA_HOME/quibo/history.sqlite3" (by default ~/.local/share/quibo/).
[[nodiscard]] std::string HistoryFilePath();

// The program's version, as the build gives it ("0.1.0").
[[nodiscard]] const char* QuiboVersion();

}  // namespace quibo
