/*
 * Shows tips from a text file one at a time, painting the band, heading and tip text directly on
 * the dialog. The constructor builds the controls, opens the file, goes to the position saved in
 * the profile and reads one tip; Next reads a further tip and repaints. The destructor saves the
 * position reached, so the next dialog carries on from there. Callers open it through Show(),
 * which also handles a file that could not be opened.
 */
#include "app/TipDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <limits>
#include <vector>

#include "app/AppResources.h"
#include "controls/DialogUnits.h"
#include "profile/Profile.h"

namespace {

// The saved position belongs to one particular file: TimeStamp records which one, and FilePos
// means nothing without a matching stamp.
constexpr const char* kSection = "Tip";
constexpr const char* kStartUpKey = "StartUp";
constexpr const char* kFilePosKey = "FilePos";
constexpr const char* kTimeStampKey = "TimeStamp";

// Replaces the white area connected to the top-left pixel with `colour` (4-connected),
// so the bulb sits on the band it is drawn on.
QImage FloodWhite(QImage image, QColor colour) {
  if (image.isNull()) return image;
  // In RGB32 pixel() returns an opaque colour that compares directly with qRgb(), and setPixel()
  // takes a colour rather than a palette index.
  image = image.convertToFormat(QImage::Format_RGB32);
  const QRgb white = qRgb(255, 255, 255);
  const QRgb fill = colour.rgb();
  // A white fill must stop here: filled pixels would still count as white and the loop below would
  // never end.
  if (image.pixel(0, 0) != white || fill == white) return image;
  std::vector<QPoint> stack{QPoint(0, 0)};
  while (!stack.empty()) {
    const QPoint p = stack.back();
    stack.pop_back();
    // Neighbours are pushed unchecked, so points outside the image and pixels already filled are
    // dropped here. Each pixel is filled at most once.
    if (!image.rect().contains(p) || image.pixel(p) != white) continue;
    image.setPixel(p, fill);
    stack.insert(stack.end(), {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)});
  }
  return image;
}

// A hidden child that only holds a rectangle; paintEvent finds it by its id and draws there.
QWidget* Marker(QWidget* parent, int id, const QRect& rect) {
  auto* w = new QWidget(parent);
  w->setObjectName(QString::number(id));
  w->setGeometry(rect);
  w->hide();
  return w;
}

}  // namespace

CTipDlg::CTipDlg(Profile& profile, const QString& tipsPath, QWidget* parent)
    : QDialog(parent), profile_(profile) {
  setWindowTitle(tr("Tip of the Day"));
  setFont(DialogFont());
  // The units are computed from the dialog's font, so the font has to be set first.
  const DialogUnits du(font());
  setFixedSize(du.Size(231, 164));

  auto* frame = new QFrame(this);
  frame->setObjectName(QString::number(TipIds::kFrame));
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setForegroundRole(QPalette::Dark);
  frame->setGeometry(du.Rect(12, 11, 207, 123));
  Marker(this, TipIds::kBulb, du.Rect(20, 17, 16, 19));
  Marker(this, TipIds::kTipText, du.Rect(52, 45, 160, 82));

  startupBox_ = new QCheckBox(tr("&Show tips on startup"), this);
  startupBox_->setObjectName(QString::number(TipIds::kStartup));
  startupBox_->setGeometry(du.Rect(12, 141, 90, 12));
  auto* next = new QPushButton(tr("Next"), this);
  next->setObjectName(QString::number(TipIds::kNext));
  next->setGeometry(du.Rect(109, 141, 50, 14));
  // Otherwise Next would become the default button on getting the focus, in place of OK.
  next->setAutoDefault(false);
  auto* ok = new QPushButton(tr("OK"), this);
  ok->setObjectName(QString::number(TipIds::kOk));
  ok->setGeometry(du.Rect(169, 141, 50, 14));
  ok->setDefault(true);
  connect(next, &QPushButton::clicked, this, &CTipDlg::NextTip);
  connect(ok, &QPushButton::clicked, this, &CTipDlg::accept);

  bulb_ = FloodWhite(QImage(QString::fromLatin1(kTipBulbImage)), palette().color(QPalette::Dark));

  // The stored value is inverted: 0, which is also the default, means show the tips.
  showAtStartup_ = profile_.ReadInt(kSection, kStartUpKey, 0) == 0;
  startupBox_->setChecked(showAtStartup_);
  int64_t offset = profile_.ReadInt(kSection, kFilePosKey, 0);

  const std::string path = tipsPath.toStdString();
  if (!tipsFile_.Open(path)) {
    openProblem_ = tr("There is no Tip of the Day: the tips file cannot be read.\n%1: %2")
                       .arg(tipsPath.isEmpty() ? tr("(no file named)") : tipsPath,
                            QString::fromLocal8Bit(tipsFile_.OpenError()));
    return;
  }

  // A different stamp means a different file: start again at its first tip.
  const std::string stamp = TipsFile::TimeStamp(path);
  if (stamp != profile_.ReadString(kSection, kTimeStampKey, "")) {
    profile_.WriteString(kSection, kTimeStampKey, stamp);
    offset = 0;
  }
  if (!tipsFile_.Seek(offset))
    TroubleReading();
  else
    FindNextTip();
}

