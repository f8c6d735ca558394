// The Enter hotkey through the X server: another X client has the keyboard
// focus and XTest presses the keys, as a user at the keyboard would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/hotkey.h"
#include "app/platform/message_box.h"
#include "app/platform/x11_keys.h"
#include "app/testing/chat_server.h"
#include "app/testing/qt_app.h"
#include "app/testing/test_chat_service.h"
#include "app/testing/x11_client.h"
#include "tests/support/wait_until.h"
#include "text/percent.h"

namespace quibo {
namespace {

using test::ProcessEventsUntil;
using test::X11Client;

// Whether more than `count` requests reach `server` within 300 ms, the
// window taking its events meanwhile: a press or click sent twice.
bool MoreRequestsThan(test::ChatServer& server, std::size_t count) {
  return test::WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return server.Requests().size() > count;
      },
      std::chrono::milliseconds(300));
}

constexpr xcb_keysym_t kShiftLeft = 0xFFE1;
constexpr xcb_keysym_t kAltLeft = 0xFFE9;
constexpr xcb_keysym_t kCapsLock = 0xFFE5;

class HotkeyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(other_.Connected());
    ASSERT_TRUE(other_.WaitUntilKeyIsFree(x11::kKeysymReturn));
    ASSERT_TRUE(other_.WaitUntilKeyIsFree(x11::kKeysymKeypadEnter));
    test::SetChatServiceHost(server_.HostAndPort());
  }

  void TearDown() override {
    // Every exchange has let go of the window before it goes.
    EXPECT_TRUE(
        ProcessEventsUntil([&] { return window_ == nullptr || window_->BusyCount() == 0; }));
    window_.reset();
  }

  // The window, its created event run (skin and hotkey), shown.
  void OpenWindow() {
    window_ = std::make_unique<ChatWindow>(
        ChatEvents{.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
    ASSERT_TRUE(test::ShowAndActivate(*window_));
  }

  // Types `keysym` with `held` keys in the other client's window and waits
  // until the exchange that `input` starts has reached the server.
  bool SendsWith(const Text& input, xcb_keysym_t keysym, std::vector<xcb_keysym_t> held = {}) {
    SetText(Control::kInputBox, input);
    const std::size_t before = server_.Requests().size();
    other_.Type(keysym, held);
    return ProcessEventsUntil([&] { return server_.Requests().size() == before + 1; }) &&
           server_.Bodies().back() == std::string("para=").append(PercentEncode(input));
  }

  // Runs `open`, which brings up the message box, and answers each new box
  // with Enter from the other client (after giving it the focus when
  // `activate`); how many boxes came, once none is open or time ran out.
  int AnswerMessageBoxesWithEnter(const std::function<void()>& open, bool activate) {
    int boxesSeen = 0;
    QMessageBox* first = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QMessageBox* box = OpenMessageBox();
      if (box == nullptr || box == first || !box->isVisible()) return;
      ++boxesSeen;
      first = box;
      if (!activate || test::ShowAndActivate(*box)) other_.Type(x11::kKeysymReturn);
    });
    poll.start(10);
    open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return boxesSeen == 1 && OpenMessageBox() == nullptr; }));
    poll.stop();
    return boxesSeen;
  }

  test::ChatServer server_;
  X11Client other_;
  std::unique_ptr<ChatWindow> window_;
};

