// Qt's own translations of its standard texts (the message box's buttons,
// the edit boxes' context menus), as the Debian package installs them.
#pragma once

class QLocale;

namespace quibo {

// Installs Qt's translation for `locale` (qtbase_zh_CN.qm for zh_CN) in the
// application in place of an earlier one; false when there is none, and
// Qt's English texts are used. Needs the QApplication.
bool LoadQtTranslations(const QLocale& locale);

}  // namespace quibo
