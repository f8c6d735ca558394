// quibo: a desktop chat client. One window; each message goes to the chat
// service on a worker thread and the robot's answer joins the transcript.
#include <chrono>
#include <climits>
#include <cstdio>

#include "app/catalogue_language.h"
#include "app/chat.h"
#include "app/chat_history.h"
#include "app/controls.h"
#include "app/platform/attention.h"
#include "app/platform/hotkey.h"
#include "app/platform/portal_shortcuts.h"
#include "app/platform/robot_launcher.h"
#include "app/platform/robot_socket.h"
#include "app/platform/secret_service.h"
#include "app/platform/start_up.h"
#include "app/platform/translations.h"
#include "app/settings.h"
#include "web/failure_line.h"
#include "web/http_client.h"

namespace {

// How long the end of the program waits for the history's last entries.
constexpr std::chrono::milliseconds kHistoryFlushBound{2000};

int RunHistoryCommand(const quibo::Settings& settings) {
  const std::string path = quibo::HistoryFilePath();
  switch (settings.command) {
    case quibo::HistoryCommand::kShow:
      return quibo::PrintLastExchanges(path, settings.historyCount, stdout, stderr);
    case quibo::HistoryCommand::kSearch:
      return quibo::PrintSearch(path, settings.searchWords, INT_MAX, stdout, stderr);
    case quibo::HistoryCommand::kForget:
      return quibo::ForgetHistory(path, settings.askBeforeForget, stdin, stderr);
    case quibo::HistoryCommand::kNone:
      break;
  }
  return 0;
}

void OnCreated() {
  quibo::OnWindowCreated();
  quibo::RestoreTranscript();
}

// The history of this run. Restoring reads it before the window is shown;
// otherwise nothing needs it before the first exchange, so opening (on a
// first run, creating) the file waits until the window has been painted.
quibo::HistoryChoice g_history;

// What the first paint does not need starts once it is done: the history,
// the desktop portal's send key in a Wayland session, and libcurl, which is
// loaded on a thread of its own so the first exchange finds it loaded
// (without a thread, the first exchange loads it).
void OnPainted() {
  if (!g_history.restore) quibo::StartChatHistory(g_history);
  quibo::StartPortalSendKey();
  (void)quibo::StartThread([] { (void)quibo::LoadHttpClient(); });
}

// However the window closed: the history's last entries written. The robot
// ends by itself once no quibo uses it.
void OnEnding() {
  (void)quibo::FinishChatHistory(kHistoryFlushBound);
  quibo::LetStartedRobotsGo();
}

}  // namespace

int main(int argc, char** argv) {
  // The user's language before anything is said, --help and a bad setting
  // included; the window's own texts stay as they are whatever it is.
  (void)quibo::LoadQuiboCatalogue(quibo::CatalogueNames(quibo::LocaleVariablesOfThisProcess()),
                                  quibo::CatalogueFolders());
  quibo::UseFailureWording([](const char* english) { return quibo::Tr("quibo", english); });
  // Settings come first: --help, --version and a bad value end here,
  // before anything needs a display.
  const quibo::StartUpChoice choice = quibo::ReadSettings(
      quibo::SourcesOfThisProcess(argc, argv, quibo::ChatServiceHost(), quibo::RobotSocketPath()));
  std::fputs(choice.output.c_str(), stdout);
  std::fputs(choice.error.c_str(), stderr);
  if (!choice.settings) return choice.exitCode;
  const quibo::Settings& settings = *choice.settings;
  if (settings.keyForEngine) return quibo::SetEngineKeyCommand(argc, argv, *settings.keyForEngine);
  if (settings.command != quibo::HistoryCommand::kNone) return RunHistoryCommand(settings);
  quibo::UseChatServiceUrl(settings.service.url);
  quibo::UseChatServiceSocket(settings.service.socketPath);
  quibo::StartRobotIfNeeded(settings);
  quibo::GuardService({.maySend = &quibo::MaySendToService, .broughtBack = &quibo::BringBackRobot});
  g_history = {.path = quibo::HistoryFilePath(),
               .store = settings.storeHistory,
               .restore = settings.restore};
  if (g_history.restore) quibo::StartChatHistory(g_history);
  quibo::UseEnterInWindow(settings.enter == quibo::EnterMode::kWindow);
  quibo::UseSendKey(settings.sendKey);
  quibo::UseAttention({.alert = settings.alert, .notify = settings.notify});
  quibo::WatchReplies(&quibo::OnReplyArrived);
  quibo::RunChatProgram(argc, argv,
                        {.created = &OnCreated,
                         .sendRequested = &quibo::OnSendRequested,
                         .ending = &OnEnding,
                         .painted = &OnPainted,
                         .stopRequested = &quibo::OnStopRequested,
                         .startOverRequested = &quibo::OnStartOverRequested,
                         .answering = &quibo::AnswersBeingWritten,
                         .engine = &quibo::AnsweringEngine});
}
