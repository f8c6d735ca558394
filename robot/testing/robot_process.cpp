/*
 * Wraps the quibo-robot executable, whose path is fixed at build time, as a ChildProcess. The
 * constructor prepends that path to the arguments. The wait methods read the robot's output, and
 * Finish signals it and collects its exit code.
 */
#include "robot/testing/robot_process.h"

#include <cstdlib>

namespace quibo::robot::test {
namespace {

std::vector<std::string> WithExecutable(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), QUIBO_ROBOT_EXECUTABLE);
  return arguments;
}

}  // namespace

RobotProcess::RobotProcess(std::vector<std::string> arguments)
    : child_(WithExecutable(std::move(arguments))) {}

std::string RobotProcess::WaitForLine(std::string_view text) {
  const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
  return child_.WaitForLine(holds, kPatience).value_or("");
}

int RobotProcess::WaitUntilListening() {
  const std::string line = WaitForLine("listening on 127.0.0.1:");
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

int RobotProcess::Finish(int signal, std::chrono::seconds patience) {
  if (signal != 0) child_.Signal(signal);
  return child_.WaitForExit(patience).value_or(-1);
}

}  // namespace quibo::robot::test
