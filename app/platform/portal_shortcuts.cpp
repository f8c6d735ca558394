// The global-shortcuts portal as a chain of asynchronous steps on the UI
// thread: register, ask the interface's version, create a session, bind
// "send", then listen. Every step that waits on the portal is bounded; any
// step that fails moves Enter to the input box.
#include "app/platform/portal_shortcuts.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/platform/chat_window.h"
#include "app/platform/hotkey.h"
#include "app/platform/translations.h"

namespace quibo {

// One shortcut as the portal lists them: its id and its a{sv} of details.
struct PortalShortcut {
  QString id;
  QVariantMap details;
};

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
  out.beginStructure();
  out << shortcut.id << shortcut.details;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
  in.beginStructure();
  in >> shortcut.id >> shortcut.details;
  in.endStructure();
  return in;
}

}  // namespace quibo

Q_DECLARE_METATYPE(quibo::PortalShortcut)

namespace quibo {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRegistryInterface[] = "org.freedesktop.host.portal.Registry";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kSendShortcut[] = "send";
constexpr int kPatienceMs = 5000;
constexpr char kSilent[] =
    QT_TRANSLATE_NOOP("quibo", "the desktop portal did not answer within 5 s");

// The Response codes of a portal request.
constexpr uint kResponseSuccess = 0;
constexpr uint kResponseCancelled = 1;

// The last key the window had, for judging activation stamps.
class LastKey : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && event->spontaneous()) {
      time = static_cast<std::uint32_t>(static_cast<QKeyEvent*>(event)->timestamp());
      since.start();
    }
    return false;
  }
  std::uint32_t time = 0;
  QElapsedTimer since;  // invalid until the first key
};

}  // namespace

// The portal's session for the send key, from the first call to its end.
class PortalSendKey : public QObject {
  Q_OBJECT

 public:
  explicit PortalSendKey(int hotkeyId);
  void Start();

 private slots:
  void OnResponse(const QDBusMessage& message);
  void OnActivated(const QDBusMessage& message);
  void OnShortcutsChanged(const QDBusMessage& message);
  void OnSessionClosed(const QDBusMessage& message);

 private:
  // kListening: the session exists and its signals count, whether or not
  // the desktop binds a key now. kGone: nothing more can come.
  enum class Step {
    kRegistering,
    kAskingVersion,
    kCreating,
    kListing,
    kBinding,
    kListening,
    kGone
  };

  // A method call on the portal's object; `then` gets its reply, or the
  // error's name and message.
  void Call(const char* interface, const char* method, const QVariantList& arguments,
            std::function<void(const QDBusMessage&)> then);
  [[nodiscard]] static std::optional<QString> FailureOf(const QDBusMessage& reply);
  void Register();
  void AskVersion();
  void CreateSession();
  void ListShortcuts();
  void BindShortcuts();
  // A request's method call: its reply names the request to follow; a
  // failure ends the chain with `failed` said.
  void CallRequest(const char* method, const QVariantList& arguments, const char* failed);
  // Subscribes to the Response of the request with `token` before the call.
  void ExpectResponse(const QString& token);
  void FollowRequest(const QString& path);
  void SessionCreated(const QVariantMap& results);
  void WatchBackend();
  // What the session holds for "send": a key sends from anywhere; no key
  // moves Enter to the input box with `noKey` said. With `mayBind`, a
  // session without "send" asks for it.
  void Consider(const QVariantMap& results, bool mayBind, const char* noKey);
  void SendFromDesktop(const QVariantMap& details);
  // Window mode from now on, with `reason` once on stderr; `step` next.
  void FallBack(const char* reason, Step step);
  [[nodiscard]] QString NewToken();

  QDBusConnection bus_;
  int hotkeyId_;
  Step step_ = Step::kRegistering;
  bool inBox_ = false;  // Enter sends from the input box
  int tokens_ = 0;
  QString requestPath_;
  QString sessionPath_;
  QString trigger_;  // as last said on stderr
  QTimer patience_;
  LastKey lastKey_;
};