// First in this file: a program's grabs last as long as its X connection, so
// this needs a process that has grabbed nothing yet (ctest runs each case in
// a process of its own).
TEST_F(HotkeyTest, TheFirstRegistrationIs33001AndARefusedGrabGives0) {
  // Another client holds Enter: the program registers nothing and goes on.
  X11Client holder;
  ASSERT_TRUE(holder.Connected());
  const auto grabs = x11::GrabKeys(holder.Connection(), holder.Root(),
                                   x11::KeycodesFor(holder.Connection(), x11::kKeysymReturn),
                                   x11::LockVariants(0, x11::NumLockMask(holder.Connection())));
  ASSERT_FALSE(grabs.empty());
  window_ = std::make_unique<ChatWindow>(ChatEvents{.sendRequested = &OnSendRequested});
  EXPECT_EQ(RegisterHotkeyNotify(WindowHandle(Control::kWindow),
                                 WindowHandle(Control::kHotkeyLabel), 0, 13),
            0);
  x11::UngrabKeys(holder.Connection(), holder.Root(), grabs);
  // A round trip: the server has let go of the keys before the program asks.
  std::free(xcb_get_input_focus_reply(holder.Connection(), xcb_get_input_focus(holder.Connection()),
                                      nullptr));
  // Ids count every registration: the refused one used 33001.
  EXPECT_EQ(RegisterHotkeyNotify(WindowHandle(Control::kWindow),
                                 WindowHandle(Control::kHotkeyLabel), 0, 13),
            33002);
}

TEST_F(HotkeyTest, EnterSendsWhileAnotherClientHasTheFocusAndReachesNoWindow) {
  OpenWindow();
  other_.CreateFocusedWindow();
  struct Case {
    const char* name;
    xcb_keysym_t key;
    std::vector<xcb_keysym_t> toggle;  // lock keys pressed once before and once after
  } cases[] = {
      {"return", x11::kKeysymReturn, {}},
      {"keypad enter", x11::kKeysymKeypadEnter, {}},
      {"return with caps lock on", x11::kKeysymReturn, {kCapsLock}},
      {"return with num lock on", x11::kKeysymReturn, {x11::kKeysymNumLock}},
      {"keypad enter with both locks on",
       x11::kKeysymKeypadEnter,
       {kCapsLock, x11::kKeysymNumLock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (xcb_keysym_t lock : c.toggle) other_.Type(lock);
    (void)other_.DeliveredKeyPresses();  // the lock keys themselves
    EXPECT_TRUE(SendsWith(c.name, c.key));
    EXPECT_TRUE(other_.DeliveredKeyPresses().empty()) << "Enter reached the focused window";
    for (xcb_keysym_t lock : c.toggle) other_.Type(lock);
    (void)other_.DeliveredKeyPresses();
  }
  EXPECT_TRUE(ProcessEventsUntil([] { return !GetText(Control::kTranscript).empty(); }));
}

TEST_F(HotkeyTest, EnterWithAModifierIsNoHotkey) {
  OpenWindow();
  other_.CreateFocusedWindow();
  const std::vector<xcb_keycode_t> returnKeys =
      x11::KeycodesFor(other_.Connection(), x11::kKeysymReturn);
  ASSERT_FALSE(returnKeys.empty());
  struct Case {
    const char* name;
    xcb_keysym_t modifier;
  } cases[] = {{"ctrl", x11::kKeysymControlLeft}, {"shift", kShiftLeft}, {"alt", kAltLeft}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(Control::kInputBox, "held");
    other_.Type(x11::kKeysymReturn, {c.modifier});
    bool returnArrived = false;
    while (auto press = other_.NextKeyPress()) {
      if (press->keycode == returnKeys.front()) {
        returnArrived = true;
        break;
      }
    }
    EXPECT_TRUE(returnArrived) << "Enter with " << c.name << " never reached the focused window";
  }
  // A plain Enter after them sends once: the ones with a modifier sent nothing.
  EXPECT_TRUE(SendsWith("plain", x11::kKeysymReturn));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HotkeyTest, EnterWhileTheMessageBoxIsUpClosesItAndStartsNothing) {
  OpenWindow();
  other_.CreateFocusedWindow();
  const int boxesSeen = AnswerMessageBoxesWithEnter(
      [&] { QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton); },
      /*activate=*/false);
  EXPECT_EQ(boxesSeen, 1);
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Enter now sends as usual, and nothing was sent before it.
  EXPECT_TRUE(SendsWith("after", x11::kKeysymReturn));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HotkeyTest, AChosenSendKeyIsGrabbedWithItsModifiersAndEnterIsLeftAlone) {
  constexpr xcb_keysym_t kF9 = 0xFFC6;  // keysymdef.h
  UseSendKey({.modifiers = kSendKeyControl, .keysym = kF9, .trigger = "CTRL+F9"});
  OpenWindow();
  UseSendKey({});
  // In quibo's own active window the chosen key sends as well: only a bare
  // Return is left to the input method there.
  QWidget* input = window_->Widget(Control::kInputBox);
  input->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return input->hasFocus(); }));
  EXPECT_TRUE(SendsWith("own window", kF9, {x11::kKeysymControlLeft}));
  other_.CreateFocusedWindow();
  const std::vector<xcb_keycode_t> f9Keys = x11::KeycodesFor(other_.Connection(), kF9);
  ASSERT_FALSE(f9Keys.empty());
  EXPECT_TRUE(SendsWith("ctrl f9", kF9, {x11::kKeysymControlLeft}));
  for (const test::KeyPress& press : other_.DeliveredKeyPresses()) {
    EXPECT_NE(press.keycode, f9Keys.front()) << "Ctrl+F9 reached the focused window";
  }
  // Enter and a bare F9 reach the focused window, and send nothing.
  for (xcb_keysym_t keysym : {x11::kKeysymReturn, kF9}) {
    const std::vector<xcb_keycode_t> keycodes = x11::KeycodesFor(other_.Connection(), keysym);
    ASSERT_FALSE(keycodes.empty());
    SetText(Control::kInputBox, "held");
    other_.Type(keysym);
    std::optional<test::KeyPress> press = other_.NextKeyPress();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->keycode, keycodes.front());
  }
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// The desktop-wide Enter in quibo's own active window: the grabbed press is
// the window's key, so Enter sends once, with the focus in any control; the
// button, clicked with the focus in the input box, leaves the focus there
// and sends once as well.
TEST_F(HotkeyTest, EnterInTheActiveWindowAndTheButtonEachSendOnce) {
  OpenWindow();
  QWidget* input = window_->Widget(Control::kInputBox);
  for (Control focus : {Control::kInputBox, Control::kSendButton, Control::kTranscript}) {
    SCOPED_TRACE(static_cast<int>(focus));
    window_->Widget(focus)->setFocus();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window_->Widget(focus)->hasFocus(); }));
    const std::size_t before = server_.Requests().size();
    EXPECT_TRUE(SendsWith("own", x11::kKeysymReturn));
    EXPECT_FALSE(MoreRequestsThan(server_, before + 1));
  }
  input->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return input->hasFocus(); }));
  SetText(Control::kInputBox, "clicked");
  const std::size_t before = server_.Requests().size();
  QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == before + 1; }));
  EXPECT_EQ(server_.Bodies().back(), "para=" + PercentEncode("clicked"));
  EXPECT_FALSE(MoreRequestsThan(server_, before + 1));
  EXPECT_TRUE(input->hasFocus());
  EXPECT_EQ(GetText(Control::kInputBox), "");
}

