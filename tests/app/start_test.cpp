// How the programs start: the built window program with and without a display, and the choice of
// tools/start.sh between the window and picserverd.  Every program runs as a real process; an X
// display, where one is needed, is a private Xvfb.
#include "app/window/display.h"
#include "base/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kBuild = QStringLiteral(PICSERVER_BUILD_DIR);
const QString kWindow = kBuild + QStringLiteral("/app/window/picserver");
const QString kHeadless = kBuild + QStringLiteral("/app/headless/picserverd");
const QString kClient = kBuild + QStringLiteral("/app/client/picclient");
const QString kStartScript = QStringLiteral(PICSERVER_SOURCE_DIR "/tools/start.sh");
constexpr int kWaitMs = 20000; // the longest any one program is given to answer

// The environment of this test without anything that names a display or a Qt platform.
QProcessEnvironment withoutDisplay() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
    environment.remove(QString::fromLatin1(name));
  }
  return environment;
}

// A private X server for the length of a test; display() is empty when it did not start.
class Xvfb {
public:
  Xvfb() {
    // -displayfd 1: the server picks a free display number and writes it once it accepts clients.
    process_.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("800x600x24")});
    if (!process_.waitForStarted(kWaitMs)) {
      return;
    }
    QByteArray number;
    while (!number.endsWith('\n') && process_.waitForReadyRead(kWaitMs)) {
      number += process_.readAllStandardOutput();
    }
    if (number.endsWith('\n')) {
      display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
  }
  ~Xvfb() {
    process_.terminate();
    if (!process_.waitForFinished(kWaitMs)) {
      process_.kill();
      process_.waitForFinished(kWaitMs);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const QString& display() const { return display_; }

private:
  QProcess process_;
  QString display_;
};

// A Unix socket listening at path that never answers: a Wayland compositor's socket to anyone who
// only looks whether it connects.
class SilentSocket {
public:
  explicit SilentSocket(const QString& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    if (!fd_.valid() || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) {
      return;
    }
    std::copy(bytes.begin(), bytes.end(), address.sun_path);
    listening_ =
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_.get(), 4) == 0;
  }

  bool listening() const { return listening_; }

private:
  picserver::UniqueFd fd_;
  bool listening_ = false;
};

// Reads /proc/<pid>/status: true once the process blocks SIGINT and SIGTERM, i.e. once the
// window program has taken them over and a signal no longer ends it by default.
bool blocksStopSignals(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) {
    return false;
  }
  const QList<QByteArray> lines = status.readAll().split('\n');
  for (const QByteArray& line : lines) {
    if (line.startsWith("SigBlk:")) {
      bool ok = false;
      const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
      const qulonglong wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
      return ok && (mask & wanted) == wanted;
    }
  }
  return false;
}

// The program that process runs now (after any exec), as a canonical path.
QString runningProgram(qint64 pid) {
  return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
}

// Polls check every 50 ms until it holds or the wait is over.
template <typename Check> bool waitFor(Check check) {
  for (int waited = 0; waited < kWaitMs; waited += 50) {
    if (check()) {
      return true;
    }
    QTest::qWait(50);
  }
  return check();
}

// Runs picclient list against port 5050; returns its exit code.
int listPictures() {
  QProcess client;
  client.start(kClient, {QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("list")});
  if (!client.waitForFinished(kWaitMs) || client.exitStatus() != QProcess::NormalExit) {
    client.kill();
    client.waitForFinished(kWaitMs);
    return -1;
  }
  return client.exitCode();
}

// Ends a process the test started if a failed check left it running.
struct Stopper {
  QProcess& process;
  ~Stopper() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(kWaitMs);
    }
  }
};

bool waylandPluginInstalled() {
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                       QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

} // namespace

