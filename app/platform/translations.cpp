/*
 * Translates quibo's texts in two ways: Qt's qtbase translation, installed in the application, and
 * a private QTranslator holding quibo's catalogue, which Tr reads without any QCoreApplication.
 * LoadQuiboCatalogue tries every folder for one name before moving to the next name, and keeps the
 * first catalogue that loads. CatalogueFolders finds the folders from the program's own path.
 * Filled then places values into a translated pattern.
 */
#include "app/platform/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <filesystem>
#include <memory>

namespace quibo {

namespace {

// quibo's catalogue: loaded once, before any thread reads it, and kept for
// the whole run. A QTranslator of our own, not one installed in the
// application: the lines said before QApplication exists need it too.
std::unique_ptr<QTranslator>& Catalogue() {
  static std::unique_ptr<QTranslator> catalogue;
  return catalogue;
}

}  // namespace

bool LoadQtTranslations(const QLocale& locale) {
  // Lives as long as the application; replaced by a later call.
  static QTranslator* installed = nullptr;
  // A later call removes and frees the earlier translator first, so at most one is installed at a
  // time.
  if (installed != nullptr) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

bool LoadQuiboCatalogue(const std::vector<std::string>& names,
                        const std::vector<std::string>& folders) {
  for (const std::string& name : names) {
    for (const std::string& folder : folders) {
      auto translator = std::make_unique<QTranslator>();
      if (translator->load(QString::fromStdString("quibo_" + name),
                           QString::fromStdString(folder))) {
        Catalogue() = std::move(translator);
        return true;
      }
    }
  }
  // A failed search also drops any earlier catalogue, so Tr falls back to the source texts.
  Catalogue().reset();
  return false;
}

std::vector<std::string> CatalogueFolders() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without the program's path no folder is searched, and LoadQuiboCatalogue returns false.
  if (error) return {};
  const std::filesystem::path folder = program.parent_path();
  // For /usr/bin/quibo: /usr/bin/translations, then /usr/share/quibo/translations.
  return {(folder / "translations").string(),
          (folder.parent_path() / "share" / "quibo" / "translations").string()};
}

std::string Tr(const char* context, const char* source) {
  if (const auto& catalogue = Catalogue(); catalogue != nullptr) {
    const QString translated = catalogue->translate(context, source);
    // An empty translation counts as untranslated.
    if (!translated.isEmpty()) return translated.toStdString();
  }
  return source;
}

std::string Filled(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // At the end, '\0' keeps a trailing '%' as plain text.
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    // "%2 %1" with {"a","b"} gives "b a". "%3" with two values stays "%3". The index skips past
    // the marker, so an appended value is never rescanned.
    if (pattern[i] == '%' && next >= '1' && next <= '9' &&
        static_cast<std::size_t>(next - '1') < values.size()) {
      out.append(values.begin()[next - '1']);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace quibo
