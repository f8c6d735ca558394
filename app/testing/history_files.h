// Places for history files in tests: a fresh folder removed afterwards, and a
// small file system of its own where this process may mount one.
#pragma once

#include <string>

namespace quibo {

// A new empty folder under $TMPDIR (or /tmp), removed with all it holds.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  // `name` inside the folder; the folder itself for "".
  [[nodiscard]] std::string Path(const std::string& name) const;

 private:
  std::string path_;
};

// A tmpfs of `bytes` mounted at `path` (created) while this exists. Without
// the right to mount, mounted() is false and `path` is a plain folder.
class SmallFileSystem {
 public:
  SmallFileSystem(std::string path, long bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Makes `file` and its `folder` unwritable: the file system remounted
// read-only when `place` is mounted (permissions do not bind root),
// otherwise the modes 0400 and 0500. False when neither is possible.
[[nodiscard]] bool MakeReadOnly(SmallFileSystem& place, const std::string& folder,
                                const std::string& file);

}  // namespace quibo