namespace {

// A method call that got no reply in time.
[[nodiscard]] bool IsSilence(const std::optional<QString>& failure) {
  return failure == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         failure == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

[[nodiscard]] QString SenderPart(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(u':')) name.remove(0, 1);
  return name.replace(u'.', u'_');
}

void Say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The window's identifier for the portal's dialogs: its X11 id under xcb;
// none on Wayland, where an exported handle would be needed.
[[nodiscard]] QString ParentWindow() {
  ChatWindow* window = CurrentChatWindow();
  if (window == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  return QStringLiteral("x11:%1").arg(window->winId(), 0, 16);
}

[[nodiscard]] QString PathOf(const QVariant& value) {
  if (value.canConvert<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

// The shortcuts of an a(sa{sv}) however QtDBus handed it over.
[[nodiscard]] QList<PortalShortcut> ShortcutsOf(const QVariant& value) {
  if (value.canConvert<QDBusArgument>()) {
    return qdbus_cast<QList<PortalShortcut>>(value.value<QDBusArgument>());
  }
  return value.value<QList<PortalShortcut>>();
}

[[nodiscard]] std::optional<PortalShortcut> SendShortcutIn(const QList<PortalShortcut>& shortcuts) {
  for (const PortalShortcut& shortcut : shortcuts) {
    if (shortcut.id == QLatin1String(kSendShortcut)) return shortcut;
  }
  return std::nullopt;
}

// The shortcut quibo asks for, in CreateSession's options and BindShortcuts.
[[nodiscard]] QList<PortalShortcut> WantedShortcuts() {
  const QVariantMap details{
      {QStringLiteral("description"), QString::fromStdString(Tr("quibo", "Send the message"))},
      {QStringLiteral("preferred_trigger"), QString::fromStdString(CurrentSendKey().trigger)}};
  return {{QString::fromLatin1(kSendShortcut), details}};
}

// The names the frontend finds the current desktop's portal backends under
// (org.freedesktop.impl.portal.desktop.kde for KDE), one for each desktop
// XDG_CURRENT_DESKTOP names.
[[nodiscard]] QStringList BackendNames() {
  QStringList names;
  const QString desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  for (const QString& desktop : desktops.split(u':', Qt::SkipEmptyParts)) {
    names << QStringLiteral("org.freedesktop.impl.portal.desktop.") + desktop.toLower();
  }
  return names;
}

}  // namespace

PortalSendKey::PortalSendKey(int hotkeyId)
    : QObject(QCoreApplication::instance()),
      bus_(QDBusConnection::sessionBus()),
      hotkeyId_(hotkeyId) {
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<QList<PortalShortcut>>();
  patience_.setSingleShot(true);
  patience_.setInterval(kPatienceMs);
  // A Response after this still counts: the user may confirm late.
  connect(&patience_, &QTimer::timeout, this, [this] { FallBack(kSilent, step_); });
  QCoreApplication::instance()->installEventFilter(&lastKey_);
}

void PortalSendKey::Start() {
  if (!bus_.isConnected()) {
    FallBack(QT_TRANSLATE_NOOP("quibo", "no D-Bus session bus"), Step::kGone);
    return;
  }
  auto* gone = new QDBusServiceWatcher(QString::fromLatin1(kPortalService), bus_,
                                       QDBusServiceWatcher::WatchForUnregistration, this);
  connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    FallBack(QT_TRANSLATE_NOOP("quibo", "the desktop portal left the session bus"), Step::kGone);
  });
  for (const char* signal : {"Activated", "ShortcutsChanged"}) {
    bus_.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                 QString::fromLatin1(kShortcutsInterface), QString::fromLatin1(signal), this,
                 signal[0] == 'A' ? SLOT(OnActivated(QDBusMessage))
                                  : SLOT(OnShortcutsChanged(QDBusMessage)));
  }
  Register();
}

