#include "app/platform/robot_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quibo {
namespace {

// Closes a file descriptor when it goes.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder() {
    if (fd_ >= 0) close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_;
};

std::string Because(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string RobotSocketFolder(std::string_view runtimeDir, uid_t uid) {
  // A relative runtime folder is no runtime folder: the XDG rules say to
  // ignore it.
  if (runtimeDir.starts_with('/')) return std::string(runtimeDir) + "/quibo";
  return "/tmp/quibo-" + std::to_string(uid);
}

std::string RobotSocketPath() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return RobotSocketFolder(runtimeDir != nullptr ? runtimeDir : "", geteuid()) + "/" +
         kRobotSocketName;
}

std::string MakePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Because("cannot be made");
  // Opened without following a link, and checked and repaired through that
  // one descriptor: nobody can swap what the checks look at.
  const OpenFolder folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.Fd() < 0) {
    return errno == ENOTDIR || errno == ELOOP ? "is not a folder" : Because("cannot be opened");
  }
  struct stat info {};
  if (fstat(folder.Fd(), &info) != 0) return Because("cannot be read");
  if (info.st_uid != geteuid()) {
    return "belongs to user id " + std::to_string(info.st_uid) + ", not to you";
  }
  if ((info.st_mode & 07077) != 0 && fchmod(folder.Fd(), 0700) != 0) {
    return Because("cannot be made private");
  }
  return {};
}

}  // namespace quibo
