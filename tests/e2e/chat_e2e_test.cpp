// End to end: the real quibo window, built to talk to a fixed loopback port,
// and the real quibo-robot on that port, driven through XTest as a user
// would: click the input box, type 你好, press Enter, read the answer, Esc.
// Once with the robot's own rules, once with the robot passing the message
// to a language-model engine of the test's own on loopback.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/x11_keys.h"
#include "app/platform/xcb_owned.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "text/percent.h"

namespace quibo::e2e {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Keysym of a Unicode character, as X11 defines them for characters that
// have no legacy keysym.
constexpr xcb_keysym_t UnicodeKeysym(char32_t c) {
  return 0x01000000u | c;
}

// Fake keyboard and mouse on the test's X server. Characters that the
// keymap lacks are put on spare keycodes, as on-screen keyboards do, and
// the spare keycodes are emptied again at the end.
class FakeInput {
 public:
  FakeInput() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    min_ = setup->min_keycode;
    count_ = static_cast<int>(setup->max_keycode - setup->min_keycode + 1);
    x11::XcbOwned<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_, static_cast<uint8_t>(count_)), nullptr));
    if (!reply) return;
    perKey_ = reply->keysyms_per_keycode;
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map_.assign(syms, syms + count_ * perKey_);
  }
  ~FakeInput() {
    for (xcb_keycode_t code : borrowed_) SetKeysym(code, 0);
    RoundTrip();
    xcb_disconnect(c_);
  }
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;

  [[nodiscard]] bool Ready() const { return perKey_ > 0; }

  void Click(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    RoundTrip();
  }

  // Presses and releases the key that gives `keysym`, borrowing a spare
  // keycode when the keymap has none.
  bool Type(xcb_keysym_t keysym) {
    const std::vector<xcb_keycode_t> codes = x11::KeycodesFor(c_, keysym);
    const xcb_keycode_t code = codes.empty() ? Borrow(keysym) : codes.front();
    if (code == 0) return false;
    xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root_, 0, 0, 0);
    RoundTrip();
    return true;
  }

 private:
  void RoundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_keycode_t Borrow(xcb_keysym_t keysym) {
    for (int k = count_ - 1; k >= 0; --k) {
      bool spare = true;
      for (int s = 0; s < perKey_; ++s)
        spare = spare && map_[static_cast<std::size_t>(k * perKey_ + s)] == 0;
      if (!spare) continue;
      auto code = static_cast<xcb_keycode_t>(min_ + k);
      SetKeysym(code, keysym);
      for (int s = 0; s < perKey_; ++s) map_[static_cast<std::size_t>(k * perKey_ + s)] = keysym;
      borrowed_.push_back(code);
      return code;
    }
    return 0;
  }
  void SetKeysym(xcb_keycode_t code, xcb_keysym_t keysym) {
    std::vector<xcb_keysym_t> syms(static_cast<std::size_t>(perKey_), keysym);
    xcb_change_keyboard_mapping(c_, 1, code, perKey_, syms.data());
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_keycode_t min_ = 0;
  int count_ = 0;
  uint8_t perKey_ = 0;
  std::vector<xcb_keysym_t> map_;
  std::vector<xcb_keycode_t> borrowed_;
};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The transcript a "transcript <percent-encoded UTF-8>" line reports.
std::string TranscriptOf(const std::string& line) {
  return PercentDecode(line.substr(std::string("transcript ").size()));
}

