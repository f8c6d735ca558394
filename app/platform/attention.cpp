/*
 * Keeps the attention choice in two atomic flags. When a reply arrives, it posts work to the UI
 * thread, which alerts the window or shows a notification only while a current chat window exists
 * and is inactive.
 */
#include "app/platform/attention.h"

#include <QApplication>
#include <atomic>

#include "app/platform/chat_window.h"
#include "app/platform/desktop_notifications.h"
#include "app/platform/display_text.h"
#include "app/platform/ui_thread.h"

namespace quibo {
namespace {

std::atomic<bool> g_alert = true;
std::atomic<bool> g_notify = false;

}  // namespace

void UseAttention(AttentionChoice choice) {
  g_alert = choice.alert;
  g_notify = choice.notify;
}

void OnReplyArrived(const Text& answer) {
  // Checked on the exchange's thread, so nothing is posted when both flags are off.
  if (!g_alert && !g_notify) return;
  (void)PostToUiThread([answer] {
    ChatWindow* window = CurrentChatWindow();
    // Null before the window exists or after it is destroyed.
    if (window == nullptr || window->isActiveWindow()) return;
    if (g_alert) QApplication::alert(window);
    if (g_notify && !answer.empty()) NotifyReply(NotificationBody(ToDisplayText(answer)));
  });
}

}  // namespace quibo
