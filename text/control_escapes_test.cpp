#include "text/control_escapes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace quibo {
namespace {

TEST(LogFields, ControlBytesAndTheEscapeItselfAreEscaped) {
  const struct {
    std::string_view raw;
    const char* logged;
  } cases[] = {
      {"/ajax.php", "/ajax.php"},
      {"/a\nb", "/a\\x0ab"},
      {"/a\r\n2024-01-01T00:00:00Z forged", "/a\\x0d\\x0a2024-01-01T00:00:00Z forged"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"a\\x0ab", "a\\x5cx0ab"},  // a literal backslash cannot pass for an escape
      {"/\xE4\xBD\xA0", "/\xE4\xBD\xA0"},
      {"a\tb", "a\\x09b"},
      // C1 controls: U+009B (CSI) in UTF-8, and the same byte alone.
      {"\xC2\x9B"
       "2J",
       "\\xc2\\x9b2J"},
      {"\x9B"
       "2J",
       "\\x9b2J"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.raw), c.logged) << c.logged;
  }
}

// Each row: the text, and what the log, message and terminal forms make of
// it, in that order. Expected forms are written out by hand from the
// header's rules.
TEST(ControlEscapes, EachFormEscapesControlsAndStrayBytesAndKeepsCharacters) {
  using Forms = std::array<std::string_view, 3>;
  const std::string_view mixed =
      "\xE4\xBD\xA0\xF0\x9F\x98\x80"
      "e\xCC\x81";  // 你😀é
  const struct {
    const char* name;
    std::string_view raw;
    Forms forms;
  } cases[] = {
      {"plain", "hi there", {"hi there", "hi there", "hi there"}},
      {"OSC title with BEL",
       "\x1b]0;PWNED\x07",
       {"\\x1b]0;PWNED\\x07", "\\x1B]0;PWNED\\x07", "\\x1b]0;PWNED\\x07"}},
      {"CSI clear", "\x1b[2J", {"\\x1b[2J", "\\x1B[2J", "\\x1b[2J"}},
      {"line break and tab", "a\nb\tc", {"a\\x0ab\\x09c", "a\\x0Ab\\x09c", "a\nb\tc"}},
      {"CR alone", "a\rb", {"a\\x0db", "a\\x0Db", "a\\x0db"}},
      {"DEL", "a\x7f", {"a\\x7f", "a\\x7F", "a\\x7f"}},
      {"backslash", "C:\\x", {"C:\\x5cx", "C:\\x", "C:\\x"}},
      {"C1 in UTF-8 (U+0085, U+009D)",
       "\xC2\x85\xC2\x9D",
       {"\\xc2\\x85\\xc2\\x9d", "\\xC2\\x85\\xC2\\x9D", "\\xc2\\x85\\xc2\\x9d"}},
      {"U+00A0 is no control", "\xC2\xA0", {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"}},
      {"C1 bytes standing alone (GBK lead bytes)",
       "\x9B\x80",
       {"\\x9b\\x80", "\\x9B\\x80", "\\x9b\\x80"}},
      {"Chinese, emoji and a combining mark", mixed, {mixed, mixed, mixed}},
      {"overlong and surrogate forms",
       "\xC0\x9B\xED\xA0\x80",
       {"\\xc0\\x9b\\xed\\xa0\\x80", "\\xC0\\x9B\\xED\\xA0\\x80", "\\xc0\\x9b\\xed\\xa0\\x80"}},
      {"a sequence cut short at the end",
       "a\xE4\xBD",
       {"a\\xe4\\xbd", "a\\xE4\\xBD", "a\\xe4\\xbd"}},
  };
  for (const auto& c : cases) {
    const std::array<std::string, 3> made = {EscapeForLog(c.raw), EscapeForMessage(c.raw),
                                             EscapeForTerminal(c.raw)};
    for (std::size_t form = 0; form < made.size(); ++form) {
      EXPECT_EQ(made[form], c.forms[form]) << c.name << ", form " << form;
    }
  }
}

TEST(ControlEscapes, AddressesEscapeEveryByteThatIsNotPrintableAscii) {
  EXPECT_EQ(EscapeUrlForMessage("http://h/a\nb"), "http://h/a%0Ab");
  EXPECT_EQ(EscapeUrlForMessage("http://h/\xE4\xBD\xA0 x\x7f"), "http://h/%E4%BD%A0 x%7F");
}

TEST(ControlEscapes, NoByteValueReachesTheTerminalAsAControl) {
  // Every single byte, and every byte after 0xC2: the output holds no C0
  // control but LF and TAB, no DEL, and no UTF-8 C1 control.
  for (int first = 0; first < 256; ++first) {
    for (const int second : {-1, 0x80, 0x9F, 0xA0}) {
      std::string raw(1, static_cast<char>(first));
      if (second >= 0) raw += static_cast<char>(second);
      const std::string shown = EscapeForTerminal(raw);
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto b = static_cast<unsigned char>(shown[i]);
        EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) << "byte " << first;
        if (b == 0xC2 && i + 1 < shown.size()) {
          EXPECT_GT(static_cast<unsigned char>(shown[i + 1]), 0x9F) << "byte " << first;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quibo
