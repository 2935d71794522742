/*
 * Builds a fixed-size dialog from a table of controls and turns a radio choice and its text into a
 * selection of frames. The constructor creates the controls, finds the ones it needs again by id
 * and checks the first radio; from then on each radio toggle decides which edit takes input. OK
 * runs accept, which hands the choice and both texts to ParseFrameSelection, then either shows a
 * message and stays open or closes. The parsed selection stays in the dialog for the caller to
 * read afterwards.
 */
#include "conversion/ui/ExtractFramesDlg.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include "controls/DialogUnits.h"

namespace {

enum class Kind { Radio, Label, Edit, Line, DefaultButton, Button };

using Template = ControlTemplate<Kind>;

// The dialog's template: 228 x 119 dialog units, in creation (and tab) order.
constexpr int kTemplateWidth = 228;
constexpr int kTemplateHeight = 119;
// Id 0 marks a control that nothing looks up later; it gets no object name. The rows whose ids
// CreateControls looks up must stay, since the pointers found are used without a null check.
constexpr Template kControls[] = {
    {ExtractIds::kAllFrames, Kind::Radio, QT_TRANSLATE_NOOP("CExtractFramesDlg", "All Frames"), 19, 20, 56, 10},
    {ExtractIds::kFrameCount, Kind::Label, "", 87, 20, 102, 8},
    {ExtractIds::kRange, Kind::Radio, QT_TRANSLATE_NOOP("CExtractFramesDlg", "Range "), 19, 43, 40, 10},
    {ExtractIds::kRangeEdit, Kind::Edit, "", 70, 42, 71, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CExtractFramesDlg", "Example: 1-8"), 146, 45, 64, 8},
    {ExtractIds::kList, Kind::Radio, QT_TRANSLATE_NOOP("CExtractFramesDlg", "Frame(s)"), 19, 66, 48, 10},
    {ExtractIds::kListEdit, Kind::Edit, "", 69, 65, 72, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CExtractFramesDlg", "Example: 1,2,5,8"), 145, 66, 65, 8},
    {0, Kind::Line, "", 7, 91, 214, 1},
    {ExtractIds::kOk, Kind::DefaultButton, QT_TRANSLATE_NOOP("CExtractFramesDlg", "OK"), 117, 98, 50, 14},
    {ExtractIds::kCancel, Kind::Button, QT_TRANSLATE_NOOP("CExtractFramesDlg", "Cancel"), 171, 98, 50, 14},
};

void ShowMessageBox(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

CExtractFramesDlg::CExtractFramesDlg(int frameCount, QWidget* parent)
    : QDialog(parent), frameCount_(frameCount), message_(ShowMessageBox) {
  setWindowTitle(tr("Extract Frames"));
  // Set before CreateControls, which measures its dialog units from this font.
  setFont(DialogFont());
  CreateControls();
  countLabel_->setText(tr("(%1) Frames").arg(frameCount_));
  allFrames_->setChecked(true);
  UpdateEdits();
}

void CExtractFramesDlg::CreateControls() {
  const DialogUnits du(font());
  for (const Template& t : kControls) {
    QWidget* w = nullptr;
    switch (t.kind) {
      case Kind::Radio: {
        // Siblings radios exclude each other: a click checks one and unchecks the others.
        auto* radio = new QRadioButton(tr(t.text), this);
        // A switch fires this for the radio checked and for the one unchecked; UpdateEdits reads
        // both radios afresh, so the last call leaves the edits right. No radio may be checked
        // inside this loop, as the pointers UpdateEdits uses are set after it.
        connect(radio, &QRadioButton::toggled, this, &CExtractFramesDlg::UpdateEdits);
        w = radio;
        break;
      }
      case Kind::Label: w = new QLabel(tr(t.text), this); break;
      case Kind::Edit: w = new QLineEdit(this); break;
      case Kind::Line: {
        auto* line = new QFrame(this);
        line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
        w = line;
        break;
      }
      case Kind::DefaultButton:
      case Kind::Button: {
        auto* button = new QPushButton(tr(t.text), this);
        const bool isDefault = t.kind == Kind::DefaultButton;
        button->setDefault(isDefault);
        // Enter anywhere means OK, never the button that happens to have the focus.
        button->setAutoDefault(false);
        // accept is virtual, so OK reaches this class's check of the text and not the plain close
        // of QDialog.
        connect(button, &QPushButton::clicked, this, isDefault ? &QDialog::accept : &QDialog::reject);
        w = button;
        break;
      }
    }
    if (t.id != 0) w->setObjectName(QString::number(t.id));
    QRect r = du.Rect(t.x, t.y, t.w, t.h);
    // A one-unit etched line is drawn two pixels high, whatever a unit comes to.
    if (t.kind == Kind::Line) r.setHeight(2);
    w->setGeometry(r);
  }
  allFrames_ = qobject_cast<QRadioButton*>(Control(ExtractIds::kAllFrames));
  range_ = qobject_cast<QRadioButton*>(Control(ExtractIds::kRange));
  list_ = qobject_cast<QRadioButton*>(Control(ExtractIds::kList));
  rangeEdit_ = qobject_cast<QLineEdit*>(Control(ExtractIds::kRangeEdit));
  listEdit_ = qobject_cast<QLineEdit*>(Control(ExtractIds::kListEdit));
  countLabel_ = qobject_cast<QLabel*>(Control(ExtractIds::kFrameCount));
  setFixedSize(du.Size(kTemplateWidth, kTemplateHeight));
}

QWidget* CExtractFramesDlg::Control(int id) const {
  // The id is matched as text against the object names set in CreateControls.
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void CExtractFramesDlg::UpdateEdits() {
  rangeEdit_->setEnabled(range_->isChecked());
  listEdit_->setEnabled(list_->isChecked());
}

// All frames is the answer whenever neither other radio is checked, so it needs no test of its
// own.
conversion::FrameChoice CExtractFramesDlg::Choice() const {
  if (range_->isChecked()) return conversion::FrameChoice::Range;
  if (list_->isChecked()) return conversion::FrameChoice::List;
  return conversion::FrameChoice::AllFrames;
}

void CExtractFramesDlg::accept() {
  rangeText_ = rangeEdit_->text().toStdString();
  listText_ = listEdit_->text().toStdString();
  if (!conversion::ParseFrameSelection(Choice(), rangeText_, listText_, frameCount_, selection_)) {
    message_(this, tr("Invalid Range!\nPlease try again."));
    return;
  }
  // A well-formed text that names no frame of this file (5-3, or 9-12 of 8 frames) would
  // start a run that writes nothing and says nothing: ask again instead.
  if (selection_.empty()) {
    message_(this, tr("No Frames Selected!\nThe file has %1 frames. Please try again.").arg(frameCount_));
    return;
  }
  // The base call closes the dialog as Accepted; the returns above skip it and leave the text in
  // the edits.
  QDialog::accept();
}