void PortalSendKey::Call(const char* interface, const char* method, const QVariantList& arguments,
                         std::function<void(const QDBusMessage&)> then) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
      QString::fromLatin1(interface), QString::fromLatin1(method));
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kPatienceMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, then = std::move(then)] {
            watcher->deleteLater();
            if (step_ == Step::kGone) return;
            then(watcher->reply());
          });
}

// nullopt for a reply; otherwise the error's name.
std::optional<QString> PortalSendKey::FailureOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
  return reply.errorName();
}

void PortalSendKey::Register() {
  step_ = Step::kRegistering;
  // Must come before any other portal call of this connection; a portal
  // older than the registry refuses the method, and that is no failure.
  Call(kRegistryInterface, "Register", {QString::fromLatin1(kApplicationId), QVariantMap()},
       [this](const QDBusMessage& reply) {
         const std::optional<QString> failure = FailureOf(reply);
         if (failure == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
             failure == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
           FallBack(QT_TRANSLATE_NOOP("quibo", "no desktop portal on the session bus"),
                    Step::kGone);
         } else if (IsSilence(failure)) {
           FallBack(kSilent, Step::kGone);
         } else {
           AskVersion();
         }
       });
}

void PortalSendKey::AskVersion() {
  step_ = Step::kAskingVersion;
  Call(kPropertiesInterface, "Get",
       {QString::fromLatin1(kShortcutsInterface), QStringLiteral("version")},
       [this](const QDBusMessage& reply) {
         const std::optional<QString> failure = FailureOf(reply);
         if (IsSilence(failure)) {
           FallBack(kSilent, Step::kGone);
           return;
         }
         const QVariant version = failure || reply.arguments().isEmpty()
                                      ? QVariant()
                                      : reply.arguments().first().value<QDBusVariant>().variant();
         // Versions 1 and 2 are known; a later one keeps their methods.
         if (!version.isValid() || version.toUInt() < 1) {
           FallBack(QT_TRANSLATE_NOOP("quibo", "the desktop portal offers no global shortcuts"),
                    Step::kGone);
           return;
         }
         CreateSession();
       });
}

QString PortalSendKey::NewToken() {
  return QStringLiteral("quibo%1").arg(++tokens_);
}

void PortalSendKey::ExpectResponse(const QString& token) {
  FollowRequest(
      QStringLiteral("%1/request/%2/%3").arg(QLatin1String(kPortalPath), SenderPart(bus_), token));
}

void PortalSendKey::FollowRequest(const QString& path) {
  if (path == requestPath_) return;
  if (!requestPath_.isEmpty()) {
    bus_.disconnect(QString::fromLatin1(kPortalService), requestPath_,
                    QString::fromLatin1(kRequestInterface), QStringLiteral("Response"), this,
                    SLOT(OnResponse(QDBusMessage)));
  }
  requestPath_ = path;
  bus_.connect(QString::fromLatin1(kPortalService), requestPath_,
               QString::fromLatin1(kRequestInterface), QStringLiteral("Response"), this,
               SLOT(OnResponse(QDBusMessage)));
}

void PortalSendKey::CallRequest(const char* method, const QVariantList& arguments,
                                const char* failed) {
  patience_.start();
  Call(kShortcutsInterface, method, arguments, [this, failed](const QDBusMessage& reply) {
    const std::optional<QString> failure = FailureOf(reply);
    if (failure || reply.arguments().isEmpty()) {
      // A session that exists may still get a key from the desktop's settings.
      FallBack(IsSilence(failure) ? kSilent : failed,
               sessionPath_.isEmpty() ? Step::kGone : Step::kListening);
      return;
    }
    // An older portal may choose a path of its own.
    FollowRequest(PathOf(reply.arguments().first()));
  });
}

void PortalSendKey::CreateSession() {
  step_ = Step::kCreating;
  const QString token = NewToken();
  ExpectResponse(token);
  // Desktops register the shortcuts given here (Plasma 5.27 only these),
  // and keep the user's key for them under the session's token: a token
  // of its own keeps that key from one run to the next.
  const QVariantMap options{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("session_handle_token"), QStringLiteral("quibo")},
                            {QStringLiteral("shortcuts"), QVariant::fromValue(WantedShortcuts())}};
  CallRequest("CreateSession", {options},
              QT_TRANSLATE_NOOP("quibo", "the desktop portal could not create a shortcut session"));
}

