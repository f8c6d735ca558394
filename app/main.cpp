// quibo: a desktop chat client. One window; each message goes to the chat
// service on a worker thread and the robot's answer joins the transcript.
#include <cstdio>

#include "app/chat.h"
#include "app/platform/robot_launcher.h"
#include "app/platform/start_up.h"
#include "app/settings.h"

int main(int argc, char** argv) {
  // Settings come first: --help, --version and a bad value end here,
  // before anything needs a display.
  const quibo::StartUpChoice choice =
      quibo::ReadSettings(quibo::SourcesOfThisProcess(argc, argv, quibo::ChatServiceHost()));
  std::fputs(choice.output.c_str(), stdout);
  std::fputs(choice.error.c_str(), stderr);
  if (!choice.settings) return choice.exitCode;
  quibo::UseChatServiceUrl(choice.settings->service.url);
  // Before any other thread exists: the robot is forked from this one, and
  // dies when this thread ends.
  quibo::StartRobotIfNeeded(choice.settings->service, choice.settings->startRobot);
  quibo::RunChatProgram(
      argc, argv, {.created = &quibo::OnWindowCreated, .sendRequested = &quibo::OnSendRequested},
      nullptr, &quibo::StopStartedRobot);
}
