// The window against the real widgets (offscreen) and the real service on 127.0.0.1.
#include "app/window/application.h"
#include "app/window/form1.h"
#include "app/window/texts.h"
#include "service/errors.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace picserver;
using namespace std::chrono_literals;
using test::Client;

namespace {

// Searches the application's top-level widgets rather than the form, so a box counts whoever
// opened it. Hidden boxes are skipped because a closed one may still exist. The cast accepts
// subclasses too: visibleBoxes<QDialog>() also finds a QMessageBox. The order of the list means
// nothing, so front() is definite only where one box is expected.
template <typename Box> std::vector<Box*> visibleBoxes() {
  std::vector<Box*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<Box*>(widget); box != nullptr && box->isVisible()) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

// The service must be on: before that Bindings() is empty and front() has nothing to refer to.
// With DefaultPort(0) the system picks the port, so tests have to ask for it here.
std::uint16_t boundPort(TForm1& form) {
  return form.IdTCPServer1.Bindings().front().Port;
}

// Message for QVERIFY2, which, unlike QCOMPARE, does not print the compared value by itself.
QString labelWidthText(const TLabel& label) {
  return QString::number(label.width());
}

} // namespace

class Form1Test : public QObject {
  Q_OBJECT

  QTemporaryDir images_;
  QString title_ = QStringLiteral("form1_test");

  // A window on an ephemeral port serving the temporary pictures folder.
  std::unique_ptr<TForm1> makeForm() {
    auto form = std::make_unique<TForm1>(images_.path().toStdString());
    // Has to come before the button is pressed, since the socket is bound at switch-on. Port 0
    // lets the system choose a free port, so the tests do not depend on 5050 being unused.
    form->IdTCPServer1.DefaultPort(0);
    return form;
  }

  void showAndActivate(TForm1& form) {
    form.show();
    // Keyboard focus exists only in an active window; without this QApplication::focusWidget() may
    // stay null and the key tests have no target.
    QApplication::setActiveWindow(&form);
    QVERIFY(QTest::qWaitForWindowExposed(&form));
  }

private slots:
  void initTestCase() {
    QVERIFY(images_.isValid());
    QFile picture(images_.filePath(QStringLiteral("a.jpg")));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    // The string form of write() stops at the first zero byte, so the content must not contain
    // one. pictureRequestShowsPath expects exactly these bytes back; change both together.
    picture.write("\xFF\xD8 not much of a picture \xFF\xD9");
  }

