// Small files read whole: settings files, the robot's topics. Header-only,
// so that every folder may use it without a library of its own.
#pragma once

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace quibo {

// Every byte of the file at `path`; nothing when it cannot be opened or read,
// and then the errno of the failure in `*error` when `error` is given.
// ReadWholeFile("/nonexistent", &e) == std::nullopt, with e == ENOENT.
[[nodiscard]] inline std::optional<std::string> ReadWholeFile(const std::string& path,
                                                              int* error = nullptr) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  if (failed && error != nullptr) *error = errno;
  std::fclose(file);
  if (failed) return std::nullopt;
  return content;
}

}  // namespace quibo
