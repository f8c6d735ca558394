// Desktop notifications of replies over org.freedesktop.Notifications,
// through QtDBus: one notification that each new reply replaces.
#pragma once

#include <QString>

namespace quibo {

// The body a reply's notification shows: its first `limit` characters
// (code points, a surrogate pair never split), as the widgets hold them.
// NotificationBody(u"你好" + 300 × u"x", 200) holds 200 characters.
[[nodiscard]] QString NotificationBody(const QString& reply, int limit = 200);

// `body` as plain text for a service that reads markup in bodies: &, <
// and > become entities, nothing else changes.
// EscapedForBodyMarkup(u"<b>&</b>") == u"&lt;b&gt;&amp;&lt;/b&gt;".
[[nodiscard]] QString EscapedForBodyMarkup(const QString& body);

// Shows `body` (plain text) as the notification of the latest reply, in
// place of the one before it (summary "Quibo", app name "quibo", icon and
// desktop entry "org.quibo.quibo", category "im.received"); escaped when
// the service says it reads body markup, so a reply never shows links or
// pictures of its own. UI thread only; never waits on the bus. Without a
// notification service: one line on stderr, once, and nothing else.
void NotifyReply(const QString& body);

}  // namespace quibo
