// The window's text rules: the title, the error report's full stop, the start-up failure text and
// the decoding of Windows-1250 bytes.
#include "app/window/texts.h"
#include "service/errors.h"
#include "service/request_handler.h"

#include <QTest>

using namespace picserver;

// Qt Test pairs each slot with the slot of the same name plus _data. The _data slot fills a table,
// and the test slot then runs once per row, fetching its values by column name. A renamed slot, or
// a column whose name or type differs from its QFETCH, breaks the pair at run time and not at
// build time.
class TextsTest : public QObject {
  Q_OBJECT

private slots:
  // The rows fix the rule: the folder goes, the name is cut at its first dot, the first letter
  // stays as it is and the rest becomes lower case. So MY.APP.EXE gives "My", not "My.app".
  void applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("two dots") << "C:/Apps/MY.APP.EXE"
                              << "My";
    QTest::newRow("capitals") << "/opt/SERVER.EXE"
                              << "Server";
    QTest::newRow("no extension") << "/usr/bin/picserver"
                                  << "picserver";
    QTest::newRow("first letter kept") << "/x/pICSERVER"
                                       << "picserver";
    QTest::newRow("mixed") << "/x/PicServer.bin"
                           << "Picserver";
    QTest::newRow("one letter") << "/x/A.B"
                                << "A";
    // Cutting at the first dot leaves nothing here, so the title is empty.
    QTest::newRow("leading dot") << "/x/.hidden"
                                 << "";
    // Lower-casing has to reach beyond ASCII: U+00DD becomes U+00FD, while the leading U+010C
    // keeps its case.
    QTest::newRow("non-ASCII") << "/x/\u010CERN\u00DD.EXE"
                               << "\u010Cern\u00FD";
  }
  void applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitle(path), title);
  }

  // The last byte decides. From the slash (0x2F) upwards a full stop is added; the full stop
  // itself (0x2E) and the tested bytes below it, from the minus (0x2D) down to the line feed,
  // leave the text alone.
  void errorReportText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("letter") << QByteArray("Terminate Thread Timeout")
                            << QByteArray("Terminate Thread Timeout.");
    QTest::newRow("full stop") << QByteArray(kCouldNotBindSocket.data())
                               << QByteArray(kCouldNotBindSocket.data());
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("digit") << QByteArray("1") << QByteArray("1.");
    QTest::newRow("question mark") << QByteArray("what?") << QByteArray("what?.");
    QTest::newRow("colon") << QByteArray("a:") << QByteArray("a:.");
    QTest::newRow("slash, just above") << QByteArray("a/") << QByteArray("a/.");
    QTest::newRow("exclamation") << QByteArray("a!") << QByteArray("a!");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    QTest::newRow("parenthesis") << QByteArray("a)") << QByteArray("a)");
    QTest::newRow("space") << QByteArray("a ") << QByteArray("a ");
    QTest::newRow("minus, just below") << QByteArray("a-") << QByteArray("a-");
    QTest::newRow("line break") << QByteArray("a\r\n") << QByteArray("a\r\n");
    // The last byte is 0xED, which is negative where char is signed. It must count as a high
    // value, or the full stop would be missing.
    QTest::newRow("high byte") << QByteArray("p\xF8\xED") << QByteArray("p\xF8\xED.");
  }
  void errorReportText() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(ErrorReportText(text.toStdString())), shown);
  }

  // The address 0x0040A1F3 is printed as eight upper-case digits with its leading zeros, and the
  // message follows on a line of its own.
  void applicationErrorText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("ends in full stop")
        << "Cannot allocate socket."
        << "Exception EIdInvalidSocket in module picserver at 0040A1F3.\nCannot allocate socket.\n";
    QTest::newRow("gets a full stop")
        << "Terminate Thread Timeout"
        << "Exception EIdInvalidSocket in module picserver at 0040A1F3.\nTerminate Thread "
           "Timeout.\n";
    QTest::newRow("ends in a question mark")
        << "why?"
        << "Exception EIdInvalidSocket in module picserver at 0040A1F3.\nwhy?.\n";
    // An empty message gets no full stop but keeps its line break, hence two in a row.
    QTest::newRow("empty") << ""
                           << "Exception EIdInvalidSocket in module picserver at 0040A1F3.\n\n";
  }
  void applicationErrorText() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(ApplicationErrorText("EIdInvalidSocket", "picserver", 0x0040A1F3, message), text);
  }

  // The class name comes without its namespace: std::runtime_error reads "runtime_error".
  void exceptionTypeName() {
    QCOMPARE(ExceptionTypeName(EIdCouldNotBindSocket()), QString("EIdCouldNotBindSocket"));
    QCOMPARE(ExceptionTypeName(std::runtime_error("x")), QString("runtime_error"));
  }

  void fromWindows1250_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII") << QByteArray("Sobor neexistuje!!") << "Sobor neexistuje!!";
    QTest::newRow("reply") << QByteArray(kUnknownCommand.data(),
                                         static_cast<qsizetype>(kUnknownCommand.size()))
                           << "nezn\u00E1m\u00FD p\u0159\u00EDkaz!!";
    // 8A and 8E hold letters in Windows-1250 but control characters in ISO 8859-2, so a decoder
    // for the wrong set fails here.
    QTest::newRow("Czech capitals") << QByteArray("\xC8\xCC\xD8\x8A\x8E\xDD\xC1\xCD\xC9\xDA\xD9")
                                    << "\u010C\u011A\u0158\u0160\u017D\u00DD\u00C1\u00CD\u00C9"
                                       "\u00DA\u016E";
    QTest::newRow("Czech small") << QByteArray("\xE8\xEC\xF8\x9A\x9E\xFD\xE1\xED\xE9\xFA\xF9")
                                 << "\u010D\u011B\u0159\u0161\u017E\u00FD\u00E1\u00ED\u00E9"
                                    "\u00FA\u016F";
    QTest::newRow("punctuation") << QByteArray("\x80\x84\x93\x96\xA0")
                                 << "\u20AC\u201E\u201C\u2013\u00A0";
    // Bytes without a character become the control character of the same number.
    QTest::newRow("unassigned") << QByteArray("\x81\x83\x88\x90\x98")
                                << "\u0081\u0083\u0088\u0090\u0098";
    // The length is given because a plain literal would end at the zero byte.
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3);
  }
  void fromWindows1250() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(FromWindows1250(
                 std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))),
             text);
  }
};

QTEST_APPLESS_MAIN(TextsTest)
#include "texts_test.moc"
