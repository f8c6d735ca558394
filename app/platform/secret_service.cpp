/*
 * Stores and reads the engine key through the freedesktop Secret Service over D-Bus, each
 * operation on a session-bus connection of its own. Storing opens a plain session, finds and
 * unlocks the default collection (waiting on the desktop's prompt in a local event loop when one
 * is needed), creates or replaces the item, then closes the session. Looking up searches by the
 * application and engine attributes, never prompts, takes only an item that is already unlocked,
 * and fits every call into one deadline. The command reads one key line from standard input,
 * hiding it on a terminal, checks it, then stores it.
 */
#include "app/platform/secret_service.h"

#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdio>

#include "app/platform/translations.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

// A secret as the service hands it over: (oayays).
struct QuiboSecretValue {
  // The plain session the secret travels in; `parameters` stays empty, since a plain session uses
  // none.
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};
// Lets a QVariant hold the struct, which QVariant::fromValue(secret) and the qdbus_cast of
// GetSecrets' reply both need.
Q_DECLARE_METATYPE(QuiboSecretValue)

QDBusArgument& operator<<(QDBusArgument& out, const QuiboSecretValue& secret) {
  // The order of the fields must match the (oayays) signature, and operator>> reads them back in
  // the same order.
  out.beginStructure();
  out << secret.session << secret.parameters << secret.value << secret.contentType;
  out.endStructure();
  return out;
}

// Unpacks one (oayays) structure in the order operator<< writes it.
const QDBusArgument& operator>>(const QDBusArgument& in, QuiboSecretValue& secret) {
  in.beginStructure();
  in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
  in.endStructure();
  return in;
}

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;
using StringMap = QMap<QString, QString>;

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
// The service's "no object" path: no collection, no prompt needed, or an item not yet made.
const QString kNoPath = QStringLiteral("/");

// No key needs more; quibo-robot refuses longer ones too.
constexpr std::size_t kLongestKey = 16 * 1024;
// How long the user has to answer the desktop's unlock dialog.
constexpr int kPromptPatienceMs = 120'000;
// Each call when storing: the service may be started for it.
constexpr int kStoreCallMs = 10'000;
// Closing a session, which holds nothing once the secret has passed.
constexpr int kCloseMs = 1'000;

// Both types must be registered before any call marshals them, so each public entry calls this
// first; a function-local static is set up only once, even when callers arrive together.
void RegisterTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<QuiboSecretValue>();
    qDBusRegisterMetaType<StringMap>();
    return true;
  }();
  (void)registered;
}

// Storing and searching share these attributes, so a look-up matches the item StoreEngineKey
// writes for the same URL.
StringMap ItemAttributes(const std::string& engineUrl) {
  return {{QStringLiteral("application"), QStringLiteral("quibo")},
          {QStringLiteral("engine"), QString::fromStdString(engineUrl)}};
}

// A connection of its own to the session bus, closed when done: nothing of
// it is left for the window's later use of the bus.
class PrivateBus {
 public:
  // The counter gives each instance a name of its own, because connectToBus under a name already
  // in use hands back that connection; name_ is declared before bus_, so it is set before bus_
  // uses it.
  PrivateBus()
      : name_(QStringLiteral("quibo-secret-service-%1").arg(counter_.fetch_add(1))),
        bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {}
  ~PrivateBus() { QDBusConnection::disconnectFromBus(name_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] bool Connected() const { return bus_.isConnected(); }
  [[nodiscard]] QDBusConnection Bus() const { return bus_; }

  // A blocking call, waiting at most `timeoutMs` (at least 1) for the reply.
  [[nodiscard]] QDBusMessage Call(const QString& path, const QString& interface,
                                  const QString& method, const QVariantList& arguments,
                                  int timeoutMs) const {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
    call.setArguments(arguments);
    // A spent deadline still waits 1 ms: a `timeoutMs` of 0 or -40 becomes 1 instead of reaching
    // Qt, where -1 means its default timeout.
    return bus_.call(call, QDBus::Block, std::max(1, timeoutMs));
  }

 private:
  static inline std::atomic<int> counter_{0};
  QString name_;
  QDBusConnection bus_;
};

// True for an error or timeout reply, or for one with fewer arguments than the caller indexes, so
// PathIn and PathsIn never read past the reply.
bool Failed(const QDBusMessage& reply, int arguments) {
  return reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < arguments;
}

QDBusObjectPath PathIn(const QDBusMessage& reply, int at) {
  return reply.arguments().at(at).value<QDBusObjectPath>();
}

QList<QDBusObjectPath> PathsIn(const QDBusMessage& reply, int at) {
  return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(at));
}

