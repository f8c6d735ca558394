// Off X11 (here Qt's offscreen platform, as a Wayland session without
// XWayland would be) no desktop-wide Enter can exist: Enter sends from the
// input box instead, said once on stderr, and the window works as ever.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/hotkey.h"

namespace quibo {
namespace {

int g_sends = 0;

TEST(OffscreenTest, WithoutX11EnterSendsFromTheInputBoxAndTheWindowStillWorks) {
  int argc = 3;
  char name[] = "quibo-test";
  char option[] = "-platform";
  char platform[] = "offscreen";
  char* argv[] = {name, option, platform, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  ChatWindow window(ChatEvents{.sendRequested = [] { ++g_sends; }});
  window.winId();  // handles exist, as the created event makes sure
  testing::internal::CaptureStderr();
  EXPECT_EQ(RegisterHotkeyNotify(WindowHandle(Control::kWindow),
                                 WindowHandle(Control::kHotkeyLabel), 0, 13),
            33001);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "quibo: no X11 display: Enter sends from the input box only\n");

  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int sends;  // after this key
  } cases[] = {
      {"return", Qt::Key_Return, Qt::NoModifier, 1},
      {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, 2},
      {"shift+return breaks the line", Qt::Key_Return, Qt::ShiftModifier, 2},
      {"ctrl+return", Qt::Key_Return, Qt::ControlModifier, 2},
  };
  for (const Case& c : cases) {
    QTest::keyClick(window.Widget(Control::kInputBox), c.key, c.modifiers);
    QCoreApplication::processEvents();
    EXPECT_EQ(g_sends, c.sends) << c.name;
  }
  QTest::keyClicks(window.Widget(Control::kInputBox), QStringLiteral("x"));
  EXPECT_EQ(GetText(Control::kInputBox).find("\r\nx"), GetText(Control::kInputBox).size() - 3)
      << GetText(Control::kInputBox);

  SetText(Control::kInputBox, "hi");
  EXPECT_EQ(TakeText(Control::kInputBox), "hi");
  EXPECT_EQ(ChangeBusyCount(Control::kBusyPicture, +1), 1);
  EXPECT_FALSE(window.Widget(Control::kBusyPicture)->isHidden());
  EXPECT_EQ(ChangeBusyCount(Control::kBusyPicture, -1), 0);
  EXPECT_TRUE(window.Widget(Control::kBusyPicture)->isHidden());
}

}  // namespace
}  // namespace quibo
