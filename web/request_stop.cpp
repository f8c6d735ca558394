#include "web/request_stop.h"

#include <sys/socket.h>

#include <algorithm>

namespace quibo {

void RequestStop::Stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  // Shut, not closed: the request's own thread still holds the number and
  // closes it; shutting wakes its wait and sends the server our end at once.
  for (const int socket : sockets_) shutdown(socket, SHUT_RDWR);
}

bool RequestStop::Stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

bool RequestStop::Opened(int socket) {
  MutexLock lock(mutex_);
  if (stopped_) return false;
  sockets_.push_back(socket);
  return true;
}

void RequestStop::Closing(int socket) {
  MutexLock lock(mutex_);
  std::erase(sockets_, socket);
}

}  // namespace quibo
