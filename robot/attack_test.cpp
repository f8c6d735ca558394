// The robot against hostile clients on the same machine. Each attack runs
// beside a normal client, who must still be answered promptly; every attack
// connection must get its refusal (or be closed) by the robot itself; and
// the robot's memory, read from /proc, must come back to its idle level.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robot/service.h"
#include "robot/testing/robot_process.h"
#include "tests/support/loopback_client.h"

namespace quibo::robot {
namespace {

using quibo::test::ConnectLoopback;
using quibo::test::RawExchange;
using test::RobotProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The robot under attack is given this long to receive a whole request.
constexpr int kRequestSeconds = 2;
// Generous bounds, to tell "answered" from "stuck behind the attack" on a
// loaded machine or a sanitizer build; the faults they catch took 20 s and more.
constexpr auto kNormalClientBound = milliseconds(4000);
constexpr auto kClosedBy = std::chrono::seconds(kRequestSeconds + 4);
// Far below what the faults held (hundreds of MiB), far above the noise of
// the allocator keeping freed memory for reuse. A sanitizer's runtime keeps
// freed memory and shadow of its own (150 MiB after 1000 connections under
// ThreadSanitizer): there, only gross growth is caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssSlackKib = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kRssSlackKib = 512 * 1024;
#else
constexpr long kRssSlackKib = 64 * 1024;
#endif
#else
constexpr long kRssSlackKib = 64 * 1024;
#endif

const std::string kChatHead = "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Owns a connection's descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    // Sending to a robot that stopped reading must fail, not hang the test.
    const timeval bound{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

  // Sends what it can; a robot that refuses early may close mid-way.
  void Send(std::string_view data) const {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

std::vector<Socket> Open(int port, int count) {
  std::vector<Socket> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) break;
    sockets.emplace_back(fd);
  }
  return sockets;
}

// What the robot sent on each connection, and whether it closed it.
struct Received {
  std::string bytes;
  bool closed = false;
};

// Reads every connection until the robot closes it or `patience` runs out,
// sending `trickle` on each still-open one every 500 ms, as a slow client does.
std::vector<Received> AwaitClose(const std::vector<Socket>& sockets, std::string_view trickle,
                                 milliseconds patience) {
  std::vector<Received> received(sockets.size());
  const auto deadline = Clock::now() + patience;
  auto nextTrickle = Clock::now();
  for (size_t open = sockets.size(); open > 0 && Clock::now() < deadline;) {
    if (!trickle.empty() && Clock::now() >= nextTrickle) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (!received[i].closed)
          send(sockets[i].fd(), trickle.data(), trickle.size(), MSG_NOSIGNAL);
      }
      nextTrickle += milliseconds(500);
    }
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (received[i].closed) continue;
      fds.push_back({sockets[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Received& r = received[which[k]];
      char buffer[4096];
      const ssize_t n = recv(fds[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        r.bytes.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.closed = true;
        --open;
      }
    }
  }
  return received;
}

// How long a chat request on a fresh connection waits for its 200; nothing
// when it gets something else.
std::optional<milliseconds> TimeNormalRequest(int port) {
  const auto start = Clock::now();
  const std::string response =
      RawExchange(port, kChatHead + "Connection: close\r\nContent-Length: 8\r\n\r\npara=%41");
  if (!response.starts_with("HTTP/1.1 200 ")) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The allocator may hand memory back a moment after the connections close.
long SettledRssKib(pid_t pid, long bound) {
  long rss = RssKib(pid);
  for (int i = 0; i < 50 && rss > bound; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    rss = RssKib(pid);
  }
  return rss;
}

std::string Lines(int count, std::string_view line) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * (line.size() + 8));
  for (int i = 0; i < count; ++i) {
    out += "X-" + std::to_string(i);
    out += line;
  }
  return out;
}

std::string Chunks(int count, size_t size) {
  std::string chunk(size, 'a');
  char sizeLine[32];
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
  std::string out;
  for (int i = 0; i < count; ++i) out += sizeLine + chunk + "\r\n";
  return out;
}

struct AttackCase {
  const char* name;
  int connections;
  std::string sent;     // on each connection, once it is open
  std::string trickle;  // then every 500 ms, until the robot closes it
  // How every connection's answer begins; empty: closed with no answer.
  std::string answer;
};

// The refusal a connection got, when all the attack's connections agree.
std::string CommonAnswer(const std::vector<Received>& received, std::string_view expected) {
  for (const Received& r : received) {
    if (!r.closed) return "a connection left open";
    const bool agrees = expected.empty() ? r.bytes.empty() : r.bytes.starts_with(expected);
    if (!agrees) return "'" + r.bytes.substr(0, 200) + "'";
  }
  return std::string(expected);
}

class RobotUnderAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RaiseOpenFileLimit();
    robot_ = std::make_unique<RobotProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--request-time", std::to_string(kRequestSeconds)});
    port_ = robot_->WaitUntilListening();
    for (int i = 0; i < 20 && port_ > 0; ++i) (void)TimeNormalRequest(port_);
    idleRssKib_ = RssKib(robot_->Pid());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(robot_->Finish(SIGTERM), 0) << robot_->Output();
    robot_.reset();
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << robot_->Output();
    ASSERT_GT(idleRssKib_, 0);
  }

