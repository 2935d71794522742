/*
 * Loads the picture and builds the text once at construction, then centres the box at each showing
 * and paints both by hand. Everything hangs on the picture: if it fails to load, the box keeps its
 * template size and paintEvent draws neither text nor border. A left or right press ends the
 * dialog through reject().
 */
#include "app/AboutDlg.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "app/AppResources.h"
#include "controls/DialogUnits.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      picture_(QString::fromLatin1(kAboutImage)),
      aboutText_(tr("Tarnwell %1 for Linux\n"
                    "Batch image conversion with watermarks\n"
                    "Copyright \u00A9 2026 Halvardsoft")
                     .arg(VersionText())) {
  setWindowTitle(tr("About Tarnwell"));
  // The template's size; the picture, once loaded, gives the box its own.
  const DialogUnits du(DialogFont());
  resize(du.Size(217, 55));
  if (!picture_.isNull()) {
    setFixedSize(picture_.size());
    // Nothing shows through the picture, so no background is painted under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
}

void CAboutDlg::showEvent(QShowEvent* event) {
  if (!picture_.isNull()) {
    if (QWidget* owner = parentWidget())
      move(owner->frameGeometry().center() - rect().center());
    else if (QScreen* s = screen())
      move(s->availableGeometry().center() - rect().center());
  }
  QDialog::showEvent(event);
}

void CAboutDlg::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter p(this);
  p.drawImage(0, 0, picture_);
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  p.setFont(font);
  p.setPen(QColor(0x3a, 0x3f, 0x55));
  // Measured in picture pixels with both corners included: 275 wide and 40 high.
  p.drawText(QRect(QPoint(25, 160), QPoint(299, 199)), Qt::AlignLeft | Qt::AlignTop, aboutText_);
  // The thin border of the box.
  p.setPen(QColor(0xb4, 0xb8, 0xc8));
  // A one-pixel outline reaches one pixel past the size given, so a 500 x 205 box passes 499 x 204
  // to keep its right and bottom edges visible.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CAboutDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}
