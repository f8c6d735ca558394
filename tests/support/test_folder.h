// A folder of a test's (or a benchmark's) own for the files it makes.
#pragma once

#include <string>

namespace quibo::test {

// A new empty folder under $TMPDIR (or /tmp), removed with all it holds when
// the owner goes, whatever read-only modes a test left behind.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  // False when no folder could be made; Path() is then empty.
  [[nodiscard]] bool Made() const { return !path_.empty(); }
  // `name` inside the folder; the folder itself for "".
  // TestFolder folder; folder.Path("history.db") == "/tmp/quibo-Ab12Cd/history.db"
  [[nodiscard]] std::string Path(const std::string& name = "") const;

 private:
  std::string path_;
};

}  // namespace quibo::test
