// quibo-robot's settings: its command line and the keys of its settings
// file, robot.conf. Every option is one row of the table in
// robot_options.cpp; --help, the settings file's keys and the manual page's
// list of options all come from those rows.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "robot/listen_socket.h"
#include "robot/store_address.h"

namespace quibo::robot {

struct RobotSettings {
  ListenAddress address{"127.0.0.1", 7780};
  std::string topicsPath;    // the default, beside the robot, unless --topics
  bool topicsGiven = false;  // --topics named the file: it must be readable
  int requestSeconds = 10;   // --request-time
  // --engine, engine=: a URL, "auto" (look for one on this machine) or
  // "none" (the rules); nothing given is "auto".
  std::optional<std::string> engine;
  std::optional<std::string> model;  // --model, model=
  // --engine-addresses, engine_addresses=: where "auto" looks; nothing: the defaults.
  std::optional<std::vector<std::string>> engineAddresses;
  std::optional<int> context;                // --context, context=: the engine's context in tokens
  std::optional<int> engineKeyFd;            // --engine-key-fd: the key, read to the end at start
  std::optional<std::string> engineKeyFile;  // --engine-key-file, engine_key_file=
  int watchedQuibo = 0;                      // --watch-quibo: the quibo that started the robot
  std::optional<StoreAddress> store;         // --store, store=; nothing: the robot's memory
  std::vector<std::string>
      allowedHosts;  // --allow-host, allow_host=, as AllowedHostValue keeps them
  std::vector<std::string> allowedOrigins;  // --allow-origin, allow_origin=
  bool help = false;
  std::set<std::string, std::less<>> given;  // the options the command line gave
};

// Stores a value into the settings; the problem in words, or empty when the
// value was good. A value option given without its value gets nothing.
using ApplyRobotOption = std::string (*)(RobotSettings&, std::optional<std::string_view> value);

struct RobotOptionRow {
  const char* option;     // "listen" for --listen
  const char* valueName;  // "HOST:PORT"; nullptr: a flag
  const char* configKey;  // the key in robot.conf; nullptr: none
  const char* help;       // one paragraph, unwrapped
  ApplyRobotOption apply;
};

// Every option, in the order --help lists them.
[[nodiscard]] std::span<const RobotOptionRow> RobotOptionRows();

// The settings from the command line (without the program's name), or the
// one-line problem ("--listen needs HOST:PORT, e.g. 127.0.0.1:7780").
struct RobotCommandLine {
  std::optional<RobotSettings> settings;
  std::string problem;
};
[[nodiscard]] RobotCommandLine ParseRobotCommandLine(const std::vector<std::string>& arguments,
                                                     std::string defaultTopicsPath);

// Gives each robot.conf value whose option the command line did not give;
// the problems in words, one per value that cannot be used.
[[nodiscard]] std::vector<std::string> ApplyRobotConfig(
    RobotSettings& settings, const std::vector<std::pair<std::string, std::string>>& values);

// The text of --help.
[[nodiscard]] std::string RobotHelpText();

}  // namespace quibo::robot
