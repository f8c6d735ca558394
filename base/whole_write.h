// Lines written whole to a descriptor (stderr, mostly): one write(2) call per
// line keeps the lines of different threads from mixing, and bypasses stdio's
// lock, which every thread would otherwise queue for. Header-only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quibo {

// Writes all of `bytes` to `fd`, retrying after signals; gives up quietly when
// the descriptor takes nothing more (a closed terminal): there is nowhere else
// to say it. WriteWhole(STDERR_FILENO, "quibo: ...\n").
inline void WriteWhole(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quibo
