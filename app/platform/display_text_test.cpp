/*
 * Tests the two conversions between Text, held as GB18030 bytes, and the QString a widget holds.
 * Each test is a table of named cases walked in a loop, with the case name attached to every
 * failure. The first table must hold in both directions, while the second checks only widget text
 * to bytes and the third only bytes to widget text. Those two are one-way because their inputs
 * have no single counterpart that converts back to them.
 */
#include "app/platform/display_text.h"

#include <gtest/gtest.h>

#include <QString>

namespace quibo {
namespace {

// Each row here must survive the trip both ways. "a\r\nb" shows as "a\nb", and the lone LF is
// written back as CRLF. The empty Text is compared with a null QString, which Qt treats as equal
// to an empty one.
TEST(DisplayTextTest, GbkTextAndWidgetTextMatch) {
  struct Case {
    const char* name;
    Text text;
    QString display;
  } cases[] = {
      {"empty", "", QString()},
      {"ascii", "hi", QStringLiteral("hi")},
      {"two-byte", "\xC4\xE3\xBA\xC3", QString::fromUtf16(u"你好")},
      {"line break", "a\r\nb", QStringLiteral("a\nb")},
      {"no-break space", "\x81\x30\x84\x32", QString(QChar(0x00A0))},
      {"beyond the basic plane", "\x90\x30\x81\x30", QString::fromUcs4(U"\U00010000", 1)},
      {"euro sign", "\xA2\xE3", QString(QChar(0x20AC))},
      {"full-width space", "\xA1\xA1", QString(QChar(0x3000))},
  };
  for (const Case& c : cases) {
    // Names the case in the messages of both expectations below, so a failure says which row
    // broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToDisplayText(c.text), c.display);
    EXPECT_EQ(FromDisplayText(c.display), c.text);
  }
}

// Every break of a widget reads as "\r\n". Widget text with no GBK form of its
// own, a lone half of a surrogate pair, is written as the substitute byte 0x1A.
TEST(DisplayTextTest, WidgetTextReadsAsTheseGbkBytes) {
  struct Case {
    const char* name;
    QString display;
    Text text;
  } cases[] = {
      {"paragraph separator", QStringLiteral("a") + QChar(0x2029) + "b", "a\r\nb"},
      {"line separator", QStringLiteral("a") + QChar(0x2028) + "b", "a\r\nb"},
      {"crlf", QStringLiteral("a\r\nb"), "a\r\nb"},
      {"lone lf", QStringLiteral("a\nb"), "a\r\nb"},
      {"lone cr kept", QStringLiteral("a\rb"), "a\rb"},
      {"zero ends the text", QStringLiteral("ab") + QChar(0) + "c", "ab"},
      {"cr before crlf", QStringLiteral("\r\r\n"), "\r\r\n"},
      {"crlf then lone lf", QStringLiteral("\r\n\n"), "\r\n\r\n"},
      {"lone high surrogate", QString(QChar(0xD800)), "\x1A"},
      {"lone low surrogate after a letter", QStringLiteral("a") + QChar(0xDC00), "a\x1A"},
      {"low surrogate before high", QString(QChar(0xDC00)) + QChar(0xD800), "\x1A\x1A"},
      {"replacement character", QString(QChar(0xFFFD)), "\x84\x31\xA4\x37"},
      {"byte order mark", QString(QChar(0xFEFF)), "\x84\x31\x95\x33"},
      {"noncharacter U+FFFF", QString(QChar(0xFFFF)), "\x84\x31\xA4\x39"},
      {"last character of Unicode", QString::fromUcs4(U"\U0010FFFF", 1), "\xE3\x32\x9A\x35"},
      {"U+0080", QString(QChar(0x80)), "\x81\x30\x81\x30"},
  };
  // Several widget texts give the same bytes here. U+2028, U+2029 and "\n" between "a" and "b" all
  // write "a\r\nb", so no reverse check is possible.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromDisplayText(c.display), c.text);
  }
}

// Bytes that are no GBK character, and characters at the edges of what the
// widgets hold. Each invalid sequence shows as one U+FFFD and the bytes after
// it as themselves; a zero byte ends the text.
TEST(DisplayTextTest, AwkwardBytesShowAsThese) {
  // One U+FFFD stands for a whole invalid sequence. "\x81\x30" followed by "a" shows as U+FFFD,
  // then '0', then 'a': only the lead byte is replaced.
  const QChar kReplacement(0xFFFD);
  struct Case {
    const char* name;
    Text text;
    QString display;
  } cases[] = {
      {"lead byte at the end", "a\x81", QStringLiteral("a") + kReplacement},
      {"lead byte before a space", "\x81 ", QString(kReplacement) + u' '},
      {"lead byte before a control byte", "\x81\x7F", QString(kReplacement) + QChar(0x7F)},
      {"lone 0x80", "\x80", QString(kReplacement)},
      {"lone 0xFF", "\xFF", QString(kReplacement)},
      {"lone 0xA1", "\xA1", QString(kReplacement)},
      {"four-byte sequence cut after three", "\x81\x30\x81", QString(kReplacement)},
      {"four-byte sequence cut after two",
       "\x81\x30"
       "a",
       QString(kReplacement) + u'0' + u'a'},
      {"whole four-byte character, then a lone lead byte", "\x81\x30\x81\x30\x81",
       QString(QChar(0x80)) + kReplacement},
      {"four bytes past the basic plane's table", "\x84\x31\xA5\x30", QString(kReplacement)},
      {"zero byte ends the text", Text("a\0b", 3), QStringLiteral("a")},
      {"cr before crlf", "\r\r\n", QStringLiteral("\r\n")},
      {"lone cr at the end", "a\r", QStringLiteral("a\r")},
      {"lf then cr", "\n\r", QStringLiteral("\n\r")},
      {"byte order mark leads",
       "\x84\x31\x95\x33"
       "a",
       QString(QChar(0xFEFF)) + u'a'},
      {"noncharacter U+FFFF", "\x84\x31\xA4\x39", QString(QChar(0xFFFF))},
      {"private use", "\xFE\xFE", QString(QChar(0xE4C5))},
      {"last character of Unicode", "\xE3\x32\x9A\x35", QString::fromUcs4(U"\U0010FFFF", 1)},
  };
  // Checked one way only, because writing U+FFFD back gives its own four-byte form, not the
  // invalid bytes it replaced.
  for (const Case& c : cases) {
    EXPECT_EQ(ToDisplayText(c.text), c.display) << c.name;
  }
}

}  // namespace
}  // namespace quibo
