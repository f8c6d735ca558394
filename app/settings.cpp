/*
 * Reads quibo's run-time settings in one pass at start-up and turns them into a StartUpChoice:
 * either the Settings to run with, or an exit code with text for stdout or stderr. Every setting
 * is one SettingRow in kSettingRows. The row names its command-line option, config key and
 * environment variable, plus an apply function that checks a value, stores it into Settings and
 * returns the problem in words, empty when the value is good. ReadSettings parses the command line
 * first and answers --help and --version before anything else is read. Gather then applies the
 * build's address, the config file, the environment and the command line, weakest first, and stops
 * at the first bad value. ApplyHistoryArguments last checks the words left after the options.
 */
#include "app/settings.h"

#include <QCommandLineParser>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "app/help_layout.h"
#include "app/platform/translations.h"
#include "base/whole_file.h"
#include "text/ascii.h"
#include "text/control_escapes.h"
#include "text/statement_lines.h"

namespace quibo {
namespace {

// Stores a checked value into the settings; returns the problem in words,
// or an empty string when the value was good.
using ApplySetting = std::string (*)(Settings&, std::string_view value);

// One setting and every way to give it. An absent name (nullptr) means the
// setting cannot be given that way.
struct SettingRow {
  // A nullptr option means the row has no command-line form; AddOptions, HelpText and the
  // command-line pass of Gather all skip such rows.
  const char* option;     // "service" for --service
  // For a flag, Gather hands `flagValue` to `apply` as if it were a value. For example, --no-robot
  // passes "false" to ApplyRobot, the same path as robot=false in the config file.
  const char* valueName;  // "ADDRESS"; nullptr makes the option a flag that gives `flagValue`
  // The rows for --history, --forget and --yes give "", which their apply functions ignore.
  const char* flagValue;
  // nullptr keeps the row out of the config file: RowForKey never returns it, so ParseConfig
  // reports such a key as unknown.
  const char* key;       // the key in quibo.conf
  // Only rows with a variable are read from the environment, both by SourcesOfThisProcess and by
  // Gather.
  const char* variable;  // an environment variable
  const char* help;
  ApplySetting apply;
};

// The whole ServiceAddress is replaced, so nothing from a weaker source survives. For example, the
// socketPath of the built-in robot socket is emptied when a stronger source names host:port.
std::string ApplyService(Settings& settings, std::string_view value) {
  CheckedAddress checked = CheckServiceAddress(value);
  if (!checked.address) return checked.problem;
  settings.service = std::move(*checked.address);
  return {};
}

// Only the exact lowercase words pass. "no", "True" or "1" are refused and the message names the
// robot key.
std::string ApplyRobot(Settings& settings, std::string_view value) {
  if (value == "true" || value == "false") {
    settings.startRobot = value == "true";
    return {};
  }
  return Filled(Tr("quibo", "%1 is true or false, not %2"), {"robot", QuotedForMessage(value)});
}

// Shared by the plain true/false keys; `key` only names the setting in the message. For example,
// restore=1 gives "restore is true or false, not '1'".
std::string ApplyTrueOrFalse(bool& field, const char* key, std::string_view value) {
  if (value == "true" || value == "false") {
    field = value == "true";
    return {};
  }
  return Filled(Tr("quibo", "%1 is true or false, not %2"), {key, QuotedForMessage(value)});
}

std::string ApplyHistory(Settings& settings, std::string_view value) {
  return ApplyTrueOrFalse(settings.storeHistory, "history", value);
}

std::string ApplyRestore(Settings& settings, std::string_view value) {
  return ApplyTrueOrFalse(settings.restore, "restore", value);
}

// Exact lowercase words again; anything else, such as "both", is refused with the value quoted.
std::string ApplyEnter(Settings& settings, std::string_view value) {
  if (value == "global" || value == "window") {
    settings.enter = value == "global" ? EnterMode::kGlobal : EnterMode::kWindow;
    return {};
  }
  return Filled(Tr("quibo", "enter is global or window, not %1"), {QuotedForMessage(value)});
}

// ParseSendKey both checks and normalises the value. The tests show "ctrl+return" stored as
// "CTRL+Return", and its problem text is returned unchanged.
std::string ApplySendKey(Settings& settings, std::string_view value) {
  CheckedSendKey checked = ParseSendKey(value);
  if (!checked.key) return checked.problem;
  settings.sendKey = std::move(*checked.key);
  return {};
}

std::string ApplyAlert(Settings& settings, std::string_view value) {
  return ApplyTrueOrFalse(settings.alert, "alert", value);
}

std::string ApplyNotify(Settings& settings, std::string_view value) {
  return ApplyTrueOrFalse(settings.notify, "notify", value);
}

bool IsHttpUrl(std::string_view value) {
  return (value.starts_with("http://") && value.size() > 7) ||
         (value.starts_with("https://") && value.size() > 8);
}

// The engine's URL as the robot and the Secret Service know it: a trailing
// '/' says nothing more, and the key is found under one name for both.
std::string EngineUrl(std::string_view value) {
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::string ApplyEngine(Settings& settings, std::string_view value) {
  if (value.empty() || value == "auto" || value == "none") {
    settings.engine = std::string(value);
    return {};
  }
  if (!IsHttpUrl(value) || HasAsciiControlBytes(value)) {
    return Filled(Tr("quibo", "engine is an http:// or https:// URL, auto or none, not %1"),
                  {QuotedForMessage(value)});
  }
  settings.engine = EngineUrl(value);
  return {};
}

// Any text without control bytes is taken as the model's name, the empty text included.
std::string ApplyModel(Settings& settings, std::string_view value) {
  if (HasAsciiControlBytes(value)) {
    return Filled(Tr("quibo", "model is a model's name, not %1"), {QuotedForMessage(value)});
  }
  settings.model = std::string(value);
  return {};
}

// Unlike --engine, the words "auto" and "none" are refused here: a key is stored for one URL. The
// URL goes through EngineUrl, so the key is stored under the same name ApplyEngine later gives
// that engine.
std::string ApplySetEngineKey(Settings& settings, std::string_view value) {
  if (!IsHttpUrl(value) || HasAsciiControlBytes(value)) {
    return Filled(Tr("quibo", "the engine's http:// or https:// URL is needed, not %1"),
                  {QuotedForMessage(value)});
  }
  settings.keyForEngine = EngineUrl(value);
  return {};
}

// Gather applies command-line rows in table order, so --history is applied before --search and
// --forget whatever order the user typed them in. This check then leaves an already chosen command
// as it is.
std::string ApplyShowHistory(Settings& settings, std::string_view) {
  if (settings.command == HistoryCommand::kNone) settings.command = HistoryCommand::kShow;
  return {};
}

// --search always wins over --history, since it is applied later and sets the command
// unconditionally. Its value may already hold spaces, and ApplyHistoryArguments appends any
// further words.
std::string ApplySearch(Settings& settings, std::string_view value) {
  settings.command = HistoryCommand::kSearch;
  settings.searchWords = std::string(value);
  return {};
}

// Reached after --history in table order, so "--forget --history" and "--history --forget" are
// both refused here.
std::string ApplyForget(Settings& settings, std::string_view) {
  if (settings.command != HistoryCommand::kNone)
    return Tr("quibo", "--forget goes alone, not with --history");
  settings.command = HistoryCommand::kForget;
  return {};
}

// Only clears the question. Whether a forget is asked for at all is decided by --forget.
std::string ApplyYes(Settings& settings, std::string_view) {
  settings.askBeforeForget = false;
  return {};
}

// Every run-time setting, in the order --help lists them.
constexpr SettingRow kSettingRows[] = {
    {"service", "ADDRESS", nullptr, "service", "QUIBO_SERVICE",
     QT_TRANSLATE_NOOP(
         "quibo",
         "The chat service: host[:port] (requests go to http://ADDRESS/ajax.php), a whole "
         "http:// or https:// URL, or unix:PATH (a unix-domain socket on this machine, "
         "requests go to its /ajax.php). Default: your own quibo-robot on its private socket."),
     &ApplyService},
    {"no-robot", nullptr, "false", "robot", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "Do not start quibo-robot, even when the service is your own robot's socket, or a socket "
         "or loopback address you named, and nothing answers there (robot=false in the config "
         "file)."),
     &ApplyRobot},
    {"no-history", nullptr, "false", "history", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "Store nothing of this run in the chat history (history=false in the config file)."),
     &ApplyHistory},
    {"restore", nullptr, "true", "restore", nullptr,
     QT_TRANSLATE_NOOP("quibo",
                       "Start with the last run's transcript (restore=true in the config file)."),
     &ApplyRestore},
    {"enter", "MODE", nullptr, "enter", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "How Enter sends: global (taken from the whole desktop, the default: a key grab on X11, "
         "the desktop's global-shortcuts portal in a Wayland session) or window (only in the input "
         "box; Shift+Enter breaks the line). QT_QPA_PLATFORM=xcb or =wayland forces the window's "
         "platform."),
     &ApplyEnter},
    {"send-key", "KEY", nullptr, "send_key", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "The key that sends from the whole desktop (Return, the default): modifiers CTRL, ALT, "
         "SHIFT, LOGO and a key, joined by +, e.g. CTRL+Return or F9. Grabbed on X11, asked of the "
         "desktop's portal in a Wayland session. Another key leaves Enter to the input box, where "
         "it "
         "breaks the line; --enter window sends with Enter in the input box whatever this says."),
     &ApplySendKey},
    {"no-alert", nullptr, "false", "alert", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "Do not ask for attention when a reply arrives while the window is not active "
         "(alert=false in the config file)."),
     &ApplyAlert},
    {"notify", nullptr, "true", "notify", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "Show a desktop notification for each reply that arrives while the window is not active "
         "(notify=true in the config file)."),
     &ApplyNotify},
    {"engine", "URL", nullptr, "engine", nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "The language-model engine the robot quibo starts asks (its base URL, e.g. "
         "http://127.0.0.1:11434), or auto (the robot looks for one on this machine) or none "
         "(the robot's rules alone). The key stored for that URL with --set-engine-key is handed "
         "to the robot, never on its command line. A robot already running keeps its own."),
     &ApplyEngine},
    {"model", "NAME", nullptr, "model", nullptr,
     QT_TRANSLATE_NOOP("quibo", "The model the robot quibo starts asks the engine for."),
     &ApplyModel},
    {"set-engine-key", "URL", nullptr, nullptr, nullptr,
     QT_TRANSLATE_NOOP(
         "quibo",
         "Read an engine key from standard input (one line) and store it for the engine at URL "
         "in the desktop's Secret Service, replacing the one stored before, and end."),
     &ApplySetEngineKey},
    {"history", nullptr, "", nullptr, nullptr,
     QT_TRANSLATE_NOOP("quibo",
                       "Print the last N exchanges (--history N; 20 when N is left out) and end."),
     &ApplyShowHistory},
    {"search", "WORDS", nullptr, nullptr, nullptr,
     QT_TRANSLATE_NOOP("quibo", "With --history: print every entry holding all of WORDS, and end."),
     &ApplySearch},
    {"forget", nullptr, "", nullptr, nullptr,
     QT_TRANSLATE_NOOP("quibo",
                       "Delete the whole chat history after asking on the terminal, and end."),
     &ApplyForget},
    {"yes", nullptr, "", nullptr, nullptr, QT_TRANSLATE_NOOP("quibo", "With --forget: do not ask."),
     &ApplyYes},
};

