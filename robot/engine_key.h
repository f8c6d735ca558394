// Where the engine key comes from: a pipe quibo hands over (the key it keeps
// in the desktop's Secret Service), a file the user named, or the
// environment. The key never comes from the command line or robot.conf
// itself, where other users or other programs may read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quibo::robot {

struct EngineKey {
  std::string key;      // empty: no key
  std::string source;   // for the log: "fd 3", "the key file PATH", "QUIBO_ENGINE_KEY"
  std::string problem;  // not empty: the key cannot be used, in one line
};

// The key read from `fd` to its end; `fd` is closed. Blanks around the key
// are dropped; a key with a control character inside is a problem.
[[nodiscard]] EngineKey ReadKeyFromFd(int fd);

// The key in the file at `path`, refused unless the file is a regular file
// of this user's and neither its group nor others may read or write it
// (mode 0600 or 0400), or when it holds no key.
[[nodiscard]] EngineKey ReadKeyFile(const std::string& path);

// The key in the environment variable's `value` (QUIBO_ENGINE_KEY).
[[nodiscard]] EngineKey KeyFromEnvironment(std::string_view value);

// The key from the first source given: the pipe, then the file, then the
// environment. A key file named is checked even when the pipe gives the key,
// so that a file others may read is never left unsaid.
[[nodiscard]] EngineKey ChooseEngineKey(std::optional<int> fd,
                                        const std::optional<std::string>& file,
                                        const char* environment);

}  // namespace quibo::robot
