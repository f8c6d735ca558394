// What quibo says in the user's language: Qt's own translations of its
// standard texts (the message box's buttons, the edit boxes' context menus),
// as the Debian package installs them, and quibo's own catalogue of its
// stderr lines, --help, notifications and the send key's description.
// The window's own texts (caption, button, message box, transcript labels)
// are fixed and never pass through either.
#pragma once

#include <QtGlobal>  // QT_TRANSLATE_NOOP, for texts that wait in tables
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class QLocale;

namespace quibo {

// Installs Qt's translation for `locale` (qtbase_zh_CN.qm for zh_CN) in the
// application in place of an earlier one; false when there is none, and
// Qt's English texts are used. Needs the QApplication.
bool LoadQtTranslations(const QLocale& locale);

// Loads quibo's catalogue for the user's locale (see CatalogueNames) from
// the first of `folders` that has one; false when none fits, and the
// English source texts are used. Needs no QCoreApplication, so that the
// lines said before the window exists are translated too. Call it before
// any thread uses Tr.
bool LoadQuiboCatalogue(const std::vector<std::string>& names,
                        const std::vector<std::string>& folders);

// The folders the catalogue is looked for in: "translations" beside the
// program (the build tree), then ../share/quibo/translations (installed).
[[nodiscard]] std::vector<std::string> CatalogueFolders();

// `source` in the user's language as UTF-8: its translation in quibo's
// catalogue, or `source` itself. `context` is always "quibo"; lupdate reads
// both literals at every call, so both must be literals there. Safe from
// any thread once the catalogue is loaded.
[[nodiscard]] std::string Tr(const char* context, const char* source);

// `pattern` with %1 ... %9 replaced by `values` in order, as a translated
// sentence places them; a value is never read for markers itself.
// Filled("%1: cannot be read", {"/x"}) == "/x: cannot be read".
[[nodiscard]] std::string Filled(std::string_view pattern,
                                 std::initializer_list<std::string_view> values);

}  // namespace quibo
