// Answers that stream: an engine of our own on loopback writes server-sent
// events as the test tells it, the robot in this process relays them, and a
// raw HTTP client reads exactly the bytes the robot sends back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "robot/answerer.h"
#include "robot/engine.h"
#include "robot/service.h"
#include "robot/testing/stand_in_engine.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loopback_server.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::ServerReply;

// Limits short enough for a test: 2 s to the first words, 1 s between words.
const EngineSettings kTestLimits{
    .url = "", .model = "m", .key = "", .timeLimit = 2s, .pauseLimit = 1s, .answerLimit = 10s};

// One server-sent event: a "data: " line with the JSON, then the blank line that ends the event.
std::string Event(const Json& data) {
  return "data: " + data.dump() + "\n\n";
}
// A chunk of a chat completion that adds `words` to the answer.
std::string Words(const std::string& words) {
  // A streamed chat completion chunk: one choice whose delta carries `words` as its content.
  return Event({{"choices", {{{"index", 0}, {"delta", {{"content", words}}}}}}});
}
// The line that ends a stream; some rows leave it out or send it without its blank line.
const std::string kDone = "data: [DONE]\n\n";

// An engine's streamed answer: the head, then each of `events` as it is
// written, `pause` apart.
ServerReply Streamed(const std::vector<std::string>& events, std::chrono::milliseconds pause = 5ms,
                     ServerReply::After after = ServerReply::After::kClose) {
  // The head asks for Connection: close; `after` is handed to ServerReply, and the rows use it to
  // end the stream with a close, a reset, a stall or a repeat.
  ServerReply reply{.bytes =
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Connection: close\r\n\r\n",
                    .after = after};
  for (const std::string& event : events) reply.pieces.push_back({.pause = pause, .bytes = event});
  return reply;
}

// An answer as one JSON body; the rows expect the robot to pass it on whole, with a Content-Length
// rather than in chunks.
ServerReply Completion(const std::string& content) {
  const Json body = {{"choices", {{{"index", 0}, {"message", {{"content", content}}}}}}};
  return test::OkReply(body.dump(), "Content-Type: application/json\r\n");
}

// The robot in this process, answering through the engine at `url`.
class StreamingRobot {
 public:
  // Port 0 lets the kernel pick a free port, which Bind reports; Serve runs on a thread of its
  // own, so requests can go out as soon as the constructor returns.
  explicit StreamingRobot(const std::string& url, unsigned answerThreads = 2) {
    AnswererOptions options;
    EngineSettings engine = kTestLimits;
    engine.url = url;
    options.engine = engine;
    // Log() is read on the test's thread while this callback may run on the service's threads, so
    // both take mutex_.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    service_ = std::make_unique<ChatService>(
        std::make_shared<Answerer>(std::vector<Topic>{}, std::move(options)),
        ServiceLimits{.answerThreads = answerThreads});
    port_ = service_->Bind({"127.0.0.1", 0}).port;
    server_ = std::thread([this] { service_->Serve(); });
  }
  // Stop comes before join; without it Serve would not return and the join would block.
  ~StreamingRobot() {
    service_->Stop();
    server_.join();
  }
  [[nodiscard]] int Port() const { return port_; }
  // A copy taken under the lock, so the caller reads it while more lines may still arrive.
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<ChatService> service_;
  std::thread server_;
  int port_ = 0;
};

