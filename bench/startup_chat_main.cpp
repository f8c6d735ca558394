// The quibo program as the start-up benchmark runs it: the real start-up
// (the user's language included) and the real events of the window, ended
// at the window's first paint.
#include "app/catalogue_language.h"
#include "app/chat.h"
#include "app/platform/chat_window.h"
#include "app/platform/start_up.h"
#include "app/platform/translations.h"
#include "bench/startup_paint.h"

int main(int argc, char** argv) {
  // The user's language as quibo's own start-up reads it, from the build's
  // catalogues (this program does not sit beside them).
  (void)quibo::LoadQuiboCatalogue(quibo::CatalogueNames(quibo::LocaleVariablesOfThisProcess()),
                                  {QUIBO_BUILD_CATALOGUES});
  quibo::RunChatProgram(
      argc, argv, {.created = &quibo::OnWindowCreated, .sendRequested = &quibo::OnSendRequested},
      [] {
        if (quibo::ChatWindow* window = quibo::CurrentChatWindow()) {
          quibo::bench::EndAtFirstPaint(*window);
        }
      });
}
