/*
 * Makes a private temporary folder with mkdtemp and deletes it recursively on destruction; an
 * empty path_ marks failure and makes the destructor do nothing.
 */
#include "tests/support/test_folder.h"

#include <cstdlib>
#include <filesystem>

namespace quibo::test {

TestFolder::TestFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quibo-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TestFolder::~TestFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have left read-only modes behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  for (const auto& item : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    std::filesystem::permissions(item.path(), std::filesystem::perms::owner_all, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TestFolder::Path(const std::string& name) const {
  return name.empty() ? path_ : path_ + "/" + name;
}

}  // namespace quibo::test