// The config file's key=value pairs in file order, each with its source
// ("PATH:LINE"); the problem when the file cannot be read or is malformed.
struct ConfigEntry {
  // The key as written, its surrounding blanks already dropped by SplitKeyValue.
  std::string key;
  // Still unchecked text; its row's apply function checks it only when Gather reaches it.
  std::string value;
  // "PATH:LINE", for example "/home/u/.config/quibo/quibo.conf:3". Problem puts it in front of a
  // value's complaint.
  std::string source;
};
struct ConfigFile {
  // Only the keys ParseConfig accepted, one entry per key, in the order of their lines.
  std::vector<ConfigEntry> entries;
  std::string problem;  // already "SOURCE: PROBLEM"
};

// A linear, case-sensitive scan of the table. It returns nullptr both for an unknown key and for
// option-only rows such as set-engine-key, whose key is nullptr.
const SettingRow* RowForKey(std::string_view key) {
  for (const SettingRow& row : kSettingRows) {
    if (row.key != nullptr && key == row.key) return &row;
  }
  return nullptr;
}

// Blank lines and lines whose first non-blank is '#' are skipped; every other
// line is KEY=VALUE, blanks around either side ignored; each key at most once.
ConfigFile ParseConfig(const std::string& path, std::string_view content) {
  // ForEachStatementLine hands over only the lines that hold a statement, each with its line
  // number in the file. The tests show the number counts skipped lines: "\n\nservice=h:http" is
  // reported at ":3".
  std::vector<std::pair<int, std::string_view>> statements;
  ForEachStatementLine(
      content, [&](int number, std::string_view line) { statements.emplace_back(number, line); });
  ConfigFile out;
  // Maps each key to the line that first set it. std::less<> lets `find` take the string_view key
  // without building a std::string.
  std::map<std::string, int, std::less<>> seen;
  for (const auto& [number, line] : statements) {
    const std::string source = path + ":" + std::to_string(number);
    const std::optional<KeyValue> statement = SplitKeyValue(line);
    if (!statement) {
      out.problem =
          Filled(Tr("quibo", "%1: %2 is not KEY=VALUE"), {source, QuotedForMessage(line)});
      return out;
    }
    const auto [key, value] = *statement;
    // An unknown key stops the file before the duplicate check, so a misspelt key given twice is
    // reported as unknown on its first line.
    if (RowForKey(key) == nullptr) {
      out.problem = Filled(Tr("quibo", "%1: unknown key %2"), {source, QuotedForMessage(key)});
      return out;
    }
    if (const auto earlier = seen.find(key); earlier != seen.end()) {
      out.problem = Filled(Tr("quibo", "%1: %2 is set already on line %3"),
                           {source, QuotedForMessage(key), std::to_string(earlier->second)});
      return out;
    }
    seen.emplace(std::string(key), number);
    out.entries.push_back({std::string(key), std::string(value), source});
  }
  return out;
}

