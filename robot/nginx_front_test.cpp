// The nginx front of robot/nginx/quibo-robot.conf, as its README tells an
// administrator to use it, in front of two robots sharing one redis-server
// that allow the host name the front sends them.
#include <filesystem>

#include <gtest/gtest.h>

#include "robot/testing/chat_client.h"
#include "robot/testing/nginx_front.h"
#include "robot/testing/redis_server.h"
#include "robot/testing/robot_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_folder.h"

namespace quibo::robot {
namespace {

TEST(NginxFront, KeepsOneConversationsMemoryAcrossTwoRobots) {
  const std::string nginx = test::FindNginx();
  ASSERT_FALSE(nginx.empty()) << "nginx not found; tools/install-deps installs it";
  test::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.Output();
  std::vector<std::unique_ptr<test::RobotProcess>> robots;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    robots.push_back(std::make_unique<test::RobotProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--store", redis.StoreAddress(),
                                 "--allow-host", "quibo-robots"}));
    ports.push_back(robots.back()->WaitUntilListening());
    ASSERT_GT(ports.back(), 0) << robots.back()->Output();
  }
  quibo::test::TestFolder folder;
  std::unique_ptr<quibo::test::ChildProcess> front;
  int port = 0;
  // Another program may take the free port before nginx binds it; try again.
  for (int attempt = 0; attempt < 3 && !front; ++attempt) {
    port = quibo::test::FreeLoopbackPort();
    const std::string site =
        test::RobotsFront(test::RobotsFrontFile(), port, ports, "quibo_robots");
    ASSERT_FALSE(site.empty()) << "the front no longer has the lines the test rewrites";
    front =
        test::StartNginx(nginx, folder.Path(), test::NginxMainConfig(folder.Path(), site), port);
  }
  ASSERT_TRUE(front) << folder.Path();

  std::vector<test::ChatClient> clients(3, test::ChatClient(port));
  for (const test::ConversationStep& step : test::ConversationSteps()) {
    const std::string reply = clients[step.who].Say(step.message);
    EXPECT_NE(reply.find(step.mustContain), std::string::npos)
        << "client " << step.who << ": " << step.message << " -> " << reply;
  }
  front->Stop(std::chrono::seconds(10));
  // nginx took turns: each robot answered some of the messages.
  for (auto& robot : robots) {
    EXPECT_EQ(robot->Finish(SIGTERM), 0) << robot->Output();
    EXPECT_NE(robot->Output().find("POST /ajax.php 200"), std::string::npos) << robot->Output();
  }
}

}  // namespace
}  // namespace quibo::robot