// The service's error in words fit for one line.
std::string ErrorWords(const QDBusMessage& reply) {
  const std::string words = reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                           : reply.errorMessage().toStdString();
  return EscapeForMessage(words);
}

// A "plain" session: the secret itself goes over the user's own bus.
QDBusMessage OpenPlainSession(const PrivateBus& bus, int timeoutMs) {
  // The plain algorithm takes an empty string as input; the reply is (output, session path), so
  // callers read the path at index 1.
  return bus.Call(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
                  {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))},
                  timeoutMs);
}

// Waited for: a message still queued when the connection closes is never freed.
void CloseSession(const PrivateBus& bus, const QDBusObjectPath& session) {
  (void)bus.Call(session.path(), QStringLiteral("org.freedesktop.Secret.Session"),
                 QStringLiteral("Close"), {}, kCloseMs);
}

// Waits for the prompt at `prompt` to complete after showing it; false when
// the user dismissed it or it did not complete in time.
class PromptWaiter : public QObject {
  Q_OBJECT
 public:
  explicit PromptWaiter(const PrivateBus& bus) : bus_(bus) {}

  [[nodiscard]] bool Run(const QDBusObjectPath& prompt) {
    // "/" means the service needs no prompt, so there is nothing to wait for.
    if (prompt.path() == kNoPath) return true;
    QEventLoop loop;
    loop_ = &loop;
    (void)bus_.Bus().connect(kService, prompt.path(), kPromptInterface, QStringLiteral("Completed"),
                             this, SLOT(Completed(bool, QDBusVariant)));
    const QDBusMessage shown = bus_.Call(prompt.path(), kPromptInterface, QStringLiteral("Prompt"),
                                         {QString()}, kStoreCallMs);
    if (shown.type() != QDBusMessage::ReplyMessage) return false;
    // The timer is tied to `loop`, so it is dropped with the loop when Run returns early;
    // otherwise it ends the wait after kPromptPatienceMs.
    QTimer::singleShot(kPromptPatienceMs, &loop, &QEventLoop::quit);
    // Skips the wait when Completed has already arrived, which would otherwise leave the loop
    // running until the timer.
    if (!completed_) loop.exec();
    return completed_ && !dismissed_;
  }

 private slots:
  // `dismissed` is true when the user cancelled the dialog; quitting the loop lets Run return at
  // once.
  void Completed(bool dismissed, const QDBusVariant&) {
    completed_ = true;
    dismissed_ = dismissed;
    if (loop_ != nullptr) loop_->quit();
  }

 private:
  const PrivateBus& bus_;
  QEventLoop* loop_ = nullptr;
  bool completed_ = false;
  bool dismissed_ = false;
};

std::string NoService() {
  return Tr("quibo",
            "no Secret Service (org.freedesktop.secrets) answers on the desktop's session bus");
}

