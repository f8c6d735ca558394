// Messages typed one after another while exchanges are in flight, as a user
// types them: the real window on the test's X server, the keys typed by
// xdotool, a chat service that holds its replies back, and a UI thread that
// stalls now and then as on a busy machine, so keys arrive in bursts.
#include <gtest/gtest.h>

#include <QTemporaryFile>
#include <QTimer>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/message_box.h"
#include "app/testing/chat_server.h"
#include "app/testing/qt_app.h"
#include "app/testing/test_chat_service.h"
#include "tests/support/child_process.h"
#include "text/percent.h"

namespace quibo {
namespace {

using namespace std::chrono_literals;
using test::ProcessEventsUntil;

constexpr int kMessages = 40;

std::string MessageText(int n) {
  return std::string("m").append(std::to_string(100 + n));
}

// Runs xdotool on `commands`, one a line, while the window takes events;
// true when it ran them all.
bool Type(const std::string& commands) {
  QTemporaryFile script;
  if (!script.open()) return false;
  script.write(commands.c_str());
  script.close();
  test::ChildProcess xdotool({QUIBO_XDOTOOL, script.fileName().toStdString()});
  std::optional<int> exit;
  const bool ended = ProcessEventsUntil([&] {
    exit = xdotool.WaitForExit(0s);
    return exit.has_value();
  });
  if (!ended || exit != 0) ADD_FAILURE() << "xdotool: " << xdotool.Transcript();
  return ended && exit == 0;
}

TEST(TypingTest, FortyMessagesTypedWhileRepliesArePendingArriveAsTyped) {
  test::ChatServer server;
  server.HoldReplies();
  test::SetChatServiceHost(server.HostAndPort());
  ChatWindow window({.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  ASSERT_TRUE(test::ShowAndActivate(window));
  window.Widget(Control::kInputBox)->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Widget(Control::kInputBox)->hasFocus(); }));

  // Busy now and then: 30 ms of every 40 the UI thread takes no events.
  QTimer stall;
  QObject::connect(&stall, &QTimer::timeout, [] { std::this_thread::sleep_for(30ms); });
  stall.start(40);
  // An empty-input box would mean a send found the box empty though text
  // had been typed for it: note it and close it, so typing goes on.
  int emptyInputBoxes = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] { emptyInputBoxes += CloseOpenMessageBox(); });
  watch.start(5);

  // Each xdotool run presses Enter for one message and at once types the
  // next, so Enter and the keys after it come in one burst. The next run
  // waits until the message has arrived, so that the requests of exchanges
  // that run at once reach the service in the order they were sent.
  std::vector<std::string> expected;
  for (int n = 0; n <= kMessages; ++n) {
    std::string commands;
    if (n > 0) commands += "key --delay 12 Return\n";
    if (n < kMessages) commands += "type --delay 12 " + MessageText(n) + "\n";
    ASSERT_TRUE(Type(commands));
    if (n == 0) continue;
    expected.push_back("para=" + PercentEncode(MessageText(n - 1)));
    ASSERT_TRUE(ProcessEventsUntil([&] { return server.Requests().size() >= expected.size(); }))
        << "message " << n - 1 << " never arrived: " << testing::PrintToString(server.Bodies());
  }
  // Anything sent late, such as a stray piece of text, arrives too.
  EXPECT_TRUE(ProcessEventsUntil([&] { return window.BusyCount() == kMessages; }));
  stall.stop();
  watch.stop();

  EXPECT_EQ(server.Bodies(), expected);
  EXPECT_EQ(emptyInputBoxes, 0);
  EXPECT_EQ(GetText(Control::kInputBox), "");
  for (std::size_t n = 0; n < server.Requests().size(); ++n) server.ReleaseReply(n);
  EXPECT_TRUE(ProcessEventsUntil([&] { return window.BusyCount() == 0; }));
}

}  // namespace
}  // namespace quibo