  // Runs `attack`, times a normal client beside it, and checks the robot's
  // answer to the attack and its memory afterwards.
  static void Run(const AttackCase& attack) {
    SCOPED_TRACE(attack.name);
    {
      std::vector<Socket> sockets = Open(port_, attack.connections);
      ASSERT_EQ(static_cast<int>(sockets.size()), attack.connections);
      for (const Socket& s : sockets) s.Send(attack.sent);

      const auto waited = TimeNormalRequest(port_);
      ASSERT_TRUE(waited.has_value()) << "the normal client was not answered";
      EXPECT_LT(*waited, kNormalClientBound);

      const auto start = Clock::now();
      const std::vector<Received> received = AwaitClose(sockets, attack.trickle, kClosedBy);
      EXPECT_EQ(CommonAnswer(received, attack.answer), attack.answer);
      EXPECT_LT(Clock::now() - start, kClosedBy);
    }
    const long bound = idleRssKib_ + kRssSlackKib;
    EXPECT_LE(SettledRssKib(robot_->Pid(), bound), bound) << "idle: " << idleRssKib_ << " KiB";
  }

  static inline std::unique_ptr<RobotProcess> robot_;
  static inline int port_ = 0;
  static inline long idleRssKib_ = 0;
};

// Connections that never finish their head are closed at the request
// deadline, however they trickle, and hold nobody else up meanwhile.
TEST_F(RobotUnderAttack, SlowAndIdleConnectionsAreClosedAtTheDeadline) {
  // A thousand, or as many as this process may open beside its own files.
  const int idle = std::min(1000, RaiseOpenFileLimit() - 100);
  const AttackCase cases[] = {
      {"slow head", 200, kChatHead, "X-Slow: 1\r\n", ""},
      {"idle connections", idle, "", "", ""},
      {"slow body", 100, kChatHead + "Content-Length: 100\r\n\r\npara=", "a", ""},
  };
  for (const AttackCase& c : cases) Run(c);
}