// The default collection, unlocked; the problem in words otherwise.
std::string UnlockedDefaultCollection(const PrivateBus& bus, QDBusObjectPath& collection) {
  // ReadAlias gives the default collection's path, or "/" when the service has none.
  const QDBusMessage alias = bus.Call(kServicePath, kServiceInterface, QStringLiteral("ReadAlias"),
                                      {QStringLiteral("default")}, kStoreCallMs);
  if (Failed(alias, 1))
    return Filled(Tr("quibo", "the Secret Service says: %1"), {ErrorWords(alias)});
  collection = PathIn(alias, 0);
  if (collection.path() == kNoPath) return Tr("quibo", "the Secret Service has no default keyring");
  const QDBusMessage unlock =
      bus.Call(kServicePath, kServiceInterface, QStringLiteral("Unlock"),
               {QVariant::fromValue(QList<QDBusObjectPath>{collection})}, kStoreCallMs);
  // Unlock replies with (objects unlocked without asking, prompt path), hence two arguments.
  if (Failed(unlock, 2)) {
    return Filled(Tr("quibo", "the Secret Service says: %1"), {ErrorWords(unlock)});
  }
  PromptWaiter waiter(bus);
  // A collection already in the unlocked list needs no prompt; otherwise the prompt decides, and
  // Run returns true at once for "/".
  if (!PathsIn(unlock, 0).contains(collection) && !waiter.Run(PathIn(unlock, 1))) {
    return Tr("quibo", "the default keyring stayed locked");
  }
  return {};
}

}  // namespace

std::string StoreEngineKey(const std::string& engineUrl, const std::string& key) {
  RegisterTypes();
  const PrivateBus bus;
  if (!bus.Connected()) return NoService();
  // The first call may start the service, hence the longer timeout.
  const QDBusMessage session = OpenPlainSession(bus, kStoreCallMs);
  if (Failed(session, 2)) {
    // ServiceUnknown (nobody owns the name) and NoReply (no answer in time) both read as no
    // service at all rather than as a service error.
    if (session.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
        session.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply")) {
      return NoService();
    }
    return Filled(Tr("quibo", "the Secret Service says: %1"), {ErrorWords(session)});
  }
  const QDBusObjectPath sessionPath = PathIn(session, 1);
  QDBusObjectPath collection;
  std::string problem = UnlockedDefaultCollection(bus, collection);
  if (problem.empty()) {
    QVariantMap properties;
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"),
                      QString::fromStdString("quibo engine key for " + engineUrl));
    properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                      QVariant::fromValue(ItemAttributes(engineUrl)));
    // The key's bytes go as they are, labelled text/plain.
    const QuiboSecretValue secret{
        sessionPath, {}, QByteArray::fromStdString(key), QStringLiteral("text/plain")};
    const QDBusMessage created =
        bus.Call(collection.path(), kCollectionInterface, QStringLiteral("CreateItem"),
                 {properties, QVariant::fromValue(secret), true}, kStoreCallMs);
    PromptWaiter waiter(bus);
    if (Failed(created, 2)) {
      problem = Filled(Tr("quibo", "the Secret Service says: %1"), {ErrorWords(created)});
    } else if (PathIn(created, 0).path() == kNoPath && !waiter.Run(PathIn(created, 1))) {
      problem = Tr("quibo", "the default keyring stayed locked");
    }
  }
  // Reached on every path once the session is open, failures included.
  CloseSession(bus, sessionPath);
  return problem;
}