// A missing file (ENOENT) counts as an empty one: no entries and no problem. Any other read error
// stops start-up with the C library's text for that error.
ConfigFile ReadConfig(const std::string& path) {
  int error = 0;
  const std::optional<std::string> content = ReadWholeFile(path, &error);
  if (!content) {
    if (error == ENOENT) return {};
    return {{}, Filled(Tr("quibo", "%1: cannot be read: %2"), {path, std::strerror(error)})};
  }
  return ParseConfig(path, *content);
}

// Option names in the table are plain ASCII, so Latin-1 conversion keeps them byte for byte.
QString OptionName(const SettingRow& row) {
  return QString::fromLatin1(row.option);
}

// The parser only reads the command line; HelpText describes the options.
void AddOptions(QCommandLineParser& parser) {
  // --help and --version have no row. Registering them here lets the parser accept them, and
  // ReadSettings acts on them before Gather runs.
  parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
  parser.addOption(QCommandLineOption(QStringLiteral("version")));
  for (const SettingRow& row : kSettingRows) {
    if (row.option == nullptr) continue;
    // Without a value name the option is a flag, and the parser refuses a value after it. With
    // one, the parser requires a value and reports "Missing value after '--service'" when none
    // follows.
    if (row.valueName == nullptr) {
      parser.addOption(QCommandLineOption(OptionName(row)));
    } else {
      // The description is left empty because the parser's own help text is never used; HelpText
      // writes the help from the same rows.
      parser.addOption(
          QCommandLineOption(OptionName(row), QString(), QString::fromLatin1(row.valueName)));
    }
  }
}

