// The main window: a borderless, skinned window with rounded corners.
//
// It paints its own title band, bottom band and body pattern, is dragged by its top 80
// pixels, and shows its push buttons as painted skin buttons (controls/SkinButton.h)
// while the push buttons themselves stay hidden children carrying the commands.
//
// The window is the composition root: it makes the panes (folder tree, thumbnail view,
// conversion list and the list's controller) as typed members and wires them itself,
// handing the controller the buttons and progress bar it drives; the dialogs are opened
// from here over the window's profile and watermark record. No pane looks another up.
// Every control's objectName is its id: the window places its template and its skin
// buttons find their hidden push buttons by it, and tests find controls by it.
//
// The window starts disabled; 500 ms later a timer enables it and offers the Tip of the
// Day.
//
// Keyboard: every command has its key (Alt and the letter of its tooltip, F1 for Help,
// Delete in the conversion list for Remove), and Tab goes from the folder tree to the
// thumbnails, the painted buttons in their order on screen, the list and back. Return
// presses the focused button and never ends the window.
//
// Ending: the close hot area, the window menu's Close, the window system's close and
// Escape end the window through done(). With files in the conversion list done() asks
// first (MainDlgPrompts::askQuit) and keeps the window on No, and Escape does nothing.
// While files are being added Escape stops the adding instead.
//
// Threads: the user-interface thread. The profile must outlive the window.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls/SkinButton.h"
#include "conversion/ConversionRun.h"
#include "watermark/WatermarkSettings.h"

class CConversionListController;
class CConvertDlg;
class CConversionListView;
class CShellTree;
class CThumbnailView;
class Profile;
class QMenu;
class QSizeGrip;

// Control ids of the main window.
namespace MainIds {
inline constexpr int kConversionList = 1000;
inline constexpr int kAddImages = 1001;
inline constexpr int kConvert = 1002;
inline constexpr int kWatermark = 1003;
inline constexpr int kProgress = 1010;
inline constexpr int kFolderTree = 1030;
inline constexpr int kThumbnails = 1031;
inline constexpr int kAdd = 1032;
inline constexpr int kSelectAll = 1033;
inline constexpr int kAddFolder = 1036;
inline constexpr int kExtract = 1035;
inline constexpr int kRemove = 1042;
inline constexpr int kVisitWebsite = 1057;
inline constexpr int kHelp = 1058;
}  // namespace MainIds

// What the window asks of the user, replaceable so that tests answer without modal boxes.
struct MainDlgPrompts {
  // Closing with that many files in the conversion list; true = quit anyway.
  std::function<bool(QWidget* parent, int files)> askQuit;
};
// The real one: a Yes/No message box, No the default.
MainDlgPrompts DefaultMainDlgPrompts();
// "The conversion list holds N files. Quit anyway?"
QString QuitQuestion(int files);

// The rounded window shape: a rectangle whose corners are quarter ellipses of the given
// width and height.
QRegion RoundedRegion(const QSize& size, int ellipseWidth, int ellipseHeight);

class CMainDlg : public QDialog {
  Q_OBJECT

 public:
  // resourceDir: where the tips file and help pages are. showStartupTip: whether the
  // start-up timer offers the Tip of the Day (the profile still decides).
  CMainDlg(Profile& profile, const QString& resourceDir, bool showStartupTip, QWidget* parent = nullptr,
           MainDlgPrompts prompts = DefaultMainDlgPrompts());
  ~CMainDlg() override;

  // Clears the hover state of every skin button and repaints the window.
  void ResetSkinButtons();

  // The control with this id, or nullptr.
  QWidget* Control(int id) const;
  const std::vector<std::unique_ptr<CSkinButton>>& skinButtons() const { return skinButtons_; }
  bool startupTimerActive() const { return startupTimer_.isActive(); }
  // A file or folder named on the command line, for the folder tree to select. Read
  // once, when the window's event loop first runs; without one the first folder of the
  // tree is shown.
  const QString& startPath() const { return startPath_; }
  void setStartPath(const QString& path) { startPath_ = path; }
  // Files named on the command line, added to the conversion list when the event loop
  // first runs, as a drop of them adds them. With convert, Convert is pressed once they
  // are all in.
  void setStartFiles(std::vector<std::string> files, bool convert = false) {
    startFiles_ = std::move(files);
    convertAtStart_ = convert;
  }

