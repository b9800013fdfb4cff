/*
 * Builds the titles and failure texts that the window shows. The functions keep no state of their
 * own; the title without a path asks Qt for the running executable, so the application object must
 * exist first.
 */
#include "app/window/texts.h"

#include "base/windows1250.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace picserver {
QString ApplicationTitle(const QString& executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) {
    name.truncate(dot);
  }
  if (name.size() <= 1) {
    return name;
  }
  return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() {
  return ApplicationTitle(QCoreApplication::applicationFilePath());
}

std::string ErrorReportText(std::string text) {
  // Compared unsigned, so a final Windows-1250 byte such as 0xE1 ranks above "." (0x2E) and gains
  // a full stop, while "!" (0x21) does not.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

QString ApplicationErrorText(const QString& typeName, const QString& module, std::uint32_t address,
                             const QString& message) {
  // The address is padded to eight upper-case hex digits: 0x4a10 reads 00004A10.
  QString text = QStringLiteral("Exception ") + typeName + QStringLiteral(" in module ") + module +
                 QStringLiteral(" at ") +
                 QStringLiteral("%1").arg(address, 8, 16, QChar(u'0')).toUpper() +
                 QStringLiteral(".\n") + message;
  if (!message.isEmpty() && !message.endsWith(u'.')) {
    text += u'.';
  }
  text += u'\n';
  return text;
}

QString FromWindows1250(std::string_view bytes) {
  const std::string text = windows1250::ToUtf8(bytes);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString ExceptionTypeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter; if it fails, the mangled name
  // is used.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
  const qsizetype scope = name.lastIndexOf(QStringLiteral("::"));
  return scope >= 0 ? name.mid(scope + 2) : name;
}

} // namespace picserver