FoundKey LookUpEngineKey(const std::string& engineUrl, std::chrono::milliseconds patience) {
  RegisterTypes();
  // One deadline covers every call: with a patience of 500 ms and a search that takes 300 ms, the
  // session gets about 200 ms, and an overrun yields 1 ms through Call.
  const auto deadline = Clock::now() + patience;
  const auto left = [deadline] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  const PrivateBus bus;
  if (!bus.Connected()) return {};
  const QDBusMessage found =
      bus.Call(kServicePath, kServiceInterface, QStringLiteral("SearchItems"),
               {QVariant::fromValue(ItemAttributes(engineUrl))}, left());
  // No service, an error or a timeout all give an empty FoundKey with no problem.
  if (Failed(found, 2)) return {};
  const QList<QDBusObjectPath> unlocked = PathsIn(found, 0);
  // SearchItems returns (unlocked, locked): neither holding an item means nothing is stored; only
  // locked ones give a problem, and no prompt.
  if (unlocked.isEmpty()) {
    if (PathsIn(found, 1).isEmpty()) return {};
    return {std::nullopt,
            Filled(Tr("quibo",
                      "the engine key for %1 is locked in the Secret Service; quibo-robot starts "
                      "without it"),
                   {EscapeForMessage(engineUrl)})};
  }
  const QDBusMessage session = OpenPlainSession(bus, left());
  if (Failed(session, 2)) return {};
  const QDBusObjectPath sessionPath = PathIn(session, 1);
  const QDBusMessage secrets =
      bus.Call(kServicePath, kServiceInterface, QStringLiteral("GetSecrets"),
               {QVariant::fromValue(QList<QDBusObjectPath>{unlocked.first()}),
                QVariant::fromValue(sessionPath)},
               left());
  // Closed before the reply is checked, so the session closes on failure too; it takes kCloseMs,
  // not the remaining time.
  CloseSession(bus, sessionPath);
  if (Failed(secrets, 1)) return {};
  const auto values =
      qdbus_cast<QMap<QDBusObjectPath, QuiboSecretValue>>(secrets.arguments().at(0));
  if (values.isEmpty()) return {};
  return {values.first().value.toStdString(), {}};
}

namespace {

// Standard input's echo turned off while the user types the key on a
// terminal, and back on when done.
class HiddenTyping {
 public:
  HiddenTyping() {
    // When standard input is no terminal or its settings cannot be read, hidden_ stays false and
    // the destructor restores nothing.
    if (tcgetattr(STDIN_FILENO, &before_) != 0) return;
    termios quiet = before_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before echo went off.
    hidden_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~HiddenTyping() {
    if (!hidden_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before_);
    // The user's Enter was not echoed, so this line break keeps later output off the prompt's
    // line.
    std::fputs("\n", stderr);
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

 private:
  termios before_{};
  bool hidden_ = false;
};

// The first line of standard input, without its line break; nothing past
// kLongestKey bytes.
std::optional<std::string> ReadKeyLine() {
  std::string line;
  int c = 0;
  // Stops at the first line break or at end of input: 16384 bytes are kept, and a 16385th gives
  // nullopt.
  while ((c = std::getchar()) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
    if (line.size() > kLongestKey) return std::nullopt;
  }
  // Drops the carriage return of a CRLF line break.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Refuse(const std::string& problem) {
  std::fputs(Filled(Tr("quibo", "quibo: --set-engine-key: %1\n"), {problem}).c_str(), stderr);
  return 1;
}

}  // namespace

int SetEngineKeyCommand(int argc, char** argv, const std::string& engineUrl) {
  std::optional<std::string> key;
  // The prompt goes to stderr, and only on a terminal; piped input is read without one.
  if (isatty(STDIN_FILENO)) {
    std::fputs(Filled(Tr("quibo", "Engine key for %1: "), {EscapeForMessage(engineUrl)}).c_str(),
               stderr);
    // Echo comes back when this scope ends, before any refusal is printed.
    const HiddenTyping hidden;
    key = ReadKeyLine();
  } else {
    key = ReadKeyLine();
  }
  if (!key) {
    return Refuse(
        Filled(Tr("quibo", "the key is longer than %1 bytes"), {std::to_string(kLongestKey)}));
  }
  if (key->empty()) return Refuse(Tr("quibo", "no key on standard input"));
  if (HasAsciiControlBytes(*key)) return Refuse(Tr("quibo", "the key holds a control character"));
  // The desktop's unlock dialog is answered through the event loop.
  QCoreApplication application(argc, argv);
  if (const std::string problem = StoreEngineKey(engineUrl, *key); !problem.empty()) {
    return Refuse(problem);
  }
  // Success goes to stdout; every refusal goes to stderr through Refuse.
  std::fputs(Filled(Tr("quibo", "quibo: the engine key for %1 is stored in the Secret Service\n"),
                    {EscapeForMessage(engineUrl)})
                 .c_str(),
             stdout);
  return 0;
}

}  // namespace quibo

#include "secret_service.moc"
