#include "robot/engine_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/ascii.h"

namespace quibo::robot {
namespace {

// No key needs more; a longer "key" is some other file named by mistake.
constexpr size_t kLongestKey = 16 * 1024;

// Every byte up to the end of `fd`, or nothing past kLongestKey or on a
// read error (errno kept).
std::optional<std::string> ReadToEnd(int fd) {
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > kLongestKey) {
      errno = EFBIG;
      return std::nullopt;
    }
  }
}

// `content` as a key from `source`: blanks around it are a copy-and-paste's,
// never the key's; a control character inside would break the request's
// headers.
EngineKey KeyIn(std::string_view content, std::string source) {
  const std::string_view key = TrimAsciiWhitespace(content);
  if (HasAsciiControlBytes(key)) {
    return {{}, source, source + " holds a control character; it cannot be sent"};
  }
  return {std::string(key), std::move(source), {}};
}

}  // namespace

EngineKey ReadKeyFromFd(int fd) {
  const std::string source = "fd " + std::to_string(fd);
  const std::optional<std::string> content = ReadToEnd(fd);
  const int error = errno;
  close(fd);
  if (!content) {
    return {{}, source, "cannot read the engine key from " + source + ": " + std::strerror(error)};
  }
  return KeyIn(*content, source);
}

EngineKey ReadKeyFile(const std::string& path) {
  const std::string source = "the key file " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, source, "cannot open " + source + ": " + std::strerror(errno)};
  struct stat info {};
  std::string problem;
  if (fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "it is not a regular file";
  } else if (info.st_uid != geteuid()) {
    problem = "it is not this user's own file";
  } else if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = std::string("its mode is ") + mode + ", others may read it; chmod 600 it";
  }
  if (!problem.empty()) {
    close(fd);
    return {{}, source, source + " is not used: " + problem};
  }
  const std::optional<std::string> content = ReadToEnd(fd);
  const int error = errno;
  close(fd);
  if (!content) return {{}, source, "cannot read " + source + ": " + std::strerror(error)};
  EngineKey key = KeyIn(*content, source);
  if (key.problem.empty() && key.key.empty()) key.problem = source + " holds no key";
  return key;
}

EngineKey KeyFromEnvironment(std::string_view value) {
  return KeyIn(value, "QUIBO_ENGINE_KEY");
}

EngineKey ChooseEngineKey(std::optional<int> fd, const std::optional<std::string>& file,
                          const char* environment) {
  // The pipe is read and closed first in any case: quibo waits for no one
  // to read it, and nothing else may keep it open.
  std::optional<EngineKey> handed;
  if (fd) handed = ReadKeyFromFd(*fd);
  std::optional<EngineKey> fromFile;
  if (file) fromFile = ReadKeyFile(*file);
  if (fromFile && !fromFile->problem.empty()) return *fromFile;
  if (handed && (!handed->problem.empty() || !handed->key.empty())) return *handed;
  if (fromFile) return *fromFile;
  if (environment != nullptr) return KeyFromEnvironment(environment);
  return {};
}

}  // namespace quibo::robot