// Built from kSettingRows, so a new row appears in --help without further changes. Tr translates
// at run time the help strings that QT_TRANSLATE_NOOP only marked in the table.
std::string HelpText(const SettingsSources& sources) {
  std::vector<HelpOption> options{{"-h, --help", Tr("quibo", "Show this help and end.")},
                                  {"--version", Tr("quibo", "Show quibo's version and end.")}};
  for (const SettingRow& row : kSettingRows) {
    if (row.option == nullptr) continue;
    std::string names = std::string("--") + row.option;
    if (row.valueName != nullptr) names.append(" <").append(row.valueName).append(">");
    options.push_back({std::move(names), Tr("quibo", row.help)});
  }
  std::string text = Tr("quibo", "Usage: quibo [options]") + "\n" +
                     Tr("quibo", "quibo: a desktop chat client.") + "\n\n" +
                     Tr("quibo", "Options:") + "\n" + OptionsHelp(options);
  // Each call starts a new line. The key and variable names below are then appended to the end of
  // that line, one space before each.
  const auto line = [&text](const std::string& words) { text.append("\n").append(words); };
  line(Filled(Tr("quibo", "Config file: %1"), {sources.configPath}));
  line(std::string("  ") +
       Tr("quibo", "KEY=VALUE lines; blank lines and lines starting with # are skipped."));
  line(std::string("  ") + Tr("quibo", "Keys:"));
  for (const SettingRow& row : kSettingRows) {
    if (row.key != nullptr) text.append(" ").append(row.key);
  }
  line(Tr("quibo", "Environment:"));
  for (const SettingRow& row : kSettingRows) {
    if (row.variable != nullptr) text.append(" ").append(row.variable);
  }
  line(Tr("quibo",
          "The command line wins over the environment, the environment over the config file."));
  // The history file is named only when the sources know its path; SettingsSources leaves it empty
  // otherwise.
  if (!sources.historyPath.empty()) {
    line(Filled(Tr("quibo", "History file: %1"), {sources.historyPath}));
  }
  // An empty build address means the user's own robot on its socket, the same case Gather handles.
  const std::string service =
      sources.builtInHost.empty()
          ? Filled(Tr("quibo", "unix:%1 (your own quibo-robot, started when needed)"),
                   {sources.robotSocket})
          : sources.builtInHost;
  line(Filled(Tr("quibo", "Default service: %1"), {service}));
  text.append("\n");
  return text;
}

