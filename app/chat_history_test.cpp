// The transcript and the history file together: exchanges against a
// loopback chat service with the in-memory controls, stored in a real
// SQLite file, put back and printed.
#include "app/chat_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "app/chat.h"
#include "app/controls.h"
#include "app/history/history_store.h"
#include "app/testing/chat_server.h"
#include "app/testing/history_files.h"
#include "app/testing/memory_controls.h"
#include "app/testing/test_chat_service.h"
#include "text/encodings.h"

namespace quibo {
namespace {

using namespace std::chrono_literals;
using test::ChatServer;

// What a stream written by a command holds.
class CapturedFile {
 public:
  // std::tmpfile opens an unnamed temporary file for both writing and reading, and it is removed
  // when fclose runs in the destructor. A command can therefore write to get() and the test can
  // read back what it wrote.
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  // Flushes first so that buffered writes reach the file, rewinds to the start, then reads
  // 4096-byte blocks until fread returns 0. The stream is left at its end, so any later write is
  // appended after what was read.
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class ChatHistoryTest : public testing::Test {
 protected:
  // The commands print local time, so TZ=UTC with tzset makes the times printed for
  // WriteKnownHistory's fixed instants come out as known UTC strings.
  void SetUp() override {
    memory::ResetControls();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // Starts a history that neither stores nor restores, on a name no test uses, before the
    // controls are cleared for the next test.
    StartChatHistory({.path = folder_.Path("unused"), .store = false, .restore = false});
    memory::ResetControls();
  }

  // Sends each of `messages` in turn, each answered before the next.
  static void Exchange(const std::vector<Text>& messages) {
    // JoinStartedThreads waits for each send's worker before the next message is set. The
    // exchanges are therefore answered one at a time, in the order given.
    for (const Text& message : messages) {
      SetText(Control::kInputBox, message);
      OnSendRequested();
      memory::JoinStartedThreads();
    }
  }

  // The "data/quibo" folders do not exist until a test or the history makes them. The tests that
  // expect no file check for "data" itself.
  std::string Path() const { return folder_.Path("data/quibo/history.sqlite3"); }

  TestFolder folder_;
};

// The fourth exchange goes to a server that resets the connection. Its robot entry is stored with
// empty text, still as exchange 4.
TEST_F(ChatHistoryTest, StoresEachKindOfEntryAndRestoresTheTranscriptByteForByte) {
  const Text chinese = Utf8ToGbk("今天天气很好");
  std::string transcript;
  {
    StartChatHistory({.path = Path(), .store = true, .restore = false});
    ChatServer server;  // echoes the message
    test::SetChatServiceHost(server.HostAndPort());
    Exchange({"hi", chinese, "two\r\nlines"});
    ChatServer refusing([](const std::string&) {
      return test::ServerReply{.bytes = "", .after = test::ServerReply::After::kReset};
    });
    test::SetChatServiceHost(refusing.HostAndPort());
    Exchange({"lost"});
    transcript = memory::TextOf(Control::kTranscript);
    // True means every entry so far was committed within 20 s, so the read-only open below sees
    // all eight.
    ASSERT_TRUE(FinishChatHistory(20s));
  }
  // Read-only, so checking the file neither creates nor changes it.
  const auto opened = history::Store::Open(Path(), history::OpenMode::kReadOnly);
  ASSERT_TRUE(opened.store) << opened.error;
  const auto entries = opened.store->LastSession();
  const struct {
    Speaker who;
    Text text;
    std::int64_t exchange;
  } expected[] = {
      {Speaker::kUser, "hi", 1},           {Speaker::kRobot, "hi", 1},
      {Speaker::kUser, chinese, 2},        {Speaker::kRobot, chinese, 2},
      {Speaker::kUser, "two\r\nlines", 3}, {Speaker::kRobot, "two\r\nlines", 3},
      {Speaker::kUser, "lost", 4},         {Speaker::kRobot, "", 4},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  std::int64_t previousTime = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(entries[i].who, expected[i].who);
    EXPECT_EQ(entries[i].text, expected[i].text);
    // Numbers are taken relative to the first entry, so only that they run 1 to 4 is checked, not
    // where they start.
    EXPECT_EQ(entries[i].exchange - entries[0].exchange + 1, expected[i].exchange);
    // rfind at position 0 is a prefix test: each stored service URL starts with the loopback
    // address.
    EXPECT_EQ(entries[i].serviceUrl.rfind("http://127.0.0.1:", 0), 0u) << entries[i].serviceUrl;
    EXPECT_GE(entries[i].atMs, previousTime);
    previousTime = entries[i].atMs;
  }
  // The last entry's time lies within one minute of now.
  EXPECT_LE(std::abs(previousTime - history::NowMs()), 60'000);

  // The next run, restoring: the transcript before the first send is
  // exactly the last one.
  memory::ResetControls();
  // The controls were just reset, so the transcript is empty and RestoreTranscript alone must
  // rebuild it from the stored entries.
  StartChatHistory({.path = Path(), .store = true, .restore = true});
  RestoreTranscript();
  EXPECT_EQ(memory::TextOf(Control::kTranscript), transcript);
}

// The window shows an entry up to its first zero byte, where its text ends.
// A restored transcript shows each entry so, and every entry after it.
TEST_F(ChatHistoryTest, AnEntryWithAZeroByteIsRestoredAsItWasShown) {
  {
    // Opened with the default mode and written directly, without the chat, so an entry can hold
    // bytes the chat would not produce.
    history::Opened opened = history::Store::Open(Path());
    ASSERT_TRUE(opened.store) << opened.error;
    const auto entry = [](Speaker who, Text text) {
      return history::Entry{.who = who,
                            .atMs = 1,
                            .text = std::move(text),
                            .serviceUrl = "u",
                            .exchange = 1,
                            .utf8 = {}};
    };
    // Append reports failure as an error string, which is empty on success. The middle text is 8
    // bytes with a zero at index 3.
    ASSERT_EQ(opened.store
                  ->Append(std::vector{entry(Speaker::kUser, "hi"),
                                       entry(Speaker::kRobot, Text("cut\0here", 8)),
                                       entry(Speaker::kUser, "after")})
                  .error,
              "");
  }
  StartChatHistory({.path = Path(), .store = true, .restore = true});
  RestoreTranscript();
  // The robot entry is shown as "cut" only, and its closing "\r\n" is cut away with the rest. The
  // next entry's leading "\r\n" follows directly after "cut".
  EXPECT_EQ(memory::TextOf(Control::kTranscript),
            "\r\n\x8C\xC5\xCB\xBF\xA3\xBAhi\r\n"  // \r\n屌丝：hi\r\n
            "\r\nQuibo\xA3\xBA"
            "cut"
            "\r\n\x8C\xC5\xCB\xBF\xA3\xBA"
            "after\r\n");
}

TEST_F(ChatHistoryTest, WithoutRestoreTheTranscriptStartsEmpty) {
  StartChatHistory({.path = Path(), .store = true, .restore = false});
  ChatServer server;
  test::SetChatServiceHost(server.HostAndPort());
  Exchange({"hi"});
  ASSERT_TRUE(FinishChatHistory(20s));
  memory::ResetControls();
  // The file now holds a run with "hi", yet restore=false leaves the transcript empty after
  // RestoreTranscript.
  StartChatHistory({.path = Path(), .store = true, .restore = false});
  RestoreTranscript();
  EXPECT_EQ(memory::TextOf(Control::kTranscript), "");
}

TEST_F(ChatHistoryTest, NoHistoryStoresNothingAndCreatesNoFile) {
  // restore=true without store still opens nothing: the folder check below shows the file was
  // never made.
  StartChatHistory({.path = Path(), .store = false, .restore = true});
  ChatServer server;
  test::SetChatServiceHost(server.HostAndPort());
  Exchange({"hi"});
  EXPECT_TRUE(FinishChatHistory(20s));
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("data")));
}

TEST_F(ChatHistoryTest, AHistoryThatCannotBeUsedLeavesTheExchangeWorking) {
  // A file of a later quibo: refused, kept, and the chat goes on.
  std::filesystem::create_directories(folder_.Path("data/quibo"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  testing::internal::CaptureStderr();
  StartChatHistory({.path = Path(), .store = true, .restore = false});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("quibo: history is off for this run: ", 0), 0u) << said;
  // Exactly one line on stderr, and it begins with the prefix checked above.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  ChatServer server;
  test::SetChatServiceHost(server.HostAndPort());
  Exchange({"hi"});
  EXPECT_EQ(memory::TextOf(Control::kTranscript),
            TranscriptEntry(Speaker::kUser, "hi") + TranscriptEntry(Speaker::kRobot, "hi"));
}

// A history of two runs at known times (UTC, as the fixture sets TZ).
void WriteKnownHistory(const std::string& path) {
  // Texts are written as GBK, the way the chat stores them, and utf8 is left empty.
  auto entry = [](Speaker who, const std::string& utf8, std::int64_t exchange, std::int64_t atMs) {
    return history::Entry{.who = who,
                          .atMs = atMs,
                          .text = Utf8ToGbk(utf8),
                          .serviceUrl = "http://x/ajax.php",
                          .exchange = exchange,
                          .utf8 = {}};
  };
  const std::int64_t t = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
  {
    auto first = history::Store::Open(path).store;
    ASSERT_TRUE(first);
    ASSERT_EQ(first
                  ->Append(std::vector{entry(Speaker::kUser, "你好", 1, t),
                                       entry(Speaker::kRobot, "你好呀", 1, t + 1000)})
                  .error,
              "");
  }
  auto second = history::Store::Open(path).store;
  ASSERT_TRUE(second);
  ASSERT_EQ(second
                ->Append(std::vector{entry(Speaker::kUser, "今天天气很好", 1, t + 60'000),
                                     entry(Speaker::kRobot, "a\r\nb", 1, t + 61'000)})
                .error,
            "");
}

TEST_F(ChatHistoryTest, TheHistoryAndSearchCommandsPrintEntriesWithTheirTimes) {
  std::filesystem::create_directories(folder_.Path("data/quibo"));
  WriteKnownHistory(Path());
  // The times work out as follows: t is 22:13:20, t+1000 is 22:13:21, t+60'000 is 22:14:20 and
  // t+61'000 is 22:14:21. "a\r\nb" prints its second line indented by four spaces.
  const std::string all =
      "2023-11-14 22:13:20 屌丝：你好\n"
      "2023-11-14 22:13:21 Quibo：你好呀\n"
      "2023-11-14 22:14:20 屌丝：今天天气很好\n"
      "2023-11-14 22:14:21 Quibo：a\n    b\n";
  const struct {
    const char* what;
    std::function<int(std::FILE*, std::FILE*)> command;
    std::string out;
  } cases[] = {
      {"last 20", [&](auto out, auto err) { return PrintLastExchanges(Path(), 20, out, err); },
       all},
      {"last 1", [&](auto out, auto err) { return PrintLastExchanges(Path(), 1, out, err); },
       all.substr(all.find("2023-11-14 22:14:20"))},
      {"search a short word",
       [&](auto out, auto err) { return PrintSearch(Path(), "天气", 20, out, err); },
       "2023-11-14 22:14:20 屌丝：今天天气很好\n"},
      {"search a long word",
       [&](auto out, auto err) { return PrintSearch(Path(), "你好呀", 20, out, err); },
       "2023-11-14 22:13:21 Quibo：你好呀\n"},
      {"search two words",
       [&](auto out, auto err) { return PrintSearch(Path(), "你 呀", 20, out, err); },
       "2023-11-14 22:13:21 Quibo：你好呀\n"},
      {"search, nothing found",
       [&](auto out, auto err) { return PrintSearch(Path(), "明天", 20, out, err); }, ""},
  };
  for (const auto& c : cases) {
    CapturedFile out, err;
    // Every case exits 0 and writes nothing to err, including a search that finds nothing.
    EXPECT_EQ(c.command(out.get(), err.get()), 0) << c.what;
    EXPECT_EQ(out.Text(), c.out) << c.what;
    EXPECT_EQ(err.Text(), "") << c.what;
  }
}

TEST_F(ChatHistoryTest, ForgetAsksFirstAndDeletesOnlyOnYes) {
  std::filesystem::create_directories(folder_.Path("data/quibo"));
  const struct {
    const char* answer;
    bool ask;
    int code;
    bool deleted;
  } cases[] = {
      {"", true, 1, false},     {"n\n", true, 1, false}, {"no\n", true, 1, false},
      {"yes\n", true, 0, true}, {"y\n", true, 0, true},  {"", false, 0, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string("answer \"") + c.answer + "\", ask " + (c.ask ? "1" : "0");
    // The file is removed before it is rewritten, because opening an existing file adds entries.
    // Each case therefore starts from the same two runs.
    std::filesystem::remove(Path());
    WriteKnownHistory(Path());
    CapturedFile in, out, err;
    std::fputs(c.answer, in.get());
    // Rewound so that ForgetHistory reads the answer from its start.
    std::rewind(in.get());
    EXPECT_EQ(ForgetHistory(Path(), c.ask, in.get(), err.get()), c.code) << what;
    // The prompt on err carries "[y/N]" exactly when the case asks.
    EXPECT_EQ(err.Text().find("[y/N]") != std::string::npos, c.ask) << what << err.Text();
    // Deletion is checked through the history command: an empty output means the entries are gone.
    EXPECT_EQ(PrintLastExchanges(Path(), 20, out.get(), err.get()), 0) << what;
    EXPECT_EQ(out.Text().empty(), c.deleted) << what;
  }
}

TEST_F(ChatHistoryTest, CommandsWithoutAHistoryFileSaySoAndCreateNothing) {
  CapturedFile out, err;
  EXPECT_EQ(PrintLastExchanges(Path(), 20, out.get(), err.get()), 0);
  EXPECT_EQ(PrintSearch(Path(), "x", 20, out.get(), err.get()), 0);
  // ask is false, so stdin is never read.
  EXPECT_EQ(ForgetHistory(Path(), false, stdin, err.get()), 0);
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(err.Text().find("no history"), std::string::npos) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("data")));
}

// The exchanging process of the kill test: `count` exchanges one after the
// other against the service at `host`, each reported on `report` with the
// monotonic time its robot entry joined the transcript.
[[noreturn]] void ExchangeUntilKilled(const std::string& path, int portPipe, int report,
                                      int count) {
  char host[64] = "";
  // At most 63 bytes are read. The host is built from `got`, not from a terminator, and exit code
  // 3 means the parent sent nothing.
  const ssize_t got = read(portPipe, host, sizeof host - 1);
  if (got <= 0) _exit(3);
  test::SetChatServiceHost(std::string(host, static_cast<std::size_t>(got)));
  memory::ResetControls();
  // The forked child stores into the same file the parent reads after the kill.
  StartChatHistory({.path = path, .store = true, .restore = false});
  for (int i = 0; i < count; ++i) {
    SetText(Control::kInputBox, std::string("m").append(std::to_string(i)));
    OnSendRequested();
    memory::JoinStartedThreads();
    // Each report is 16 bytes: the exchange index, then the steady-clock milliseconds. Exit code 4
    // marks a short write.
    const std::int64_t done[2] = {
        i, std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1)};
    if (write(report, done, sizeof done) != sizeof done) _exit(4);
  }
  // Reached only when all exchanges ran. The parent then fails its WIFSIGNALED check.
  _exit(0);
}

TEST_F(ChatHistoryTest, KillingTheProcessMidwayLosesNoEntryOlderThanASecond) {
  // More than a loaded machine gets through before the kill, 1.5 s in.
  constexpr int kExchanges = 100'000;
  std::filesystem::create_directories(folder_.Path("data/quibo"));
  int portPipe[2], report[2];
  ASSERT_EQ(pipe(portPipe), 0);
  ASSERT_EQ(pipe(report), 0);
  // The server is created after the fork, in the parent only, and the child learns its host
  // through portPipe.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) ExchangeUntilKilled(Path(), portPipe[0], report[1], kExchanges);
  // The parent closes its copy of the write end, so read returns 0 once the child is gone instead
  // of blocking.
  close(report[1]);
  ChatServer server;
  const std::string host = server.HostAndPort();
  ASSERT_EQ(write(portPipe[1], host.data(), host.size()), static_cast<ssize_t>(host.size()));
  // Kill it once it has been exchanging for a while, in the middle of it.
  std::vector<std::int64_t> doneAt;  // by exchange, in ms of the monotonic clock
  std::int64_t done[2];
  // Reads reports until one lands 1500 ms after the first. For example, a first report at 1000 and
  // one at 2500 end the loop.
  while (read(report[0], done, sizeof done) == sizeof done) {
    doneAt.push_back(done[1]);
    if (done[1] - doneAt.front() >= 1500) break;
  }
  const std::int64_t killedAt =
      std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1);
  // SIGKILL gives the child no chance to call FinishChatHistory, so only what was already
  // committed remains.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(report[0]);
  close(portPipe[0]);
  close(portPipe[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed; status " << status;
  // More than 10 exchanges must have ended before the kill, and not all of them.
  ASSERT_GT(doneAt.size(), 10u);
  ASSERT_LT(doneAt.size(), static_cast<std::size_t>(kExchanges)) << "all ended before the kill";

  const auto opened = history::Store::Open(Path(), history::OpenMode::kReadOnly);
  ASSERT_TRUE(opened.store) << opened.error;
  std::set<std::string> stored;
  for (const auto& entry : opened.store->LastSession()) {
    // The echo server answers "m<i>" with the same text, so both entries of exchange i share it
    // and are told apart by speaker.
    stored.insert((entry.who == Speaker::kUser ? "user " : "robot ") + entry.text);
  }
  int checked = 0;
  for (std::size_t i = 0; i < doneAt.size(); ++i) {
    // doneAt rises, so the loop stops at the first exchange finished within the last second before
    // killedAt. With killedAt at 5000, an exchange done at 4000 is still checked and one at 4001
    // is not.
    if (doneAt[i] > killedAt - 1000) break;
    ++checked;
    const std::string message = std::string("m").append(std::to_string(i));
    EXPECT_TRUE(stored.count("user " + message)) << message << " lost";
    EXPECT_TRUE(stored.count("robot " + message)) << "the answer to " << message << " lost";
  }
  // The kill must leave at least one exchange older than a second to check.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quibo
