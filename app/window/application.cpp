#include "app/window/application.h"

#include "app/window/texts.h"
#include "service/run_service.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace picserver {
namespace {

// Shows the start-up failure and waits until it is dismissed.  The code address is the place in
// the program that gave up making the window.
[[gnu::noinline]] void showApplicationError(const std::exception& e) {
  const auto address = static_cast<std::uint32_t>(
      reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))));
  const QString text = ApplicationErrorText(
      ExceptionTypeName(e), QFileInfo(QCoreApplication::applicationFilePath()).fileName(), address,
      FromWindows1250(e.what()));
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text,
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.setObjectName(QStringLiteral("ApplicationError"));
  QObject::connect(&box, &QMessageBox::finished, qApp, &QCoreApplication::quit);
  box.show();
  QApplication::exec();
}

} // namespace

int RunApplication(const std::function<void(TForm1&)>& prepare) {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/picserver/picserver.png")));

  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>();
    Form1 = form.get();
    if (prepare) {
      prepare(*form);
    }
  } catch (const std::exception& e) {
    form.reset();
    Form1 = nullptr;
    showApplicationError(e);
    return 1;
  }

  QObject::connect(form.get(), &TForm1::Closed, qApp, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  form->show();
  form->activateWindow();
  QApplication::exec();

  if (!form->End()) {
    // A worker is still running after the switch-off's wait, and the server may not be released
    // under it: end here; the system closes what is left.
    std::fflush(stderr); // not standard output: the worker left over may be blocked on it
    _exit(kExitSwitchOffTimedOut);
  }
  form.reset();
  Form1 = nullptr;
  return 0;
}

} // namespace picserver
