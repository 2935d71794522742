// The main window: its start-up state and timer, the start-up tip, the controls and skin
// buttons it creates, mouse routing to the skin buttons, dragging by the title band and
// the rounded shape.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include "app/AppResources.h"
#include "app/ConverterApp.h"
#include "app/HelpViewer.h"
#include "app/MainDlg.h"
#include "app/TipDlg.h"
#include "controls/DialogUnits.h"
#include "profile/Profile.h"

using namespace MainIds;

namespace {

// A window whose start-up tip is switched off in the profile, shown and past its timer.
struct Shown {
  // The order of the members matters: dlg comes last, so it is destroyed first, while the profile
  // and the folder it was built with still exist.
  MemoryProfile profile;
  QTemporaryDir dir;
  std::unique_ptr<CMainDlg> dlg;

  // The profile is written before the window is built, so the window finds StartUp at 1, the value
  // that switches the tip off. The constructor returns without running an event loop of its own,
  // which lets a test look at the window while it is still disabled.
  Shown() {
    profile.WriteInt("Tip", "StartUp", 1);
    dlg = std::make_unique<CMainDlg>(profile, dir.path(), true);
    dlg->move(100, 100);
    dlg->show();
  }
  // Waits for exposure first, then up to five seconds for the start-up timer to enable the window.
  // Both waits process events, without which the timer could not fire. A timeout gives false, so
  // callers wrap the call in QVERIFY.
  bool Ready() { return QTest::qWaitForWindowExposed(dlg.get()) && QTest::qWaitFor([&] { return dlg->isEnabled(); }, 5000); }
  // Finds a skin button by its command id with a linear search. An unknown id ends the whole test
  // run through qFatal, which does not return, so no value is needed after it. The reference
  // points at an object owned by the window.
  const CSkinButton& Button(int id) {
    for (const auto& b : dlg->skinButtons())
      if (b->commandId() == id) return *b;
    qFatal("no skin button %d", id);
  }
  // The point is in window coordinates, because the tests send their mouse events to the window
  // itself: the push buttons behind the skin buttons are hidden.
  QPoint Centre(int id) { return Button(id).rect().center(); }
};

}  // namespace

// Qt Test runs the private slots one after another as test functions. They build their own
// profiles and windows, so none relies on what an earlier one left behind.
class MainDlgTest : public QObject {
  Q_OBJECT