// Runs however the dialog was ended, so the position is kept even when accept() was not called. A
// negative position, or one above 2147483647, does not fit the profile's value and leaves the old
// one in place.
CTipDlg::~CTipDlg() {
  if (!tipsFile_.IsOpen()) return;
  const int64_t pos = tipsFile_.Tell();
  if (pos >= 0 && pos <= std::numeric_limits<int32_t>::max())
    profile_.WriteInt(kSection, kFilePosKey, static_cast<int32_t>(pos));
  tipsFile_.Close();
  profile_.Flush();
}

void CTipDlg::Show() {
  if (tipsFile_.IsOpen())
    exec();
  else
    QMessageBox::warning(parentWidget(), QApplication::applicationDisplayName(), openProblem_);
}

// The string starts empty, so after a failed seek the previous tip is not kept on display.
void CTipDlg::FindNextTip() {
  std::string tip;
  if (tipsFile_.Next(tip) == TipsFile::Found::SeekFailed) TroubleReading();
  tip_ = QString::fromStdString(tip);
}

void CTipDlg::TroubleReading() {
  QMessageBox::warning(parentWidget(), QApplication::applicationDisplayName(),
                       tr("Trouble reading the tips file"));
}

void CTipDlg::NextTip() {
  FindNextTip();
  showAtStartup_ = startupBox_->isChecked();
  // The heading and the tip are redrawn now, not when the event loop gets round to it.
  repaint();
}

// The only place where the check box is stored: ending the dialog any other way drops the change.
// Ticked writes 0, unticked 1.
void CTipDlg::accept() {
  showAtStartup_ = startupBox_->isChecked();
  QDialog::accept();
  profile_.WriteInt(kSection, kStartUpKey, showAtStartup_ ? 0 : 1);
  profile_.Flush();
}

void CTipDlg::showEvent(QShowEvent* event) {
  // Centred on the owner, or on the screen without one.
  if (QWidget* owner = parentWidget()) {
    // For a 400 by 300 dialog rect().center() is (199, 149), so an owner centred on (700, 500)
    // gives a top-left corner of (501, 351).
    move(owner->frameGeometry().center() - rect().center());
  } else if (QScreen* s = screen()) {
    move(s->availableGeometry().center() - rect().center());
  }
  QDialog::showEvent(event);
}

// The dialog paints beneath its children. The frame child draws just its outline, so the band and
// text painted here show through it.
void CTipDlg::paintEvent(QPaintEvent*) {
  const QWidget* frame = findChild<QWidget*>(QString::number(TipIds::kFrame));
  const QWidget* text = findChild<QWidget*>(QString::number(TipIds::kTipText));
  const QWidget* bulbPlace = findChild<QWidget*>(QString::number(TipIds::kBulb));
  if (!frame || !text || !bulbPlace) return;
  const QRect f = frame->geometry();
  const QRect t = text->geometry();
  const QPoint b = bulbPlace->geometry().topLeft();
  const QColor window = palette().color(QPalette::Base);
  const QColor shadow = palette().color(QPalette::Dark);

  QPainter p(this);
  p.fillRect(f, window);
  // The band ends 10 pixels short of the text: with the frame's left at 20 and the text's at 90 it
  // is 60 wide and covers 20 to 79.
  p.fillRect(QRect(f.left(), f.top(), t.left() - 10 - f.left(), f.height()), shadow);
  if (!bulb_.isNull()) p.drawImage(b, bulb_);
  const int bulbBottom = b.y() + bulb_.height();
  p.fillRect(QRect(f.left(), bulbBottom + 6, f.width(), 1), shadow);

  QFont heading(QStringLiteral("Times"));
  heading.setStyleHint(QFont::Serif);
  heading.setPixelSize(22);
  heading.setBold(true);
  p.setFont(heading);
  p.setPen(palette().color(QPalette::Text));
  p.drawText(QRect(QPoint(t.left(), b.y()), t.bottomRight()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             tr("Did you know..."));

  QFont body(QStringLiteral("Arial"));
  body.setStyleHint(QFont::SansSerif);
  body.setPixelSize(16);
  p.setFont(body);
  // The heading's rectangle reaches down over the tip's, so this clears whatever part of the
  // heading falls there before the tip is drawn.
  p.fillRect(t, window);
  p.drawText(t, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, tip_);
}
