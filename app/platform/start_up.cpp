#include "app/platform/start_up.h"

#include "app/platform/translations.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <cstdio>
#include <cstdlib>

namespace quibo {

void RunChatProgram(int argc, char** argv, ChatEvents events, void (*shown)()) {
  // X11 (XWayland included) is preferred for the desktop-wide Enter; only a
  // Wayland session without any X11 display is left to Qt's own choice.
  const bool waylandOnly =
      qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !waylandOnly) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  QApplication app(argc, argv);
  (void)LoadQtTranslations(QLocale::system());
  QApplication::setApplicationName(QStringLiteral("quibo"));
  QApplication::setDesktopFileName(QStringLiteral("quibo"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quibo/quibo.png")));
  ChatWindow window(events);
  CentreOnScreen(window);
  window.show();
  window.activateWindow();
  if (shown != nullptr) shown();
  const int exitCode = QApplication::exec();
  if (events.ending != nullptr) events.ending();
  // Ends here, inside this scope: no destructor may run under a worker
  // that is still parked in a request or waiting for the UI thread.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exitCode);
}

}  // namespace quibo
