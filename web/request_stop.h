// A stop a caller holds over requests it makes: pulled from any thread, it
// ends at once every request that watches it, its connections shut so that
// the server sees at once that its client has gone; a request that would
// start after it is not made. The HTTP client tells it each connection it
// opens and closes.
#pragma once

#include <vector>

#include "base/mutex.h"

namespace quibo {

class RequestStop {
 public:
  RequestStop() = default;
  RequestStop(const RequestStop&) = delete;
  RequestStop& operator=(const RequestStop&) = delete;

  // Any thread, any number of times: ends the requests watching this stop.
  void Stop();
  [[nodiscard]] bool Stopped() const;

  // The HTTP client's side. Opened: a socket a request now uses; false once
  // stopped, and then the socket is not to be used. Closing: the socket is
  // about to be closed, so that Stop never shuts a number reused meanwhile.
  [[nodiscard]] bool Opened(int socket);
  void Closing(int socket);

 private:
  mutable Mutex mutex_;
  bool stopped_ QUIBO_GUARDED_BY(mutex_) = false;
  std::vector<int> sockets_ QUIBO_GUARDED_BY(mutex_);
};

}  // namespace quibo
