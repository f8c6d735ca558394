#include "app/platform/desktop_notifications.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "app/platform/portal_shortcuts.h"
#include "app/platform/translations.h"

namespace quibo {
namespace {

// The one notification of this run: its id once the service has given it,
// and the body waiting while a call is on its way (so that a quick second
// reply replaces the first rather than stacking beside it).
struct Notifications {
  uint shownId = 0;
  bool calling = false;
  bool said = false;
  std::optional<QString> waiting;
};

Notifications& TheNotifications() {
  static Notifications notifications;
  return notifications;
}

void SayNoService() {
  Notifications& notifications = TheNotifications();
  if (std::exchange(notifications.said, true)) return;
  std::fputs(
      Tr("quibo", "quibo: no notification service on the session bus: replies are not notified\n")
          .c_str(),
      stderr);
  std::fflush(stderr);
}

[[nodiscard]] QDBusMessage NotificationsCall(const char* method,
                                             const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(method));
  call.setArguments(arguments);
  return call;
}

// Sends `call` without waiting; `then` gets its reply (an error included)
// on the UI thread.
void CallThen(const QDBusMessage& call, std::function<void(const QDBusMessage&)> then) {
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call),
                                              QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, then = std::move(then)] {
                     watcher->deleteLater();
                     then(watcher->reply());
                   });
}

[[nodiscard]] bool Failed(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty();
}

void Ask(const QString& body);

// The call of one notification is over; the latest reply that came
// meanwhile is next.
void Finish() {
  Notifications& notifications = TheNotifications();
  notifications.calling = false;
  if (notifications.waiting) Ask(*std::exchange(notifications.waiting, std::nullopt));
}

void Show(const QString& body) {
  const QVariantMap hints{{QStringLiteral("category"), QStringLiteral("im.received")},
                          {QStringLiteral("desktop-entry"), QString::fromLatin1(kApplicationId)}};
  CallThen(NotificationsCall("Notify", {QStringLiteral("quibo"), TheNotifications().shownId,
                                        QString::fromLatin1(kApplicationId),
                                        QStringLiteral("Quibo"), body, QStringList(), hints, -1}),
           [](const QDBusMessage& reply) {
             if (Failed(reply)) {
               SayNoService();
             } else {
               TheNotifications().shownId = reply.arguments().first().toUInt();
             }
             Finish();
           });
}

// Asks the service whether it reads markup in bodies, then shows `body`
// as it must be written for it. Asked each time: the service may have been
// replaced by another since the last reply, and replies are rare enough.
void Ask(const QString& body) {
  Notifications& notifications = TheNotifications();
  if (!QDBusConnection::sessionBus().isConnected()) {
    SayNoService();
    return;
  }
  notifications.calling = true;
  CallThen(NotificationsCall("GetCapabilities"), [body](const QDBusMessage& reply) {
    if (Failed(reply)) {
      SayNoService();
      Finish();
      return;
    }
    const bool markup =
        qdbus_cast<QStringList>(reply.arguments().first()).contains(QStringLiteral("body-markup"));
    Show(markup ? EscapedForBodyMarkup(body) : body);
  });
}

}  // namespace

QString NotificationBody(const QString& reply, int limit) {
  qsizetype end = 0;
  for (int characters = 0; end < reply.size() && characters < limit; ++characters) {
    end += reply[end].isHighSurrogate() && end + 1 < reply.size() ? 2 : 1;
  }
  return reply.left(end);
}

QString EscapedForBodyMarkup(const QString& body) {
  QString escaped;
  escaped.reserve(body.size());
  for (const QChar c : body) {
    switch (c.unicode()) {
      case u'&':
        escaped += QLatin1String("&amp;");
        break;
      case u'<':
        escaped += QLatin1String("&lt;");
        break;
      case u'>':
        escaped += QLatin1String("&gt;");
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

void NotifyReply(const QString& body) {
  Notifications& notifications = TheNotifications();
  if (notifications.calling) {
    notifications.waiting = body;  // only the latest reply is worth showing
    return;
  }
  Ask(body);
}

}  // namespace quibo
