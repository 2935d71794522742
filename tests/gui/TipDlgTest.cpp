// The Tip of the Day: which lines are tips, the order and wrap-around, the stored
// position and time stamp, what OK and other closings store, and a missing file.
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/TipDlg.h"
#include "profile/Profile.h"

namespace {

// Runs the Tip of the Day dialog against small tips files in a temporary folder and a profile kept
// in memory. A program start is imitated by building a dialog on the same profile and destroying
// it: the dialog has its tip once built, and its destruction stores the position from which the
// next one goes on. Cases that follow several starts therefore reuse one profile and one path, and
// let each dialog die before the next is built. Cases that need a special state write the
// profile's keys between two starts.
constexpr const char* kSection = "Tip";

}  // namespace

class TipDlgTest : public QObject {
  Q_OBJECT

 private:
  // Reuses one file name and truncates it, so no case sees another's tips. A failed open ends the
  // run through qFatal, since QVERIFY's bare return does not compile in a function that returns a
  // value. The file is closed on return, before a dialog reads it.
  QString WriteTips(const QByteArray& content) {
    const QString path = dir_.filePath(QStringLiteral("Tips.tip"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write the tips file");
    f.write(content);
    return path;
  }

  // Builds a dialog, reads its tip, destroys it (storing the position).
  QString TipOnce(MemoryProfile& profile, const QString& path) {
    CTipDlg dlg(profile, path);
    return dlg.tip();
  }

  QTemporaryDir dir_;

 private slots:
  void firstTipSkipsCommentsAndEmptyLines_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("tip");
    // Lines that begin with a space or a tab are passed over as well, not only those with a
    // semicolon.
    QTest::newRow("comments and empty lines") << QByteArray("; heading\n;\n\n   indented\n\tTabbed\nFirst tip\nSecond\n")
                                              << QStringLiteral("First tip");
    QTest::newRow("CRLF lines") << QByteArray(";c\r\n\r\nFirst tip\r\nSecond\r\n") << QStringLiteral("First tip");
    QTest::newRow("no final line break") << QByteArray(";c\nOnly tip") << QStringLiteral("Only tip");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBFTip one\n") << QStringLiteral("Tip one");
    QTest::newRow("verbatim") << QByteArray("Keep  inner ; and\ttabs \n") << QStringLiteral("Keep  inner ; and\ttabs ");
    // With no tip to show the file still counts as open and the tip is empty; the same holds for
    // the empty file below.
    QTest::newRow("comments only") << QByteArray("; a\n; b\n\n") << QString();
    QTest::newRow("empty file") << QByteArray() << QString();
  }
  void firstTipSkipsCommentsAndEmptyLines() {
    QFETCH(QByteArray, content);
    QFETCH(QString, tip);
    MemoryProfile profile;
    CTipDlg dlg(profile, WriteTips(content));
    QVERIFY(dlg.tipsFileOpen());
    QCOMPARE(dlg.tip(), tip);
  }

  void eachStartMovesOnAndWrapsAround() {
    const QString path = WriteTips("; tips\nA\n\nB\n;x\nC\n");
    MemoryProfile profile;
    QStringList seen;
    for (int i = 0; i < 5; ++i) seen << TipOnce(profile, path);
    QCOMPARE(seen, (QStringList{"A", "B", "C", "A", "B"}));
    // The stored position lies behind the tip shown last.
    QCOMPARE(profile.ReadInt(kSection, "FilePos", -1), QByteArray("; tips\nA\n\nB\n").size());
  }

  void nextWrapsFromTheLastTipToTheFirst() {
    // The comment after B makes the second click pass a skipped line before it meets the end and
    // wraps.
    const QString path = WriteTips("A\nB\n; end\n");
    MemoryProfile profile;
    CTipDlg dlg(profile, path);
    QCOMPARE(dlg.tip(), QStringLiteral("A"));
    // Controls are found by object name, which is their number as text.
    auto* next = dlg.findChild<QPushButton*>(QStringLiteral("170"));
    QVERIFY(next);
    next->click();
    QCOMPARE(dlg.tip(), QStringLiteral("B"));
    next->click();
    QCOMPARE(dlg.tip(), QStringLiteral("A"));
  }

  void longLineGoesOnAsTheNextUnit() {
    const QByteArray first(999, 'x');
    // A unit ends after 999 characters, so the first line splits into 999 and "yz", while the
    // second fills a unit exactly and leaves its line break behind.
    const QString path = WriteTips(first + "yz\n" + QByteArray(999, 'w') + "\nEnd\n");
    MemoryProfile profile;
    QCOMPARE(TipOnce(profile, path), QString::fromLatin1(first));
    QCOMPARE(TipOnce(profile, path), QStringLiteral("yz"));
    QCOMPARE(TipOnce(profile, path).size(), 999);
    // The line break alone is the next unit: an empty line, skipped.
    QCOMPARE(TipOnce(profile, path), QStringLiteral("End"));
  }

  void unitsCountCharactersNotBytes() {
    // 999 two-byte characters fit in one unit; the line break is skipped as empty.
    QString line(999, QChar(0x00E9));
    // The line is 1998 bytes long; a limit of 999 bytes would cut through the 500th character.
    const QString path = WriteTips(line.toUtf8() + "\nNext\n");
    MemoryProfile profile;
    QCOMPARE(TipOnce(profile, path), line);
    QCOMPARE(TipOnce(profile, path), QStringLiteral("Next"));
  }

  void stampIsWrittenAndAReplacedFileStartsOver() {
    const QString path = WriteTips("A\nB\nC\n");
    MemoryProfile profile;
    QCOMPARE(TipOnce(profile, path), QStringLiteral("A"));
    const QString stamp = QString::fromStdString(profile.ReadString(kSection, "TimeStamp", ""));
    // The form of C's ctime without its line break: a one-digit day is padded with a space, which
    // keeps the length at 24.
    static const QRegularExpression form(QStringLiteral("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}$"));
    QVERIFY2(form.match(stamp).hasMatch(), qPrintable(stamp));
    QCOMPARE(stamp.size(), 24);
    QCOMPARE(TipOnce(profile, path), QStringLiteral("B"));

    // A stamp that is not this file's: the file was replaced since the last start.
    profile.WriteString(kSection, "TimeStamp", "Thu Jan  1 00:00:00 1970");
    // The stored position is behind B, so C would come next if the stamp still matched.
    QCOMPARE(TipOnce(profile, path), QStringLiteral("A"));
    QCOMPARE(QString::fromStdString(profile.ReadString(kSection, "TimeStamp", "")), stamp);
  }

  void positionPastTheEndWrapsToTheTop() {
    const QString path = WriteTips("A\nB\n");
    MemoryProfile profile;
    // Without a matching stamp the next start would begin at A anyway, and the case would prove
    // nothing about the position.
    TipOnce(profile, path);  // stores the stamp
    profile.WriteInt(kSection, "FilePos", 100000);
    QCOMPARE(TipOnce(profile, path), QStringLiteral("A"));
  }

  void okStoresTheCheckBoxAndNothingElseDoes() {
    const QString path = WriteTips("A\n");
    MemoryProfile profile;
    {
      CTipDlg dlg(profile, path);
      QVERIFY(dlg.showAtStartup());
      dlg.reject();
    }
    // Looked up after the dialog is gone, so neither reject nor the destruction has written the
    // key.
    QVERIFY(!profile.Find(kSection, "StartUp"));
    {
      CTipDlg dlg(profile, path);
      dlg.findChild<QCheckBox*>(QStringLiteral("171"))->setChecked(false);
      dlg.findChild<QPushButton*>(QStringLiteral("1"))->click();
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    // The key holds the opposite of the box: 1 for unchecked, 0 for checked. A missing key counts
    // as checked.
    QCOMPARE(profile.ReadInt(kSection, "StartUp", -1), 1);
    {
      CTipDlg dlg(profile, path);
      QVERIFY(!dlg.showAtStartup());
      QVERIFY(!dlg.findChild<QCheckBox*>(QStringLiteral("171"))->isChecked());
      dlg.findChild<QCheckBox*>(QStringLiteral("171"))->setChecked(true);
      dlg.accept();
    }
    QCOMPARE(profile.ReadInt(kSection, "StartUp", -1), 0);
  }

  // A tips file that cannot be read leaves the profile alone, and Show says which file
  // and why in a message box instead of the dialog.
  void missingFileSaysWhyAndLeavesTheProfileAlone() {
    MemoryProfile profile;
    const QString fifo = dir_.filePath(QStringLiteral("fifo.tip"));
    // A plain open of a FIFO for reading waits for a writer, and this one has none, so a dialog
    // that opened it that way would hang here.
    QCOMPARE(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const std::pair<QString, QString> cases[] = {{dir_.filePath(QStringLiteral("absent.tip")), "No such file or directory"},
                                                 {dir_.path(), "a folder, not a file"},
                                                 {fifo, "not a regular file"}};
    for (const auto& [path, why] : cases) {
      CTipDlg dlg(profile, path);
      QVERIFY(!dlg.tipsFileOpen());
      QVERIFY(dlg.tip().isEmpty());
      QString said;
      // Queued before Show, because the message box runs its own event loop and Show returns only
      // once the box is closed. If no box is up, the text stays empty and the comparison below
      // fails.
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        said = box->text();
        box->accept();
      });
      dlg.Show();
      QCOMPARE(said, QStringLiteral("There is no Tip of the Day: the tips file cannot be read.\n%1: %2").arg(path, why));
      QVERIFY(!dlg.isVisible());
    }
    // Checked after all three dialogs are destroyed, so it covers the position that a readable
    // file would have had stored.
    QVERIFY(profile.Keys(kSection).empty());
  }
};

QTEST_MAIN(TipDlgTest)
#include "TipDlgTest.moc"