// No settings means start-up ends. The caller writes `output` and `error` and exits with
// `exitCode`.
StartUpChoice Stop(int exitCode, std::string output, std::string error) {
  return {std::nullopt, exitCode, std::move(output), std::move(error)};
}

// One line of stderr: whatever a source or value holds, no control
// character in it reaches the terminal as itself.
std::string Problem(const std::string& source, const std::string& problem) {
  // For example, source "--service" and problem "the address is empty" give "quibo: --service: the
  // address is empty\n".
  return "quibo: " + EscapeForMessage(source + ": " + problem) + "\n";
}

// The settings from every source, weakest first so that a stronger source
// overwrites; any bad value stops start-up, whichever source would win.
StartUpChoice Gather(const QCommandLineParser& parser, const SettingsSources& sources) {
  // Starts from the defaults in the Settings declaration; each source below overwrites only the
  // fields its rows touch.
  Settings settings;
  // The build's choice is the weakest source. An empty one means the robot socket, passed
  // unchecked through SocketService and marked as the user's own robot.
  if (sources.builtInHost.empty()) {
    settings.service = SocketService(sources.robotSocket);
    settings.ownRobot = true;
  } else if (std::string problem = ApplyService(settings, sources.builtInHost); !problem.empty()) {
    return Stop(kBadSettingsExit, "",
                Problem(Tr("quibo", "the build's CHAT_SERVICE_HOST"), problem));
  }
  const ConfigFile config = ReadConfig(sources.configPath);
  if (!config.problem.empty()) {
    // The config problem already begins with "PATH:LINE", so only the program's prefix is added
    // here.
    return Stop(kBadSettingsExit, "", "quibo: " + EscapeForMessage(config.problem) + "\n");
  }
  for (const ConfigEntry& entry : config.entries) {
    // RowForKey cannot return nullptr here: ParseConfig has already stopped on any key it does not
    // know.
    const SettingRow& row = *RowForKey(entry.key);
    if (std::string problem = row.apply(settings, entry.value); !problem.empty()) {
      return Stop(kBadSettingsExit, "", Problem(entry.source, problem));
    }
    // Comparing the apply pointer picks out the service row. Any source naming a service, even a
    // bad one that stopped start-up first, counts as given.
    settings.serviceGiven |= row.apply == &ApplyService;
  }
  // The outer loop follows the table, so variables are applied in row order, not in the order of
  // the environment list. A name listed twice is applied twice, and the later value stays.
  for (const SettingRow& row : kSettingRows) {
    if (row.variable == nullptr) continue;
    for (const auto& [name, value] : sources.environment) {
      if (name != row.variable) continue;
      if (std::string problem = row.apply(settings, value); !problem.empty()) {
        return Stop(kBadSettingsExit, "", Problem(name, problem));
      }
      settings.serviceGiven |= row.apply == &ApplyService;
    }
  }
  // Option rows are likewise applied in table order, not in the order they were typed. A bad value
  // stops start-up even when a later row would have been fine.
  for (const SettingRow& row : kSettingRows) {
    if (row.option == nullptr || !parser.isSet(OptionName(row))) continue;
    // A flag has no value of its own, so its row's flagValue stands in as the text passed to
    // apply.
    const std::string value =
        row.valueName == nullptr ? row.flagValue : parser.value(OptionName(row)).toStdString();
    if (std::string problem = row.apply(settings, value); !problem.empty()) {
      return Stop(kBadSettingsExit, "", Problem(std::string("--") + row.option, problem));
    }
    settings.serviceGiven |= row.apply == &ApplyService;
  }
  // ownRobot survives only when no source named a service. Naming the robot's own socket path
  // through QUIBO_SERVICE still clears it.
  settings.ownRobot &= !settings.serviceGiven;
  return {std::move(settings), 0, "", ""};
}