  // The conversion list and the controller of its rows and buttons.
  CConversionListView& conversionList() const { return *conversionList_; }
  CConversionListController& conversionListController() const { return *conversionListController_; }
  CThumbnailView& thumbnailView() const { return *thumbnails_; }
  // Where Add finds the files picked in the thumbnail view, in ascending item order.
  void setSelectedPathsSource(std::function<std::vector<std::string>()> source) { selectedPaths_ = std::move(source); }
  // The Extract command hands its work on here: the source file and the frames chosen in
  // the Extract Frames dialog, which is closed by then. The Convert dialog in its
  // extraction mode is opened from here (CConvertDlg::SetExtract with these values); with
  // no opener set the choice is dropped.
  using ExtractRunOpener = std::function<void(const std::string& source, conversion::FrameSelection frames)>;
  void setExtractRunOpener(ExtractRunOpener opener) { openExtractRun_ = std::move(opener); }
  // Extract: the Extract Frames dialog for a file of that many frames; on OK the opener.
  void Extract(const std::string& path, int frames);
  // Watermark: the Watermark dialog over the program's watermark; on OK the Convert
  // dialog stamps it on every file of the conversion list.
  void Watermark();
  // The program's one watermark record: loaded from the profile when the Watermark dialog
  // first opens, edited by it, kept in memory after Cancel.
  WatermarkSettings& watermarkSettings() { return watermark_; }
  // The image browser's panes.
  CShellTree* folderTree() const { return tree_; }
  CThumbnailView* thumbnails() const { return thumbnails_; }

  // The commands of the Help menu and of the window menu.
  void ShowHelp();
  void ShowTipOfTheDay();
  void ShowAbout();
  void VisitWebsite();

 public slots:
  // Ends the window; with files in the conversion list only when the user says so.
  void done(int result) override;

 signals:
  // The start-up timer has enabled the window (sent before the start-up tip runs).
  void startupEnabled();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateSkinButtons();
  // The keys of the commands, the buttons' places in the Tab chain.
  void CreateKeyboardAccess();
  void CreateConversionList();
  // The folder tree and the thumbnail view in their template places, and their wiring.
  void CreateBrowser();
  // Shows a folder, or a file's folder with the file selected: through the tree's node
  // where it has one, else in the thumbnail view alone.
  void ShowPath(const std::string& path);
  void OnStartupTimer();
  void RunStartupTip();
  void ShowHelpMenu();
  void ShowWindowMenu(const QPoint& globalPos);
  // True when the point is in the drag band and over no skin button.
  bool HitCaption(const QPoint& pos);
  void SetRoundedShape(int corner);
  // Clears every lit skin button: the pointer is no longer over the window's own area.
  void ClearHover();
  // Places the panes, the buttons and the skin's buttons for the window's size, from their
  // template places: the panes grow and shrink, the rows below them and the caption's
  // buttons follow the edges.
  void LayOut();
  void ToggleMaximized();

  struct Placed {
    int id;
    QRect rect;
  };
  QSize templateSize_;
  QSizeGrip* sizeGrip_ = nullptr;
  std::vector<Placed> templatePlaces_;

  Profile& profile_;
  QString resourceDir_;
  MainDlgPrompts prompts_;
  bool askingQuit_ = false;
  bool showStartupTip_;
  QString startPath_;
  std::vector<std::string> startFiles_;
  bool convertAtStart_ = false;
  QTimer startupTimer_;
  std::vector<std::unique_ptr<CSkinButton>> skinButtons_;
  CConversionListView* conversionList_ = nullptr;
  std::unique_ptr<CConversionListController> conversionListController_;
  std::function<std::vector<std::string>()> selectedPaths_;
  ExtractRunOpener openExtractRun_;
  std::function<CConvertDlg*(const std::vector<std::string>&)> openConvert_;
  WatermarkSettings watermark_;
  CShellTree* tree_ = nullptr;
  CThumbnailView* thumbnails_ = nullptr;
  QPixmap titleLeft_, titleMiddle_, titleRight_;
  QPixmap bottomLeft_, bottomMiddle_, bottomRight_;
  QImage bodyPattern_;
  // Moving the window ourselves where the window system cannot move it for us.
  bool dragging_ = false;
  QPoint dragOffset_;
};
