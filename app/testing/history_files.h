// Places for history files in tests: a fresh folder removed afterwards, and a
// small file system of its own where this process may mount one.
#pragma once

#include <string>

#include "tests/support/test_folder.h"

namespace quibo {

// The fresh folder removed afterwards is the shared one.
using test::TestFolder;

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