// The words after the options: N after --history, or more words to search
// for after --search WORDS. Anything else is refused; returns the complaint.
std::string ApplyHistoryArguments(const QCommandLineParser& parser, Settings& settings) {
  // Called only after Gather, because which words are allowed depends on the command the options
  // chose.
  const QStringList rest = parser.positionalArguments();
  if (rest.isEmpty()) return {};
  // With --search, every further word is joined on with one space. For example, "--search two
  // words" yields "two words".
  if (settings.command == HistoryCommand::kSearch) {
    for (const QString& word : rest) settings.searchWords.append(" ").append(word.toStdString());
    return {};
  }
  bool number = false;
  // toInt fails on "x" and on an empty word, leaving `number` false.
  const int count = rest.first().toInt(&number);
  // Accepted only with --history alone and a single positive count. "--history 0", "--history x"
  // and a bare "5" all fall through to the refusal.
  if (settings.command == HistoryCommand::kShow && rest.size() == 1 && number && count > 0) {
    settings.historyCount = count;
    return {};
  }
  // Unlike Problem, the message carries its own "quibo: " prefix and line break, because
  // ReadSettings appends the usage right after it.
  return Filled(Tr("quibo", "quibo: unexpected argument %1\n"),
                {QuotedForMessage(rest.first().toStdString())});
}

}  // namespace

// Every return is a StartUpChoice: help or version with exit 0, a bad option, setting or argument
// with kBadSettingsExit, or the gathered settings.
StartUpChoice ReadSettings(const SettingsSources& sources) {
  QCommandLineParser parser;
  AddOptions(parser);
  QStringList arguments;
  for (const std::string& argument : sources.arguments) {
    // Arguments are decoded with the locale's 8-bit codec, the way the C runtime received them.
    arguments << QString::fromLocal8Bit(argument.data(), static_cast<qsizetype>(argument.size()));
  }
  // The parser treats the first argument as the program's name. An empty list gets one here, so no
  // real argument is swallowed in its place.
  if (arguments.isEmpty()) arguments << QStringLiteral("quibo");
  // An unknown option or a missing value stops start-up. The parser's message is followed by the
  // whole help text on stderr.
  if (!parser.parse(arguments)) {
    return Stop(
        kBadSettingsExit, "",
        "quibo: " + EscapeForMessage(parser.errorText().toStdString()) + "\n" + HelpText(sources));
  }
  // Both are answered before Gather reads the config file, so a broken file or a bad variable
  // cannot block --help or --version.
  if (parser.isSet(QStringLiteral("help"))) return Stop(0, HelpText(sources), "");
  if (parser.isSet(QStringLiteral("version"))) {
    return Stop(0, std::string("quibo ") + QuiboVersion() + "\n", "");
  }
  StartUpChoice choice = Gather(parser, sources);
  // A bad setting is reported before a stray argument, since Gather returns without settings when
  // a value is refused.
  if (choice.settings) {
    if (std::string unexpected = ApplyHistoryArguments(parser, *choice.settings);
        !unexpected.empty()) {
      return Stop(kBadSettingsExit, "", unexpected + HelpText(sources));
    }
  }
  return choice;
}

// Copies argv and the table's variables into a SettingsSources. Config file reading and every
// check are left to ReadSettings.
SettingsSources SourcesOfThisProcess(int argc, char** argv, const Text& builtInHost,
                                     const std::string& robotSocket) {
  SettingsSources sources;
  for (int i = 0; i < argc; ++i) sources.arguments.emplace_back(argv[i]);
  for (const SettingRow& row : kSettingRows) {
    // Rows without a variable are never looked up. An unset variable leaves no entry, which
    // differs from one set to "", which ApplyService refuses.
    if (row.variable == nullptr) continue;
    if (const char* value = std::getenv(row.variable))
      sources.environment.emplace_back(row.variable, value);
  }
  sources.configPath = ConfigFilePath();
  sources.builtInHost = builtInHost;
  sources.robotSocket = robotSocket;
  sources.historyPath = HistoryFilePath();
  return sources;
}

std::string HistoryFilePath() {
  // GenericDataLocation follows XDG_DATA_HOME, so tests can move the history file by setting that
  // variable.
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() +
         "/quibo/history.sqlite3";
}

std::string ConfigFilePath() {
  // GenericConfigLocation follows XDG_CONFIG_HOME, and HOME/.config when that variable is unset,
  // as ConfigFilePath's test checks.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
         "/quibo/quibo.conf";
}

const char* QuiboVersion() {
  // QUIBO_VERSION comes from the build's definitions, not from any source this file reads.
  return QUIBO_VERSION;
}

}  // namespace quibo
