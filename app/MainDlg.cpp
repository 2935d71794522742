#include "app/MainDlg.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSizeGrip>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "app/AboutDlg.h"
#include "app/AppResources.h"
#include "app/HelpViewer.h"
#include "app/TipDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ConversionListView.h"
#include "browser/ShellTree.h"
#include "browser/ThumbnailView.h"
#include "controls/DialogUnits.h"
#include "controls/FsPath.h"
#include "conversion/ui/ConvertDlg.h"
#include "conversion/ui/ExtractFramesDlg.h"
#include "watermark/ui/WatermarkDlg.h"
#include "formats/FolderListing.h"

namespace {

// Height of the band that drags the window, and the start of the body pattern.
constexpr int kDragBand = 80;
constexpr int kBodyTop = 76;
constexpr int kBodyBottomMargin = 36;
// Corner ellipses of the window shape: at creation, and after any later size change.
constexpr int kFirstCorner = 37;
constexpr int kRestoredCorner = 38;
// The links sit this far below their template places, in the bottom band.
constexpr int kLinkDrop = 20;
constexpr int kStartupMs = 500;

// Commands of the Help menu.
constexpr int kCmdHelp = 57666;
constexpr int kCmdTipOfDay = 32771;
constexpr int kCmdAbout = 32775;

enum class Kind { Pane, Progress, Button };

using Template = ControlTemplate<Kind>;

// The window's template: size 554 x 390 dialog units.
constexpr int kTemplateWidth = 554;
constexpr int kTemplateHeight = 390;
constexpr Template kControls[] = {
    {MainIds::kFolderTree, Kind::Pane, "", 4, 55, 162, 319},
    {MainIds::kThumbnails, Kind::Pane, "", 173, 55, 378, 160},
    {MainIds::kAdd, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Add"), 171, 220, 64, 19},
    {MainIds::kSelectAll, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Select All"), 244, 220, 64, 19},
    {MainIds::kProgress, Kind::Progress, "", 316, 226, 224, 11},
    {MainIds::kConversionList, Kind::Pane, "", 173, 248, 378, 101},
    // The row under the list: each button its caption's width and the same margin.
    {MainIds::kAddImages, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Add Images..."), 172, 355, 74, 19},
    {MainIds::kAddFolder, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Add Folder..."), 249, 355, 70, 19},
    {MainIds::kRemove, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Remove"), 322, 355, 51, 19},
    {MainIds::kConvert, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Convert"), 376, 355, 51, 19},
    {MainIds::kWatermark, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Watermark"), 430, 355, 64, 19},
    {MainIds::kExtract, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Extract"), 497, 355, 49, 19},
    {MainIds::kHelp, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Help"), 9, 376, 39, 14},
    {MainIds::kVisitWebsite, Kind::Button, QT_TRANSLATE_NOOP("CMainDlg", "Visit website"), 100, 376, 67, 14},
};

QPixmap LoadPixmap(const char* path) { return QPixmap(QString::fromLatin1(path)); }

// The commands' keys, and the Tab order of the painted buttons: their order on screen.
struct CommandKey {
  int id;
  QKeyCombination key;
};
constexpr CommandKey kCommandKeys[] = {
    {MainIds::kAdd, Qt::ALT | Qt::Key_D},      {MainIds::kSelectAll, Qt::ALT | Qt::Key_A},
    {MainIds::kAddImages, Qt::ALT | Qt::Key_I}, {MainIds::kAddFolder, Qt::ALT | Qt::Key_F},
    {MainIds::kRemove, Qt::ALT | Qt::Key_R},
    {MainIds::kConvert, Qt::ALT | Qt::Key_C},   {MainIds::kWatermark, Qt::ALT | Qt::Key_W},
    {MainIds::kExtract, Qt::ALT | Qt::Key_X},   {MainIds::kHelp, QKeyCombination(Qt::Key_F1)},
    {MainIds::kVisitWebsite, QKeyCombination()},
};

}  // namespace

QString QuitQuestion(int files) {
  return files == 1 ? CMainDlg::tr("The conversion list holds 1 file. Quit anyway?")
                    : CMainDlg::tr("The conversion list holds %1 files. Quit anyway?").arg(files);
}

MainDlgPrompts DefaultMainDlgPrompts() {
  MainDlgPrompts p;
  p.askQuit = [](QWidget* parent, int files) {
    return QMessageBox::question(parent, QStringLiteral("Tarnwell"), QuitQuestion(files),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
  };
  return p;
}

QRegion RoundedRegion(const QSize& size, int ellipseWidth, int ellipseHeight) {
  const int w = size.width(), h = size.height();
  if (w <= 0 || h <= 0) return {};
  const double a = std::min(ellipseWidth, w) / 2.0;
  const double b = std::min(ellipseHeight, h) / 2.0;
  QRegion region;
  const int band = static_cast<int>(std::ceil(b));
  // The rows of the corner bands are inset along the ellipse; the middle is full width.
  for (int y = 0; y < band; ++y) {
    const double dy = b - (y + 0.5);
    const double dx = a * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (b * b)));
    const int inset = static_cast<int>(std::lround(a - dx));
    if (w - 2 * inset <= 0) continue;
    region += QRect(inset, y, w - 2 * inset, 1);
    region += QRect(inset, h - 1 - y, w - 2 * inset, 1);
  }
  if (h - 2 * band > 0) region += QRect(0, band, w, h - 2 * band);
  return region;
}

CMainDlg::CMainDlg(Profile& profile, const QString& resourceDir, bool showStartupTip, QWidget* parent,
                   MainDlgPrompts prompts)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint),
      profile_(profile),
      resourceDir_(resourceDir),
      prompts_(std::move(prompts)),
      showStartupTip_(showStartupTip) {
  setWindowTitle(QStringLiteral("Halvard Tarnwell"));
  setFont(DialogFont());
  setMouseTracking(true);

  titleLeft_ = LoadPixmap(kTitleLeftImage);
  titleMiddle_ = LoadPixmap(kTitleMiddleImage);
  titleRight_ = LoadPixmap(kTitleRightImage);
  bottomLeft_ = LoadPixmap(kBottomLeftImage);
  bottomMiddle_ = LoadPixmap(kBottomMiddleImage);
  bottomRight_ = LoadPixmap(kBottomRightImage);
  bodyPattern_ = QImage(QString::fromLatin1(kBodyPatternImage));

  CreateControls();
  CreateBrowser();
  SetRoundedShape(kFirstCorner);
  CreateSkinButtons();
  setWindowIcon(ProgramIcon());

  CreateConversionList();
  CreateKeyboardAccess();
  LayOut();
  // Add takes the files picked in the thumbnail view; Add Images... opens in its folder.
  setSelectedPathsSource([this] { return thumbnails_->SelectedPaths(); });
  conversionListController_->setStartFolder([this] { return thumbnails_->folder(); });

  connect(&startupTimer_, &QTimer::timeout, this, &CMainDlg::OnStartupTimer);
  startupTimer_.start(kStartupMs);
  // The window takes no input until the timer has run: the panes are still starting.
  setEnabled(false);
}

CMainDlg::~CMainDlg() = default;

void CMainDlg::CreateConversionList() {
  // The list takes the place of its template frame.
  QWidget* place = Control(MainIds::kConversionList);
  conversionList_ = new CConversionListView(this);
  conversionList_->setGeometry(place->geometry());
  delete place;
  conversionList_->setObjectName(QString::number(MainIds::kConversionList));
  auto button = [this](int id) { return qobject_cast<QAbstractButton*>(Control(id)); };
  ConversionListControls controls;
  controls.list = conversionList_;
  controls.progress = qobject_cast<QProgressBar*>(Control(MainIds::kProgress));
  controls.addImages = button(MainIds::kAddImages);
  controls.addFolder = button(MainIds::kAddFolder);
  controls.remove = button(MainIds::kRemove);
  controls.convert = button(MainIds::kConvert);
  controls.watermark = button(MainIds::kWatermark);
  controls.extract = button(MainIds::kExtract);
  conversionListController_ = std::make_unique<CConversionListController>(controls);
  connect(conversionListController_.get(), &CConversionListController::buttonsChanged, this,
          &CMainDlg::ResetSkinButtons);
  // Convert: the dialog over the list's paths (the controller sends nothing while an add
  // runs). Application-modal without a nested event loop; it deletes itself when closed.
  auto openConvert = [this](const std::vector<std::string>& paths) {
    auto* dlg = new CConvertDlg(profile_, paths, this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowModality(Qt::ApplicationModal);
    return dlg;
  };
  openConvert_ = openConvert;
  connect(conversionListController_.get(), &CConversionListController::convertRequested, this,
          [this, openConvert](const std::vector<std::string>& paths) {
            CConvertDlg* dlg = openConvert(paths);
            // Files added from folders keep their place under those folders when the tree is kept.
            dlg->SetListRoots(conversionListController_->Roots());
            dlg->show();
          });
  connect(conversionListController_.get(), &CConversionListController::watermarkRequested, this,
          &CMainDlg::Watermark);
  // Extract: the chosen frames of one file through the same dialog in its extraction mode.
  setExtractRunOpener([openConvert](const std::string& source, conversion::FrameSelection frames) {
    CConvertDlg* dlg = openConvert({source});
    dlg->SetExtract(source, std::move(frames));
    dlg->show();
  });
  connect(button(MainIds::kAdd), &QAbstractButton::clicked, this, [this] {
    if (selectedPaths_) conversionListController_->Add(selectedPaths_());
  });
  connect(conversionListController_.get(), &CConversionListController::extractRequested, this, &CMainDlg::Extract);
}

void CMainDlg::Extract(const std::string& path, int frames) {
  conversion::FrameSelection selection;
  {
    // The choice is gone from the screen before the run's dialog opens.
    CExtractFramesDlg dlg(frames, this);
    if (dlg.exec() != QDialog::Accepted) return;
    selection = dlg.Selection();
  }
  // The Extract button was lit when the dialog took the pointer away.
  ResetSkinButtons();
  if (openExtractRun_) openExtractRun_(path, std::move(selection));
}

void CMainDlg::Watermark() {
  {
    CWatermarkDlg dlg(watermark_, profile_, this);
    dlg.SetStartFolder(FromFsPath(thumbnails_->folder()));
    const bool ok = dlg.exec() == QDialog::Accepted;
    ResetSkinButtons();
    if (!ok) return;
  }
  // The run stamps every file of the list with the watermark as it is now.
  CConvertDlg* dlg = openConvert_(conversionListController_->Paths());
  // Files added from folders keep their place under those folders when the tree is kept.
  dlg->SetListRoots(conversionListController_->Roots());
  dlg->SetWatermark(watermark_);
  dlg->show();
}

void CMainDlg::CreateControls() {
  const DialogUnits du(font());
  for (const Template& t : kControls) {
    QWidget* w = nullptr;
    switch (t.kind) {
      case Kind::Pane: {
        // The place of a pane that is set up by its own part of the program.
        auto* frame = new QFrame(this);
        frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        frame->setAutoFillBackground(true);
        frame->setBackgroundRole(QPalette::Base);
        w = frame;
        break;
      }
      case Kind::Progress: {
        auto* bar = new QProgressBar(this);
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->hide();
        w = bar;
        break;
      }
      case Kind::Button: {
        auto* button = new QPushButton(tr(t.text), this);
        button->setAutoDefault(false);
        w = button;
        break;
      }
    }
    w->setObjectName(QString::number(t.id));
    w->setGeometry(du.Rect(t.x, t.y, t.w, t.h));
  }

  // The template's height is the client area under a caption that is removed at once;
  // the window keeps the caption's height, which puts the links (moved down into the
  // bottom band) in the middle of that band.
  const int linkCentre = du.Rect(9, 376, 39, 14).translated(0, kLinkDrop).center().y();
  const int height = std::max(du.Y(kTemplateHeight), linkCentre + 19);
  // The template's size is the window's own; it may be made smaller, down to a size that
  // still shows every command, or larger, and opens within the screen's free area.
  templateSize_ = QSize(du.X(kTemplateWidth), height);
  sizeGrip_ = new QSizeGrip(this);
  sizeGrip_->setToolTip(tr("Drag to resize the window"));
  for (const Template& t : kControls) templatePlaces_.push_back({t.id, du.Rect(t.x, t.y, t.w, t.h)});
  // Smaller, the captions of the buttons under the list would no longer fit them: those
  // buttons narrow with the list (LayOut), which takes three quarters of what the window
  // loses.
  QSize smallest(templateSize_.width() * 4 / 5, templateSize_.height() * 3 / 4);
  {
    const QFontMetrics metrics(CSkinButton::PlainFont());
    int listTop = 0;
    QRect list;
    for (const Template& t : kControls)
      if (t.id == MainIds::kConversionList) {
        listTop = t.y;
        list = du.Rect(t.x, t.y, t.w, t.h);
      }
    int listWidth = 0;
    for (const Template& t : kControls) {
      if (t.kind != Kind::Button || t.y < listTop || t.id == MainIds::kHelp || t.id == MainIds::kVisitWebsite)
        continue;
      const int needed = metrics.horizontalAdvance(tr(t.text)) + 8;
      listWidth = std::max(listWidth, (list.width() * needed + du.X(t.w) - 1) / du.X(t.w));
    }
    if (listWidth < list.width())
      smallest.setWidth(std::max(smallest.width(), templateSize_.width() - (list.width() - listWidth) * 4 / 3));
  }
  QSize size = templateSize_;
  if (const QScreen* s = screen()) {
    const QSize room = s->availableGeometry().size();
    smallest = smallest.boundedTo(room);
    size = size.boundedTo(room);
  }
  setMinimumSize(smallest);
  resize(size);

  connect(qobject_cast<QPushButton*>(Control(MainIds::kHelp)), &QPushButton::clicked, this,
          &CMainDlg::ShowHelpMenu);
  connect(qobject_cast<QPushButton*>(Control(MainIds::kVisitWebsite)), &QPushButton::clicked, this,
          &CMainDlg::VisitWebsite);
}

void CMainDlg::CreateSkinButtons() {
  const int w = width();
  // Caption hot areas; their glyphs are part of the title band's right corner.
  const QRect close(w - 26, 10, 16, 16);
  skinButtons_.push_back(std::make_unique<CSkinButton>(this, kScClose, close));
  skinButtons_.push_back(std::make_unique<CSkinButton>(this, kScMinimize, close.translated(-18, 0)));

  const QImage normal(QString::fromLatin1(kButtonImage));
  const QImage hover(QString::fromLatin1(kButtonHoverImage));
  for (int id : {MainIds::kAdd, MainIds::kSelectAll, MainIds::kAddImages, MainIds::kAddFolder, MainIds::kRemove,
                 MainIds::kConvert, MainIds::kExtract, MainIds::kWatermark}) {
    auto button = std::make_unique<CSkinButton>(this, id, QRect());
    button->SetImages(normal, hover);
    skinButtons_.push_back(std::move(button));
  }
  for (auto [id, image] : {std::pair{MainIds::kHelp, kHelpLinkImage}, std::pair{MainIds::kVisitWebsite, kWebLinkImage}}) {
    auto link = std::make_unique<CSkinLinkButton>(this, id, QRect());
    const QImage icon(QString::fromLatin1(image));
    link->SetImages(icon, icon);
    link->setRect(link->rect().translated(0, kLinkDrop));
    skinButtons_.push_back(std::move(link));
  }
}

void CMainDlg::CreateKeyboardAccess() {
  QWidget* previous = thumbnails_;
  setTabOrder(tree_, thumbnails_);
  for (const CommandKey& k : kCommandKeys)
    for (auto& b : skinButtons_) {
      if (b->commandId() != k.id) continue;
      if (k.key.key() != Qt::Key_unknown)
        b->SetShortcut(QKeySequence(k.key), k.id == MainIds::kRemove ? tr("Delete in the list") : QString());
      b->SetFocusable();
      setTabOrder(previous, b->focusWidget());
      previous = b->focusWidget();
    }
  setTabOrder(previous, conversionList_);
  // Delete in the list is Remove.
  connect(conversionList_, &CConversionListView::deletePressed, this, [this] {
    if (auto* remove = qobject_cast<QAbstractButton*>(Control(MainIds::kRemove))) remove->click();
  });
}

void CMainDlg::done(int result) {
  // A second close while the question is open is no answer.
  if (askingQuit_) return;
  const int files = conversionList_ && conversionList_->model() ? conversionList_->model()->rowCount() : 0;
  if (files > 0 && prompts_.askQuit) {
    askingQuit_ = true;
    const bool quit = prompts_.askQuit(this, files);
    askingQuit_ = false;
    ResetSkinButtons();
    if (!quit) return;
  }
  QDialog::done(result);
}

void CMainDlg::CreateBrowser() {
  // Each pane takes the place and the id of its template frame.
  auto place = [this](QWidget* pane, int id) {
    QWidget* frame = Control(id);
    pane->setGeometry(frame->geometry());
    pane->setObjectName(frame->objectName());
    pane->stackUnder(frame);
    delete frame;
  };
  thumbnails_ = new CThumbnailView(this);
  thumbnails_->UseProfile(profile_);
  place(thumbnails_, MainIds::kThumbnails);
  tree_ = new CShellTree(this);
  place(tree_, MainIds::kFolderTree);
  tree_->Fill(DefaultFolderRoots());

  connect(tree_, &CShellTree::folderSelected, thumbnails_, &CThumbnailView::ShowFolder);
  connect(tree_, &CShellTree::pathDropped, this, &CMainDlg::ShowPath);
  connect(thumbnails_, &CThumbnailView::pathDropped, this, &CMainDlg::ShowPath);
  connect(qobject_cast<QPushButton*>(Control(MainIds::kSelectAll)), &QPushButton::clicked, thumbnails_,
          &CThumbnailView::SelectAll);
  // Closing the window ends the loader's work at once; the view joins it when destroyed.
  connect(this, &QDialog::finished, thumbnails_, &CThumbnailView::StopLoader);
  // The start path is set after construction: the first folder is chosen once the event
  // loop runs, so that no other folder starts loading before it.
  QTimer::singleShot(0, this, [this] {
    if (startPath_.isEmpty()) tree_->SelectFirst();
    else ShowPath(ToFsPath(startPath_));
    if (startFiles_.empty()) return;
    if (convertAtStart_) {
      auto once = std::make_shared<QMetaObject::Connection>();
      *once = connect(conversionListController_.get(), &CConversionListController::loadingFinished, this,
                      [this, once] {
                        disconnect(*once);
                        if (!conversionListController_->rows().empty()) conversionListController_->Convert();
                      });
    }
    conversionListController_->AddDropped(std::exchange(startFiles_, {}));
  });
}

void CMainDlg::ShowPath(const std::string& path) {
  const std::string folder = FolderToShow(path);
  if (folder.empty()) {
    // Nothing there to show: start where the tree starts.
    if (!tree_->currentItem()) tree_->SelectFirst();
    return;
  }
  if (!tree_->SelectPath(folder)) thumbnails_->ShowFolder(folder);
  if (folder != path) thumbnails_->SelectFile(path);
}

QWidget* CMainDlg::Control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void CMainDlg::SetRoundedShape(int corner) { setMask(RoundedRegion(size(), corner, corner)); }

void CMainDlg::ResetSkinButtons() {
  for (auto& b : skinButtons_) b->setHover(false);
  update();
}

void CMainDlg::OnStartupTimer() {
  setEnabled(true);
  startupTimer_.stop();
  // The window was shown disabled, so nothing took the focus then: the tree takes it.
  if (!focusWidget()) tree_->setFocus(Qt::OtherFocusReason);
  emit startupEnabled();
  RunStartupTip();
}

void CMainDlg::RunStartupTip() {
  if (!showStartupTip_) return;
  CTipDlg tip(profile_, TipsPath(resourceDir_), this);
  if (tip.showAtStartup() && tip.tipsFileOpen()) tip.Show();
}

void CMainDlg::ShowTipOfTheDay() {
  CTipDlg tip(profile_, TipsPath(resourceDir_), this);
  tip.Show();
}

void CMainDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CMainDlg::ShowHelp() {
  // The desktop's browser shows the pages, or the program's own viewer without one.
  OpenHelp(HelpIndexPath(resourceDir_), this);
}

void CMainDlg::VisitWebsite() { OpenWebsite(WebsiteAddress(), this); }

void CMainDlg::ShowHelpMenu() {
  QMenu menu(this);
  QAction* help = menu.addAction(QIcon(QString::fromLatin1(kMenuHelpIcon)), tr("&Help"));
  help->setData(kCmdHelp);
  menu.addSeparator();
  menu.addAction(QIcon(QString::fromLatin1(kMenuTipIcon)), tr("Ti&p of Day..."))->setData(kCmdTipOfDay);
  menu.addSeparator();
  menu.addAction(QIcon(QString::fromLatin1(kMenuAboutIcon)), tr("&About"))->setData(kCmdAbout);

  // The menu opens at the bottom-right corner of the Help link.
  QPoint at = rect().bottomLeft();
  for (const auto& b : skinButtons_)
    if (b->commandId() == MainIds::kHelp) at = b->rect().bottomRight();
  // Help is highlighted as the menu opens, so that F1 and then Return open the pages.
  QTimer::singleShot(0, &menu, [&menu, help] { menu.setActiveAction(help); });
  const QAction* chosen = menu.exec(mapToGlobal(at));
  if (!chosen) return;
  switch (chosen->data().toInt()) {
    case kCmdHelp: ShowHelp(); break;
    case kCmdTipOfDay: ShowTipOfTheDay(); break;
    // Like the window menu's item, About runs once the menu is gone.
    case kCmdAbout: QMetaObject::invokeMethod(this, &CMainDlg::ShowAbout, Qt::QueuedConnection); break;
    default: break;
  }
}

void CMainDlg::ShowWindowMenu(const QPoint& globalPos) {
  // A borderless window has no window-system menu: the title band offers its commands.
  QMenu menu(this);
  QAction* minimise = menu.addAction(tr("Mi&nimize"));
  QAction* maximise = menu.addAction(isMaximized() ? tr("&Restore") : tr("Ma&ximize"));
  QAction* close = menu.addAction(tr("&Close"));
  menu.addSeparator();
  QAction* about = menu.addAction(QIcon(QString::fromLatin1(kMenuAboutIcon)), tr("&About Tarnwell..."));
  const QAction* chosen = menu.exec(globalPos);
  if (chosen == minimise) {
    showMinimized();
  } else if (chosen == maximise) {
    ToggleMaximized();
  } else if (chosen == close) {
    this->close();
  } else if (chosen == about) {
    ShowAbout();
    update();
  }
}

void CMainDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width(), h = height();
  if (!bodyPattern_.isNull())
    p.fillRect(QRect(0, kBodyTop, w, h - kBodyBottomMargin - kBodyTop), QBrush(bodyPattern_));
  else
    p.fillRect(QRect(0, kBodyTop, w, h - kBodyBottomMargin - kBodyTop), palette().window());

  // Title band: the corners at their own size, the middle tiled between them. The
  // middle starts one pixel inside the left corner, so no seam shows.
  const int leftW = titleLeft_.isNull() ? 81 : titleLeft_.width();
  const int rightW = titleRight_.isNull() ? 80 : titleRight_.width();
  const int bandH = titleLeft_.isNull() ? kDragBand : titleLeft_.height();
  if (!titleLeft_.isNull()) p.drawPixmap(0, 0, titleLeft_);
  if (!titleMiddle_.isNull())
    p.drawTiledPixmap(QRect(leftW - 1, 0, w - rightW - (leftW - 1), bandH), titleMiddle_);
  if (!titleRight_.isNull()) p.drawPixmap(w - rightW, 0, titleRight_);

  QFont captionFont = font();
  captionFont.setPixelSize(13);
  captionFont.setWeight(QFont::DemiBold);
  p.setFont(captionFont);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 10, w, bandH - 10), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, windowTitle());

  // Bottom band: the middle stretched to the width between the corners.
  const int bottomH = bottomRight_.isNull() ? 37 : bottomRight_.height();
  const int y = h - bottomH;
  if (!bottomLeft_.isNull()) p.drawPixmap(0, y, bottomLeft_);
  if (!bottomMiddle_.isNull())
    p.drawPixmap(QRect(leftW - 1, y, (w - rightW) - (leftW - 1), bottomMiddle_.height()), bottomMiddle_);
  if (!bottomRight_.isNull()) p.drawPixmap(w - rightW, y, bottomRight_);

  p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (auto& b : skinButtons_) b->draw(p);
}

bool CMainDlg::HitCaption(const QPoint& pos) {
  for (auto& b : skinButtons_)
    if (b->track(pos.x(), pos.y())) return false;
  return pos.y() >= 0 && pos.y() < kDragBand;
}

void CMainDlg::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (dragging_) {
    move(event->globalPosition().toPoint() - dragOffset_);
    return;
  }
  bool over = false;
  for (auto& b : skinButtons_)
    if (b->track(pos.x(), pos.y())) {
      over = true;
      break;
    }
  if (!over) unsetCursor();
  QDialog::mouseMoveEvent(event);
}

void CMainDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint pos = event->position().toPoint();
    if (HitCaption(pos)) {
      // The window system moves the window where it can; elsewhere we move it.
      if (!(windowHandle() && windowHandle()->startSystemMove())) {
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
      }
      return;
    }
    for (auto& b : skinButtons_) b->click(pos.x(), pos.y());
  }
  QDialog::mousePressEvent(event);
}

void CMainDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}

void CMainDlg::ClearHover() {
  for (auto& b : skinButtons_)
    if (b->hover()) {
      b->setHover(false);
      update(b->rect().adjusted(-5, -5, 5, 5));
    }
  unsetCursor();
}

void CMainDlg::leaveEvent(QEvent* event) {
  ClearHover();
  QDialog::leaveEvent(event);
}

bool CMainDlg::event(QEvent* event) {
  // The painted buttons name their command and its keys.
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    for (const auto& b : skinButtons_)
      if (b->rect().contains(help->pos()) && !b->caption().isEmpty()) {
        QToolTip::showText(help->globalPos(), b->toolTip(), this, b->rect());
        return true;
      }
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  // Every pane, also one put in later, tells the window when the pointer enters it.
  if (event->type() == QEvent::ChildPolished) {
    auto* child = static_cast<QChildEvent*>(event)->child();
    if (child->isWidgetType()) child->installEventFilter(this);
  }
  return QDialog::event(event);
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
  // The pointer moved from the window's own area into a pane: no button stays lit.
  if (event->type() == QEvent::Enter && watched->parent() == this) ClearHover();
  // A skin button shows the state of its hidden button: repaint it when that changes.
  if (event->type() == QEvent::EnabledChange && watched->parent() == this)
    for (const auto& b : skinButtons_)
      if (QString::number(b->commandId()) == watched->objectName()) update(b->rect().adjusted(-5, -5, 5, 5));
  return QDialog::eventFilter(watched, event);
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* event) {
  if (event->pos().y() < kDragBand) {
    ShowWindowMenu(event->globalPos());
    return;
  }
  QDialog::contextMenuEvent(event);
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
  // Return belongs to the focused button (which took it already) and never ends the
  // window; Escape stops an add that runs, and ends the window only while the conversion
  // list is empty.
  const int key = event->key();
  if (event->modifiers() == Qt::NoModifier && (key == Qt::Key_Return || key == Qt::Key_Enter)) return;
  if (event->modifiers() == Qt::NoModifier && key == Qt::Key_Escape && conversionListController_->loading()) {
    conversionListController_->StopAdding();
    return;
  }
  if (event->modifiers() == Qt::NoModifier && key == Qt::Key_Escape && conversionList_->model() &&
      conversionList_->model()->rowCount() > 0)
    return;
  // F5: the folder shown and the tree read again.
  if (event->modifiers() == Qt::NoModifier && key == Qt::Key_F5) {
    tree_->Refresh();
    thumbnails_->Refresh();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CMainDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if ((change->oldState() & Qt::WindowMinimized) && !isMinimized()) {
      SetRoundedShape(kRestoredCorner);
      update();
    }
  }
  QDialog::changeEvent(event);
}

void CMainDlg::resizeEvent(QResizeEvent* event) {
  LayOut();
  // The first size comes with the first showing and keeps the first shape.
  if (event->oldSize().isValid() && !isMinimized()) {
    SetRoundedShape(isMaximized() ? 0 : kRestoredCorner);
    update();
  }
  QDialog::resizeEvent(event);
}

void CMainDlg::ToggleMaximized() {
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

void CMainDlg::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click on the title band maximises the window, or gives it its size back.
  if (event->button() == Qt::LeftButton && HitCaption(event->position().toPoint())) {
    ToggleMaximized();
    return;
  }
  QDialog::mouseDoubleClickEvent(event);
}

void CMainDlg::LayOut() {
  if (templatePlaces_.empty()) return;
  // What the window has more (or less) than its template: the tree takes a quarter of the
  // width, the thumbnails and the list the rest; of the height the thumbnails take three
  // fifths and the list two, and the rows below them move down.
  const int dx = width() - templateSize_.width(), dy = height() - templateSize_.height();
  const int treeDx = dx / 4, paneDx = dx - treeDx, thumbsDy = dy * 3 / 5;
  const QRect list = [&] {
    for (const Placed& p : templatePlaces_)
      if (p.id == MainIds::kConversionList) return p.rect;
    return QRect();
  }();
  for (const Placed& p : templatePlaces_) {
    QWidget* w = Control(p.id);
    if (!w) continue;
    QRect r = p.rect;
    switch (p.id) {
      case MainIds::kFolderTree: r.adjust(0, 0, treeDx, dy); break;
      case MainIds::kThumbnails: r.adjust(treeDx, 0, dx, thumbsDy); break;
      case MainIds::kAdd:
      case MainIds::kSelectAll: r.translate(treeDx, thumbsDy); break;
      case MainIds::kProgress: r.adjust(treeDx, thumbsDy, dx, thumbsDy); break;
      case MainIds::kConversionList: r.adjust(treeDx, thumbsDy, dx, dy); break;
      case MainIds::kHelp:
      case MainIds::kVisitWebsite: r.translate(0, dy); break;
      default: {
        // The row under the list keeps its buttons spread over the list's width: the first
        // at its left edge, the last at its right; narrower than the template, the buttons
        // narrow with it, so none covers its neighbour.
        const int listW = std::max(1, list.width()), newW = std::max(1, list.width() + paneDx);
        if (newW < listW) {
          r = QRect(list.x() + treeDx + (r.x() - list.x()) * newW / listW, r.y() + dy, r.width() * newW / listW,
                    r.height());
        } else {
          const int span = list.width() - r.width();
          r.translate(treeDx + (span > 0 ? (r.x() - list.x()) * paneDx / span : 0), dy);
        }
        break;
      }
    }
    w->setGeometry(r);
  }
  // The grip in the bottom band's right corner resizes the borderless window.
  if (sizeGrip_) sizeGrip_->setGeometry(width() - 18, height() - 18, 16, 16);
  for (auto& b : skinButtons_) {
    if (b->commandId() == kScClose || b->commandId() == kScMinimize) {
      const QRect close(width() - 26, 10, 16, 16);
      b->setRect(b->commandId() == kScClose ? close : close.translated(-18, 0));
    } else if (const QWidget* c = Control(b->commandId())) {
      const bool link = b->commandId() == MainIds::kHelp || b->commandId() == MainIds::kVisitWebsite;
      b->setRect(c->geometry().translated(0, link ? kLinkDrop : 0));
    }
  }
  update();
}