// The desktop's portal delivers Enter (a Wayland session): a press while
// quibo is active with a composition open in the input box was the input
// method's key, and sends nothing; without a composition it sends.
class PortalEnterTest : public HotkeyTest {
 protected:
  void SetUp() override {
    UseEnterFromDesktopPortal(true);
    HotkeyTest::SetUp();
  }
  void TearDown() override {
    HotkeyTest::TearDown();
    UseEnterFromDesktopPortal(false);
  }
};

TEST_F(PortalEnterTest, APressWhileComposingInTheActiveWindowSendsNothing) {
  OpenWindow();
  const int id = DesktopPortalHotkeyId();
  ASSERT_NE(id, 0);
  QWidget* input = window_->Widget(Control::kInputBox);
  input->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return input->hasFocus(); }));
  QInputMethodEvent typed;
  typed.setCommitString(QStringLiteral("ab"));
  QCoreApplication::sendEvent(input, &typed);
  QInputMethodEvent composing(QStringLiteral("ni"), {});
  QCoreApplication::sendEvent(input, &composing);

  DeliverHotkey(id);
  EXPECT_FALSE(MoreRequestsThan(server_, 0));

  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("ni"));
  QCoreApplication::sendEvent(input, &committed);
  DeliverHotkey(id);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == 1; }));
  EXPECT_EQ(server_.Bodies().back(), "para=" + PercentEncode("abni"));
}

