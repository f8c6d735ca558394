// The two servers of the robot benchmark, each a child process
// (tests/support/child_process.h) with its output in a file of a private
// folder (tests/support/test_folder.h), stopped cleanly however the
// benchmark ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "robot/testing/nginx_front.h"
#include "tests/support/child_process.h"

namespace quibo::bench {

using robot::test::FindNginx;
using robot::test::StartNginx;
using robot::test::WaitUntilAccepting;

// A slowloris attack on 127.0.0.1:`port`: `connections` connections that
// each send a request head a line every couple of seconds and never finish
// it. One the server closes is opened again, so that the attack keeps its
// size until the owner goes.
class SlowClients {
 public:
  SlowClients(int port, int connections);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections open at the moment, and how many the server closed so far.
  [[nodiscard]] int Open() const { return open_; }
  [[nodiscard]] long ClosedByServer() const { return closed_; }

 private:
  void Run(int port, int connections);

  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

// One run of the robot's load program: answered requests per second and
// the latencies' median and 99th percentile.
struct LoadRun {
  double rate = 0;  // answered requests per second
  double p50 = 0;   // ms
  double p99 = 0;   // ms
};

// Runs quibo-robot-load (`program`) against `target` (as its --target
// takes it: "127.0.0.1:7780", "unix:PATH") with `clients` clients, keeping
// their session cookies when `keepCookies`; nothing (with the reason
// printed) when it failed or a request went unanswered.
[[nodiscard]] std::optional<LoadRun> RunLoadAt(const std::string& program,
                                               const std::string& target, int clients,
                                               long requests, bool keepCookies = false);
// The same against 127.0.0.1:`port`.
[[nodiscard]] std::optional<LoadRun> RunLoad(const std::string& program, int port, int clients,
                                             long requests, bool keepCookies = false);

// The median of one field over runs: MedianOf(runs, &LoadRun::rate).
[[nodiscard]] double MedianOf(const std::vector<LoadRun>& runs, double LoadRun::*field);

// The last `lines` lines of a file, for failure messages.
[[nodiscard]] std::string Tail(const std::filesystem::path& file, int lines);

// The port in quibo-robot's line "quibo-robot: listening on HOST:PORT" once
// it is in the process's output; nothing when it ends or `patience` runs out.
[[nodiscard]] std::optional<int> WaitForRobotPort(test::ChildProcess& robot,
                                                  std::chrono::seconds patience);

// The address in that line ("127.0.0.1:40123", "unix:/tmp/x/robot.sock"),
// as the load program's --target takes it; nothing as above.
[[nodiscard]] std::optional<std::string> WaitForRobotAddress(test::ChildProcess& robot,
                                                             std::chrono::seconds patience);

// quibo-robot (`program`) with `arguments`, its output in `outputFile`,
// once it says where it listens: the process and that address, as the load
// program's --target takes it. Nothing (the output's last lines printed)
// when it does not start.
struct StartedRobot {
  std::unique_ptr<test::ChildProcess> process;
  std::string address;
};
[[nodiscard]] std::optional<StartedRobot> StartRobotProcess(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& outputFile);

// quibo-robot (`program`) on a port it picks, answering through the engine
// at `engineUrl`, its output in `folder`/robot.log; no robot.conf of the
// user's takes part. Nothing (the reason printed) when it does not start.
struct RobotWithEngine {
  std::unique_ptr<test::ChildProcess> process;
  int port = 0;
};
[[nodiscard]] std::optional<RobotWithEngine> StartRobotWithEngine(const std::string& program,
                                                                  const std::string& engineUrl,
                                                                  const std::string& folder);

// Milliseconds from sending `request` to 127.0.0.1:`port` until `marker`
// has arrived; nothing when it never does.
[[nodiscard]] std::optional<double> TimeToMarker(int port, const std::string& request,
                                                 const std::string& marker);

// An HTTP/1.1 POST of `body` as `type` to `path` that closes its connection.
[[nodiscard]] std::string HttpPost(const std::string& path, const std::string& body,
                                   const std::string& type);

// The configuration of an nginx that answers POST /ajax.php on
// 127.0.0.1:`port` with 200 "ok", everything it writes kept inside `prefix`;
// on the unix socket `socketPath` too, when given.
[[nodiscard]] std::string NginxConfig(const std::filesystem::path& prefix, int port,
                                      const std::string& socketPath = {});

}  // namespace quibo::bench