void PortalSendKey::ListShortcuts() {
  step_ = Step::kListing;
  const QString token = NewToken();
  ExpectResponse(token);
  CallRequest("ListShortcuts",
              {QVariant::fromValue(QDBusObjectPath(sessionPath_)),
               QVariantMap{{QStringLiteral("handle_token"), token}}},
              QT_TRANSLATE_NOOP("quibo", "the desktop portal could not list the shortcuts"));
}

void PortalSendKey::BindShortcuts() {
  step_ = Step::kBinding;
  const QString token = NewToken();
  ExpectResponse(token);
  CallRequest(
      "BindShortcuts",
      {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(WantedShortcuts()),
       ParentWindow(), QVariantMap{{QStringLiteral("handle_token"), token}}},
      QT_TRANSLATE_NOOP("quibo", "the desktop portal could not bind the send key"));
}

void PortalSendKey::OnResponse(const QDBusMessage& message) {
  if (message.path() != requestPath_ || message.arguments().size() < 2) return;
  if (step_ != Step::kCreating && step_ != Step::kListing && step_ != Step::kBinding) return;
  patience_.stop();
  const uint response = message.arguments().at(0).toUInt();
  const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
  if (response != kResponseSuccess) {
    // A session that exists may still get a key from the desktop's settings.
    FallBack(response == kResponseCancelled
                 ? QT_TRANSLATE_NOOP("quibo", "the desktop cancelled the global send key")
                 : QT_TRANSLATE_NOOP("quibo", "the desktop refused the global send key"),
             sessionPath_.isEmpty() ? Step::kGone : Step::kListening);
    return;
  }
  switch (step_) {
    case Step::kCreating:
      SessionCreated(results);
      return;
    case Step::kListing:
      if (results.contains(QStringLiteral("shortcuts"))) {
        Consider(results, true, QT_TRANSLATE_NOOP("quibo", "the desktop bound no send key"));
      } else {
        BindShortcuts();
      }
      return;
    default:
      if (results.contains(QStringLiteral("shortcuts"))) {
        Consider(results, false, QT_TRANSLATE_NOOP("quibo", "the desktop bound no send key"));
      } else {
        SendFromDesktop({});  // bound, but which key is not said
      }
      return;
  }
}

void PortalSendKey::SessionCreated(const QVariantMap& results) {
  sessionPath_ = PathOf(results.value(QStringLiteral("session_handle")));
  if (sessionPath_.isEmpty()) {
    FallBack(QT_TRANSLATE_NOOP("quibo", "the desktop portal gave no shortcut session"),
             Step::kGone);
    return;
  }
  bus_.connect(QString::fromLatin1(kPortalService), sessionPath_,
               QString::fromLatin1(kSessionInterface), QStringLiteral("Closed"), this,
               SLOT(OnSessionClosed(QDBusMessage)));
  WatchBackend();
  // A session that already holds "send" is not asked again: some desktops
  // open their shortcut settings at every BindShortcuts.
  if (results.contains(QStringLiteral("shortcuts"))) {
    Consider(results, true, QT_TRANSLATE_NOOP("quibo", "the desktop bound no send key"));
  } else {
    ListShortcuts();
  }
}

// The frontend neither closes the session nor says anything when the
// backend behind it ends; the backend's key grab may even outlive it.
void PortalSendKey::WatchBackend() {
  const QStringList names = BackendNames();
  if (names.isEmpty()) return;
  auto* backend = new QDBusServiceWatcher(this);
  backend->setConnection(bus_);
  backend->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  backend->setWatchedServices(names);
  connect(backend, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    FallBack(QT_TRANSLATE_NOOP("quibo", "the desktop's shortcut service left the session bus"),
             Step::kGone);
  });
}

