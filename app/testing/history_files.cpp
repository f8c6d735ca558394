/*
 * Creates a folder at a path and, when this process runs as root, mounts a tmpfs of the given size
 * over it until destruction. MakeReadOnly makes a file unwritable by remounting that tmpfs
 * read-only or, failing a mount, by dropping modes.
 */
#include "app/testing/history_files.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quibo {

SmallFileSystem::SmallFileSystem(std::string path, long bytes) : path_(std::move(path)) {
  mkdir(path_.c_str(), 0700);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  // mkdir's result is ignored, so an existing folder is used as it is. Mounting is tried only as
  // root, and mounted_ records whether it worked.
  mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts lazily, so files still open under the path do not make the unmount fail.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool MakeReadOnly(SmallFileSystem& place, const std::string& folder, const std::string& file) {
  if (place.mounted()) {
    return mount("tmpfs", place.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // For non-root, the file's mode is dropped first and its folder's second; a failed file chmod
  // leaves the folder untouched.
  if (geteuid() == 0) return false;  // root writes whatever the modes say
  return chmod(file.c_str(), 0400) == 0 && chmod(folder.c_str(), 0500) == 0;
}

}  // namespace quibo
