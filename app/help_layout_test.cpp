/*
 * Checks OptionsHelp against two references. For English, the expected text is the options section
 * of Qt's own QCommandLineParser help, built from the same options and compared byte for byte. For
 * a long Chinese description, it checks the terminal width, where lines may break and that no text
 * is lost.
 */
#include "app/help_layout.h"

#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QStringList>
#include <string>

namespace quibo {
namespace {

// Columns a terminal gives `line`: two for each CJK character these cases use.
std::size_t Columns(const std::string& line) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto byte = static_cast<unsigned char>(line[at]);
    const bool wide = byte >= 0xE0;  // the cases' three-byte characters are all wide
    at += byte < 0x80 ? 1 : byte >= 0xE0 ? 3 : 2;
    columns += wide ? 2 : 1;
  }
  return columns;
}

TEST(OptionsHelp, EnglishIsLaidOutAsQtsParserLaysItOut) {
  const std::vector<HelpOption> options = {
      {"-h, --help", "Show this help and end."},
      {"--service <ADDRESS>",
       "The chat service: host[:port] (requests go to http://ADDRESS/ajax.php), a whole http:// or "
       "https:// URL, or unix:PATH (a unix-domain socket on this machine, requests go to its "
       "/ajax.php). Default: your own quibo-robot on its private socket."},
      {"--restore", "Start with the last run's transcript (restore=true in the config file)."},
      {"--notify",
       "Show a desktop notification for each reply that arrives while the window is not active "
       "(notify=true in the config file)."}};
  QCommandLineParser parser;
  parser.addOption(QCommandLineOption(QStringList{"h", "help"}, "Show this help and end."));
  // The first option is added by hand. Each other one's names are split at the space: "--service
  // <ADDRESS>" gives the name "service" (the leading "--" dropped) and the value name "ADDRESS"
  // (the angle brackets cut off), while "--restore", having no space, gives just "restore".
  for (std::size_t i = 1; i < options.size(); ++i) {
    const std::string& names = options[i].names;
    const auto space = names.find(' ');
    const QString name = QString::fromStdString(names.substr(2, space - 2));
    const QString description = QString::fromStdString(options[i].description);
    parser.addOption(space == std::string::npos
                         ? QCommandLineOption(name, description)
                         : QCommandLineOption(name, description,
                                              QString::fromStdString(names.substr(
                                                  space + 2, names.size() - space - 3))));
  }
  const std::string qt = parser.helpText().toStdString();
  const std::string heading = "Options:\n";
  // Only what follows Qt's "Options:" heading is compared, since OptionsHelp lays out that part
  // alone.
  const std::string qtOptions = qt.substr(qt.find(heading) + heading.size());
  EXPECT_EQ(OptionsHelp(options), qtOptions);
}

TEST(OptionsHelp, ChineseFitsTheTerminalAndBreaksBetweenCharacters) {
  const std::string description =
      "在整个桌面上发送消息的按键（默认为 Return）：修饰键 CTRL、ALT、SHIFT、LOGO 加一个按键，用 + "
      "连接，例如 CTRL+Return 或 F9。X11 下直接抓取，Wayland "
      "会话中向桌面门户申请。设为其他按键时，回车键留给输入框，用于换行。";
  const std::string text = OptionsHelp({{"--send-key <KEY>", description}});
  std::string joined;
  std::size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lines;
    EXPECT_LE(Columns(line), 80u) << line;
    // The first line's body starts after the names and their padding, later ones after the
    // 20-space indent; both prefixes are 20 bytes, written two ways.
    const std::string body = line.substr(lines == 1 ? std::string("  --send-key <KEY>  ").size()
                                                    : std::string(20, ' ').size());
    for (const char* closing : {"，", "。", "、", "）", "："}) {
      EXPECT_NE(body.rfind(closing, 0), 0u) << "a line starts with " << closing << ": " << line;
    }
    EXPECT_FALSE(line.ends_with("（")) << line;
    joined += body;
  }
  // The description is several times wider than 60 columns, so it cannot fit in fewer than three
  // lines.
  EXPECT_GE(lines, 3);
  // Nothing lost: the lines put back together are the description, less
  // the spaces a break took.
  auto withoutSpaces = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  EXPECT_EQ(withoutSpaces(joined), withoutSpaces(description));
}

}  // namespace
}  // namespace quibo