void PortalSendKey::Consider(const QVariantMap& results, bool mayBind, const char* noKey) {
  const std::optional<PortalShortcut> send =
      SendShortcutIn(ShortcutsOf(results.value(QStringLiteral("shortcuts"))));
  if (!send && mayBind) {
    BindShortcuts();
    return;
  }
  // A trigger said to be empty is "send" with no key at all.
  const QString triggerKey = QStringLiteral("trigger_description");
  if (!send ||
      (send->details.contains(triggerKey) && send->details[triggerKey].toString().isEmpty())) {
    FallBack(noKey, Step::kListening);
    return;
  }
  SendFromDesktop(send->details);
}

void PortalSendKey::SendFromDesktop(const QVariantMap& details) {
  step_ = Step::kListening;
  if (std::exchange(inBox_, false)) SendWithEnterInInputBox(hotkeyId_, false);
  const QString trigger = details.value(QStringLiteral("trigger_description")).toString();
  if (trigger.isEmpty() || trigger == trigger_) return;
  trigger_ = trigger;
  Say(Filled(Tr("quibo", "quibo: the desktop binds \"%1\" to send\n"), {trigger.toStdString()}));
}

void PortalSendKey::OnActivated(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (step_ == Step::kGone || sessionPath_.isEmpty() || arguments.size() < 3) return;
  if (PathOf(arguments.at(0)) != sessionPath_ || arguments.at(1).toString() != kSendShortcut) {
    return;
  }
  const bool keySeen = lastKey_.since.isValid();
  DeliverHotkey(hotkeyId_, PortalPressTime(arguments.at(2).toULongLong(), lastKey_.time,
                                           keySeen ? lastKey_.since.elapsed() : 0, keySeen));
}

void PortalSendKey::OnShortcutsChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (step_ == Step::kGone || sessionPath_.isEmpty() || arguments.size() < 2 ||
      PathOf(arguments.at(0)) != sessionPath_) {
    return;
  }
  patience_.stop();
  step_ = Step::kListening;
  Consider({{QStringLiteral("shortcuts"), arguments.at(1)}}, false,
           QT_TRANSLATE_NOOP("quibo", "the desktop no longer binds the send key"));
}

void PortalSendKey::OnSessionClosed(const QDBusMessage& message) {
  if (message.path() == sessionPath_) {
    FallBack(QT_TRANSLATE_NOOP("quibo", "the desktop closed the shortcut session"), Step::kGone);
  }
}

void PortalSendKey::FallBack(const char* reason, Step step) {
  if (step_ == Step::kGone) return;
  step_ = step;
  if (step == Step::kGone) patience_.stop();
  if (std::exchange(inBox_, true)) return;
  trigger_.clear();  // a key bound again is said again
  SendWithEnterInInputBox(hotkeyId_, true);
  Say(Filled(Tr("quibo", "quibo: %1: Enter sends from the input box only\n"),
             {Tr("quibo", reason)}));
}

void StartPortalSendKey() {
  const int id = DesktopPortalHotkeyId();
  if (id == 0) return;
  static PortalSendKey* started = nullptr;  // owned by the application
  if (started != nullptr) return;
  started = new PortalSendKey(id);
  started->Start();
}

std::uint32_t PortalPressTime(std::uint64_t portalMs, std::uint32_t lastKeyTime,
                              std::int64_t msSinceLastKey, bool keySeen) {
  if (!keySeen || msSinceLastKey < 0) return 0;
  const auto now =
      static_cast<std::uint32_t>(lastKeyTime + static_cast<std::uint64_t>(msSinceLastKey));
  const auto apart = static_cast<std::int32_t>(static_cast<std::uint32_t>(portalMs) - now);
  constexpr std::int32_t kSameClock = 1000;
  if (apart < -kSameClock || apart > kSameClock) return 0;
  const auto time = static_cast<std::uint32_t>(portalMs);
  return time != 0 ? time : 1;  // 0 would read as unknown
}

}  // namespace quibo

#include "portal_shortcuts.moc"
