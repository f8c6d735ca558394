// The robot on a unix-domain socket, as quibo meets it there: the real
// executable, spoken to with libcurl over the socket's path.
#include "robot/listen_socket.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot/testing/robot_process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

using test::RobotProcess;

struct Reply {
  long status = 0;  // 0: no HTTP answer at all
  std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// POSTs `body` to `path` on the robot at the unix socket `socketPath`,
// with the header lines `headers` ("Name: value") beside libcurl's own.
Reply PostOverSocket(const std::string& socketPath, const std::string& path,
                     const std::string& body, const std::vector<std::string>& headers = {}) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  Reply reply;
  const std::string url = "http://localhost" + path;
  curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_slist* lines = nullptr;
  for (const std::string& header : headers) lines = curl_slist_append(lines, header.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, lines);
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(lines);
  return reply;
}

// Whether the robot at `socketPath` answers "1+5" with its sum, however phrased.
bool AnswersOverSocket(const std::string& socketPath) {
  const Reply reply = PostOverSocket(socketPath, "/ajax.php", "para=" + PercentEncode("1+5"));
  return reply.status == 200 && PercentDecode(reply.body).find('6') != std::string::npos;
}

bool IsSocket(const std::string& path, mode_t* mode = nullptr) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  if (mode != nullptr) *mode = info.st_mode & 07777;
  return true;
}

// A unix socket bound at `path` by the test itself; listening or not.
class TestSocket {
 public:
  TestSocket(const std::string& path, bool listening) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             (!listening || listen(fd_, 8) == 0);
  }
  ~TestSocket() { close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  [[nodiscard]] bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(RobotOnUnixSocket, AnswersOnlyItsUserOverASocketItRemovesWhenItEnds) {
  quibo::test::TestFolder folder;
  const std::string path = folder.Path("robot.sock");
  // Whatever the umask it inherits, the socket is its user's alone.
  const mode_t umaskBefore = umask(0);
  RobotProcess robot({"--listen", "unix:" + path});
  umask(umaskBefore);
  ASSERT_NE(robot.WaitForLine("quibo-robot: listening on unix:" + path), "") << robot.Output();
  mode_t mode = 0;
  ASSERT_TRUE(IsSocket(path, &mode));
  EXPECT_EQ(mode, 0600u);
  EXPECT_TRUE(AnswersOverSocket(path));
  EXPECT_NE(robot.WaitForLine(" unix POST /ajax.php 200 "), "") << robot.Output();
  // No page can make a browser connect here: the Host is the client's
  // business. A request a front passes on from a web page is still refused.
  EXPECT_EQ(PostOverSocket(path, "/ajax.php", "para=a", {"Host: evil.example:80"}).status, 200);
  EXPECT_EQ(PostOverSocket(path, "/ajax.php", "para=a",
                           {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"})
                .status,
            403);
  EXPECT_NE(robot.WaitForLine(" unix POST /ajax.php 403 "), "") << robot.Output();
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  EXPECT_FALSE(IsSocket(path)) << "the socket outlived the robot";
}

// quibo's lifetime rules hold over the socket: attaching there, and the
// robot's end once the last quibo it serves has ended, which removes it.
TEST(RobotOnUnixSocket, ServesTheQuibosThatAttachThereAndEndsAfterTheLast) {
  quibo::test::TestFolder folder;
  const std::string path = folder.Path("robot.sock");
  auto first =
      std::make_unique<quibo::test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"});
  auto second =
      std::make_unique<quibo::test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"});
  RobotProcess robot({"--listen", "unix:" + path, "--watch-quibo", std::to_string(first->Pid())});
  ASSERT_NE(robot.WaitForLine("listening on unix:"), "") << robot.Output();
  EXPECT_EQ(PostOverSocket(path, "/attach", "pid=" + std::to_string(second->Pid())).status, 200);
  first.reset();
  EXPECT_TRUE(AnswersOverSocket(path)) << "the robot ended with a quibo still attached";
  second.reset();
  EXPECT_NE(robot.WaitForLine("no quibo uses the robot any more"), "") << robot.Output();
  EXPECT_EQ(robot.Finish(), 0) << robot.Output();
  EXPECT_FALSE(IsSocket(path));
}

// What is already at the path: a socket left by a robot that was killed is
// replaced; a socket something answers on, or a file of another kind, is
// left alone and the robot ends as for a busy port.
TEST(RobotOnUnixSocket, ReplacesOnlyASocketNobodyAnswersOn) {
  quibo::test::TestFolder folder;
  {
    const std::string path = folder.Path("stale.sock");
    {
      const TestSocket killed(path, true);
      ASSERT_TRUE(killed.Bound());
    }
    ASSERT_TRUE(IsSocket(path));
    RobotProcess robot({"--listen", "unix:" + path});
    ASSERT_NE(robot.WaitForLine("listening on unix:"), "") << robot.Output();
    EXPECT_TRUE(AnswersOverSocket(path));
    EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  }
  {
    const std::string path = folder.Path("live.sock");
    const TestSocket live(path, true);
    ASSERT_TRUE(live.Bound());
    struct stat before {};
    lstat(path.c_str(), &before);
    RobotProcess robot({"--listen", "unix:" + path});
    EXPECT_EQ(robot.Finish(), 1) << robot.Output();
    EXPECT_NE(robot.Output().find("cannot listen on unix:" + path + ": the address is already"),
              std::string::npos)
        << robot.Output();
    struct stat after {};
    EXPECT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
  }
  {
    const std::string path = folder.Path("notes.txt");
    std::ofstream(path) << "mine";
    RobotProcess robot({"--listen", "unix:" + path});
    EXPECT_EQ(robot.Finish(), 1) << robot.Output();
    EXPECT_NE(robot.Output().find("not a socket"), std::string::npos) << robot.Output();
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  }
}

// A second robot told the same path, as two quibo windows opened at once
// may start: it ends, and the first keeps its socket and answers.
TEST(RobotOnUnixSocket, ASecondRobotOnTheSamePathEndsAndTheFirstAnswers) {
  quibo::test::TestFolder folder;
  const std::string path = folder.Path("robot.sock");
  RobotProcess first({"--listen", "unix:" + path});
  ASSERT_NE(first.WaitForLine("listening on unix:"), "") << first.Output();
  RobotProcess second({"--listen", "unix:" + path});
  EXPECT_EQ(second.Finish(), 1) << second.Output();
  EXPECT_NE(second.Output().find("already in use"), std::string::npos) << second.Output();
  EXPECT_TRUE(AnswersOverSocket(path));
  EXPECT_EQ(first.Finish(SIGTERM), 0) << first.Output();
  EXPECT_FALSE(IsSocket(path));
}

TEST(ListenAddress, TakesAUnixSocketsPathThatFits) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'a');
  const struct {
    std::string text;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"unix:/run/user/1000/quibo/robot.sock", "/run/user/1000/quibo/robot.sock"},
      {"unix:robot.sock", "robot.sock"},
      {"unix:" + longest, longest.c_str()},
      {"unix:" + longest + "a", nullptr},
      {"unix:", nullptr},
      {"unix:/tmp/a\nb", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.path != nullptr) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->socketPath, c.path);
    EXPECT_EQ(ListenAddressText(*parsed), c.text);
  }
}

}  // namespace
}  // namespace quibo::robot