class TestStart : public QObject {
  Q_OBJECT

private slots:
  // Without a display the window program says so in one line and ends with exit code 1.
  void noDisplay_data() {
    QTest::addColumn<QStringList>("settings"); // NAME=VALUE; "@" in a value: the temporary folder
    QTest::addColumn<bool>("waylandSocket");   // a silent socket listens at @/wayland-0
    QTest::newRow("no display named") << QStringList{} << false;
    QTest::newRow("empty names") << QStringList{QStringLiteral("DISPLAY="),
                                                QStringLiteral("WAYLAND_DISPLAY=")}
                                 << false;
    QTest::newRow("X display that does not open")
        << QStringList{QStringLiteral("DISPLAY=:2047")} << false;
    QTest::newRow("Wayland socket that does not exist")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=wayland-0"),
                       QStringLiteral("XDG_RUNTIME_DIR=@")}
        << false;
    QTest::newRow("Wayland name without a runtime folder")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=wayland-0"),
                       QStringLiteral("XDG_RUNTIME_DIR=")}
        << false;
    // The socket answers, but Qt has no platform that can use it: Qt gives up while the
    // application object is made, and the program ends with the same line.
    QTest::newRow("Wayland socket without Qt's Wayland plugin")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=wayland-0"),
                       QStringLiteral("XDG_RUNTIME_DIR=@"),
                       QStringLiteral("XDG_SESSION_TYPE=wayland")}
        << true;
  }
  void noDisplay() {
    QFETCH(QStringList, settings);
    QFETCH(bool, waylandSocket);
    if (waylandSocket && waylandPluginInstalled()) {
      QSKIP("Qt's Wayland plugin is installed: it would wait for the silent socket to answer");
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcessEnvironment environment = withoutDisplay();
    for (const QString& setting : settings) {
      const qsizetype equals = setting.indexOf(u'=');
      environment.insert(setting.left(equals),
                         setting.mid(equals + 1).replace(u'@', folder.path()));
    }
    std::unique_ptr<SilentSocket> socket;
    if (waylandSocket) {
      socket = std::make_unique<SilentSocket>(folder.path() + QStringLiteral("/wayland-0"));
      QVERIFY(socket->listening());
    }

    QProcess window;
    const Stopper stopper{window};
    window.setProcessEnvironment(environment);
    window.start(kWindow);
    QVERIFY(window.waitForFinished(kWaitMs));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit); // no signal, no core dump
    QCOMPARE(window.exitCode(), 1);
    const QByteArray errors = window.readAllStandardError();
    // Where Qt itself gave up, its own warnings come first.
    QVERIFY2(errors.endsWith(picserver::kNoDisplayText), errors.constData());
    if (!waylandSocket) {
      QCOMPARE(errors, QByteArray(picserver::kNoDisplayText));
    }
    QCOMPARE(window.readAllStandardOutput(), QByteArray());
  }

  // With a display the window comes up, and SIGINT or SIGTERM ends it as closing the window does:
  // exit code 0.  Also with nothing but a platform the user chose.
  void windowEndsOnSignal_data() {
    QTest::addColumn<bool>("xDisplay"); // a private X server, else QT_QPA_PLATFORM=offscreen
    QTest::addColumn<int>("signal");
    QTest::newRow("offscreen, SIGTERM") << false << SIGTERM;
    QTest::newRow("offscreen, SIGINT") << false << SIGINT;
    QTest::newRow("X display, SIGTERM") << true << SIGTERM;
  }
  void windowEndsOnSignal() {
    QFETCH(bool, xDisplay);
    QFETCH(int, signal);
    std::unique_ptr<Xvfb> server;
    QProcessEnvironment environment = withoutDisplay();
    if (xDisplay) {
      server = std::make_unique<Xvfb>();
      QVERIFY2(!server->display().isEmpty(), "Xvfb did not start");
      environment.insert(QStringLiteral("DISPLAY"), server->display());
    } else {
      environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    QProcess window;
    const Stopper stopper{window};
    window.setProcessEnvironment(environment);
    window.start(kWindow);
    QVERIFY(window.waitForStarted(kWaitMs));
    QVERIFY(waitFor([&] { return blocksStopSignals(window.processId()); }));
    ::kill(static_cast<pid_t>(window.processId()), signal);
    QVERIFY(window.waitForFinished(kWaitMs));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);
  }

  // tools/start.sh opens the window where there is a display, else starts picserverd, which
  // serves on port 5050 until SIGTERM.
  void startScript_data() {
    QTest::addColumn<QString>("display"); // "none", "offscreen" or "X"
    QTest::addColumn<QString>("program");
    QTest::newRow("no display: picserverd") << QStringLiteral("none") << kHeadless;
    QTest::newRow("QT_QPA_PLATFORM: the window") << QStringLiteral("offscreen") << kWindow;
    QTest::newRow("X display: the window") << QStringLiteral("X") << kWindow;
  }
  void startScript() {
    QFETCH(QString, display);
    QFETCH(QString, program);
    std::unique_ptr<Xvfb> server;
    QProcessEnvironment environment = withoutDisplay();
    if (display == QStringLiteral("X")) {
      server = std::make_unique<Xvfb>();
      QVERIFY2(!server->display().isEmpty(), "Xvfb did not start");
      environment.insert(QStringLiteral("DISPLAY"), server->display());
    } else if (display == QStringLiteral("offscreen")) {
      environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    const bool headless = program == kHeadless;
    if (headless) {
      QVERIFY2(listPictures() == 5, "TCP port 5050 is in use"); // 5: nothing accepts
    }

    QProcess start;
    const Stopper stopper{start};
    start.setProcessEnvironment(environment);
    start.start(QStringLiteral("bash"), {kStartScript, kBuild});
    QVERIFY(start.waitForStarted(kWaitMs));
    const QString expected = QFileInfo(program).canonicalFilePath();
    QVERIFY2(waitFor([&] { return runningProgram(start.processId()) == expected; }),
             qPrintable(runningProgram(start.processId())));
    if (headless) {
      QVERIFY(waitFor([&] { return listPictures() == 0; }));
      // The script writes its text in more than one piece; QProcess takes each as it comes.
      QByteArray said;
      const auto saidEverything = [&] {
        said += start.readAllStandardOutput();
        for (const char* part : {"No display here", "picserverd", "Ctrl+C", "/app/headless/Images",
                                 "picclient list"}) {
          if (!said.contains(part)) {
            return false;
          }
        }
        return true;
      };
      QVERIFY2(waitFor(saidEverything), said.constData());
    } else {
      QVERIFY(waitFor([&] { return blocksStopSignals(start.processId()); }));
    }
    start.terminate(); // SIGTERM
    QVERIFY(start.waitForFinished(kWaitMs));
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    QCOMPARE(start.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(TestStart)
#include "start_test.moc"
