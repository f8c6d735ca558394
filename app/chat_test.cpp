// The chat routines against the in-memory controls and a loopback chat service.
#include "app/chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/controls.h"
#include "app/testing/chat_server.h"
#include "app/testing/growing_text_cases.h"
#include "app/testing/memory_controls.h"
#include "app/testing/test_chat_service.h"
#include "app/transcript_labels.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_folder.h"
#include "text/encodings.h"
#include "text/percent.h"

namespace quibo {
namespace {

using test::ChatServer;
using test::ServerReply;

// GBK text from UTF-8 source text, through the real converter.
Text Gbk(const std::string& utf8) {
  return Utf8ToGbk(utf8);
}

Text UserEntry(const Text& message) {
  return Gbk("\r\n屌丝：") + message + "\r\n";
}
Text RobotEntry(const Text& reply) {
  return Gbk("\r\nQuibo：") + reply + "\r\n";
}

int Count(const Text& haystack, const Text& needle) {
  int count = 0;
  for (auto at = haystack.find(needle); at != Text::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ChatExchangeTest : public testing::Test {
 protected:
  void SetUp() override { memory::ResetControls(); }
  void TearDown() override { memory::ResetControls(); }

  // Points the exchange at `server` and asks for one send of `input`.
  static void Send(const ChatServer& server, const Text& input) {
    test::SetChatServiceHost(server.HostAndPort());
    SetText(Control::kInputBox, input);
    OnSendRequested();
  }
};

TEST_F(ChatExchangeTest, OneExchangeSendsTheMessageAndAppendsTheReply) {
  struct Case {
    const char* name;
    Text input;
    std::string expectedBody;
    std::string replyBody;
    Text expectedReply;
  } cases[] = {
      {"ascii", "hi", "para=%68%69", "%68%69", "hi"},
      {"chinese", "\xC4\xE3\xBA\xC3", "para=%E4%BD%A0%E5%A5%BD", "%E4%BD%A0%E5%A5%BD",
       "\xC4\xE3\xBA\xC3"},
      {"spaces around", "  hi  ", "para=%68%69", "ok", "ok"},
      {"full-width spaces around", "\xA1\xA1hi\xA1\xA1", "para=%68%69", "ok", "ok"},
      {"spaces only", "   ", "para=", "", ""},
      {"line break in reply", "hi", "para=%68%69", "a%0D%0Ab", "a\r\nb"},
      {"reply not encoded", "hi", "para=%68%69", "plain words", "plain words"},
      {"zero byte ends reply", "hi", "para=%68%69", std::string("%41\0%42", 7), "A"},
      {"four-byte character", "\x81\x30\x81\x30", "para=%C2%80", "%C2%80", "\x81\x30\x81\x30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::ResetControls();
    ChatServer server([&](const std::string&) { return test::OkReply(c.replyBody); });
    Send(server, c.input);
    memory::JoinStartedThreads();

    ASSERT_EQ(server.Bodies().size(), 1u) << "input: " << c.input;
    EXPECT_EQ(server.Bodies()[0], c.expectedBody) << "input: " << c.input;
    EXPECT_EQ(server.Requests()[0].rfind("POST /ajax.php HTTP/1.1\r\n", 0), 0u)
        << server.Requests()[0];
    // The transcript opens with an empty line and holds the message as typed.
    EXPECT_EQ(memory::TextOf(Control::kTranscript),
              UserEntry(c.input) + RobotEntry(c.expectedReply))
        << "input: " << c.input;
    EXPECT_EQ(memory::TextOf(Control::kInputBox), "") << "input: " << c.input;
    EXPECT_EQ(memory::TextOf(Control::kRelayBox), c.input) << "input: " << c.input;
    EXPECT_FALSE(memory::IsVisible(Control::kBusyPicture)) << "input: " << c.input;
    EXPECT_TRUE(memory::MessageBoxesShown().empty()) << "input: " << c.input;
  }
}

TEST_F(ChatExchangeTest, TheTranscriptLabelsAreTheseGbkBytes) {
  ChatServer server([](const std::string&) { return test::OkReply("%6F%6B"); });
  Send(server, "hi");
  memory::JoinStartedThreads();
  EXPECT_EQ(memory::TextOf(Control::kTranscript),
            "\r\n\x8C\xC5\xCB\xBF\xA3\xBAhi\r\n\r\nQuibo\xA3\xBAok\r\n");
}

TEST_F(ChatExchangeTest, AFailedRequestAppendsAnEmptyReplyAndHidesThePicture) {
  struct Case {
    const char* name;
    ServerReply reply;
    bool serviceGone;  // the port was just free and is closed again before the send
  } cases[] = {
      {"connection reset", {.bytes = "", .after = ServerReply::After::kReset}, false},
      {"garbage instead of http", {.bytes = "no http here\r\n\r\n"}, false},
      {"no service listening", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::ResetControls();
    auto server = std::make_unique<ChatServer>([&](const std::string&) { return c.reply; });
    test::SetChatServiceHost(server->HostAndPort());
    if (c.serviceGone) server.reset();
    SetText(Control::kInputBox, "hi");
    OnSendRequested();
    memory::JoinStartedThreads();
    EXPECT_EQ(memory::TextOf(Control::kTranscript), UserEntry("hi") + RobotEntry(""));
    EXPECT_EQ(memory::TextOf(Control::kInputBox), "");
    EXPECT_FALSE(memory::IsVisible(Control::kBusyPicture));
    EXPECT_EQ(memory::BusyCount(), 0);
  }
}

// The guard as a test plays it: it counts the questions, lets the first
// attempt go, lets the second go or not as the case says, and brings the
// service back by opening a server on the chosen socket.
struct PlayedGuard {
  std::atomic<int> asked{0};
  std::atomic<bool> secondMayGo{true};
  std::string socket;
  std::unique_ptr<test::LoopbackServer> broughtBack;
};
PlayedGuard g_played;

bool PlayedMaySend() {
  return ++g_played.asked == 1 || g_played.secondMayGo;
}

bool PlayedBringBack() {
  g_played.broughtBack = std::make_unique<test::LoopbackServer>(
      test::ReplyInTurn({test::OkReply("%6F%6B")}), test::OnUnixSocket{g_played.socket});
  return true;
}

// A socket service that was gone is brought back, and the guard is asked
// again before the message goes once more: a listener that took the place
// in between gets nothing.
TEST_F(ChatExchangeTest, TheGuardIsAskedBeforeTheRetryToo) {
  test::TestFolder folder;
  ASSERT_TRUE(folder.Made());
  g_played.socket = folder.Path("robot.sock");
  UseChatServiceUrl("http://localhost/ajax.php");
  UseChatServiceSocket(g_played.socket);
  GuardService({.maySend = &PlayedMaySend, .broughtBack = &PlayedBringBack});
  const struct {
    const char* name;
    bool secondMayGo;
    Text answer;
    std::size_t requests;
  } cases[] = {{"the service back is the user's", true, "ok", 1},
               {"another user's program listens by then", false, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory::ResetControls();
    g_played.asked = 0;
    g_played.secondMayGo = c.secondMayGo;
    g_played.broughtBack.reset();
    SetText(Control::kInputBox, "hi");
    OnSendRequested();
    memory::JoinStartedThreads();
    EXPECT_EQ(g_played.asked, 2);
    EXPECT_EQ(memory::TextOf(Control::kTranscript), UserEntry("hi") + RobotEntry(c.answer));
    ASSERT_TRUE(g_played.broughtBack);
    EXPECT_EQ(g_played.broughtBack->Requests().size(), c.requests);
  }
  g_played.broughtBack.reset();
  GuardService({});
  UseChatServiceSocket("");
  UseChatServiceUrl("");
}

TEST_F(ChatExchangeTest, AnEmptyInputShowsTheMessageBoxAndChangesNothing) {
  ChatServer server;
  Send(server, "");
  memory::JoinStartedThreads();
  const auto boxes = memory::MessageBoxesShown();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, Gbk("说点什么吧！"));
  EXPECT_EQ(boxes[0].caption, Gbk("提示"));
  EXPECT_EQ(memory::ThreadsStarted(), 0);
  EXPECT_EQ(memory::TextOf(Control::kTranscript), "");
  EXPECT_FALSE(memory::IsVisible(Control::kBusyPicture));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChatExchangeTest, EachSendTakesTheTextTheBoxHeldAtThatMoment) {
  // Workers that have not started yet (a busy machine) must not change what
  // each send carries: the first message is taken at its send, text typed
  // afterwards is the next message, and a send that finds the box emptied
  // by the one before it has nothing to send.
  struct Case {
    const char* name;
    std::vector<Text> typedBeforeEachSend;
    std::vector<std::string> expectedBodies;  // in any order: the workers race
    std::size_t emptyInputBoxes;
  } cases[] = {
      {"two messages", {"first", "second"}, {"para=%66%69%72%73%74", "para=%73%65%63%6F%6E%64"}, 0},
      {"enter twice", {"hi", ""}, {"para=%68%69"}, 1},
      {"three, the middle one empty", {"a", "", "b"}, {"para=%61", "para=%62"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::ResetControls();
    ChatServer server;
    test::SetChatServiceHost(server.HostAndPort());
    memory::SetHoldThreads(true);
    for (const Text& typed : c.typedBeforeEachSend) {
      AppendText(Control::kInputBox, typed);
      OnSendRequested();
      EXPECT_EQ(memory::TextOf(Control::kInputBox), "") << "after sending: " << typed;
    }
    memory::ReleaseHeldThreads();
    memory::JoinStartedThreads();

    std::vector<std::string> bodies = server.Bodies();
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, c.expectedBodies);
    EXPECT_EQ(memory::MessageBoxesShown().size(), c.emptyInputBoxes);
    const Text transcript = memory::TextOf(Control::kTranscript);
    for (const Text& typed : c.typedBeforeEachSend) {
      if (typed.empty()) continue;
      EXPECT_EQ(Count(transcript, UserEntry(typed)), 1) << typed << " in " << transcript;
      EXPECT_EQ(Count(transcript, RobotEntry(typed)), 1) << typed << " in " << transcript;
    }
    EXPECT_EQ(memory::BusyCount(), 0);
  }
}

TEST_F(ChatExchangeTest, OverlappingExchangesEachSendAndShowTheirOwnMessage) {
  ChatServer server;
  server.HoldReplies();
  Send(server, "one");
  ASSERT_TRUE(server.WaitForRequests(1));
  Send(server, "two");
  ASSERT_TRUE(server.WaitForRequests(2));
  server.ReleaseReply(1);
  server.ReleaseReply(0);
  memory::JoinStartedThreads();

  std::vector<std::string> bodies = server.Bodies();
  EXPECT_EQ(bodies, (std::vector<std::string>{"para=%6F%6E%65", "para=%74%77%6F"}));
  const Text transcript = memory::TextOf(Control::kTranscript);
  EXPECT_EQ(Count(transcript, UserEntry("one")), 1) << transcript;
  EXPECT_EQ(Count(transcript, UserEntry("two")), 1) << transcript;
  EXPECT_EQ(Count(transcript, RobotEntry("one")), 1) << transcript;
  EXPECT_EQ(Count(transcript, RobotEntry("two")), 1) << transcript;
  EXPECT_EQ(memory::TextOf(Control::kInputBox), "");
}

TEST_F(ChatExchangeTest, TheBusyPictureShowsUntilTheLastExchangeEnds) {
  ChatServer server;
  server.HoldReplies();
  Send(server, "one");
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(memory::IsVisible(Control::kBusyPicture));
  Send(server, "two");
  ASSERT_TRUE(server.WaitForRequests(2));

  server.ReleaseReply(0);
  // The first exchange has ended (its reply is in and it has let go of the
  // picture); the second is still out.
  ASSERT_TRUE(memory::WaitUntil([] {
    return Count(memory::TextOf(Control::kTranscript), RobotEntry("one")) == 1 &&
           memory::BusyCount() == 1;
  }));
  EXPECT_TRUE(memory::IsVisible(Control::kBusyPicture));

  server.ReleaseReply(1);
  memory::JoinStartedThreads();
  EXPECT_FALSE(memory::IsVisible(Control::kBusyPicture));
  EXPECT_EQ(memory::BusyCount(), 0);
}

TEST_F(ChatExchangeTest, WhenNoThreadCanStartNothingChanges) {
  ChatServer server;
  memory::SetThreadsAvailable(false);
  Send(server, "hi");
  EXPECT_EQ(memory::TextOf(Control::kInputBox), "hi");
  EXPECT_EQ(memory::TextOf(Control::kTranscript), "");
  EXPECT_FALSE(memory::IsVisible(Control::kBusyPicture));
  EXPECT_TRUE(memory::MessageBoxesShown().empty());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChatExchangeTest, WindowCreationSkinsAndRegistersEnterForTheLabel) {
  OnWindowCreated();
  EXPECT_EQ(memory::SkinSchemes(), std::vector<int>{2});
  const auto hotkeys = memory::HotkeyRegistrations();
  ASSERT_EQ(hotkeys.size(), 1u);
  EXPECT_EQ(hotkeys[0].window, WindowHandle(Control::kWindow));
  EXPECT_EQ(hotkeys[0].target, WindowHandle(Control::kHotkeyLabel));
  EXPECT_EQ(hotkeys[0].modifiers, 0);
  EXPECT_EQ(hotkeys[0].key, 13);
}

TEST_F(ChatExchangeTest, TheUrlIsTheHostsAjaxPage) {
  test::SetChatServiceHost("127.0.0.1:4321");
  EXPECT_EQ(ChatServiceUrl(), "http://127.0.0.1:4321/ajax.php");
}

TEST_F(ChatExchangeTest, GrowingTextsShowWhatTheirScriptsSay) {
  for (const test::GrowingCase& c : test::GrowingTextCases()) {
    memory::ResetControls();
    test::RunGrowingSteps(c.steps);
    EXPECT_EQ(memory::TextOf(Control::kTranscript), c.shown) << c.name;
  }
}

// The transcript after one exchange of "hi" whose answer is `reply`.
Text TranscriptAfter(const ServerReply& reply) {
  memory::ResetControls();
  ChatServer server([&](const std::string&) { return reply; });
  test::SetChatServiceHost(server.HostAndPort());
  SetText(Control::kInputBox, "hi");
  OnSendRequested();
  memory::JoinStartedThreads();
  return memory::TextOf(Control::kTranscript);
}

TEST_F(ChatExchangeTest, AStreamedAnswerShowsAsItArrivesAndEndsAsIfSentWhole) {
  const std::vector<std::string> chunks = {"%E4%BD%A0%E5%A5%BD", "%EF%BC%8C%E6%88%91%E6", "%98%AF"};
  const std::string utf8 = "Content-Type: text/plain; charset=utf-8\r\n";
  ServerReply streamed = test::ChunkedReply(chunks, utf8);
  // Before each further chunk leaves, the transcript shows the answer so far,
  // with the busy picture still up and no closing break.
  const Text label = Gbk("\r\nQuibo：");
  const Text shownBefore[] = {label + Gbk("你"), label + Gbk("你好，我")};
  // Set on the server's thread.
  std::atomic<bool> seen[2] = {false, false};
  for (std::size_t i = 0; i < 2; ++i) {
    streamed.pieces[i + 1].before = [&, i] {
      const Text expected = UserEntry("hi") + shownBefore[i];
      seen[i] = memory::WaitUntil([&] {
        return memory::TextOf(Control::kTranscript) == expected && memory::BusyCount() == 1;
      });
    };
  }
  const Text whole = TranscriptAfter(test::OkReply(chunks[0] + chunks[1] + chunks[2], utf8));
  EXPECT_EQ(whole, UserEntry("hi") + RobotEntry(Gbk("你好，我是")));
  EXPECT_EQ(TranscriptAfter(streamed), whole);
  EXPECT_TRUE(seen[0] && seen[1]);
  EXPECT_EQ(memory::BusyCount(), 0);
}

TEST_F(ChatExchangeTest, AnyBodyInAnyChunksEndsAsTheSameBodySentWhole) {
  // Encoded text with the odd broken escape, stray bytes and a zero byte.
  const std::string parts[] = {"%E4%BD%A0", "%F0%9F%98%80", "%65%CC%81",    "%", "%4",
                               "%0D%0A",    "plain ",       "\xE4\xBD\xA0", "+", "%C3%A9"};
  std::mt19937 rng(20);
  for (int round = 0; round < 20; ++round) {
    std::string body;
    for (int i = 0, n = 1 + int(rng() % 12); i < n; ++i) body += parts[rng() % std::size(parts)];
    if (round % 5 == 4) body.insert(rng() % body.size(), 1, '\0');
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t size = 1 + rng() % 9;
      chunks.push_back(body.substr(at, size));
      at += size;
    }
    const std::string headers = round % 2 == 0 ? "Content-Type: text/plain; charset=utf-8\r\n" : "";
    EXPECT_EQ(TranscriptAfter(test::ChunkedReply(chunks, headers)),
              TranscriptAfter(test::OkReply(body, headers)))
        << PercentEncode(body) << " in " << chunks.size() << " chunks";
  }
}

TEST_F(ChatExchangeTest, AStreamCutShortShowsWhatArrived) {
  ServerReply cut = test::ChunkedReply({"%E4%BD%A0%E5%A5", "%BD"});
  cut.pieces.resize(1);
  cut.after = ServerReply::After::kReset;
  EXPECT_EQ(TranscriptAfter(cut), TranscriptAfter(test::OkReply("%E4%BD%A0%E5%A5")));
}

// Two streamed answers at once: each chunk leaves only once the other
// answer's chunk before it shows, so their parts alternate.
TEST_F(ChatExchangeTest, TwoStreamedAnswersGrowEachInItsOwnEntry) {
  const std::map<std::string, std::vector<std::string>> chunks = {
      {"para=%6F%6E%65", {"one-1 ", "one-2 ", "one-3"}},
      {"para=%74%77%6F", {"two-1 ", "two-2 ", "two-3"}}};
  auto shows = [](const std::string& text) {
    return memory::WaitUntil(
        [&] { return memory::TextOf(Control::kTranscript).find(text) != Text::npos; });
  };
  std::atomic<int> waitsMet{0};
  ChatServer server([&](const std::string& body) {
    const bool first = body == "para=%6F%6E%65";
    ServerReply reply = test::ChunkedReply(chunks.at(body));
    for (int i = 1; i < 3; ++i) {
      // Chunk i of the first answer waits for chunk i - 1 of the second
      // ("two-<i>"), which waits for chunk i - 1 of the first.
      const std::string other = first ? "two-" + std::to_string(i) : "one-" + std::to_string(i + 1);
      reply.pieces[i].before = [&, other] {
        if (shows(other)) ++waitsMet;
      };
    }
    return reply;
  });
  Send(server, "one");
  ASSERT_TRUE(shows("Quibo\xA3\xBAone-1"));
  Send(server, "two");
  memory::JoinStartedThreads();
  EXPECT_EQ(memory::TextOf(Control::kTranscript),
            UserEntry("one") + RobotEntry("one-1 one-2 one-3") + UserEntry("two") +
                RobotEntry("two-1 two-2 two-3"));
  EXPECT_EQ(waitsMet.load(), 4);
}

// What the history hears: each entry once, the answer when it is whole.
struct Heard {
  std::mutex lock;
  std::vector<std::pair<Speaker, Text>> entries;
};
Heard& TheHeard() {
  static Heard heard;
  return heard;
}
void Hear(Speaker who, const Text& text, std::int64_t, const Text&) {
  std::lock_guard guard(TheHeard().lock);
  TheHeard().entries.emplace_back(who, text);
}

TEST_F(ChatExchangeTest, TheHistoryHearsAStreamedAnswerOnceWhenItIsWhole) {
  WatchTranscript(&Hear);
  (void)TranscriptAfter(test::ChunkedReply({"%41", "%42", "%43"}));
  WatchTranscript(nullptr);
  std::lock_guard guard(TheHeard().lock);
  EXPECT_EQ(TheHeard().entries, (std::vector<std::pair<Speaker, Text>>{{Speaker::kUser, "hi"},
                                                                       {Speaker::kRobot, "ABC"}}));
}

}  // namespace
}  // namespace quibo
