#include "app/platform/message_box.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>

namespace quibo {
namespace {

QPointer<QMessageBox> g_openMessageBox;  // the empty-input box while it is up; UI thread only

}  // namespace

void ShowModalMessageBox(const QString& text, const QString& caption) {
  if (g_openMessageBox) return;  // never one box over another
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
  box.setObjectName(QStringLiteral("MessageBox"));
  box.setWindowModality(Qt::ApplicationModal);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  // QMessageBox sizes itself to its text alone; a spacer across its grid
  // is what it honours as a minimum width.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(MessageBoxMinimumWidth(caption), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  g_openMessageBox = &box;
  box.exec();
  g_openMessageBox = nullptr;
}

QMessageBox* OpenMessageBox() {
  return g_openMessageBox;
}

bool CloseOpenMessageBox() {
  if (!g_openMessageBox) return false;
  if (QAbstractButton* ok = g_openMessageBox->button(QMessageBox::Ok)) {
    ok->click();
  } else {
    g_openMessageBox->done(QMessageBox::Ok);
  }
  return true;
}

int MessageBoxMinimumWidth(const QString& caption) {
  const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
  // Title bars differ between window managers: an icon, a close box and
  // margins each about as wide as the bar is high, bold captions a little wider.
  const int bar = title.height() + 10;
  return title.horizontalAdvance(caption) * 5 / 4 + 4 * bar;
}

}  // namespace quibo
