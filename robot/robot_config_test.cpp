/*
 * Checks the settings file parser against a mixed file, and the choice of the file's path from
 * XDG_CONFIG_HOME and HOME.
 */
#include "robot/robot_config.h"

#include <gtest/gtest.h>

namespace quibo::robot {
namespace {

TEST(ParseRobotConfig, ReadsEngineAndModelAndNamesWhatItCannotUse) {
  const RobotConfig config = ParseRobotConfig(
      "# the engine\n"
      "engine = http://127.0.0.1:11434\r\n"
      "\n"
      "model=qwen2.5:7b\n"
      "key=sk-secret\n"
      "colour=blue\n"
      "just words\n"
      "store = unix:/run/redis/redis.sock\n"
      "store_password=hunter2\n");
  EXPECT_EQ(config.Value("engine"), "http://127.0.0.1:11434");
  EXPECT_EQ(config.Value("model"), "qwen2.5:7b");
  EXPECT_EQ(config.Value("store"), "unix:/run/redis/redis.sock");
  const std::vector<std::string> problems = {
      "line 5: an engine key is not read from this file; name a key file with "
      "engine_key_file=, or set QUIBO_ENGINE_KEY instead",
      "line 6: unknown setting 'colour'",
      "line 7: expected name=value",
      "line 9: a store password is not read from this file; set QUIBO_STORE_PASSWORD instead",
  };
  EXPECT_EQ(config.problems, problems);
  // Each problem is checked for both secret values, so a message that echoed a line would fail
  // here.
  for (const auto& problem : config.problems) {
    EXPECT_EQ(problem.find("sk-secret"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
  }
}

// Each row gives the two variables, with nullptr standing for unset, and the path expected; an
// empty path means neither variable could be used.
TEST(RobotConfigPath, FollowsXdgConfigHomeThenHome) {
  const struct {
    const char* xdg;
    const char* home;
    const char* path;
  } cases[] = {
      {"/x", "/home/ann", "/x/quibo/robot.conf"},
      {nullptr, "/home/ann", "/home/ann/.config/quibo/robot.conf"},
      {"", "/home/ann", "/home/ann/.config/quibo/robot.conf"},
      {"relative", "/home/ann", "/home/ann/.config/quibo/robot.conf"},  // ignored, as XDG says
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RobotConfigPath(c.xdg, c.home), c.path)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace quibo::robot
