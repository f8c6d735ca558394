// Who listens at a local port: the kernel's socket tables read as they are
// written, real listeners of this user and (where the test may switch users)
// of another, and what quibo then does with a service it was not given.
#include "base/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/robot_launcher.h"
#include "app/settings.h"

namespace quibo {
namespace {

// Rows as the kernel writes them (the header, then one socket a line): a
// listener on 127.0.0.1:7780 of uid 1000, one on 0.0.0.0:8080 of uid 0, a
// connection (state 01) from port 7780 of uid 1001.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1E64 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "1111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "2222 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1E64 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "3333 1 0000000000000000 20 4 30 10 -1\n";
// ::1 port 7780 of uid 1002; :: port 9090 of uid 1003; ::ffff:127.0.0.1 port 8181 of uid 1004.
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1E64 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1002        0 4444 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:2382 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1003        0 5555 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:1FF5 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1004        0 6666 1 0000000000000000 100 0 0 10 0\n";

TEST(ListenerOwners, TablesAreReadAsTheKernelWritesThem) {
  const struct {
    const char* name;
    bool ipv6;
    std::vector<std::string> addresses;
    int port;
    std::vector<uid_t> owners;
  } cases[] = {
      {"127.0.0.1:7780, its listener only", false, {"127.0.0.1"}, 7780, {1000}},
      {"another loopback address", false, {"127.0.0.2"}, 7780, {}},
      {"any address reaches 8080", false, {"127.0.0.1"}, 8080, {0}},
      {"no listener at 9", false, {"127.0.0.1"}, 9, {}},
      {"::1:7780", true, {"::1"}, 7780, {1002}},
      {":: reaches 9090 for IPv4 too", true, {"127.0.0.1"}, 9090, {1003}},
      {"a mapped IPv4 listener", true, {"127.0.0.1"}, 8181, {1004}},
      {"the IPv4 table has no ::1", false, {"::1"}, 7780, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenerOwnersIn(c.ipv6 ? kTcp6 : kTcp, c.ipv6, c.addresses, c.port), c.owners)
        << c.name;
  }
}

// A listening socket on loopback, on a port the system picks.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(ListenerOwners, AListenerOfThisUserIsThisUsers) {
  const Listener listener;
  ASSERT_GT(listener.port, 0);
  EXPECT_EQ(ListenerOwners("127.0.0.1", listener.port), std::vector<uid_t>{geteuid()});
  EXPECT_EQ(ListenerOwners("localhost", listener.port), std::vector<uid_t>{geteuid()});
}

// A child of another user (nobody) listening on loopback; -1 as its port when
// this process may not switch users.
struct OtherUsersListener {
  pid_t child = -1;
  int port = -1;
  static constexpr uid_t kNobody = 65534;
  OtherUsersListener() {
    if (geteuid() != 0) return;
    int ready[2];
    if (pipe(ready) != 0) return;
    child = fork();
    if (child == 0) {
      close(ready[0]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      const Listener listener;
      (void)!write(ready[1], &listener.port, sizeof listener.port);
      pause();
      _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], &port, sizeof port) != sizeof port) port = -1;
    close(ready[0]);
  }
  ~OtherUsersListener() {
    if (child <= 0) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
};

TEST(ListenerOwners, AnotherUsersListenerIsRefusedUnlessTheServiceWasGiven) {
  const OtherUsersListener other;
  if (other.port < 0) GTEST_SKIP() << "this test may not switch users";
  ASSERT_GT(other.port, 0);
  EXPECT_EQ(ListenerOwners("127.0.0.1", other.port),
            std::vector<uid_t>{OtherUsersListener::kNobody});
  const CheckedAddress service = CheckServiceAddress("127.0.0.1:" + std::to_string(other.port));
  ASSERT_TRUE(service.address) << service.problem;
  // Not named by the user: one line, and no message goes there.
  Settings settings;
  settings.service = *service.address;
  testing::internal::CaptureStderr();
  StartRobotIfNeeded(settings);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("another user's program listens at 127.0.0.1:"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_FALSE(MaySendToService());
  // Named by the user (--service, QUIBO_SERVICE or service=): their choice.
  settings.serviceGiven = true;
  testing::internal::CaptureStderr();
  StartRobotIfNeeded(settings);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(MaySendToService());
}

// An address the build names is a plain service: quibo neither starts a
// robot there nor brings one back, even with quibo-robot beside it (as it is
// beside this test in the build tree) and nothing listening.
TEST(StartRobotIfNeeded, AnAddressTheBuildNamesIsAPlainService) {
  int port = 0;
  {
    const Listener closed;
    port = closed.port;
  }
  ASSERT_GT(port, 0);
  const CheckedAddress service = CheckServiceAddress("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(service.address) << service.problem;
  Settings settings;
  settings.service = *service.address;
  testing::internal::CaptureStderr();
  StartRobotIfNeeded(settings);
  EXPECT_FALSE(BringBackRobot());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(SomethingAccepts("127.0.0.1", port));
  EXPECT_TRUE(MaySendToService());
}

// The user's own socket in a folder that cannot be made private: one line,
// no robot, and no message goes there, whoever listens.
TEST(StartRobotIfNeeded, AFolderThatIsNotPrivateTakesNoMessage) {
  char pattern[] = "/tmp/quibo-owners-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/quibo";
  { std::ofstream(folder) << "not a folder"; }
  Settings settings;
  settings.service = SocketService(folder + "/robot.sock");
  settings.ownRobot = true;
  testing::internal::CaptureStderr();
  StartRobotIfNeeded(settings);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "quibo: the robot's folder " + folder + " is not a folder; no robot is started\n");
  EXPECT_FALSE(MaySendToService());
  EXPECT_FALSE(BringBackRobot());
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace quibo
