// A reply's notification body: its first characters, never half of one,
// and escaped as plain text for services that read markup.
#include "app/platform/desktop_notifications.h"

#include <gtest/gtest.h>

namespace quibo {
namespace {

// Each case follows NotificationBody's count: a high surrogate with a unit after it moves the cut
// two units but counts as one character, so "ab", the emoji, "c" with limit 3 keeps five units; a
// high surrogate at the very end has nothing after it and moves the cut one unit.
TEST(NotificationBody, KeepsTheFirstCharactersAndNeverSplitsAPair) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  const struct {
    const char* name;
    QString reply;
    int limit;
    QString expected;
  } cases[] = {
      {"short", QStringLiteral("hi"), 200, QStringLiteral("hi")},
      {"empty", QString(), 200, QString()},
      {"Chinese at the limit", QString(200, QChar(0x957F)), 200, QString(200, QChar(0x957F))},
      {"Chinese past the limit", QString(250, QChar(0x957F)), 200, QString(200, QChar(0x957F))},
      {"pairs count as one", emoji.repeated(3), 2, emoji.repeated(2)},
      {"a pair at the cut stays whole", QStringLiteral("ab") + emoji + QStringLiteral("c"), 3,
       QStringLiteral("ab") + emoji},
      {"a lone high surrogate at the end", QStringLiteral("a") + QChar(0xD83D), 5,
       QStringLiteral("a") + QChar(0xD83D)},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so every case runs and each failure names its case.
    EXPECT_EQ(NotificationBody(c.reply, c.limit), c.expected) << c.name;
  }
}

// Escaping looks at one UTF-16 unit at a time with no memory of what came before, so an existing
// entity gets its & escaped again, while quotes and Chinese pass through unchanged.
TEST(EscapedForBodyMarkup, OnlyTheThreeMarkupCharactersChange) {
  const struct {
    const char* name;
    QString body;
    QString expected;
  } cases[] = {
      {"plain", QStringLiteral("hello"), QStringLiteral("hello")},
      {"a link", QStringLiteral("<a href=\"x\">y</a>"),
       QStringLiteral("&lt;a href=\"x\"&gt;y&lt;/a&gt;")},
      {"an entity stays text", QStringLiteral("&amp;"), QStringLiteral("&amp;amp;")},
      {"quotes and Chinese unchanged", QString::fromUtf8("'\"你好'"),
       QString::fromUtf8("'\"你好'")},
      {"empty", QString(), QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapedForBodyMarkup(c.body), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quibo
