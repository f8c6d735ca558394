#include "app/testing/history_files.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quibo {

TestFolder::TestFolder() {
  const char* tmp = std::getenv("TMPDIR");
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

SmallFileSystem::SmallFileSystem(std::string path, long bytes) : path_(std::move(path)) {
  mkdir(path_.c_str(), 0700);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool MakeReadOnly(SmallFileSystem& place, const std::string& folder, const std::string& file) {
  if (place.mounted()) {
    return mount("tmpfs", place.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  if (geteuid() == 0) return false;  // root writes whatever the modes say
  return chmod(file.c_str(), 0400) == 0 && chmod(folder.c_str(), 0500) == 0;
}

}  // namespace quibo