TEST_F(RobotUnderAttack, OversizedRequestsAreRefusedAtOnceAndClosed) {
  const std::string chunked = kChatHead + "Transfer-Encoding: chunked\r\n\r\n";
  const AttackCase cases[] = {
      {"100k header lines", 20, kChatHead + Lines(100000, ": a\r\n") + "\r\n", "", "HTTP/1.1 431 "},
      {"101 header lines", 1, kChatHead + Lines(99, ": a\r\n") + "Content-Length: 6\r\n\r\npara=a",
       "", "HTTP/1.1 431 "},
      {"a 17 KiB header", 1,
       kChatHead + "X-Big: " + std::string(17 * 1024, 'a') + "\r\nContent-Length: 6\r\n\r\npara=a",
       "", "HTTP/1.1 431 "},
      // Not finished: the refusal must come as soon as the limit is passed.
      {"chunked body past 64 KiB", 4, chunked + Chunks(5, 16 * 1024), "", "HTTP/1.1 413 "},
      {"chunked body of 10 MiB", 4, chunked + Chunks(640, 16 * 1024) + "0\r\n\r\n", "",
       "HTTP/1.1 413 "},
      {"Content-Length 10^12, body on its way", 4,
       kChatHead + "Content-Length: 1000000000000\r\n\r\n" + std::string(4096, 'a'), "",
       "HTTP/1.1 413 "},
      {"Content-Length past 64 bits", 1,
       kChatHead + "Content-Length: 123456789012345678901234567890\r\n\r\n", "", "HTTP/1.1 413 "},
      {"negative Content-Length", 1, kChatHead + "Content-Length: -1\r\n\r\n", "", "HTTP/1.1 400 "},
      {"gzip body", 4, kChatHead + "Content-Encoding: gzip\r\nContent-Length: 6\r\n\r\npara=a", "",
       "HTTP/1.1 415 "},
      {"br body", 4, kChatHead + "Content-Encoding: br\r\nContent-Length: 6\r\n\r\npara=a", "",
       "HTTP/1.1 415 "},
  };
  for (const AttackCase& c : cases) Run(c);
}

// After a request that does not parse, the rest of the connection is not
// read as more requests.
TEST_F(RobotUnderAttack, FramingErrorsEndTheConnection) {
  const std::string smuggled = "POST /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const AttackCase cases[] = {
      {"malformed request line", 1, "GARBAGE\r\n\r\n" + smuggled, "", ""},
      {"short Content-Length", 1, kChatHead + "Content-Length: 2\r\n\r\npara=a" + smuggled, "",
       "HTTP/1.1 400 "},
      {"two lengths", 1,
       kChatHead + "Content-Length: 6\r\nContent-Length: 60\r\n\r\npara=a" + smuggled, "",
       "HTTP/1.1 400 "},
  };
  for (const AttackCase& c : cases) {
    Run(c);
  }
  EXPECT_EQ(robot_->Output().find("/smuggled"), std::string::npos) << robot_->Output();
}

TEST_F(RobotUnderAttack, ControlBytesInARequestAreEscapedInTheLog) {
  const std::string response =
      RawExchange(port_,
                  "POST /inject%0A2024-01-01T00:00:00Z%201.2.3.4:1%20POST%20/ajax.php%20200%1B[2J "
                  "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 ")) << response;
  const std::string line = robot_->WaitForLine("/inject");
  EXPECT_NE(line.find("/inject\\x0a2024-01-01T00:00:00Z 1.2.3.4:1 POST /ajax.php 200\\x1b[2J 404"),
            std::string::npos)
      << line;
  EXPECT_EQ(robot_->Output().find("\n2024-01-01T00:00:00Z 1.2.3.4:1"), std::string::npos);
  EXPECT_EQ(robot_->Output().find('\x1b'), std::string::npos);
}

TEST(RobotStopping, SigtermDuringASlowlorisAttackEndsWithinTwoSeconds) {
  RaiseOpenFileLimit();
  RobotProcess robot({"--listen", "127.0.0.1:0"});
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  std::vector<Socket> slow = Open(port, 300);
  ASSERT_EQ(slow.size(), 300u);
  for (size_t i = 0; i < slow.size(); ++i) {
    // Heads that never end, and bodies that never end.
    slow[i].Send(i % 2 == 0 ? kChatHead : kChatHead + "Content-Length: 100\r\n\r\npara=");
  }
  ASSERT_TRUE(TimeNormalRequest(port).has_value());
  const auto start = Clock::now();
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quibo::robot
