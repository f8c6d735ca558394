// Where the user's own robot listens: the folder's name, and a folder only
// the user may enter, made, repaired or refused on the real file system.
#include "app/platform/robot_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/test_folder.h"

namespace quibo {
namespace {

namespace fs = std::filesystem;

// Each case gives the runtime folder and uid and the expected folder; the runtime folder is
// printed when a case fails.
TEST(RobotSocketFolder, TheRuntimeFolderElseOneOfTheUsersOwnInTmp) {
  const struct {
    const char* runtimeDir;
    uid_t uid;
    const char* folder;
  } cases[] = {
      {"/run/user/1000", 1000, "/run/user/1000/quibo"},
      {"", 1000, "/tmp/quibo-1000"},
      {"run/user/1000", 1000, "/tmp/quibo-1000"},  // relative: no runtime folder
      {"/run/user/0", 0, "/run/user/0/quibo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RobotSocketFolder(c.runtimeDir, c.uid), c.folder) << c.runtimeDir;
  }
}

// Only the permission bits, so 03700 and 0700 differ; 0 when the path cannot be read.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each case builds what is at the path first, then expects MakePrivateFolder's problem, or a
// folder left at exactly 0700.
TEST(MakePrivateFolder, MadeRepairedOrRefused) {
  test::TestFolder folder;
  ASSERT_TRUE(folder.Made());
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    std::function<void(const std::string&)> before;  // what is at the path first
    std::string problem;                             // empty: made private
    bool asRootOnly = false;
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"the user's, open to all",
       [](const std::string& p) {
         fs::create_directory(p);
         // chmod after creating, since the mode given when a folder is made is cut down by the
         // umask.
         chmod(p.c_str(), 0777);
       },
       ""},
      {"the user's, group may read", [](const std::string& p) { mkdir(p.c_str(), 0750); }, ""},
      {"the user's, sticky and setgid",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // Sets setgid and sticky on top of 0700; MakePrivateFolder must clear them too.
         chmod(p.c_str(), 03700);
       },
       ""},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, "is not a folder"},
      {"a link to a folder of the user's",
       [&](const std::string& p) {
         // The link points at a real folder, so only the refusal to follow the link can fail it.
         fs::create_directory(folder.Path("target"));
         fs::create_directory_symlink(folder.Path("target"), p);
       },
       "is not a folder"},
      {"another account's",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         (void)!chown(p.c_str(), kNobody, kNobody);
       },
       "belongs to user id 65534, not to you", true},
      {"in a folder that does not exist", [](const std::string&) {},
       "cannot be made: No such file or directory"},
  };
  // Counts only the cases that run, giving each a fresh path.
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped cases use no number, since `made` is not incremented.
    if (c.asRootOnly && geteuid() != 0) continue;  // only root can give a folder away
    std::string path = folder.Path("quibo-" + std::to_string(made++));
    // Puts the path under a folder that does not exist, so creating it fails.
    if (c.problem.starts_with("cannot be made")) path += "/absent/quibo";
    c.before(path);
    EXPECT_EQ(MakePrivateFolder(path), c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(ModeOf(path), 0700u);
      // A folder that is already private must pass again unchanged.
      EXPECT_EQ(MakePrivateFolder(path), "") << "a second time";
    }
  }
}

}  // namespace
}  // namespace quibo
