#include "robot/engine_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/test_folder.h"

namespace quibo::robot {
namespace {

// A pipe whose reading end holds `content`, its writing end closed.
int PipeHolding(const std::string& content) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  EXPECT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fds[1]);
  return fds[0];
}

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

class EngineKeyFiles : public testing::Test {
 protected:
  std::string KeyFile(const std::string& content, mode_t mode) {
    const std::string path = folder_.Path("key-" + std::to_string(++made_));
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  test::TestFolder folder_;
  int made_ = 0;
};

TEST_F(EngineKeyFiles, OnlyTheUsersOwnFileThatNobodyElseMayReadIsUsed) {
  const struct {
    const char* content;
    mode_t mode;
    const char* key;      // nullptr: refused
    const char* problem;  // a part of the refusal
  } cases[] = {
      {"sk-file\n", 0600, "sk-file", ""},
      {"  sk-file  \r\n", 0400, "sk-file", ""},
      {"sk-file\n", 0644, nullptr, "its mode is 0644, others may read it; chmod 600 it"},
      {"sk-file\n", 0640, nullptr, "its mode is 0640"},
      {"sk-file\n", 0602, nullptr, "its mode is 0602"},
      {"\n", 0600, nullptr, "holds no key"},
      {"sk-1\nX-Injected: yes\n", 0600, nullptr, "holds a control character"},
  };
  for (const auto& c : cases) {
    const std::string path = KeyFile(c.content, c.mode);
    SCOPED_TRACE(path);
    const EngineKey key = ReadKeyFile(path);
    if (c.key != nullptr) {
      EXPECT_EQ(key.key, c.key);
      EXPECT_EQ(key.problem, "");
    } else {
      EXPECT_EQ(key.key, "");
      EXPECT_NE(key.problem.find(c.problem), std::string::npos) << key.problem;
      EXPECT_NE(key.problem.find(path), std::string::npos) << key.problem;
      EXPECT_EQ(key.problem.find("sk-"), std::string::npos) << key.problem;
    }
  }
  EXPECT_NE(ReadKeyFile(folder_.Path("missing")).problem.find("No such file"), std::string::npos);
  EXPECT_NE(ReadKeyFile(folder_.Path()).problem.find("not a regular file"), std::string::npos);
}

TEST_F(EngineKeyFiles, AnotherAccountsFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another account needs root";
  const std::string path = KeyFile("sk-theirs\n", 0600);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const EngineKey key = ReadKeyFile(path);
  EXPECT_EQ(key.key, "");
  EXPECT_NE(key.problem.find("not this user's own file"), std::string::npos) << key.problem;
}

TEST_F(EngineKeyFiles, ThePipeWinsOverTheFileAndTheFileOverTheEnvironment) {
  const std::string goodFile = KeyFile("sk-file\n", 0600);
  const std::string openFile = KeyFile("sk-file\n", 0644);
  const struct {
    const char* name;
    bool pipe;
    const std::string* file;
    const char* environment;
    const char* key;
    const char* source;
    bool refused;
  } cases[] = {
      {"all three", true, &goodFile, "sk-env", "sk-pipe", "fd ", false},
      {"file and environment", false, &goodFile, "sk-env", "sk-file", "the key file ", false},
      {"environment alone", false, nullptr, " sk-env\n", "sk-env", "QUIBO_ENGINE_KEY", false},
      {"none", false, nullptr, nullptr, "", "", false},
      {"a pipe does not excuse a file others may read", true, &openFile, nullptr, "", "", true},
      {"nor does the environment", false, &openFile, "sk-env", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.pipe ? PipeHolding("sk-pipe\n") : -1;
    const EngineKey key =
        ChooseEngineKey(c.pipe ? std::optional<int>(fd) : std::nullopt,
                        c.file ? std::optional<std::string>(*c.file) : std::nullopt, c.environment);
    EXPECT_EQ(key.key, c.key);
    EXPECT_EQ(!key.problem.empty(), c.refused) << key.problem;
    if (!c.refused) {
      EXPECT_TRUE(key.source.starts_with(c.source)) << key.source;
    }
    if (c.pipe) {
      EXPECT_FALSE(IsOpen(fd)) << "the pipe is closed once read";
    }
  }
}

TEST(EngineKeyPipe, ReadToItsEndThenClosed) {
  const std::string longKey(10000, 'k');
  const int fd = PipeHolding(longKey + "\n");
  const EngineKey key = ReadKeyFromFd(fd);
  EXPECT_EQ(key.key, longKey);
  EXPECT_FALSE(IsOpen(fd));
  const EngineKey none = ReadKeyFromFd(1000);
  EXPECT_NE(none.problem.find("cannot read the engine key from fd 1000"), std::string::npos)
      << none.problem;
}

}  // namespace
}  // namespace quibo::robot