 private slots:
  // Without a desktop browser (no xdg-open in the test's PATH) the help opens in the
  // program's own viewer, and its links lead to the other pages.
  void helpOpensInTheOwnViewerWithoutABrowser() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/help")));
    QFile index(HelpIndexPath(dir.path()));
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write("<html><body><h1>Tarnwell Help</h1><a href=\"other.html\">Converting</a></body></html>");
    index.close();
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray("/nonexistent"));
    QWidget parent;
    const bool opened = OpenHelp(HelpIndexPath(dir.path()), &parent);
    // PATH is put back before the result is checked: a failing QVERIFY returns from the function
    // at once and would leave the changed PATH to the tests that follow.
    qputenv("PATH", path);
    QVERIFY(opened);
    // The viewer is looked up below the parent widget, so it has to be created as its descendant,
    // with this object name. It is then destroyed along with the parent.
    auto* browser = parent.findChild<QTextBrowser*>(QStringLiteral("helpBrowser"));
    QVERIFY(browser);
    QVERIFY(browser->toPlainText().contains(QStringLiteral("Tarnwell Help")));
  }

  // Missing help pages, and the website without a browser, are said, with the page or
  // the address; nothing opens.
  void helpAndWebsiteSayWhatTheyCannotOpen() {
    QStringList said;
    std::vector<QUrl> opened;
    // The hooks take the place of the message box and the desktop's browser. Both record what they
    // are given, and openUrl answers false, as if no browser could be started.
    HelpHooks hooks;
    hooks.message = [&](QWidget*, const QString& text) { said << text; };
    hooks.openUrl = [&](const QUrl& url) {
      opened.push_back(url);
      return false;
    };
    QWidget parent;
    const QString missing = QStringLiteral("/nonexistent/help/index.html");
    QVERIFY(!OpenHelp(missing, &parent, hooks));
    // The page's existence is checked before a browser is tried: for a missing page the URL hook
    // is not called at all.
    QVERIFY(opened.empty());
    QVERIFY(!OpenWebsite(QStringLiteral("https://example.org/tarnwell"), &parent, hooks));
    QCOMPARE(opened.size(), size_t(1));
    // Both messages are compared whole and in the order they came. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    QCOMPARE(said, (QStringList{
                       QStringLiteral("The help could not be opened: its pages are not installed.\n%1 is missing.").arg(missing),
                       QStringLiteral("The website could not be opened: no web browser was found.\n"
                                      "Its address is https://example.org/tarnwell")}));
    QVERIFY(parent.findChildren<QDialog*>().isEmpty());
    // A browser that starts is all it takes.
    hooks.openUrl = [](const QUrl&) { return true; };
    QVERIFY(OpenWebsite(QStringLiteral("https://example.org/tarnwell"), &parent, hooks));
    // Still the two messages from before: a website that opens adds none.
    QCOMPARE(said.size(), 2);
  }

  void startsDisabledAndTheTimerEnablesIt() {
    MemoryProfile profile;
    QTemporaryDir dir;  // no tips file: the start-up tip only beeps
    CMainDlg dlg(profile, dir.path(), true);
    // The spy is attached before the window is shown, so the signal cannot be missed however soon
    // the timer fires.
    QSignalSpy enabled(&dlg, &CMainDlg::startupEnabled);
    dlg.show();
    QVERIFY(!dlg.isEnabled());
    QVERIFY(dlg.startupTimerActive());
    QVERIFY(enabled.wait(5000));
    QVERIFY(dlg.isEnabled());
    QVERIFY(!dlg.startupTimerActive());
    // With no tips file there is no reading position to remember and no box to store, so the Tip
    // section stays without keys.
    QVERIFY(profile.Keys("Tip").empty());
  }

  void artworkIsBuiltInAtItsSizes() {
    // The title and bottom rows use the same widths, 81, 179 and 80, so their pieces line up one
    // above the other. A size changed here has to be changed in the matching piece too.
    const std::pair<const char*, QSize> pieces[] = {
        {kTitleLeftImage, {81, 80}},     {kTitleRightImage, {80, 80}},    {kTitleMiddleImage, {179, 80}},
        {kBottomLeftImage, {81, 37}},    {kBottomMiddleImage, {179, 37}}, {kBottomRightImage, {80, 37}},
        {kBodyPatternImage, {56, 35}},   {kButtonImage, {158, 50}},       {kButtonHoverImage, {158, 50}},
        {kHelpLinkImage, {18, 29}},      {kWebLinkImage, {18, 29}},       {kAboutImage, {500, 205}},
        {kTipBulbImage, {26, 32}},
    };
    // An image that cannot be loaded has the size 0 x 0, so this comparison also catches a piece
    // missing from the resources.
    for (const auto& [path, size] : pieces) QCOMPARE(QImage(QString::fromLatin1(path)).size(), size);
    // The corners and the links are cut out: they need their see-through pixels.
    QVERIFY(QImage(QString::fromLatin1(kTitleLeftImage)).hasAlphaChannel());
    QVERIFY(!ProgramIcon().isNull());
    QCOMPARE(QImage(QString::fromLatin1(kTipBulbImage)).pixel(0, 0), qRgb(255, 255, 255));
  }

  // The window is resizable: larger, the panes grow and the rows below them, the caption's
  // buttons and the links follow the edges; smaller, down to its minimum, every command
  // stays inside it without overlapping its neighbour.
  void panesAndButtonsFollowTheWindowsSize() {
    MemoryProfile profile;
    CMainDlg dlg(profile, QString(), false);
    dlg.show();  // a shown window is laid out as it is resized
    const QSize start = dlg.size();
    const QRect list = dlg.Control(kConversionList)->geometry(), thumbs = dlg.Control(kThumbnails)->geometry();
    const QRect tree = dlg.Control(kFolderTree)->geometry();
    // Of the 200 extra pixels in width the conversion list takes three quarters, 150. Of the 120
    // in height the thumbnails take three fifths, 72, while the folder tree grows by all 120 and
    // the list's bottom edge moves down by as much.
    dlg.resize(start + QSize(200, 120));
    // The shares are whole pixels of what the window has more than its template.
    auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
    QVERIFY(near(dlg.Control(kConversionList)->width(), list.width() + 150));
    QVERIFY(near(dlg.Control(kThumbnails)->height(), thumbs.height() + 72));
    QCOMPARE(dlg.Control(kConversionList)->geometry().bottom(), list.bottom() + 120);
    QCOMPARE(dlg.Control(kFolderTree)->height(), tree.height() + 120);
    // The close button is tied to the right edge: it covers the pixels from width - 26 to width -
    // 11 and leaves 10 free beside it.
    QCOMPARE(dlg.skinButtons()[0]->rect(), QRect(dlg.width() - 26, 10, 16, 16));
    for (const auto& b : dlg.skinButtons()) {
      QVERIFY(dlg.rect().contains(b->rect()));
      // A skin button without a control behind it is only checked for lying inside the window. For
      // the two links, the skin button sits 20 pixels below its control's place; the others match
      // theirs exactly.
      if (QWidget* control = dlg.Control(b->commandId())) {
        const bool link = b->commandId() == kHelp || b->commandId() == kVisitWebsite;
        QCOMPARE(b->rect(), control->geometry().translated(0, link ? 20 : 0));
      }
    }
    // The minimum height must be strictly below the starting height, otherwise the resize that
    // follows would not shrink anything and the checks after it would prove nothing.
    QVERIFY(dlg.minimumWidth() <= start.width() && dlg.minimumHeight() < start.height());
    dlg.resize(dlg.minimumSize());
    std::vector<QRect> row;
    for (int id : {kAddImages, kAddFolder, kRemove, kConvert, kWatermark, kExtract})
      row.push_back(dlg.Control(id)->geometry());
    // QRect::right() is the last pixel inside the rectangle, so buttons that touch pass (right 99,
    // next left 100) and an overlap of one pixel fails (right 100, next left 100).
    for (size_t i = 0; i + 1 < row.size(); ++i) QVERIFY(row[i].right() < row[i + 1].left());
    // Each caption still fits its button.
    const QFontMetrics metrics(CSkinButton::PlainFont());
    for (int id : {kAddImages, kAddFolder, kRemove, kConvert, kWatermark, kExtract}) {
      auto* button = qobject_cast<QAbstractButton*>(dlg.Control(id));
      QVERIFY2(metrics.horizontalAdvance(button->text()) < button->width(), qPrintable(button->text()));
    }
    for (const auto& b : dlg.skinButtons()) QVERIFY(dlg.rect().contains(b->rect()));
  }

  // A dialog laid out in dialog units takes a smaller face where its template would not fit
  // the screen (the Convert dialog's 335 x 371 on a small or scaled screen), and the
  // template's own where it fits.
  void dialogFontsFitTheScreen() {
    const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
    for (const QSize& t : {QSize(335, 371), QSize(635, 323), QSize(40, 30)}) {
      const QFont fitted = DialogFontFitting(t.width(), t.height(), nullptr);
      // du measures with the face that was chosen, own with the template's normal one. The branch
      // below is decided by own, so the test holds on whatever screen it runs on.
      const DialogUnits du(fitted), own(DialogFont());
      // The dialog has to leave 24 pixels in width and 48 in height. With 1024 x 768 available,
      // the limits are 1000 x 720.
      if (own.X(t.width()) <= room.width() - 24 && own.Y(t.height()) <= room.height() - 48) {
        QCOMPARE(fitted.pixelSize(), DialogFont().pixelSize());
      } else {
        QVERIFY(fitted.pixelSize() < DialogFont().pixelSize());
        // The height may exceed the limit only when the face is already at 8 pixels, the smallest
        // one used.
        QVERIFY(du.Y(t.height()) <= room.height() - 48 || fitted.pixelSize() == 8);
      }
    }
    // A template far larger than any screen gets the smallest face, no smaller.
    QCOMPARE(DialogFontFitting(5000, 5000, nullptr).pixelSize(), 8);
  }

  void controlsAndSkinButtonsOfTheTemplate() {
    MemoryProfile profile;
    CMainDlg dlg(profile, QString(), false);
    for (int id : {kFolderTree, kThumbnails, kConversionList, kProgress}) QVERIFY2(dlg.Control(id), qPrintable(QString::number(id)));
    // isHidden() tells whether a child was hidden explicitly. isVisible() would be no help here,
    // since it is false for all children of a window that was never shown.
    QVERIFY(dlg.Control(kProgress)->isHidden());

    std::vector<int> order;
    for (const auto& b : dlg.skinButtons()) order.push_back(b->commandId());
    const std::vector<int> expected{kScClose,  kScMinimize, kAdd,       kSelectAll, kAddImages,   kAddFolder,
                                    kRemove,   kConvert,    kExtract,   kWatermark, kHelp,        kVisitWebsite};
    // The order is part of what is tested: other checks take the close button at index 0 and the
    // minimise button at index 1.
    QCOMPARE(order, expected);

    // Every push button is hidden behind its skin button, which takes its place.
    for (const auto& b : dlg.skinButtons()) {
      QWidget* control = dlg.Control(b->commandId());
      if (!control) continue;
      QVERIFY(control->isHidden());
      const bool link = b->commandId() == kHelp || b->commandId() == kVisitWebsite;
      QCOMPARE(b->rect(), control->geometry().translated(0, link ? 20 : 0));
      QVERIFY(dlg.rect().contains(b->rect()));
    }
    // Close and minimise sit in the title band's right corner.
    QCOMPARE(dlg.skinButtons()[0]->rect(), QRect(dlg.width() - 26, 10, 16, 16));
    // Minimise covers width - 44 to width - 29, which leaves two pixels between it and the close
    // button at width - 26.
    QCOMPARE(dlg.skinButtons()[1]->rect(), QRect(dlg.width() - 44, 10, 16, 16));

    // Which commands are available before anything is in the conversion list.
    for (int id : {kAdd, kSelectAll, kAddImages, kAddFolder, kHelp, kVisitWebsite})
      QVERIFY(dlg.Control(id)->isEnabledTo(&dlg));
    // isEnabledTo() asks about the control's own state and leaves out that of the window, which
    // would make a plain isEnabled() false while the window itself is disabled.
    for (int id : {kExtract, kRemove, kConvert, kWatermark}) QVERIFY(!dlg.Control(id)->isEnabledTo(&dlg));
  }

  void clicksAreIgnoredUntilTheTimerRan() {
    Shown w;
    // Waits for exposure alone. Ready() would also wait for the timer, and the disabled state this
    // test needs would be over.
    QVERIFY(QTest::qWaitForWindowExposed(w.dlg.get()));
    QVERIFY(!w.dlg->isEnabled());
    // The spy listens to the hidden push button, so a count of 1 later shows that a click on the
    // skin button's area is passed on to the control behind it.
    QSignalSpy clicked(qobject_cast<QPushButton*>(w.dlg->Control(kAdd)), &QPushButton::clicked);
    QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kAdd));
    QCOMPARE(clicked.count(), 0);
    QVERIFY(w.Ready());
    QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kAdd));
    QCOMPARE(clicked.count(), 1);
  }

  void pointerLightsTheButtonUnderIt() {
    Shown w;
    QVERIFY(w.Ready());
    QTest::mouseMove(w.dlg.get(), w.Centre(kSelectAll));
    QTRY_VERIFY(w.Button(kSelectAll).hover());
    QVERIFY(!w.Button(kAdd).hover());
    QCOMPARE(w.dlg->cursor().shape(), Qt::PointingHandCursor);
    // Off the button onto the body, and from the button into a pane.
    const QWidget* tree = w.dlg->Control(kFolderTree);
    // Five pixels to the right of the folder tree, a spot on the bare body that belongs to neither
    // a pane nor a button.
    QTest::mouseMove(w.dlg.get(), QPoint(tree->geometry().right() + 5, 380));
    QTRY_VERIFY(!w.Button(kSelectAll).hover());
    QCOMPARE(w.dlg->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseMove(w.dlg.get(), w.Centre(kSelectAll));
    QTRY_VERIFY(w.Button(kSelectAll).hover());
    // The pane is a child widget, so the highlight has to go out even though the pointer moves on
    // to another widget instead of to a free part of the window.
    QTest::mouseMove(w.dlg.get(), w.dlg->Control(kThumbnails)->geometry().center());
    QTRY_VERIFY(!w.Button(kSelectAll).hover());

    // A disabled command never lights up and ignores clicks, until it is enabled.
    QSignalSpy convert(qobject_cast<QPushButton*>(w.dlg->Control(kConvert)), &QPushButton::clicked);
    QTest::mouseMove(w.dlg.get(), w.Centre(kConvert));
    QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kConvert));
    QVERIFY(!w.Button(kConvert).hover());
    QCOMPARE(convert.count(), 0);
    w.dlg->Control(kConvert)->setEnabled(true);
    // One pixel beside the previous position, so that the pointer really moves and the highlight
    // is worked out again now that the command is enabled.
    QTest::mouseMove(w.dlg.get(), w.Centre(kConvert) + QPoint(1, 0));
    QTRY_VERIFY(w.Button(kConvert).hover());
    QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kConvert));
    QCOMPARE(convert.count(), 1);

    // The pointer still rests on the button, so the highlight is cleared by this call and not by a
    // mouse move.
    w.dlg->ResetSkinButtons();
    QVERIFY(!w.Button(kConvert).hover());
  }

  void closeHotAreaEndsTheWindow() {
    Shown w;
    QVERIFY(w.Ready());
    QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kScClose));
    QVERIFY(!w.dlg->isVisible());
    // The close button ends the dialog as a cancelled one. The object itself lives on in Shown, so
    // its result can still be read.
    QCOMPARE(w.dlg->result(), int(QDialog::Rejected));
  }

  // runs says whether the parser hands back options to start with. The exit code is compared only
  // in the rows where it does not.
  void commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outputHas");
    QTest::newRow("plain") << QStringList{} << true << 0 << QString();
    QTest::newRow("help") << QStringList{"--help"} << false << 0 << QStringLiteral("Usage: tarnwell");
    QTest::newRow("version") << QStringList{"--version"} << false << 0 << QStringLiteral("Tarnwell 0.");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << false << 2 << QStringLiteral("frobnicate");
    QTest::newRow("files") << QStringList{"a.jpg", "b.png"} << true << 0 << QString();
    // Both paths are folders. The limit concerns folders alone: the row with two image files is
    // accepted.
    QTest::newRow("two folders") << QStringList{"/", "/tmp"} << false << 2 << QStringLiteral("at most one folder");
    // These options and their values belong to Qt, so the parser must let them pass instead of
    // refusing them as unknown.
    QTest::newRow("toolkit options") << QStringList{"-platform", "xcb", "-style", "fusion"} << true << 0 << QString();
  }
  void commandLine() {
    QFETCH(QStringList, args);
    QFETCH(bool, runs);
    QFETCH(int, exitCode);
    QFETCH(QString, outputHas);
    const ParsedCommandLine parsed = ParseCommandLine(QStringList{"/usr/bin/tarnwell"} + args);
    QCOMPARE(parsed.options.has_value(), runs);
    if (!runs) QCOMPARE(parsed.exitCode, exitCode);
    QVERIFY2(parsed.output.contains(outputHas), qPrintable(parsed.output));
  }

  void commandLineOptions() {
    const ParsedCommandLine parsed =
        ParseCommandLine({"tarnwell", "--no-startup-tip", "--screenshot", "/tmp/shot.png", "pictures"});
    QVERIFY(parsed.options);
    QVERIFY(!parsed.options->showStartupTip);
    QCOMPARE(parsed.options->screenshotPath, QStringLiteral("/tmp/shot.png"));
    // The relative argument has to come back as an absolute path that still ends in the given
    // name.
    QVERIFY(QDir::isAbsolutePath(parsed.options->startPath));
    QVERIFY(parsed.options->startPath.endsWith(QStringLiteral("/pictures")));
    QVERIFY(ParseCommandLine({"tarnwell"}).options->showStartupTip);
  }

  void titleBandDragsTheWindow() {
    Shown w;
    QVERIFY(w.Ready());
    const QPoint start = w.dlg->pos();
    // Pressing at (300, 40) and moving to (350, 60) must shift the window by the difference, (50,
    // 20). The result is polled, as the window system may carry out the move a little later.
    QTest::mousePress(w.dlg.get(), Qt::LeftButton, {}, QPoint(300, 40));
    QTest::mouseMove(w.dlg.get(), QPoint(350, 60));
    QTest::mouseRelease(w.dlg.get(), Qt::LeftButton, {}, QPoint(350, 60));
    QTRY_COMPARE(w.dlg->pos(), start + QPoint(50, 20));

    // Below the band, or over a hot area in it, nothing moves.
    const QPoint moved = w.dlg->pos();
    // The title artwork is 80 pixels high, so y = 84 lies just below the band.
    QTest::mousePress(w.dlg.get(), Qt::LeftButton, {}, QPoint(300, 84));
    QTest::mouseMove(w.dlg.get(), QPoint(340, 100));
    QTest::mouseRelease(w.dlg.get(), Qt::LeftButton, {}, QPoint(340, 100));
    QTest::mousePress(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kScMinimize));
    QTest::mouseMove(w.dlg.get(), w.Centre(kScMinimize) + QPoint(30, 30));
    QTest::mouseRelease(w.dlg.get(), Qt::LeftButton, {}, w.Centre(kScMinimize) + QPoint(30, 30));
    // Gives a move that was wrongly started time to show up before the position is compared.
    QTest::qWait(50);
    QCOMPARE(w.dlg->pos(), moved);
    // The button was released 30 pixels away from a 16-pixel area, yet the window is minimised:
    // the command does not depend on where the release happens.
    QTRY_VERIFY(w.dlg->isMinimized());
  }

  void roundedShape() {
    const QSize size(200, 100);
    // 37 is the full width and height of the corner ellipse, so the radius is 18.5. Measured from
    // pixel centres, (6, 6) is about 17 away from the corner's centre and inside, while (3, 3) is
    // about 21 away and outside.
    const QRegion r37 = RoundedRegion(size, 37, 37);
    for (QPoint inside : {QPoint(100, 0), QPoint(0, 50), QPoint(199, 50), QPoint(100, 99), QPoint(18, 18), QPoint(6, 6)})
      QVERIFY2(r37.contains(inside), qPrintable(QStringLiteral("%1,%2").arg(inside.x()).arg(inside.y())));
    for (QPoint outside : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 99), QPoint(199, 99), QPoint(3, 3), QPoint(196, 96)})
      QVERIFY2(!r37.contains(outside), qPrintable(QStringLiteral("%1,%2").arg(outside.x()).arg(outside.y())));
    // The two sizes must give different regions, or the check for 38 after a restore could not be
    // told from the starting shape.
    QVERIFY(RoundedRegion(size, 38, 38) != r37);

    MemoryProfile profile;
    CMainDlg dlg(profile, QString(), false);
    // The window was not shown here, so its mask has to be set during construction.
    QCOMPARE(dlg.mask(), RoundedRegion(dlg.size(), 37, 37));
  }

  void restoreUsesTheLargerCorners() {
    Shown w;
    QVERIFY(w.Ready());
    w.dlg->showMinimized();
    QTRY_VERIFY(w.dlg->isMinimized());
    w.dlg->showNormal();
    // The starting mask uses 37, so a match with 38 proves that the shape was set anew on
    // restoring.
    QTRY_COMPARE(w.dlg->mask(), RoundedRegion(w.dlg->size(), 38, 38));
  }

  void startupTipShowsTheFirstTipAndOkStoresTheBox() {
    MemoryProfile profile;
    QTemporaryDir dir;
    {
      // The inner block closes the file, which flushes it to disk before the window looks for its
      // tips.
      QFile f(dir.filePath(QStringLiteral("Tips.tip")));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("; tips\n\nFirst\nSecond\n");
    }
    CMainDlg dlg(profile, dir.path(), true);
    QString shown;
    QTimer watch;
    // The tip is modal and holds up the code that opened it. This timer keeps firing in the
    // meantime, finds the tip as the active modal widget, notes its text and presses the button
    // named "1", so the test can go on.
    connect(&watch, &QTimer::timeout, [&] {
      if (auto* tip = qobject_cast<CTipDlg*>(QApplication::activeModalWidget())) {
        shown = tip->tip();
        tip->findChild<QPushButton*>(QStringLiteral("1"))->click();
      }
    });
    watch.start(20);
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 5000);
    QCOMPARE(shown, QStringLiteral("First"));
    QTRY_COMPARE(profile.ReadInt("Tip", "StartUp", -1), 0);
    QCOMPARE(profile.ReadInt("Tip", "FilePos", -1), int(QByteArray("; tips\n\nFirst\n").size()));
  }

  void startupTipSwitchedOffStillMovesOn() {
    Shown w;
    {
      // The file can still be written after the window is shown, because the start-up timer fires
      // only once Ready() processes events.
      QFile f(w.dir.filePath(QStringLiteral("Tips.tip")));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("First\nSecond\n");
    }
    QVERIFY(w.Ready());
    QVERIFY(!QApplication::activeModalWidget());
    // "First" and its line end are 6 bytes: the position moves past the tip although it was not
    // displayed, and StartUp keeps its 1.
    QCOMPARE(w.profile.ReadInt("Tip", "FilePos", -1), 6);
    QCOMPARE(w.profile.ReadInt("Tip", "StartUp", -1), 1);
  }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(MainDlgTest)
#include "MainDlgTest.moc"