  // Runs after failed tests too. A box left open, as in errorReportAppendsFullStop, which never
  // dismisses its report, would otherwise be counted by visibleBoxes() in the next test.
  void cleanup() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(widget) != nullptr) {
        widget->close();
      }
    }
  }

  void startState() {
    TForm1 form;
    QCOMPARE(ApplicationTitle(), title_);
    QCOMPARE(form.windowTitle(), QString("Form1"));
    QCOMPARE(form.Label1->text(), QString("ne"));
    QCOMPARE(form.Label2->text(), QString("Zapnuto:"));
    QCOMPARE(form.Label3->text(), QString("dotaz"));
    QCOMPARE(form.Button1->text(), QString("Spustit/Vypnout"));
    QCOMPARE(form.Label1->pos(), QPoint(144, 88));
    QCOMPARE(form.Label2->pos(), QPoint(48, 88));
    QCOMPARE(form.Label3->pos(), QPoint(72, 120));
    QCOMPARE(form.Button1->geometry(), QRect(192, 16, 105, 41));
    QCOMPARE(form.pos(), QPoint(245, 231));
    QCOMPARE(form.font().family(), QString("MS Sans Serif"));
    QCOMPARE(form.font().pointSize(), 8);
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    QVERIFY(!form.windowIcon().isNull());
    // Nothing listens: the server is off and has not bound anything yet.
    QCOMPARE(form.IdTCPServer1.DefaultPort(), std::uint16_t{5050});
    QCOMPARE(form.IdTCPServer1.ListenQueue(), 15); // picserverd takes the system's largest
    QVERIFY(!form.IdTCPServer1.Active());
    QVERIFY(form.IdTCPServer1.Bindings().empty());
    QVERIFY(form.IdTCPServer1.OnExecute());
  }

  void buttonSwitchesServiceOnAndOff() {
    auto form = makeForm();
    showAndActivate(*form);
    // Width while the label reads "ne". After switch-on it reads "ano" and must be wider, with its
    // top left corner still at (144, 88).
    const int narrow = form->Label1->width();

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // mouseClick delivers its events before it returns, so the switch-on is already complete and
    // no waiting check is needed.
    QVERIFY(form->IdTCPServer1.Active());
    QCOMPARE(form->Label1->text(), QString("ano"));
    QCOMPARE(form->Label1->pos(), QPoint(144, 88));
    QVERIFY2(form->Label1->width() > narrow, qPrintable(labelWidthText(*form->Label1)));
    // Kept in a variable because the port is needed again after the switch-off, when the bindings
    // can no longer be relied on.
    const std::uint16_t port = boundPort(*form);
    {
      // The inner block closes this connection before the service is switched off. The folder
      // holds just a.jpg from initTestCase, so the whole list is one name ended by CR LF.
      Client client;
      QVERIFY(client.connect(port));
      client.send("LST\n");
      QCOMPARE(client.readFor(5s), std::string("a.jpg\r\n"));
    }

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QVERIFY(!form->IdTCPServer1.Active());
    QCOMPARE(form->Label1->text(), QString("ne"));
    QVERIFY(!Client().connect(port));
    QVERIFY(visibleBoxes<QMessageBox>().empty());
  }

  void keyboardPressesTheButton_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("space") << int(Qt::Key_Space);
    QTest::newRow("enter") << int(Qt::Key_Return);
  }
  void keyboardPressesTheButton() {
    QFETCH(int, key);
    auto form = makeForm();
    showAndActivate(*form);
    // Focus arrives with the activation events, hence the waiting form of the comparison.
    QTRY_COMPARE(QApplication::focusWidget(), form->Button1);
    QVERIFY(form->Button1->isDefault());
    QCOMPARE(form->Label1->focusPolicy(), Qt::NoFocus);
    // Client() is the form's scrolling content area here, not the test::Client socket helper.
    // Neither it nor the label may take focus, so that keys reach the button.
    QCOMPARE(form->Client().focusPolicy(), Qt::NoFocus);

    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    QCOMPARE(form->Label1->text(), QString("ano"));
    // The focus widget is looked up again: the second press switches off only if the button kept
    // the focus through the first.
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    QCOMPARE(form->Label1->text(), QString("ne"));
  }

  void heldPortGivesErrorReport() {
    test::Listener holder({.ip = "", .backlog = 1}); // every IPv4 interface, as the server binds
    auto form = makeForm();
    // Replaces the 0 set by makeForm() with the port the holder occupies, which forces the bind to
    // fail.
    form->IdTCPServer1.DefaultPort(holder.port());
    showAndActivate(*form);

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QVERIFY(!form->IdTCPServer1.Active());
    QCOMPARE(form->Label1->text(), QString("ne"));
    auto reports = visibleBoxes<QMessageBox>();
    // The click has returned while the report is still open, so showing it does not wait for the
    // answer, although the box is application-modal.
    QCOMPARE(reports.size(), std::size_t{1});
    QCOMPARE(reports[0]->windowTitle(), title_);
    QCOMPARE(reports[0]->text(),
             QString("Could not bind socket. Address and port are already in use."));
    QCOMPARE(reports[0]->icon(), QMessageBox::Critical);
    QCOMPARE(reports[0]->windowModality(), Qt::ApplicationModal);
    reports[0]->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(visibleBoxes<QMessageBox>().empty());

    // Once the port is free, the same form must switch on: a failed attempt may not leave the
    // server in a state that prevents another try.
    holder.close();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QVERIFY(form->IdTCPServer1.Active());
    QCOMPARE(form->Label1->text(), QString("ano"));
  }

  void errorReportAppendsFullStop() {
    TForm1 form;
    form.ShowErrorReport(std::string(kTerminateThreadTimeout));
    auto reports = visibleBoxes<QMessageBox>();
    QCOMPARE(reports.size(), std::size_t{1});
    QCOMPARE(reports[0]->text(), QString("Terminate Thread Timeout."));
    QCOMPARE(reports[0]->windowTitle(), title_);
  }

  void pictureRequestShowsPath() {
    auto form = makeForm();
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    Client client(boundPort(*form));
    client.send("PIC a.jpg\n");
    QCOMPARE(client.readFor(5s), std::string("\xFF\xD8 not much of a picture \xFF\xD9"));
    // The picture can reach the client before the window has updated its label, so this waits.
    // Only the file name is put in capitals; the folder keeps its case.
    QTRY_COMPARE(form->Label3->text(), images_.path() + "/A.JPG");
    QCOMPARE(form->Label3->pos(), QPoint(72, 120));
    QVERIFY(visibleBoxes<TFailureBox>().empty());
  }

  void pictureRequestShowsNonAsciiPathAsWritten() {
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("je\u0161t\u011B slo\u017Eka/Images"));
    QVERIFY(QDir().mkpath(folder));
    // The first name is requested below in a single-byte encoding, the second as UTF-8, so the
    // service has to find both files from different kinds of bytes.
    for (const QString& name : {QStringLiteral("\u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148.jpg"),
                                QStringLiteral("\u65E5\u672C.jpg")}) {
      QFile picture(folder + u'/' + name);
      QVERIFY(picture.open(QIODevice::WriteOnly));
      picture.write("picture");
    }
    auto form = std::make_unique<TForm1>(folder.toStdString());
    form->IdTCPServer1.DefaultPort(0);
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // Pairs the raw bytes of a request with the label text expected for it. In the first case byte
    // 9E stands for U+017E and E8 for U+010D; in the second, three UTF-8 bytes make one character.
    // Only ASCII letters become capitals: "l" turns into "L", while U+017E stays small.
    struct Case {
      std::string wire; // as a client asks for it
      QString shown;
    } cases[] = {
        {"\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg",
         QStringLiteral("\u017ELU\u0165OU\u010DK\u00FD K\u016F\u0148.JPG")},
        {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", QStringLiteral("\u65E5\u672C.JPG")},
    };
    for (const Case& c : cases) {
      Client client(boundPort(*form));
      client.send("PIC " + c.wire + "\n");
      QCOMPARE(client.readAll(), std::string("picture"));
      QTRY_COMPARE(form->Label3->text(), folder + u'/' + c.shown);
    }
  }

  void requestsKeepTheirOrder() {
    auto form = makeForm();
    showAndActivate(*form);
    TWindowRequests& requests = form->WindowRequests();
    // Queues 203 requests from another thread: 200 label updates, a failure, one more label update
    // and a second failure.
    std::thread worker([&requests] {
      for (int i = 0; i < 200; ++i) {
        requests.ShowLastRequest("/pictures/" + std::to_string(i));
      }
      requests.ShowFailureMessage("first");
      // The literal is split because a hex escape takes every hex digit that follows: joined up,
      // "\x8C" and the "E" of "ERN" would be read as one escape.
      requests.ShowLastRequest("/pictures/\xC4\x8C"
                               "ERN\xC3\x9D.JPG");
      requests.ShowFailureMessage("second");
    });
    // The window's thread handles no events while it waits here, so the request calls must return
    // without waiting for the window; a blocking call would deadlock at this join.
    worker.join();
    QTRY_COMPARE(form->FailureBoxes().Count(), std::size_t{2});
    // The label update made between the failures shows behind the boxes.
    QCOMPARE(form->Label3->text(), QString("/pictures/\u010CERN\u00DD.JPG"));
    // The newest failure is in front. With "first" and then "second" reported, Escape removes
    // "second" and uncovers "first"; another Escape leaves Front() null.
    TFailureBox* box = form->FailureBoxes().Front();
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QString("second"));
    QTest::keyClick(box, Qt::Key_Escape);
    // Front() is asked again after each dismissal instead of reusing box, which need not stand for
    // the next failure.
    QCOMPARE(form->FailureBoxes().Front()->text(), QString("first"));
    QTest::keyClick(form->FailureBoxes().Front(), Qt::Key_Escape);
    QVERIFY(form->FailureBoxes().Front() == nullptr);
    QVERIFY(visibleBoxes<TFailureBox>().empty());
  }

  void failureFromWorkerOpensBox() {
    auto form = makeForm();
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    {
      Client client; // connects and goes away without a request
      QVERIFY(client.connect(boundPort(*form)));
    }
    QTRY_COMPARE(visibleBoxes<TFailureBox>().size(), std::size_t{1});
    TFailureBox* box = visibleBoxes<TFailureBox>().front();
    // Passing data() makes QString read up to a terminating zero, so the constant has to stay
    // zero-terminated.
    QCOMPARE(box->text(), QString(kConnClosedGracefully.data()));
    QCOMPARE(box->windowTitle(), title_);
    QCOMPARE(box->OkButton()->text(), QString("OK"));
    QVERIFY(box->OkButton()->isDefault());
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
    QTest::mouseClick(box->OkButton(), Qt::LeftButton);
    QVERIFY(visibleBoxes<TFailureBox>().empty());
  }

  void failureBoxIsDismissed_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("OK button") << "ok";
    QTest::newRow("Enter") << "enter";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close button") << "close";
  }
  void failureBoxIsDismissed() {
    QFETCH(QString, how);
    auto form = makeForm();
    showAndActivate(*form);
    // Ampersands and the tab must come through unchanged: a message is plain text, so "&" may not
    // be taken as a shortcut mark as it is in the labels.
    form->WindowRequests().ShowFailureMessage("a & b &&c\ttab");
    QTRY_VERIFY(form->FailureBoxes().Front() != nullptr);
    TFailureBox* box = form->FailureBoxes().Front();
    QCOMPARE(box->text(), QString("a & b &&c\ttab"));
    // The box is centred on the screen.
    const QRect screen = box->screen()->availableGeometry();
    // Allows one pixel because centres are rounded to whole pixels. On a screen 800 wide the
    // centre is 399; a box 101 wide starting at 349 or 350 has its centre at 399 or 400.
    QVERIFY(qAbs(box->frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(box->frameGeometry().center().y() - screen.center().y()) <= 1);
    if (how == "ok") {
      box->OkButton()->click();
    } else if (how == "enter") {
      QTest::keyClick(box, Qt::Key_Return);
    } else if (how == "esc") {
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      box->close();
    }
    // Checked without waiting: all four ways of dismissal must have removed the failure by the
    // time the call returns.
    QVERIFY(form->FailureBoxes().Front() == nullptr);
    QCOMPARE(form->FailureBoxes().Count(), std::size_t{0});
  }

  void switchOffCutsSilentClient() {
    auto form = makeForm();
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    Client client;
    QVERIFY(client.connect(boundPort(*form)));
    // Without this wait the switch-off could come before any worker serves the connection, and no
    // read would be there to fail.
    QTRY_VERIFY(form->IdTCPServer1.WorkerCount() >= 1); // the listener has taken it
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(form->Label1->text(), QString("ne"));
    QVERIFY(client.closedWithin(5s));
    // The read's failure shows once the switch-off has returned.
    QTRY_VERIFY(form->FailureBoxes().Front() != nullptr);
    QVERIFY(!form->FailureBoxes().Front()->text().isEmpty());
  }

  void labelsSizeToTheirText() {
    TForm1 form;
    const QFontMetrics metrics(form.font());
    TLabel& label = *form.Label3;
    label.setText("ab");
    const QSize plain = label.size();
    QCOMPARE(plain.height(), metrics.height());
    label.setText("a&b"); // "&" underlines the "b" and takes no room
    QCOMPARE(label.size(), plain);
    label.setText("a&&");
    // "a&&" shows one real ampersand. A single "&" at the end marks no letter, so its width is
    // only bounded by this one.
    const int ampersand = label.width();
    label.setText("a&");
    QVERIFY(label.width() <= ampersand);
    label.setText("");
    // An empty label keeps the width of one space instead of shrinking to nothing.
    QCOMPARE(label.width(), metrics.size(kLabelTextFlags, " ").width());
    QCOMPARE(label.pos(), QPoint(72, 120));
  }

  void contentScrollsWhenControlsReachPast() {
    auto form = makeForm();
    showAndActivate(*form);
    QScrollBar* horizontal = form->Client().horizontalScrollBar();
    QScrollBar* vertical = form->Client().verticalScrollBar();
    QVERIFY(!horizontal->isVisible());
    QVERIFY(!vertical->isVisible());

    form->WindowRequests().ShowLastRequest("/" + std::string(200, 'x') + "/Images/LONG.JPG");
    QTRY_VERIFY(horizontal->isVisible());
    // QRect::right() is the last pixel inside, so 1 is added to get the extent. A label from x =
    // 72 that is 1500 wide has right() 1571 and needs 1572 pixels; a viewport of 400 then leaves a
    // scroll range of 1172.
    QCOMPARE(horizontal->maximum(),
             form->Label3->geometry().right() + 1 - form->Client().viewport()->width());
    form->WindowRequests().ShowLastRequest("/a/Images/A.JPG");
    QTRY_VERIFY(!horizontal->isVisible());

    // A smaller window scrolls both ways and moves nothing.
    const QPoint buttonAt = form->Button1->pos();
    // The button reaches x = 297 and Label3 starts at y = 120, so 120 by 60 is too small in both
    // directions, while 400 by 250 below holds everything again.
    form->resize(120, 60);
    QTRY_VERIFY(horizontal->isVisible() && vertical->isVisible());
    QCOMPARE(form->Button1->pos(), buttonAt);
    QCOMPARE(form->Label3->pos(), QPoint(72, 120));
    form->resize(400, 250);
    QTRY_VERIFY(!horizontal->isVisible() && !vertical->isVisible());
  }

  // Thousands of clients that connect and vanish, plus reports from worker threads: the window
  // stays responsive, one box window stands for all of them, and no event loop is nested.
  void failureFloodStaysCalm() {
    auto form = makeForm();
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    const std::uint16_t port = boundPort(*form);

    // Qt Test calls this slot without a running exec(), so the level is 0 here. A box opened with
    // exec() would raise it to at least 1, and the timer, firing inside that loop, would record
    // it.
    int deepestLoop = 0;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&deepestLoop] {
      deepestLoop = std::max(deepestLoop, QThread::currentThread()->loopLevel());
    });
    probe.start(1);

    // Clients in batches, so that the listener's backlog of 15 never overflows.
    constexpr std::size_t kClients = 300;
    constexpr std::size_t kBatch = 10;
    for (std::size_t i = 0; i < kClients; i += kBatch) {
      for (std::size_t j = 0; j < kBatch; ++j) {
        Client client;
        QVERIFY(client.connect(port));
      }
      // Holds back the next batch until this one is reported: with i = 20 it waits for a count of
      // 30. Each client closes at the end of its inner pass without sending a request.
      QTRY_VERIFY(form->FailureBoxes().Count() >= i + kBatch);
    }
    QCOMPARE(visibleBoxes<TFailureBox>().front()->text(), QString(kConnClosedGracefully.data()));

    // Reports from worker threads while the window carries them out.
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kReportsPerThread = 500;
    std::vector<std::thread> reporters;
    for (std::size_t t = 0; t < kThreads; ++t) {
      reporters.emplace_back([&form, t] {
        for (std::size_t i = 0; i < kReportsPerThread; ++i) {
          form->WindowRequests().ShowFailureMessage("failure " + std::to_string(t) + "/" +
                                                    std::to_string(i));
        }
      });
    }
    // 300 vanished clients plus 4 times 500 reports make 2300 failures.
    const std::size_t total = kClients + kThreads * kReportsPerThread;
    // Waits before joining, so that the window takes requests while the reporters are still adding
    // them.
    QTRY_COMPARE_WITH_TIMEOUT(form->FailureBoxes().Count(), total, 30000);
    for (std::thread& reporter : reporters) {
      reporter.join();
    }
    QCOMPARE(visibleBoxes<TFailureBox>().size(), std::size_t{1});

    // Labels still follow at once, behind the boxes.
    form->WindowRequests().ShowLastRequest("/after/the/flood.jpg");
    QTRY_COMPARE(form->Label3->text(), QString("/after/the/flood.jpg"));

    // Each Escape dismisses one failure. The bound on i ends the loop even if a dismissal has no
    // effect; the count below then fails the test.
    for (std::size_t i = 0; i < total && form->FailureBoxes().Front() != nullptr; ++i) {
      QTest::keyClick(form->FailureBoxes().Front(), Qt::Key_Escape);
    }
    probe.stop();
    QCOMPARE(form->FailureBoxes().Count(), std::size_t{0});
    QVERIFY(visibleBoxes<TFailureBox>().empty());
    QCOMPARE(deepestLoop, 0);
  }

  // The program from start to end: closing the window with the service on and a silent client
  // connected ends with 0, the client is cut off and no box is left.
  void closingTheWindowEndsTheProgram() {
    // These live outside the timer's lambda because the connection and the watcher must last until
    // RunApplication has returned.
    std::unique_ptr<Client> client;
    bool closedByServer = false;
    std::thread watcher;
    QTimer::singleShot(0, [&] {
      Form1->Button1->click();
      QVERIFY(Form1->IdTCPServer1.Active());
      client = std::make_unique<Client>(Form1->IdTCPServer1.Bindings().front().Port);
      // Watches from its own thread because the window's thread is busy closing. The flag is read
      // only after join(), which makes the watcher's write visible.
      watcher = std::thread([&] { closedByServer = client->closedWithin(5s); });
      QTRY_VERIFY(Form1->IdTCPServer1.WorkerCount() >= 1);
      // One report is carried out and opens a box, the next one is still waiting at the close.
      Form1->WindowRequests().ShowFailureMessage("shown before the end");
      QTRY_VERIFY(Form1->FailureBoxes().Front() != nullptr);
      Form1->WindowRequests().ShowFailureMessage("waiting at the end");
      Form1->close();
    });
    QTimer::singleShot(10000, qApp, &QCoreApplication::quit); // a bound should closing fail
    const int code = RunApplication([](TForm1& form) { form.IdTCPServer1.DefaultPort(0); });
    watcher.join();
    QCOMPARE(code, 0);
    QVERIFY(Form1 == nullptr);
    QVERIFY(closedByServer);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      QVERIFY2(!widget->isVisible(), qPrintable(widget->metaObject()->className()));
    }
    // Handles events still queued, so that a late request would open its box now and be caught by
    // the next check.
    QCoreApplication::processEvents();
    QVERIFY(visibleBoxes<QDialog>().empty());
  }

  // A worker that outlives the switch-off's wait at the end: End() says so (the program then
  // ends at once) and leaves no box.
  void endReportsWorkerThatOutlivesTheWait() {
    auto form = makeForm();
    std::mutex mutex;
    std::condition_variable released;
    bool entered = false; // guarded by mutex
    bool release = false; // guarded by mutex
    form->IdTCPServer1.TerminateWaitTime(500);
    // Replaces the form's own handler before switch-on. The worker stays inside until release is
    // set, well past the 500 ms allowed above; wait() gives up the mutex meanwhile, so the test
    // can read entered.
    form->IdTCPServer1.OnExecute([&](TIdPeerThread& thread) {
      std::unique_lock lock(mutex);
      entered = true;
      released.wait(lock, [&] { return release; });
      thread.Connection().CloseConnection();
    });
    showAndActivate(*form);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    Client client(boundPort(*form));
    // The lambda is called on the spot, so each retry of the macro reads entered under the lock.
    QTRY_VERIFY([&] {
      std::lock_guard lock(mutex);
      return entered;
    }());

    form->close();
    QVERIFY(!form->End());
    QVERIFY(visibleBoxes<QDialog>().empty());
    QVERIFY(!form->isVisible());
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    // The handler uses the mutex, the condition variable and the flags by reference. They are
    // declared after form and would be destroyed before it, so the form has to go first, here.
    form.reset(); // waits for the worker
  }

  void windowThatCannotBeMadeEndsWithOne() {
    QString shown;
    QString caption;
    QTimer poll;
    // RunApplication does not return while the report is open, so a timer has to answer it.
    // Caption and text are copied before the click, since the box may not outlive it.
    connect(&poll, &QTimer::timeout, [&] {
      for (QMessageBox* box : visibleBoxes<QMessageBox>()) {
        caption = box->windowTitle();
        shown = box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    poll.start(10);
    QTimer::singleShot(10000, qApp, &QCoreApplication::quit);
    // Throwing from the setup callback stands in for a window whose creation fails.
    const int code = RunApplication([](TForm1&) { throw EIdInvalidSocket(); });
    QCOMPARE(code, 1);
    QCOMPARE(caption, QString("Application Error"));
    // A pattern is used because the address differs between runs; the rest of the text, including
    // its line breaks, is fixed.
    QVERIFY2(QRegularExpression("^Exception EIdInvalidSocket in module form1_test at [0-9A-F]{8}\\."
                                "\nCannot allocate socket\\.\n$")
                 .match(shown)
                 .hasMatch(),
             qPrintable(shown));
    QVERIFY(Form1 == nullptr);
  }

  void samplePicturesBesideTheProgram() {
    // The macro must be a string literal, since it is joined to "/Images" at compile time.
    const QDir images(QStringLiteral(PICSERVER_PROGRAM_DIR "/Images"));
    const QStringList pictures = images.entryList({"*.jpg"}, QDir::Files);
    QVERIFY2(pictures.size() >= 3, qPrintable(pictures.join(',')));
    for (const QString& name : pictures) {
      QImage picture;
      // Naming the format makes the load fail for a file that is called .jpg but holds another
      // kind of image.
      QVERIFY2(picture.load(images.filePath(name), "JPEG"), qPrintable(name));
    }
  }
};

// Supplies main() with a full QApplication, which widgets require. The moc file is included after
// it because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_MAIN(Form1Test)
#include "form1_test.moc"