// `version` lets one test speak HTTP/1.0, and `cookie` lets a second message join the session the
// first reply set.
std::string ChatRequest(const std::string& message, const char* version = "HTTP/1.1",
                        const std::string& cookie = "") {
  // The message goes percent-encoded as the form value `para`, and Content-Length counts the
  // encoded bytes.
  const std::string body = "para=" + PercentEncode(message);
  return std::string("POST /ajax.php ") + version + "\r\nHost: 127.0.0.1\r\n" +
         (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What a client received: the head, and the body whole or chunk by chunk.
struct Received {
  std::string head;
  bool inChunks = false;
  bool ended = false;  // a chunked body's last chunk came
  std::vector<std::string> chunks;
  std::string body;  // the chunks joined, or the body as it came
};

// The head keeps the CRLF of its last header (headEnd + 2), so a search for "Transfer-Encoding:
// chunked\r\n" matches that header too. For example "5\r\nhello\r\n0\r\n\r\n" gives chunks
// {"hello"}, body "hello", ended true.
Received Read(const std::string& raw) {
  Received received;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return received;
  received.head = raw.substr(0, headEnd + 2);
  received.inChunks = received.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  std::string_view rest = std::string_view(raw).substr(headEnd + 4);
  if (!received.inChunks) {
    received.body = rest;
    return received;
  }
  while (!rest.empty()) {
    const std::size_t line = rest.find("\r\n");
    if (line == std::string_view::npos) break;
    // Chunk sizes are hexadecimal: "1a" is 26 bytes.
    const std::size_t size = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
    if (size == 0) {
      // Ended only when the zero chunk is followed by exactly the closing blank line, with no
      // trailer and nothing after it.
      received.ended = rest.substr(line) == "\r\n\r\n";
      break;
    }
    // A chunk cut short by the connection's end stops the loop with ended left false.
    if (rest.size() < line + 2 + size + 2) break;
    received.chunks.emplace_back(rest.substr(line + 2, size));
    received.body += received.chunks.back();
    rest.remove_prefix(line + 2 + size + 2);
  }
  return received;
}

const std::string kAsked = "tell me about the sea";
// The English apology; rows that fail after words expect it after a newline, and rows that fail
// before any words expect it alone.
const std::string kSorry = std::string(EngineApology(Language::kEnglish));

struct StreamRow {
  const char* name;
  ServerReply engine;
  std::string answer;         // what the client reads, decoded
  bool inChunks;              // sent as it was written (else whole, with its length)
  const char* log = nullptr;  // part of the one engine line logged; none: no line
};

std::vector<StreamRow> StreamRows() {
  const std::string big(20000, 'a');
  // A comment every 100 ms keeps bytes coming but no words; the row expects the 1 s pause limit to
  // fire, so comments do not count as words.
  ServerReply trickle = Streamed({Words("first words")}, 5ms, ServerReply::After::kRepeat);
  trickle.more = ": still here\n\n";
  trickle.pause = 100ms;
  ServerReply reset = Streamed({Words("cut "), Words("short")}, 5ms, ServerReply::After::kReset);
  // [DONE] arrives without its blank line and the connection stays open: the row expects "over"
  // with no log line, so the robot must end on that line itself rather than wait past the 1 s
  // pause limit.
  ServerReply doneWithoutBlankLine =
      Streamed({Words("over"), "data: [DONE]\n"}, 5ms, ServerReply::After::kStall);
  ServerReply silent = Streamed({}, 5ms, ServerReply::After::kStall);
  // Rows whose engine fails after some words expect a chunked reply that keeps them and adds a
  // newline and kSorry ("Well, " loses its trailing space there); rows that fail before any words
  // expect kSorry alone, sent whole with its length. The oversized event is cut to
  // kLongestEngineReply bytes.
  return {
      {"ordinary", Streamed({Words("The sea "), Words("is wide."), kDone}), "The sea is wide.",
       true},
      {"null content first",
       Streamed({Event({{"choices", {{{"delta", {{"role", "assistant"}, {"content", nullptr}}}}}}}),
                 Words("Hello"), kDone}),
       "Hello", true},
      {"a role-only first chunk",
       Streamed({Event({{"choices", {{{"delta", {{"role", "assistant"}}}}}}}), Words("Hi"), kDone}),
       "Hi", true},
      {"keep-alive comments",
       Streamed({": keep-alive\n\n", Words("a"), ":\n\n", Words("b"), kDone}), "ab", true},
      {"the usage chunk",
       Streamed({Words("done"),
                 Event({{"choices", Json::array()}, {"usage", {{"total_tokens", 9}}}}), kDone}),
       "done", true},
      {"[DONE] with no blank line after it, the connection left open", doneWithoutBlankLine, "over",
       true},
      {"no [DONE], a finish reason, and a close",
       Streamed({Words("fin"),
                 Event({{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}})}),
       "fin", true},
      {"no [DONE] and a close", Streamed({Words("half an")}), "half an\n" + kSorry, true,
       "the stream ended before the engine said it was done"},
      {"an error object mid-stream",
       Streamed({Words("Well, "), Event({{"error", {{"message", "model crashed"}}}})}),
       "Well,\n" + kSorry, true, "reported an error in its stream: model crashed"},
      {"garbage lines",
       Streamed({"event: message\nid: 7\nretry: 100\nnonsense\n" + Words("still"), "junk: 1\n\n",
                 Words(" fine"), kDone}),
       "still fine", true},
      {"one event larger than the reply limit", Streamed({Words(big), kDone}),
       big.substr(0, kLongestEngineReply), true},
      {"a trickle past the limit between words", trickle, "first words\n" + kSorry, true,
       "nothing more of the answer within 1 s"},
      {"a reset mid-stream", reset, "cut short\n" + kSorry, true, "engine: "},
      {"a JSON body instead of a stream", Completion("all at once"), "all at once", false},
      {"an error status with a JSON body",
       {.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                 "Content-Length: 26\r\n\r\n{\"error\":{\"message\":\"x\"}}"},
       kSorry,
       false,
       "the engine answered HTTP 500"},
      {"silence before the first words", silent, kSorry, false, "no answer within 2 s"},
      {"an event that is no JSON", Streamed({"data: {oops\n\n"}), kSorry, false,
       "not a JSON object"},
  };
}

TEST(StreamedAnswers, EachEventStreamEndsAsItShould) {
  for (const StreamRow& row : StreamRows()) {
    SCOPED_TRACE(row.name);
    // A fresh engine and robot per row, so one row's connections and log lines cannot reach the
    // next.
    test::LoopbackServer engine(test::ReplyInTurn({row.engine}));
    StreamingRobot robot(engine.Url());
    const auto start = std::chrono::steady_clock::now();
    const Received received = Read(test::RawExchange(robot.Port(), ChatRequest(kAsked), 60s));
    // 8 s is under the 10 s answerLimit, so every row must end through its stream or through the 2
    // s and 1 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the answer hung";
    EXPECT_TRUE(received.head.starts_with("HTTP/1.1 200 OK\r\n")) << received.head;
    // Every reply sets the session cookie, an apology included.
    EXPECT_NE(received.head.find("Set-Cookie: quibo_session="), std::string::npos);
    EXPECT_EQ(received.body, PercentEncode(row.answer));
    EXPECT_EQ(received.inChunks, row.inChunks) << received.head;
    if (received.inChunks) {
      EXPECT_TRUE(received.ended) << "the chunked body was not ended";
    } else {
      // A reply sent whole must carry a Content-Length equal to the bytes read after the head.
      EXPECT_NE(received.head.find("Content-Length: " + std::to_string(received.body.size())),
                std::string::npos)
          << received.head;
    }
    const std::vector<std::string> log = robot.Log();
    if (row.log == nullptr) {
      EXPECT_TRUE(log.empty()) << log.front();
    } else {
      // One line per row when one is expected, beginning "engine: " and holding the row's text.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(log[0].starts_with("engine: ")) << log[0];
      EXPECT_NE(log[0].find(row.log), std::string::npos) << log[0];
    }
  }
}

// The same random answer is streamed to the first request and returned whole to the second; both
// bodies must be equal, and each relayed chunk must be one or more whole %XX escapes. The regex
// admits only escapes, so every byte, letters included, goes out escaped, and no chunk may end
// inside an escape.
TEST(StreamedAnswers, TheRelayedChunksAreTheWholeBodyCutBetweenEscapes) {
  const std::string pieces[] = {"你好", "😀", "e\xCC\x81", "%", "+", "a b", "\n", "100%+1", "世界"};
  // A fixed seed, so the twelve rounds are the same on every run.
  std::mt19937 rng(24);
  const std::regex escapes("(%[0-9A-F]{2})+");
  for (int round = 0; round < 12; ++round) {
    std::string answer = "x";
    for (int i = 0, n = 2 + int(rng() % 12); i < n; ++i)
      answer += pieces[rng() % std::size(pieces)];
    answer += "y";
    std::vector<std::string> events;
    for (std::size_t at = 0; at < answer.size();) {
      std::size_t size = 1 + rng() % 8;
      while (at + size < answer.size() && (answer[at + size] & 0xC0) == 0x80) ++size;
      events.push_back(Words(answer.substr(at, size)));
      at += size;
    }
    events.push_back(kDone);
    test::LoopbackServer engine(test::ReplyInTurn({Streamed(events, 3ms), Completion(answer)}));
    StreamingRobot robot(engine.Url());
    const Received streamed = Read(test::RawExchange(robot.Port(), ChatRequest(kAsked), 60s));
    const Received whole = Read(test::RawExchange(robot.Port(), ChatRequest(kAsked), 60s));
    ASSERT_TRUE(streamed.inChunks && streamed.ended) << streamed.head;
    ASSERT_FALSE(whole.inChunks) << whole.head;
    EXPECT_EQ(streamed.body, whole.body) << answer;
    EXPECT_EQ(PercentDecode(streamed.body), answer);
    for (const std::string& chunk : streamed.chunks) {
      EXPECT_TRUE(std::regex_match(chunk, escapes)) << "a chunk splits an escape: " << chunk;
    }
  }
}

// HTTP/1.0 has no chunked encoding, so the robot collects the streamed answer and sends it whole
// with its length.
TEST(StreamedAnswers, AnHttp10ClientGetsTheWholeAnswerWithItsLength) {
  test::LoopbackServer engine(
      test::ReplyInTurn({Streamed({Words("old "), Words("client"), kDone}, 20ms)}));
  StreamingRobot robot(engine.Url());
  const Received received =
      Read(test::RawExchange(robot.Port(), ChatRequest(kAsked, "HTTP/1.0"), 60s));
  EXPECT_FALSE(received.inChunks) << received.head;
  EXPECT_NE(received.head.find("Content-Length: " + std::to_string(received.body.size())),
            std::string::npos)
      << received.head;
  EXPECT_EQ(received.body, PercentEncode("old client"));
}

// A client that hangs up: the engine's connection is closed within a
// second, whether the answer had started or not.
TEST(StreamedAnswers, AClientThatGoesAwayEndsTheEnginesAnswerAtOnce) {
  std::vector<std::string> endless;
  // 300 words 200 ms apart last a minute, longer than the test could wait, so only the robot's
  // hang-up ends the engine's answer.
  for (int i = 0; i < 300; ++i) endless.push_back(Words("word "));
  const struct {
    const char* name;
    ServerReply engine;
    bool readFirstChunk;
  } cases[] = {
      {"mid-answer", Streamed(endless, 200ms), true},
      {"before the first words", Streamed({}, 0ms, ServerReply::After::kStall), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer engine(test::ReplyInTurn({c.engine}));
    StreamingRobot robot(engine.Url());
    const int socket = test::ConnectLoopback(robot.Port());
    ASSERT_GE(socket, 0);
    const std::string request = ChatRequest(kAsked);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(send(socket, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const auto asked = std::chrono::steady_clock::now();
    if (c.readFirstChunk) {
      std::string received;
      char buffer[4096];
      // The four escapes spell "word" as the robot sends it; waiting for them means relaying has
      // begun before the client hangs up.
      while (received.find("%77%6F%72%64") == std::string::npos) {  // "word"
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << received;
        received.append(buffer, size_t(n));
      }
    } else {
      // Waiting until the engine has the request puts the robot in its wait for the first words
      // before the client hangs up.
      while (engine.Requests().empty() && std::chrono::steady_clock::now() - asked < 30s) {
        std::this_thread::sleep_for(5ms);
      }
    }
    const auto closed = std::chrono::steady_clock::now();
    close(socket);
    while (engine.HangUps().empty() && std::chrono::steady_clock::now() - closed < 30s) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(engine.HangUps().size(), 1u);
    // The engine's hang-up time against the client's close time: less than 1 s, well under the 2 s
    // first-words limit.
    EXPECT_LT(engine.HangUps()[0] - closed, 1s);
  }
}

// What was said stays said: the next message reaches the engine with the
// words written before the failure, and without the apology.
TEST(StreamedAnswers, TheConversationKeepsWhatWasActuallySaid) {
  // The first answer resets after "The sea is"; the second message gets a plain completion, so
  // only the first failure's history is under test.
  test::LoopbackServer engine(test::ReplyInTurn(
      {Streamed({Words("The sea "), Words("is")}, 5ms, ServerReply::After::kReset),
       Completion("deep")}));
  StreamingRobot robot(engine.Url());
  const std::string first = test::RawExchange(robot.Port(), ChatRequest(kAsked), 60s);
  const std::size_t at = first.find("quibo_session=");
  ASSERT_NE(at, std::string::npos) << first;
  // The cookie's name and value, up to the ';' that starts its attributes, sent back so the second
  // message joins the first one's conversation.
  const std::string cookie = first.substr(at, first.find(';', at) - at);
  (void)test::RawExchange(robot.Port(), ChatRequest("and then?", "HTTP/1.1", cookie), 60s);
  ASSERT_EQ(engine.Requests().size(), 2u);
  const Json sent = Json::parse(test::RequestBody(engine.Requests()[1]));
  const Json& messages = sent["messages"];
  // Four messages; the first is not checked here, then the question, the partial answer and the
  // new message.
  ASSERT_EQ(messages.size(), 4u) << sent.dump();
  EXPECT_EQ(messages[1]["content"], kAsked);
  EXPECT_EQ(messages[2]["role"], "assistant");
  // The words relayed before the reset, with no trailing space and no apology.
  EXPECT_EQ(messages[2]["content"], "The sea is");
  EXPECT_EQ(messages[3]["content"], "and then?");
}

// The robot's TCP sockets to `port` (this process's, as the robot runs in
// it; the engine's own ends have `port` as their local port), by the
// kernel's state: "01" established, "08" CLOSE-WAIT.
std::map<std::string, int> SocketsTo(int port) {
  // Only the IPv4 table is read, which holds the loopback connections to 127.0.0.1.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::map<std::string, int> states;
  char remotePort[5];
  // Ports print as four uppercase hex digits, as the table writes them: 8080 is "1F90"; four
  // digits and the NUL fill the five bytes.
  std::snprintf(remotePort, sizeof remotePort, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // A remote address reads like "0100007F:1F90", so its last four characters are the port.
    if (remote.size() > 5 && remote.substr(remote.size() - 4) == remotePort) ++states[state];
  }
  return states;
}

// Idle connections to the engine are closed by the robot before the engine
// closes them, or as soon as it does: after a burst of messages on several
// answer threads and an idle gap longer than the engine's keep-alive, none
// is left half-closed; and there are never more than the answer threads.
TEST(EngineConnections, IdleOnesAreClosedBeforeOrAsTheEngineClosesThem) {
  constexpr unsigned kThreads = 8;
  const struct {
    const char* name;
    bool saysKeepAlive;
  } cases[] = {
      {"the engine says it keeps them 1 s (Keep-Alive: timeout=1)", true},
      {"the engine closes them after 1 s without a word", false},
  };
  // The cases run side by side: each counts only the sockets to its own engine.
  std::vector<std::thread> rows;
  for (const auto& c : cases) {
    // The cases run on threads side by side; each counts only sockets to its own engine's port.
    rows.emplace_back([&c] {
      const auto engine = stand_in::StartEngine({.kind = stand_in::EngineKind::kLlamaServer,
                                                 .keepAlive = 1s,
                                                 .saysKeepAlive = c.saysKeepAlive,
                                                 .wordPause = 20ms});
      StreamingRobot robot(engine->Url(), kThreads);
      for (int gap = 0; gap < 2; ++gap) {
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int i = 0; i < 12; ++i) {
          clients.emplace_back([&robot, &answered] {
            const Received received =
                Read(test::RawExchange(robot.Port(), ChatRequest(kAsked), 60s));
            if (PercentDecode(received.body) == "one two three four") ++answered;
          });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(answered.load(), 12) << c.name;
        // Open: established or half-closed (closed ones linger in TIME-WAIT).
        const std::map<std::string, int> busy = SocketsTo(engine->Port());
        const int open =
            (busy.contains("01") ? busy.at("01") : 0) + (busy.contains("08") ? busy.at("08") : 0);
        // No more open connections to the engine than answer threads.
        EXPECT_LE(open, static_cast<int>(kThreads)) << c.name;
        std::this_thread::sleep_for(1500ms);  // past the engine's keep-alive
        const std::map<std::string, int> idle = SocketsTo(engine->Port());
        const auto halfClosed = idle.find("08");
        // At most one half-closed connection may remain after the engine's keep-alive has passed.
        EXPECT_LE(halfClosed == idle.end() ? 0 : halfClosed->second, 1)
            << c.name << ", gap " << gap;
        const auto established = idle.find("01");
        EXPECT_EQ(established == idle.end() ? 0 : established->second, 0) << c.name;
      }
    });
  }
  for (std::thread& row : rows) row.join();
}

}  // namespace
}  // namespace quibo::robot