// How often `text` occurs in `s`.
size_t Count(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

// Starts quibo-robot with `robotArguments` on the test's port, types 你好 and
// Enter into the real window `exchanges` times, each once the answer before
// it is in, and sets `replies` to the robot's entries in the transcript;
// Esc then ends the window.
void ChatThroughTheWindow(std::vector<std::string> robotArguments, int exchanges,
                          std::vector<std::string>& replies) {
  const std::string address = "127.0.0.1:" + std::to_string(QUIBO_E2E_PORT);
  robotArguments.insert(robotArguments.begin(), {QUIBO_ROBOT, "--listen", address});
  ChildProcess robot(robotArguments);
  ASSERT_TRUE(robot.Started());
  ASSERT_TRUE(robot.WaitForLine(
      [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 30s))
      << "the robot did not start:\n"
      << robot.Transcript();

  ChildProcess window({QUIBO_E2E_CLIENT});
  ASSERT_TRUE(window.Started());
  std::optional<std::string> where =
      window.WaitForLine([](const std::string& l) { return StartsWith(l, "input-box "); }, 60s);
  ASSERT_TRUE(where) << "the window did not come up:\n" << window.Transcript();
  int x = 0, y = 0;
  std::istringstream(where->substr(10)) >> x >> y;

  FakeInput input;
  ASSERT_TRUE(input.Ready());
  input.Click(x, y);
  // The user's entry comes first, then the robot's, each opened and closed
  // by a line break.
  const std::string userEntry = "\r\n屌丝：你好\r\n";
  const std::string robotLabel = "\r\nQuibo：";
  std::string transcript;
  for (int i = 1; i <= exchanges; ++i) {
    ASSERT_TRUE(input.Type(UnicodeKeysym(U'你')));
    ASSERT_TRUE(input.Type(UnicodeKeysym(U'好')));
    ASSERT_TRUE(input.Type(x11::kKeysymReturn));
    std::optional<std::string> answered = window.WaitForLine(
        [&](const std::string& l) {
          return StartsWith(l, "transcript ") &&
                 Count(TranscriptOf(l), robotLabel) == static_cast<size_t>(i);
        },
        60s);
    ASSERT_TRUE(answered) << "answer " << i << " did not reach the transcript:\n"
                          << window.Transcript() << "\nthe robot:\n"
                          << robot.Transcript();
    transcript = TranscriptOf(*answered);
  }
  ::testing::Test::RecordProperty("transcript", transcript);
  // Each exchange: the user's entry, the robot's label, its reply, a line break.
  for (size_t at = 0; at < transcript.size();) {
    ASSERT_EQ(transcript.compare(at, userEntry.size() + robotLabel.size(), userEntry + robotLabel),
              0)
        << transcript;
    at += userEntry.size() + robotLabel.size();
    const size_t end = transcript.find(userEntry, at);
    const std::string entry = transcript.substr(at, end == std::string::npos ? end : end - at);
    ASSERT_GE(entry.size(), 2u) << transcript;
    EXPECT_EQ(entry.substr(entry.size() - 2), "\r\n") << transcript;
    replies.push_back(entry.substr(0, entry.size() - 2));
    at = end == std::string::npos ? transcript.size() : end;
  }
  EXPECT_EQ(replies.size(), static_cast<size_t>(exchanges)) << transcript;

  ASSERT_TRUE(input.Type(x11::kKeysymEscape));
  EXPECT_EQ(window.WaitForExit(30s), std::optional<int>(0)) << window.Transcript();
}

TEST(EndToEnd, TypedChineseIsAnsweredByTheRobotAndEscEnds) {
  std::vector<std::string> replies;
  ChatThroughTheWindow({}, 1, replies);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].empty()) << "the robot's entry is empty";
}

// A chat completion whose reply is `content` (plain text, nothing to escape).
test::ServerReply Completion(const std::string& content) {
  return test::OkReply(R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" +
                           content + R"("},"finish_reason":"stop"}]})",
                       "Content-Type: application/json\r\n");
}

// The second message reaches the engine with the first exchange before it:
// the window sent the robot's session cookie back.
TEST(EndToEnd, TheEnginesRepliesReachTheTranscriptWithinOneConversation) {
  const std::string first = "你好！我是引擎，很高兴和你聊天。";
  const std::string second = "又见面了，我们刚才打过招呼。";
  test::LoopbackServer engine(test::ReplyInTurn({Completion(first), Completion(second)}));
  std::vector<std::string> replies;
  ChatThroughTheWindow({"--engine", engine.Url("/"), "--model", "e2e-model"}, 2, replies);
  EXPECT_EQ(replies, (std::vector<std::string>{first, second}));
  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(test::RequestBody(requests[0]).find("\"e2e-model\""), std::string::npos);
  EXPECT_EQ(test::RequestBody(requests[0]).find(first), std::string::npos);
  EXPECT_NE(test::RequestBody(requests[1]).find(first), std::string::npos)
      << "the second request lacks the first exchange:\n"
      << test::RequestBody(requests[1]);
}

}  // namespace
}  // namespace quibo::e2e
