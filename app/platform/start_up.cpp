#include "app/platform/start_up.h"

#include "app/platform/hotkey.h"
#include "app/platform/portal_shortcuts.h"
#include "app/platform/translations.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QImageReader>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace quibo {
namespace {

// Calls `painted` once the window's first paint, and everything painted and
// flushed in the same pass of the event loop, is done: work that the first
// paint does not need starts then and does not delay it.
class FirstPaintHook : public QObject {
 public:
  FirstPaintHook(QWidget& window, void (*painted)()) : QObject(&window), painted_(painted) {
    window.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] { painted_(); });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void (*painted_)();
};

// The program's icon, read as the PNG it is: left to guess, Qt loads every
// image plugin it has to ask it, before the window's first paint.
QIcon WindowIcon() {
  QImageReader reader(QStringLiteral(":/quibo/quibo.png"), "png");
  reader.setAutoDetectImageFormat(false);
  return QIcon(QPixmap::fromImage(reader.read()));
}

}  // namespace

void RunChatProgram(int argc, char** argv, ChatEvents events, void (*shown)()) {
  // A Wayland session gets a native window and Enter from the desktop's
  // portal; an X11 session keeps the xcb window and its key grab. A
  // platform the user names wins either way.
  const bool waylandSession = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", waylandSession ? "wayland;xcb" : "xcb");
  }
  UseEnterFromDesktopPortal(waylandSession);
  QApplication app(argc, argv);
  (void)LoadQtTranslations(QLocale::system());
  QApplication::setApplicationName(QStringLiteral("quibo"));
  QApplication::setDesktopFileName(QString::fromLatin1(kApplicationId));
  QApplication::setWindowIcon(WindowIcon());
  ChatWindow window(events);
  CentreOnScreen(window);
  if (events.painted != nullptr) new FirstPaintHook(window, events.painted);  // owned by `window`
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
