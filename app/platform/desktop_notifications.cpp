#include "app/platform/desktop_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <cstdio>
#include <optional>
#include <utility>

#include "app/platform/portal_shortcuts.h"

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
  std::fputs("quibo: no notification service on the session bus: replies are not notified\n",
             stderr);
  std::fflush(stderr);
}

void Send(const QString& body) {
  Notifications& notifications = TheNotifications();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    SayNoService();
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("category"), QStringLiteral("im.received")},
                          {QStringLiteral("desktop-entry"), QString::fromLatin1(kApplicationId)}};
  call.setArguments({QStringLiteral("quibo"), notifications.shownId,
                     QString::fromLatin1(kApplicationId), QStringLiteral("Quibo"), body,
                     QStringList(), hints, -1});
  notifications.calling = true;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher] {
    watcher->deleteLater();
    Notifications& notifications = TheNotifications();
    notifications.calling = false;
    const QDBusMessage reply = watcher->reply();
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
      SayNoService();
    } else {
      notifications.shownId = reply.arguments().first().toUInt();
    }
    if (notifications.waiting) Send(*std::exchange(notifications.waiting, std::nullopt));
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

void NotifyReply(const QString& body) {
  Notifications& notifications = TheNotifications();
  if (notifications.calling) {
    notifications.waiting = body;  // only the latest reply is worth showing
    return;
  }
  Send(body);
}

}  // namespace quibo
