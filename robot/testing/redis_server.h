// A redis-server of a test's own, on a unix socket in a private folder
// (never the machine's own server), and a plain client to look into it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::robot::test {

struct RedisServerOptions {
  std::vector<std::string> arguments;  // more settings: {"--requirepass", "pw"}
  std::string password;                // what Command authenticates with
};

// redis-server in a folder of its own, ready when constructed. Its data
// lives in that folder: Stop saves it, Start loads it again.
class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether it accepts connections; its output when not, for the message.
  [[nodiscard]] bool Running() const { return running_; }
  [[nodiscard]] std::string Output() const;

  // The robot's --store value for it: "unix:/tmp/quibo-Ab12Cd/redis.sock".
  [[nodiscard]] std::string StoreAddress() const { return "unix:" + SocketPath(); }
  [[nodiscard]] std::string SocketPath() const { return folder_.Path("redis.sock"); }

  // Stops it with SIGTERM, as a service manager would; its data is saved.
  void Stop();
  // Starts it again; false when it did not become ready.
  bool Start();

  // One command's reply, as text: a string or status as it is, an integer
  // in digits, "(nil)", "(error) <text>", an array's elements a line each;
  // "(no connection)" when the server cannot be reached.
  // Command({"GET", "k"}) == "(nil)"
  [[nodiscard]] std::string Command(const std::vector<std::string>& words) const;

 private:
  RedisServerOptions options_;
  quibo::test::TestFolder folder_;
  std::unique_ptr<quibo::test::ChildProcess> process_;
  bool running_ = false;
};

// A unix socket at `path` that takes connections into its backlog and never
// reads them: a server that never answers. Closed with the object.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path);
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  [[nodiscard]] bool Listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quibo::robot::test
