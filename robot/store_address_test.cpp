/*
 * Checks ParseStoreAddress against a table of accepted and refused values, comparing the accepted
 * ones through StoreAddressText. Then checks how ParseRobotCommandLine and ApplyRobotConfig
 * combine a --store on the command line with a store= key from the settings file. The command line
 * wins, the key fills in when the command line has none, and a bad key value comes back as a
 * single problem. Options that would put a password on the command line are refused.
 */
#include "robot/store_address.h"

#include <gtest/gtest.h>

#include "robot/robot_options.h"

namespace quibo::robot {
namespace {

TEST(ParseStoreAddress, TakesRedisUrlsAndSocketsAndRefusesTheRest) {
  const struct {
    const char* value;
    const char* text;     // StoreAddressText of the result; "memory"; or nullptr: refused
    const char* problem;  // a part of the problem when refused
  } cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379", nullptr},
      {"redis://127.0.0.1:6380/2", "redis://127.0.0.1:6380/2", nullptr},
      {"redis://redis.internal", "redis://redis.internal:6379", nullptr},
      {"redis://h:7000/", "redis://h:7000", nullptr},
      {"redis://[::1]:6379/1", "redis://[::1]:6379/1", nullptr},
      {"unix:/run/redis/redis.sock", "unix:/run/redis/redis.sock", nullptr},
      {"unix:/tmp/r.sock?db=3", "unix:/tmp/r.sock?db=3", nullptr},
      {"memory", "memory", nullptr},
      {"redis://:secret@h:6379", nullptr, "QUIBO_STORE_PASSWORD"},
      {"redis://ann:secret@h:6379/0", nullptr, "QUIBO_STORE_PASSWORD"},
      {"rediss://h:6379", nullptr, "TLS"},
      {"redis://h:0", nullptr, "port"},
      {"redis://h:65536", nullptr, "port"},
      {"redis://h:", nullptr, "port"},
      {"redis://h:63x9", nullptr, "port"},
      {"redis://h:6379/x", nullptr, "database"},
      {"redis://h:6379/-1", nullptr, "database"},
      {"redis://", nullptr, "--store needs"},
      {"redis://h o:1", nullptr, "--store needs"},
      {"redis://[::1", nullptr, "--store needs"},
      {"unix:", nullptr, "--store needs"},
      {"unix:/tmp/r.sock?database=1", nullptr, "?db=N"},
      {"unix:/tmp/r.sock?db=", nullptr, "?db=N"},
      {"unix:/tmp/r\n.sock", nullptr, "--store needs"},
      {"127.0.0.1:6379", nullptr, "--store needs"},
      {"", nullptr, "--store needs"},
  };
  // Refused rows must give no address and a problem holding the expected words. Accepted rows must
  // give no problem and print back as the expected text.
  for (const auto& c : cases) {
    const StoreChoice choice = ParseStoreAddress(c.value);
    if (c.text == nullptr) {
      EXPECT_FALSE(choice.address) << c.value;
      EXPECT_NE(choice.problem.find(c.problem), std::string::npos)
          << c.value << ": " << choice.problem;
      // Even for the rows carrying ":secret@", the problem must not repeat the password, and no
      // problem may span two lines.
      EXPECT_EQ(choice.problem.find("secret"), std::string::npos) << choice.problem;
      EXPECT_EQ(choice.problem.find('\n'), std::string::npos) << c.value;
    } else {
      EXPECT_EQ(choice.problem, "") << c.value;
      // With no address the text compared is "memory", which is what the memory row expects.
      EXPECT_EQ(choice.address ? StoreAddressText(*choice.address) : "memory", c.text) << c.value;
    }
  }
  // A path of 121 bytes after "unix:", which this test expects not to fit in sun_path.
  const std::string longPath = "unix:/" + std::string(120, 'a');
  EXPECT_NE(ParseStoreAddress(longPath).problem.find("longer than"), std::string::npos);
}

TEST(RobotOptions, TakeTheStoreFromTheCommandLineOverItsSettingsFile) {
  RobotCommandLine read = ParseRobotCommandLine({"--store", "unix:/tmp/a.sock"}, "topics.txt");
  ASSERT_TRUE(read.settings) << read.problem;
  ASSERT_TRUE(read.settings->store);
  EXPECT_EQ(read.settings->store->socketPath, "/tmp/a.sock");
  // A store= key applied after the command line's --store is accepted without a problem, yet it
  // leaves the command line's socket in place.
  EXPECT_TRUE(ApplyRobotConfig(*read.settings, {{"store", "redis://h:1"}}).empty());
  EXPECT_EQ(read.settings->store->socketPath, "/tmp/a.sock");  // the command line wins

  read = ParseRobotCommandLine({}, "topics.txt");
  ASSERT_TRUE(read.settings);
  EXPECT_TRUE(ApplyRobotConfig(*read.settings, {{"store", "redis://h:1/4"}}).empty());
  ASSERT_TRUE(read.settings->store);
  EXPECT_EQ(read.settings->store->host, "h");
  EXPECT_EQ(read.settings->store->database, 4);
  const std::vector<std::string> problems =
      ApplyRobotConfig(*read.settings, {{"store", "redis://h:1:2"}});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("store=: --store")) << problems[0];

  // "memory" on the command line overrides a store in the settings file.
  read = ParseRobotCommandLine({"--store=memory"}, "topics.txt");
  ASSERT_TRUE(read.settings);
  EXPECT_TRUE(ApplyRobotConfig(*read.settings, {{"store", "redis://h:1"}}).empty());
  EXPECT_FALSE(read.settings->store);

  // Each option that would put a password on the command line ends the parse with no settings and
  // a problem naming QUIBO_STORE_PASSWORD.
  for (const char* password : {"--password", "--store-password=x"}) {
    read = ParseRobotCommandLine({password, "x"}, "topics.txt");
    EXPECT_FALSE(read.settings) << password;
    EXPECT_NE(read.problem.find("QUIBO_STORE_PASSWORD"), std::string::npos) << read.problem;
  }
}

}  // namespace
}  // namespace quibo::robot