// Window mode: nothing grabbed; Enter belongs to the input box.
class EnterInWindowTest : public HotkeyTest {
 protected:
  void SetUp() override {
    UseEnterInWindow(true);
    HotkeyTest::SetUp();
  }
  void TearDown() override {
    HotkeyTest::TearDown();
    UseEnterInWindow(false);
  }

  // Gives our window the focus back, as a click on it would (the server
  // ignores Qt's own request when it carries a time older than the other
  // client's), and puts the caret in the input box.
  void FocusInputBox() {
    xcb_set_input_focus(other_.Connection(), XCB_INPUT_FOCUS_PARENT,
                        static_cast<xcb_window_t>(window_->winId()), XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(other_.Connection(), xcb_get_input_focus(other_.Connection()),
                                   nullptr));
    ASSERT_TRUE(test::ShowAndActivate(*window_));
    window_->Widget(Control::kInputBox)->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return window_->Widget(Control::kInputBox)->hasFocus(); }));
  }
};

TEST_F(EnterInWindowTest, AnotherClientKeepsItsEnterAndTheInputBoxSendsWithIt) {
  OpenWindow();
  // Another client with the focus gets its Enter, and nothing is sent.
  other_.CreateFocusedWindow();
  const std::vector<xcb_keycode_t> returnKeys =
      x11::KeycodesFor(other_.Connection(), x11::kKeysymReturn);
  ASSERT_FALSE(returnKeys.empty());
  SetText(Control::kInputBox, "not sent");
  other_.Type(x11::kKeysymReturn);
  std::optional<test::KeyPress> press = other_.NextKeyPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->keycode, returnKeys.front());
  // In our input box, Enter and the keypad's Enter send. The focus is
  // taken back only once Qt has seen it go.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !window_->isActiveWindow(); }));
  FocusInputBox();
  EXPECT_TRUE(SendsWith("return", x11::kKeysymReturn));
  EXPECT_EQ(GetText(Control::kInputBox), "");
  EXPECT_TRUE(SendsWith("keypad", x11::kKeysymKeypadEnter));
  EXPECT_EQ(server_.Requests().size(), 2u) << "the other client's Enter sent something";
}

TEST_F(EnterInWindowTest, ShiftEnterBreaksTheLineAndSendsNothing) {
  OpenWindow();
  FocusInputBox();
  QTest::keyClicks(window_->Widget(Control::kInputBox), QStringLiteral("ab"));
  other_.Type(x11::kKeysymReturn, {kShiftLeft});
  EXPECT_TRUE(ProcessEventsUntil([] { return GetText(Control::kInputBox) == "ab\r\n"; }))
      << GetText(Control::kInputBox);
  QTest::keyClicks(window_->Widget(Control::kInputBox), QStringLiteral("c"));
  // Enter then sends both lines as one message.
  const std::size_t before = server_.Requests().size();
  EXPECT_EQ(before, 0u);
  other_.Type(x11::kKeysymReturn);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == 1; }));
  EXPECT_EQ(server_.Bodies().back(), "para=%61%62%0D%0A%63");
}

TEST_F(EnterInWindowTest, EnterInTheEmptyBoxShowsTheMessageBoxAndEnterClosesIt) {
  OpenWindow();
  FocusInputBox();
  // A window manager gives the new box the focus; without one, the test does.
  const int boxesSeen =
      AnswerMessageBoxesWithEnter([&] { other_.Type(x11::kKeysymReturn); }, /*activate=*/true);
  EXPECT_EQ(boxesSeen, 1);
  EXPECT_EQ(server_.Requests().size(), 0u);
  FocusInputBox();
  EXPECT_TRUE(SendsWith("after", x11::kKeysymReturn));
}

}  // namespace
}  // namespace quibo
