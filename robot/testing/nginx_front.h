// nginx as the robot's tests and benchmarks start it: a configuration of
// their own with everything it writes in a private folder, and the repo's
// front for several robots (robot/nginx/quibo-robot.conf) made to point at
// the robots of a test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace quibo::robot::test {

// The nginx program: /usr/sbin/nginx or one on PATH; empty when there is none.
[[nodiscard]] std::string FindNginx();

// Waits until `process` accepts a TCP connection on 127.0.0.1:`port`; false
// when it ends or `patience` runs out first.
[[nodiscard]] bool WaitUntilAccepting(quibo::test::ChildProcess& process, int port,
                                      std::chrono::seconds patience);

// A whole nginx configuration whose http block holds `http`, with every
// path it writes (pid, logs, temporary files) inside `prefix`.
[[nodiscard]] std::string NginxMainConfig(const std::filesystem::path& prefix,
                                          std::string_view http);

// The text of robot/nginx/quibo-robot.conf; empty when it cannot be read.
[[nodiscard]] std::string RobotsFrontFile();

// The front of robot/nginx/quibo-robot.conf (its text, `site`) listening on
// 127.0.0.1:`port` in front of the robots on `robotPorts`, its upstream
// called `upstream`; empty when the text no longer has the lines this
// rewrites (its listen line and its upstream's server lines).
[[nodiscard]] std::string RobotsFront(std::string_view site, int port,
                                      const std::vector<int>& robotPorts,
                                      std::string_view upstream);

// nginx run with `config` (written to `prefix`/nginx.conf), its output in
// `prefix`/nginx.out, once it accepts on 127.0.0.1:`port`; nullptr when it
// did not (the reason is in those files). Stopped with SIGQUIT, which lets
// its workers finish.
[[nodiscard]] std::unique_ptr<quibo::test::ChildProcess> StartNginx(
    const std::string& nginx, const std::filesystem::path& prefix, const std::string& config,
    int port);

}  // namespace quibo::robot::test
