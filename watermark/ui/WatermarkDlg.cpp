#include "watermark/ui/WatermarkDlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "controls/ColorPickerButton.h"
#include "controls/DialogUnits.h"
#include "controls/FsPath.h"
#include "controls/IconButton.h"
#include "controls/ImageFileDialog.h"
#include "controls/KitQImage.h"
#include "controls/LogFontMapping.h"
#include "controls/QueuedTarget.h"
#include "controls/SharedImages.h"
#include "controls/UpDown.h"
#include "formats/ImageFormats.h"
#include "formats/Tokens.h"
#include "kit/Probe.h"
#include "profile/Profile.h"

using namespace WatermarkIds;

namespace {

// Check and PlainCheck both make a check box; Check also fills its background, to hide the group
// line it sits on. Edit stands for an integer offset with an up-down control, so FileEdit is kept
// apart for the plain path field.
enum class Kind {
  Group, Label, CentredLabel, Check, MultiEdit, Edit, FileEdit, IconPush, IconCheck, ColorButton, Slider,
  Frame, DefaultButton, Button, Line, Radio, AnchorGrid, Percent, PlainCheck
};

using Template = ControlTemplate<Kind>;

// The size of the template in dialog units, as are the four numbers at the end of each row below
// (x, y, width, height). DialogUnits turns them into pixels for the font in use.
constexpr int kTemplateWidth = 635;
constexpr int kTemplateHeight = 323;
// The group boxes come first so that the controls over them (their title check boxes
// too) lie on top. Each layer's group holds its placement on the right: corner and offset,
// or one of the nine anchors in a 3 x 3 grid, and its size relative to the output.
constexpr Template kControls[] = {
    {0, Kind::Group, "", 14, 7, 392, 183},
    {0, Kind::Group, "", 20, 65, 169, 53},
    {0, Kind::Group, "", 21, 124, 167, 62},
    {0, Kind::Group, "", 15, 200, 391, 90},
    {kOk, Kind::DefaultButton, QT_TRANSLATE_NOOP("CWatermarkDlg", "OK"), 520, 302, 50, 14},
    {kCancel, Kind::Button, QT_TRANSLATE_NOOP("CWatermarkDlg", "Cancel"), 578, 302, 50, 14},
    {kHasText, Kind::Check, QT_TRANSLATE_NOOP("CWatermarkDlg", "Text"), 17, 5, 32, 10},
    {kText, Kind::MultiEdit, "", 22, 35, 168, 24},
    {kFont, Kind::IconPush, "", 114, 16, 17, 17},
    {kTextColor, Kind::ColorButton, "", 140, 16, 17, 17},
    {kTop, Kind::IconCheck, "", 217, 15, 17, 17},
    {kBottom, Kind::IconCheck, "", 236, 15, 17, 17},
    {kLeft, Kind::IconCheck, "", 255, 15, 17, 17},
    {kRight, Kind::IconCheck, "", 274, 15, 17, 17},
    {kTextXLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "XOffset:"), 209, 48, 33, 8},
    {kTextPosX, Kind::Edit, "", 246, 47, 40, 14},
    {kTextYLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "YOffset:"), 208, 73, 33, 8},
    {kTextPosY, Kind::Edit, "", 246, 71, 40, 14},
    {kTextOpacityLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Text opacity:"), 208, 100, 60, 8},
    {kTextOpacity, Kind::Slider, "", 204, 111, 66, 19},
    {kTextOpacityText, Kind::CentredLabel, "100%", 270, 111, 24, 18},
    {kTextCorner, Kind::Radio, QT_TRANSLATE_NOOP("CWatermarkDlg", "Corner and offset"), 306, 15, 94, 10},
    {kTextAnchorLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Anchored:"), 306, 39, 36, 8},
    {kTextAnchorGrid, Kind::AnchorGrid, "", 348, 28, 40, 36},
    {kTextScale, Kind::PlainCheck, QT_TRANSLATE_NOOP("CWatermarkDlg", "Scale with the picture"), 306, 72, 94, 10},
    {kTextSizeLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Height:"), 316, 88, 30, 8},
    {kTextSize, Kind::Percent, "", 348, 86, 40, 14},
    {kHasBackground, Kind::Check, QT_TRANSLATE_NOOP("CWatermarkDlg", "Background color"), 24, 64, 80, 10},
    {kBackOpacityLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Opacity:"), 30, 81, 33, 8},
    {kBackOpacity, Kind::Slider, "", 25, 92, 92, 19},
    {kBackOpacityText, Kind::Label, "60%", 126, 92, 21, 11},
    {kBackColor, Kind::ColorButton, "", 155, 85, 26, 26},
    {kHasShadow, Kind::Check, QT_TRANSLATE_NOOP("CWatermarkDlg", "Shadow"), 25, 123, 40, 10},
    {kShadowXLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "X-Offset:"), 29, 142, 37, 8},
    {kShadowX, Kind::Edit, "", 71, 140, 40, 14},
    {kShadowYLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Y-Offset:"), 29, 163, 37, 8},
    {kShadowY, Kind::Edit, "", 71, 162, 40, 14},
    {kShadowColorLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Color:"), 139, 138, 25, 8},
    {kShadowColor, Kind::ColorButton, "", 140, 149, 31, 29},
    {kHasImage, Kind::Check, QT_TRANSLATE_NOOP("CWatermarkDlg", "Using Image (Smaller than 200 X 200)"), 18, 198, 160, 10},
    {kFileNameLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "File Name:"), 23, 217, 41, 8},
    {kFileName, Kind::FileEdit, "", 23, 228, 144, 14},
    {kBrowse, Kind::IconPush, "...", 169, 229, 17, 14},
    {kImageOpacityLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Opacity:"), 23, 251, 33, 8},
    {kImageOpacity, Kind::Slider, "", 21, 261, 143, 20},
    {kImageOpacityText, Kind::CentredLabel, "50%", 169, 262, 23, 18},
    {kImageTop, Kind::IconCheck, "", 217, 209, 17, 17},
    {kImageBottom, Kind::IconCheck, "", 236, 209, 17, 17},
    {kImageLeft, Kind::IconCheck, "", 255, 209, 17, 17},
    {kImageRight, Kind::IconCheck, "", 274, 209, 17, 17},
    {kImageXLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "XOffset:"), 206, 244, 33, 8},
    {kImagePosX, Kind::Edit, "", 243, 243, 40, 14},
    {kImageYLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "YOffset:"), 205, 269, 33, 8},
    {kImagePosY, Kind::Edit, "", 243, 267, 40, 14},
    {kImageCorner, Kind::Radio, QT_TRANSLATE_NOOP("CWatermarkDlg", "Corner and offset"), 306, 207, 94, 10},
    {kImageAnchorLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Anchored:"), 306, 230, 36, 8},
    {kImageAnchorGrid, Kind::AnchorGrid, "", 348, 219, 40, 36},
    {kImageScale, Kind::PlainCheck, QT_TRANSLATE_NOOP("CWatermarkDlg", "Scale with the picture"), 306, 259, 94, 10},
    {kImageSizeLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Width:"), 316, 274, 30, 8},
    {kImageSize, Kind::Percent, "", 348, 272, 40, 14},
    {kPreviewArea, Kind::Frame, "", 414, 7, 211, 264},
    {kShowSample, Kind::Check, QT_TRANSLATE_NOOP("CWatermarkDlg", "Show sample image?"), 415, 279, 93, 10},
    {kMarginLabel, Kind::Label, QT_TRANSLATE_NOOP("CWatermarkDlg", "Margin of the anchored layers:"), 15, 305, 110, 8},
    {kMargin, Kind::Percent, "", 127, 302, 40, 14},
    {0, Kind::Line, "", 7, 295, 621, 1},
};

// The width of an up-down control, which sits inside the right end of its edit.
constexpr int kUpDownUnits = 10;
// These ranges bound the steps of the up-down controls. A typed or dragged offset is not held to
// them.
constexpr int kOffsetRange = 31073;
constexpr int kShadowRange = 200;
// What a size box shows while its layer keeps its own size.
constexpr int kTextSizeStart = 5;
// Ticking "Scale with the picture" takes over whatever its size box shows, so these are also the
// percentages a layer gets when it is first scaled.
constexpr int kImageSizeStart = 20;

// The anchor grid's buttons, row by row as the anchors count.
const char* const kAnchorNames[] = {
    QT_TRANSLATE_NOOP("CWatermarkDlg", "Top left"),    QT_TRANSLATE_NOOP("CWatermarkDlg", "Top"),
    QT_TRANSLATE_NOOP("CWatermarkDlg", "Top right"),   QT_TRANSLATE_NOOP("CWatermarkDlg", "Left"),
    QT_TRANSLATE_NOOP("CWatermarkDlg", "Center"),      QT_TRANSLATE_NOOP("CWatermarkDlg", "Right"),
    QT_TRANSLATE_NOOP("CWatermarkDlg", "Bottom left"), QT_TRANSLATE_NOOP("CWatermarkDlg", "Bottom"),
    QT_TRANSLATE_NOOP("CWatermarkDlg", "Bottom right"),
};

// An anchor group's button ids: the corner 0, the anchors 1..9 (a group takes -1 as "any
// id").
int ButtonId(WatermarkAnchor anchor) { return int(anchor) + 1; }
// The inverse of ButtonId: button 0 gives Corner (-1) and button 9 gives BottomRight (8). Both
// must change together.
WatermarkAnchor AnchorOfButton(int id) { return WatermarkAnchor(id - 1); }

// An offset edit, its up-down control and the field it edits.
struct Offset {
  // The member pointer lets one loop connect, fill and check all the offset edits. A new offset
  // needs a row here as well as its control in kControls.
  int edit;
  int spin;
  int range;  // the up-down steps within -range .. range
  int WatermarkSettings::*field;
};
constexpr Offset kOffsets[] = {
    {kTextPosX, kTextPosXSpin, kOffsetRange, &WatermarkSettings::textPosX},
    {kTextPosY, kTextPosYSpin, kOffsetRange, &WatermarkSettings::textPosY},
    {kShadowX, kShadowXSpin, kShadowRange, &WatermarkSettings::shadowOffsetX},
    {kShadowY, kShadowYSpin, kShadowRange, &WatermarkSettings::shadowOffsetY},
    {kImagePosX, kImagePosXSpin, kOffsetRange, &WatermarkSettings::imagePosX},
    {kImagePosY, kImagePosYSpin, kOffsetRange, &WatermarkSettings::imagePosY},
};
// Returns null for an id that is not an offset edit. CreateControls uses the result without a
// test, so every control of Kind::Edit must have its row in kOffsets.
const Offset* FindOffset(int editId) {
  for (const Offset& o : kOffsets)
    if (o.edit == editId) return &o;
  return nullptr;
}

}  // namespace

// --- the dialog --------------------------------------------------------------------------

CWatermarkDlg::CWatermarkDlg(WatermarkSettings& settings, Profile& profile, QWidget* parent)
    : QDialog(parent), settings_(settings), profile_(profile) {
  setWindowTitle(tr("Watermark"));
  // The font has to be set before CreateControls, which derives its dialog units, and with them
  // every position and size, from font().
  setFont(DialogFontFitting(kTemplateWidth, kTemplateHeight, this));
  // The choosers, the message box and the mark loader are held as callables, and the methods below
  // reach them through these members. No value means that the user cancelled, and ChooseFont then
  // leaves the record alone.
  chooseFont_ = [](QWidget* owner, const QFont& initial) -> std::optional<QFont> {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, initial, owner, tr("Font"));
    if (!ok) return std::nullopt;
    return chosen;
  };
  // An empty string stands for a cancelled dialog; ChooseFile tests for exactly that.
  chooseFile_ = [this](QWidget* owner) {
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly);
    PrepareOpenImageDialog(dialog);
    if (!startFolder_.isEmpty()) dialog.setDirectory(startFolder_);
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().front()
                                                                                   : QString();
  };
  showMessage_ = [](QWidget* owner, const QString& text) { QMessageBox::warning(owner, owner->windowTitle(), text); };
  loadMark_ = watermark::LoadMark;
  // Initialise looks the controls up by id and uses the pointers CreateControls stores, so the
  // order of these two calls is fixed.
  CreateControls();
  Initialise();
}

// A read may still be running. Stopping it cancels the load and detaches its reply, so that no
// result is delivered to a dialog that is gone.
CWatermarkDlg::~CWatermarkDlg() { StopMarkReader(); }

// Each control carries its decimal id as object name. The search goes through nested widgets too,
// so it also finds the buttons inside an anchor grid. It returns null for an unknown id, and
// callers mostly use the result untested, so an id used here must have its row in kControls or be
// named in CreateControls.
QWidget* CWatermarkDlg::Control(int id) const { return findChild<QWidget*>(QString::number(id)); }

void CWatermarkDlg::CreateControls() {
  const DialogUnits du(font());
  textAnchors_ = new QButtonGroup(this);
  imageAnchors_ = new QButtonGroup(this);
  // Two ids belong to the text layer, and every other one falls to the image layer. A further text
  // control of kind Radio or AnchorGrid would have to be named here.
  auto anchorsOf = [this](int id) { return id == kTextCorner || id == kTextAnchorGrid ? textAnchors_ : imageAnchors_; };
  // Siblings created later lie on top in Qt, so the order of the table decides what covers what,
  // and by default the order of the Tab key as well.
  for (const Template& t : kControls) {
    const QString text = tr(t.text);
    QRect place = du.Rect(t.x, t.y, t.w, t.h);
    QWidget* w = nullptr;
    switch (t.kind) {
      case Kind::Group:
        w = new QGroupBox(this);
        break;
      case Kind::Label:
      case Kind::CentredLabel: {
        auto* label = new QLabel(text, this);
        if (t.kind == Kind::CentredLabel) label->setAlignment(Qt::AlignCenter);
        w = label;
        break;
      }
      case Kind::Check:
      case Kind::PlainCheck: {
        auto* check = new QCheckBox(text, this);
        // A group's title check box covers the group's top line.
        check->setAutoFillBackground(t.kind == Kind::Check);
        // A translated caption can be longer than the space in the template; the box then grows to
        // the right rather than cutting its text. The Radio case does the same.
        place.setWidth(std::max(place.width(), check->sizeHint().width()));
        w = check;
        break;
      }
      case Kind::MultiEdit:
        w = text_ = new QPlainTextEdit(this);
        // Without this the Tab key would type a tab into the text instead of moving on to the next
        // control.
        text_->setTabChangesFocus(true);
        break;
      case Kind::Edit:
      case Kind::FileEdit: {
        auto* edit = new QLineEdit(this);
        w = edit;
        if (t.kind == Kind::FileEdit) {
          fileName_ = edit;
          break;
        }
        // The up-down control takes the right end of its edit.
        const QRect spin = du.Rect(t.x + t.w - kUpDownUnits, t.y, kUpDownUnits, t.h);
        // The edit ends just before its control so that the two do not overlap. For kTextPosX, at
        // 246 and 40 units wide, the up-down control starts at 246 + 40 - 10 = 276 and the edit
        // keeps the 30 units before it.
        place.setRight(spin.left() - 1);
        const int editId = t.id;
        QWidget* updown = MakeUpDown(this, [this, editId](int step) {
          const Offset* o = FindOffset(editId);
          auto* e = qobject_cast<QLineEdit*>(Control(editId));
          bool ok = false;
          const int now = e->text().trimmed().toInt(&ok);
          // When the edit holds no number, the step starts from the last value the record took:
          // with "abc" typed over 12, one step up gives 13. The sum is then limited to the range,
          // so a shadow offset typed as 500 becomes 200 at the next step either way. Setting the
          // text fires textChanged, and that handler updates the record and the preview.
          e->setText(QString::number(std::clamp((ok ? now : settings_.*(o->field)) + step, -o->range, o->range)));
        });
        updown->setObjectName(QString::number(FindOffset(editId)->spin));
        updown->setGeometry(spin);
        // The arrow keys click the control's own buttons, so keyboard and mouse run through the
        // same step function and the same limits.
        StepWithArrowKeys(edit, [updown](int step) {
          for (auto* arrow : updown->findChildren<QAbstractButton*>())
            if (arrow->objectName() == (step > 0 ? QLatin1String("up") : QLatin1String("down"))) arrow->click();
        });
        break;
      }
      case Kind::IconPush:
      case Kind::IconCheck:
        w = new CIconButton(t.kind == Kind::IconCheck ? CIconButton::Kind::CheckBox : CIconButton::Kind::Push, text,
                            this);
        break;
      case Kind::ColorButton:
        w = new CColorPickerButton(this);
        break;
      case Kind::Slider: {
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setRange(0, 100);
        slider->setTickPosition(QSlider::TicksAbove);
        slider->setTickInterval(5);
        slider->setPageStep(5);
        w = slider;
        break;
      }
      case Kind::Frame:
        // Only its place matters: the preview is painted there.
        w = new QFrame(this);
        // The hidden frame takes no mouse events, so presses over the preview reach the dialog's
        // own handlers. previewArea_ is kept in the dialog's pixels, the coordinates paintEvent
        // and the mouse handlers work in.
        w->hide();
        previewArea_ = place;
        break;
      case Kind::DefaultButton:
      case Kind::Button: {
        auto* button = new QPushButton(text, this);
        // Enter presses OK. With autoDefault off, Cancel does not become the default button merely
        // by having the focus.
        button->setDefault(t.kind == Kind::DefaultButton);
        button->setAutoDefault(false);
        w = button;
        break;
      }
      case Kind::Radio: {
        auto* radio = new QRadioButton(text, this);
        place.setWidth(std::max(place.width(), radio->sizeHint().width()));
        // The corner button is a child of the dialog while the nine anchors are children of the
        // grid. Radio buttons exclude one another by themselves only under the same parent, so the
        // button group is what makes all ten exclusive.
        anchorsOf(t.id)->addButton(radio, ButtonId(WatermarkAnchor::Corner));
        w = radio;
        break;
      }
      case Kind::AnchorGrid: {
        // Nine buttons without captions in three rows, each named by its tip.
        w = new QWidget(this);
        // The index is the anchor's own value: i = 5 lies in column 5 % 3 = 2 and row 5 / 3 = 1,
        // the right end of the middle row, which is WatermarkAnchor::Right. In its button group it
        // has id 6.
        for (int i = 0; i < 9; ++i) {
          auto* radio = new QRadioButton(w);
          const QString name = tr(kAnchorNames[i]);
          radio->setToolTip(name);
          radio->setAccessibleName(name);
          // The name is made from the grid's id and the anchor, so Control can find a single
          // anchor button as well.
          radio->setObjectName(QString::number(AnchorId(t.id, WatermarkAnchor(i))));
          const int cellW = place.width() / 3, cellH = place.height() / 3;
          const QSize hint = radio->sizeHint();
          // Each button is centred in its cell at its natural size. The cell sizes are whole
          // pixels, so up to two pixels of the grid stay unused at the right and at the bottom.
          radio->setGeometry((i % 3) * cellW + (cellW - hint.width()) / 2, (i / 3) * cellH + (cellH - hint.height()) / 2,
                             hint.width(), hint.height());
          anchorsOf(t.id)->addButton(radio, ButtonId(WatermarkAnchor(i)));
        }
        break;
      }
      case Kind::Percent: {
        auto* spin = new QSpinBox(this);
        spin->setSuffix(QStringLiteral("%"));
        // The limits match those LoadWatermarkSettings accepts. A size box starts at 1 because 0
        // means the layer's own size, which the cleared check box expresses instead.
        if (t.id == kMargin)
          spin->setRange(0, 50);
        else
          spin->setRange(1, 100);
        w = spin;
        break;
      }
      case Kind::Line: {
        auto* line = new QFrame(this);
        line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
        place.setHeight(2);
        w = line;
        break;
      }
    }
    // The unnamed controls, those with id 0, are decoration and cannot be looked up later.
    if (t.id) w->setObjectName(QString::number(t.id));
    w->setGeometry(place);
  }
  // The size is fixed, so previewArea_ stays right for the dialog's whole life without any
  // handling of resizes.
  setFixedSize(du.Size(kTemplateWidth, kTemplateHeight));

  // The kinds in kControls must fit these casts: a row changed to another kind of widget leaves
  // its pointer null, and the connections below use the pointers as they are.
  text_ = qobject_cast<QPlainTextEdit*>(Control(kText));
  hasText_ = qobject_cast<QCheckBox*>(Control(kHasText));
  hasShadow_ = qobject_cast<QCheckBox*>(Control(kHasShadow));
  hasBackground_ = qobject_cast<QCheckBox*>(Control(kHasBackground));
  hasImage_ = qobject_cast<QCheckBox*>(Control(kHasImage));
  showSample_ = qobject_cast<QCheckBox*>(Control(kShowSample));
  backOpacity_ = qobject_cast<QSlider*>(Control(kBackOpacity));
  imageOpacity_ = qobject_cast<QSlider*>(Control(kImageOpacity));
  backOpacityText_ = qobject_cast<QLabel*>(Control(kBackOpacityText));
  imageOpacityText_ = qobject_cast<QLabel*>(Control(kImageOpacityText));
  textColor_ = qobject_cast<CColorPickerButton*>(Control(kTextColor));
  shadowColor_ = qobject_cast<CColorPickerButton*>(Control(kShadowColor));
  backColor_ = qobject_cast<CColorPickerButton*>(Control(kBackColor));
  textOpacity_ = qobject_cast<QSlider*>(Control(kTextOpacity));
  textOpacityText_ = qobject_cast<QLabel*>(Control(kTextOpacityText));
  textScale_ = qobject_cast<QCheckBox*>(Control(kTextScale));
  imageScale_ = qobject_cast<QCheckBox*>(Control(kImageScale));
  textSize_ = qobject_cast<QSpinBox*>(Control(kTextSize));
  imageSize_ = qobject_cast<QSpinBox*>(Control(kImageSize));
  margin_ = qobject_cast<QSpinBox*>(Control(kMargin));
  fileName_->setReadOnly(false);
  text_->setToolTip(
      tr("<p style='white-space:pre'>Tokens in the text are filled in for each picture:</p><table>"
         "<tr><td><b>{title}</b></td><td>the file's name without its extension</td></tr>"
         "<tr><td><b>{name}</b></td><td>the file's name</td></tr>"
         "<tr><td><b>{n}</b>, <b>{n:4}</b></td><td>its number in the list (with four digits)</td></tr>"
         "<tr><td><b>{date}</b></td><td>the day it was taken (YYYY-MM-DD), else the file's date</td></tr>"
         "<tr><td><b>{date:FORMAT}</b></td><td>that date in a strftime format, such as {date:%d.%m.%Y}</td></tr>"
         "<tr><td><b>{camera}</b></td><td>the camera model</td></tr>"
         "<tr><td><b>{width}</b>, <b>{height}</b></td><td>the output's size</td></tr>"
         "<tr><td><b>{{</b>, <b>}}</b></td><td>the braces themselves</td></tr></table>"));
  textSize_->setToolTip(tr("The line height in percent of the output's height"));
  imageSize_->setToolTip(tr("The picture's width in percent of the output's width"));
  margin_->setToolTip(tr("How far an anchored layer stays from the edges it touches: in percent of the "
                         "output's width across and of its height up and down"));

  // --- handlers ---
  connect(qobject_cast<QPushButton*>(Control(kOk)), &QPushButton::clicked, this, &CWatermarkDlg::accept);
  // Cancel closes without saving. The handlers write into settings_ as the user edits, so the
  // changes made until then stay in the record.
  connect(qobject_cast<QPushButton*>(Control(kCancel)), &QPushButton::clicked, this, &CWatermarkDlg::reject);
  // Every edit replaces the whole stored text, with its line breaks turned back into CR LF.
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    settings_.text = TextFromEdit().toStdString();
    Changed();
  });
  for (const Offset& o : kOffsets) {
    auto* edit = qobject_cast<QLineEdit*>(Control(o.edit));
    connect(edit, &QLineEdit::textChanged, this, [this, o](const QString& text) {
      if (!initialised_) return;
      // A text that is not a number (empty, a lone minus sign while typing) is not taken;
      // OK reports it.
      bool ok = false;
      // toInt also refuses a number beyond the range of an int, such as 3000000000. The record
      // then keeps the last value that could be read, and the preview stays where it was.
      const int value = text.trimmed().toInt(&ok);
      if (!ok) return;
      settings_.*(o.field) = value;
      Changed();
    });
  }
  // A slider delivers 0..100, so the narrowing to uint8_t loses nothing. Initialise sets the
  // sliders with their signals blocked and therefore fills the labels itself.
  connect(imageOpacity_, &QSlider::valueChanged, this, [this](int value) {
    settings_.imageOpacity = uint8_t(value);
    imageOpacityText_->setText(QStringLiteral("%1%").arg(value));
    Changed();
  });
  connect(backOpacity_, &QSlider::valueChanged, this, [this](int value) {
    settings_.backOpacity = uint8_t(value);
    backOpacityText_->setText(QStringLiteral("%1%").arg(value));
    Changed();
  });
  connect(textOpacity_, &QSlider::valueChanged, this, [this](int value) {
    settings_.textOpacity = uint8_t(value);
    textOpacityText_->setText(QStringLiteral("%1%").arg(value));
    Changed();
  });
  // A layer's placement and size: an anchor (or the corner) in its group, a relative size
  // while its box is checked.
  struct Place {
    // Collects the controls and fields of one layer, so that the text and the image share the
    // three handlers below. The handlers capture it by value because each Place ends with the
    // loop.
    QButtonGroup* anchors;
    QCheckBox* scale;
    QSpinBox* size;
    WatermarkAnchor WatermarkSettings::*anchor;
    int WatermarkSettings::*percent;
  };
  for (const Place& p : {Place{textAnchors_, textScale_, textSize_, &WatermarkSettings::textAnchor,
                               &WatermarkSettings::textSizePercent},
                         Place{imageAnchors_, imageScale_, imageSize_, &WatermarkSettings::imageAnchor,
                               &WatermarkSettings::imageSizePercent}}) {
    // idClicked comes from the user's clicks and not from setChecked, so showing a stored anchor
    // does not write it back. The placement decides which controls make sense, hence PlaceRules
    // before the repaint.
    connect(p.anchors, &QButtonGroup::idClicked, this, [this, p](int id) {
      settings_.*(p.anchor) = AnchorOfButton(id);
      PlaceRules();
      Changed();
    });
    connect(p.scale, &QCheckBox::clicked, this, [this, p](bool on) {
      // Clearing the box stores 0, the layer's own size, but leaves the number in the size box, so
      // ticking it again brings the same percentage back.
      settings_.*(p.percent) = on ? p.size->value() : 0;
      PlaceRules();
      Changed();
    });
    connect(p.size, &QSpinBox::valueChanged, this, [this, p](int value) {
      // While the layer keeps its own size the stored percentage must stay 0, whatever number the
      // box shows.
      if (!p.scale->isChecked()) return;
      settings_.*(p.percent) = value;
      Changed();
    });
  }
  connect(margin_, &QSpinBox::valueChanged, this, [this](int value) {
    settings_.marginPercent = value;
    Changed();
  });
  // clicked is not emitted by setChecked. Setting these boxes in Initialise therefore runs none of
  // these handlers, and Initialise calls the enabling rules on its own.
  connect(hasText_, &QCheckBox::clicked, this, [this](bool on) {
    settings_.hasText = on;
    TextRule(on);
    if (on) settings_.text = TextFromEdit().toStdString();
    Changed();
  });
  connect(hasShadow_, &QCheckBox::clicked, this, [this](bool on) {
    settings_.hasShadow = on;
    ShadowGroup(on);
    Changed();
  });
  connect(hasBackground_, &QCheckBox::clicked, this, [this](bool on) {
    BoxGroup(on);
    settings_.hasBackground = on;
    Changed();
  });
  connect(hasImage_, &QCheckBox::clicked, this, [this](bool on) {
    settings_.hasImage = on;
    ImageRule(on);
    Changed();
  });
  // This choice is not part of the record and is not saved. It does decide the content and the
  // size of the canvas, so the canvas has to be composed again.
  connect(showSample_, &QCheckBox::clicked, this, [this] { Changed(); });
  for (auto [button, field] : {std::pair{textColor_, &WatermarkSettings::textColor},
                               {shadowColor_, &WatermarkSettings::shadowColor},
                               {backColor_, &WatermarkSettings::backColor}}) {
    connect(button, &CColorPickerButton::clicked, this, [this, button = button, field = field] {
      settings_.*field = button->GetColor();
      Changed();
    });
  }
  connect(qobject_cast<QAbstractButton*>(Control(kFont)), &QAbstractButton::clicked, this, &CWatermarkDlg::ChooseFont);
  connect(qobject_cast<QAbstractButton*>(Control(kBrowse)), &QAbstractButton::clicked, this,
          &CWatermarkDlg::ChooseFile);

  // The alignment buttons: each sets one axis and shows only itself pressed in its group.
  struct Align {
    // Names one alignment button and the single field it sets; the handler copies the whole entry,
    // as the table is local to this method.
    int id;
    std::function<void(WatermarkSettings&)> set;
  };
  const std::initializer_list<int> textGroup = {kTop, kBottom, kLeft, kRight};
  const std::initializer_list<int> imageGroup = {kImageTop, kImageBottom, kImageLeft, kImageRight};
  const Align aligns[] = {
      {kTop, [](WatermarkSettings& s) { s.vertAlign = VertAlign::Top; }},
      {kBottom, [](WatermarkSettings& s) { s.vertAlign = VertAlign::Bottom; }},
      {kLeft, [](WatermarkSettings& s) { s.horzAlign = HorzAlign::Left; }},
      {kRight, [](WatermarkSettings& s) { s.horzAlign = HorzAlign::Right; }},
      {kImageTop, [](WatermarkSettings& s) { s.imageVertAlign = VertAlign::Top; }},
      {kImageBottom, [](WatermarkSettings& s) { s.imageVertAlign = VertAlign::Bottom; }},
      {kImageLeft, [](WatermarkSettings& s) { s.imageHorzAlign = HorzAlign::Left; }},
      {kImageRight, [](WatermarkSettings& s) { s.imageHorzAlign = HorzAlign::Right; }},
  };
  for (const Align& a : aligns) {
    // The comparison relies on the numbering of the ids: the four text buttons must lie at or
    // below kRight and the four image buttons above it.
    const std::vector<int> group(a.id <= kRight ? textGroup : imageGroup);
    connect(qobject_cast<QAbstractButton*>(Control(a.id)), &QAbstractButton::clicked, this, [this, a, group] {
      a.set(settings_);
      // Only the clicked button stays pressed, but the other axis keeps its value: clicking Right
      // on a layer aligned to the bottom leaves it at the bottom.
      PressOnly(group, a.id);
      Changed();
    });
  }
}

void CWatermarkDlg::Initialise() {
  // The first opening in a process reads the stored record; later ones use it as it is.
  LoadWatermarkSettings(settings_, profile_);
  ApplyDefaultFont(settings_, LogFontOf(font()));

  QFile sample(QString::fromLatin1(kSamplePhotoImage));
  // If the resource cannot be opened, sampleImage_ stays without a picture, and PreviewCanvas
  // falls back to a white canvas.
  if (sample.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = sample.readAll();
    sampleImage_.Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())), kTypePng);
  }

  // At opening the shadow and box groups follow their own check boxes, also when the text
  // layer is off: the text rule runs while both are still clear.
  hasText_->setChecked(settings_.hasText);
  // These early rule calls do not reach the placement controls: PlaceRules returns at once until
  // both anchor groups have a checked button. The call near the end of this method sets them.
  TextRule(settings_.hasText);
  hasImage_->setChecked(settings_.hasImage);
  ImageRule(settings_.hasImage);
  hasShadow_->setChecked(settings_.hasShadow);
  ShadowGroup(settings_.hasShadow);
  hasBackground_->setChecked(settings_.hasBackground);
  BoxGroup(settings_.hasBackground);

  showSample_->setChecked(true);
  initialised_ = true;

  textColor_->SetColor(settings_.textColor);
  shadowColor_->SetColor(settings_.shadowColor);
  backColor_->SetColor(settings_.backColor);

  // The labels show the stored percentages, also one above the sliders' 100.
  for (auto [slider, label, value] : {std::tuple{imageOpacity_, imageOpacityText_, settings_.imageOpacity},
                                      {backOpacity_, backOpacityText_, settings_.backOpacity},
                                      {textOpacity_, textOpacityText_, settings_.textOpacity}}) {
    // A slider limits its value to 100 and would report the limited one. With a stored 200 the
    // handler would write 100 into the record just by opening the dialog; blocked, the record
    // keeps 200 until the slider is moved.
    const QSignalBlocker block(slider);
    slider->setValue(value);
    label->setText(QStringLiteral("%1%").arg(value));
  }

  for (auto [id, icon] : {std::pair{kLeft, kAlignLeftIcon}, {kImageLeft, kAlignLeftIcon}, {kRight, kAlignRightIcon},
                          {kImageRight, kAlignRightIcon}, {kTop, kAlignTopIcon}, {kImageTop, kAlignTopIcon},
                          {kBottom, kAlignBottomIcon}, {kImageBottom, kAlignBottomIcon}, {kFont, kFontIcon}})
    qobject_cast<CIconButton*>(Control(id))->SetIconResource(QString::fromLatin1(icon));

  fileName_->setText(FromFsPath(settings_.imageMark));
  // Two buttons of a group are pressed at opening, one per axis. Stored values other than
  // 0 show as Right and Bottom.
  auto press = [this](int id, bool on) { qobject_cast<CIconButton*>(Control(id))->SetPressed(on); };
  const bool right = int(settings_.horzAlign) != 0, bottom = int(settings_.vertAlign) != 0;
  const bool imageRight = int(settings_.imageHorzAlign) != 0, imageBottom = int(settings_.imageVertAlign) != 0;
  // SetPressed only sets how the buttons look, and the stored alignment values stay untouched.
  press(kRight, right);
  press(kLeft, !right);
  press(kBottom, bottom);
  press(kTop, !bottom);
  press(kImageRight, imageRight);
  press(kImageLeft, !imageRight);
  press(kImageBottom, imageBottom);
  press(kImageTop, !imageBottom);

  {
    // Filling the text edit must not rewrite the stored line breaks.
    const QSignalBlocker block(text_);
    text_->setPlainText(QString::fromStdString(settings_.text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  }
  // Showing an offset fires its textChanged handler, which writes the same number back and marks
  // the canvas stale. That is harmless here, as the final Changed call does the same.
  for (const Offset& o : kOffsets) ShowOffset(o.edit, settings_.*(o.field));
  ShowPlace(textAnchors_, settings_.textAnchor, textScale_, textSize_, settings_.textSizePercent);
  ShowPlace(imageAnchors_, settings_.imageAnchor, imageScale_, imageSize_, settings_.imageSizePercent);
  {
    const QSignalBlocker block(margin_);
    margin_->setValue(settings_.marginPercent);
  }
  // The first call that takes effect, now that both groups have a checked button and the scale
  // boxes show the stored sizes.
  PlaceRules();
  Changed();
}

void CWatermarkDlg::ShowPlace(QButtonGroup* anchors, WatermarkAnchor anchor, QCheckBox* scale, QSpinBox* size,
                              int percent) {
  // A stored anchor that is none of the ten shows as the corner, which is how it is drawn.
  QAbstractButton* button = anchors->button(ButtonId(anchor));
  (button ? button : anchors->button(ButtonId(WatermarkAnchor::Corner)))->setChecked(true);
  // The setter does not emit clicked, so the percentage in the record is not replaced by the one
  // in the size box.
  scale->setChecked(percent > 0);
  // Without the block a new value would already run the size handler and Changed in the middle of
  // filling the controls. With a percentage of 0 the box shows its start value, 5 for the text or
  // 20 for the image, while the record keeps 0.
  const QSignalBlocker block(size);
  size->setValue(percent > 0 ? percent : size == textSize_ ? kTextSizeStart : kImageSizeStart);
}

// Enables the controls of the text layer. The shadow and background boxes keep their check marks
// while the layer is off, so their groups open again as they were when it comes back. The
// placement controls depend on more than this switch and are left to PlaceRules.
void CWatermarkDlg::TextRule(bool on) {
  for (int id : {kFont, kTextColor, kText, kHasShadow, kHasBackground, kTextOpacityLabel, kTextOpacity,
                 kTextOpacityText, kTextScale, kTextAnchorLabel})
    Control(id)->setEnabled(on);
  for (QAbstractButton* button : textAnchors_->buttons()) button->setEnabled(on);
  ShadowGroup(on && hasShadow_->isChecked());
  BoxGroup(on && hasBackground_->isChecked());
  PlaceRules();
}

void CWatermarkDlg::ShadowGroup(bool on) {
  // The up-down controls stay enabled.
  for (int id : {kShadowXLabel, kShadowYLabel, kShadowX, kShadowY, kShadowColorLabel, kShadowColor})
    Control(id)->setEnabled(on);
}

void CWatermarkDlg::BoxGroup(bool on) {
  for (int id : {kBackColor, kBackOpacityText, kBackOpacity, kBackOpacityLabel}) Control(id)->setEnabled(on);
}

// The alignment and offset controls of the image are not in this list; PlaceRules enables them by
// the chosen placement alone.
void CWatermarkDlg::ImageRule(bool on) {
  for (int id : {kImageOpacityLabel, kImageOpacityText, kFileName, kBrowse, kImageOpacity, kFileNameLabel, kImageScale,
                 kImageAnchorLabel})
    Control(id)->setEnabled(on);
  for (QAbstractButton* button : imageAnchors_->buttons()) button->setEnabled(on);
  PlaceRules();
}

// Derives the state of all placement and size controls from the check boxes and the checked
// anchors, not from the record. It can therefore be called after any change, in any order, but the
// widgets must already show the new state.
void CWatermarkDlg::PlaceRules() {
  // Called while the controls are made, before the groups show the stored anchors.
  if (!margin_ || textAnchors_->checkedId() == -1 || imageAnchors_->checkedId() == -1) return;
  const bool textOn = hasText_->isChecked(), imageOn = hasImage_->isChecked();
  const bool textCorner = textAnchors_->checkedId() == ButtonId(WatermarkAnchor::Corner);
  const bool imageCorner = imageAnchors_->checkedId() == ButtonId(WatermarkAnchor::Corner);
  // The text's alignment follows the text layer too; the offsets, as ever, only the
  // placement.
  for (int id : {kTop, kBottom, kLeft, kRight}) Control(id)->setEnabled(textOn && textCorner);
  for (int id : {kTextXLabel, kTextYLabel, kTextPosX, kTextPosXSpin, kTextPosY, kTextPosYSpin})
    Control(id)->setEnabled(textCorner);
  for (int id : {kImageTop, kImageBottom, kImageLeft, kImageRight, kImageXLabel, kImageYLabel, kImagePosX,
                 kImagePosXSpin, kImagePosY, kImagePosYSpin})
    Control(id)->setEnabled(imageCorner);
  for (int id : {kTextSizeLabel, kTextSize}) Control(id)->setEnabled(textOn && textScale_->isChecked());
  for (int id : {kImageSizeLabel, kImageSize}) Control(id)->setEnabled(imageOn && imageScale_->isChecked());
  // The margin serves both layers, so it is open as soon as one visible layer is anchored. With
  // the text at a corner and the image switched off it is closed, even when the image has an
  // anchor chosen.
  const bool anchored = (textOn && !textCorner) || (imageOn && !imageCorner);
  for (int id : {kMarginLabel, kMargin}) Control(id)->setEnabled(anchored);
}

void CWatermarkDlg::PressOnly(const std::vector<int>& group, int pressed) {
  for (int id : group) qobject_cast<CIconButton*>(Control(id))->SetPressed(id == pressed);
}

// The chooser starts from the font in the record, and the result is written over that same font.
void CWatermarkDlg::ChooseFont() {
  if (const std::optional<QFont> chosen = chooseFont_(this, QFontFromLogFont(settings_.font))) {
    LogFontFromQFont(*chosen, settings_.font);
    Changed();
  }
}

void CWatermarkDlg::ChooseFile() {
  const QString path = chooseFile_(this);
  if (path.isEmpty()) return;
  // The record is set before the edits are touched: each ShowOffset that alters its edit fires a
  // handler that calls Changed, and by then the new path has to be in place, so that the right
  // file is read.
  settings_.imageMark = ToFsPath(path);
  fileName_->setText(path);
  // Both offsets go back to 0, so a newly chosen picture under corner placement starts flush with
  // its aligned edges, wherever the former one had been dragged.
  settings_.imagePosX = settings_.imagePosY = 0;
  ShowOffset(kImagePosX, 0);
  ShowOffset(kImagePosY, 0);
  Changed();
}

// The dialog and the read's thread both hold it: whichever lets go last frees it.
struct CWatermarkDlg::MarkRead {
  MarkRead(CWatermarkDlg* dlg, std::string file) : reply(dlg), path(std::move(file)) {}
  QueuedTarget reply;
  const std::string path;
  std::atomic<bool> cancel{false};
};

// Starts reading a mark on its own thread, so that a slow file does not hold up the dialog.
// Changed calls this again on each edit while the file is missing from the cache, so a read
// already running for the same path must be left alone; otherwise a drag would restart it at every
// move. A read for another path is cancelled first.
void CWatermarkDlg::ReadMark(const std::string& path) {
  if (markRead_ && markRead_->path == path) return;
  StopMarkReader();
  auto read = std::make_shared<MarkRead>(this, path);
  markRead_ = read;
  // The loader is copied into the thread because loadMark_ belongs to the dialog, which may be
  // gone before the thread gets to call it. For the same reason the thread does not use this
  // itself but passes it on to the reply.
  std::thread([this, read, load = loadMark_] {
    watermark::LoadedMark mark = load(read->path, &read->cancel);
    // Queued only while the dialog still wants it, and run only while the dialog exists.
    read->reply.Post([this, read, mark = std::move(mark)]() mutable { TakeMark(read, std::move(mark)); });
  }).detach();
}

// Returns at once instead of waiting: the flag asks the loader to give up, and the detached reply
// no longer leads to the dialog. Calling it with no read running does nothing.
void CWatermarkDlg::StopMarkReader() {
  if (!markRead_) return;
  markRead_->cancel.store(true);
  markRead_->reply.Detach();
  markRead_.reset();
}

void CWatermarkDlg::TakeMark(const std::shared_ptr<MarkRead>& read, watermark::LoadedMark mark) {
  // A read overtaken by another file may have queued its result before it was cancelled.
  if (read != markRead_) return;
  markRead_.reset();
  cache_.SetMark(read->path, std::move(mark));
  Changed();
}

// Every change to the record or to the sample choice has to end here. The canvas is only marked
// stale and composed at its next use, so several calls in a row cost one composition.
void CWatermarkDlg::Changed() {
  canvasValid_ = false;
  if (MarkPending()) ReadMark(settings_.imageMark);
  // The area is widened by one pixel on each side to take in the frame that paintEvent draws
  // around it.
  update(previewArea_.adjusted(-1, -1, 1, 1));
}

bool CWatermarkDlg::MarkPending() const {
  // Stays true while the read is under way, so callers rely on ReadMark to ignore repeated
  // requests. Without the image layer or a path there is nothing to wait for.
  return settings_.hasImage && !settings_.imageMark.empty() && !cache_.HasMark(settings_.imageMark);
}

WatermarkSettings CWatermarkDlg::PreviewSettings(const CKitImage& canvas) const {
  // The sample stands for a photo of the list: its tokens take made-up values, the date
  // today's and the size the canvas's. A text that does not expand is shown as typed (OK
  // reports it).
  WatermarkSettings shown = settings_;
  if (!HasTokens(shown.text)) return shown;
  TokenValues values;
  values.title = "sample";
  values.name = "sample.jpg";
  values.ext = "jpg";
  values.number = 1;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time cannot be found, the date is left unset rather than filled with zeros.
  if (localtime_r(&now, &local)) values.date = local;
  values.camera = tr("Camera").toStdString();
  values.width = canvas.GetWidth();
  values.height = canvas.GetHeight();
  std::string text;
  if (ExpandTokens(shown.text, values, text)) shown.text = std::move(text);
  return shown;
}

// Takes the canvas as a parameter instead of asking PreviewCanvas for it, because PreviewCanvas
// itself calls this while its canvas is still being composed. The canvas's size feeds the {width}
// and {height} tokens.
std::unique_ptr<watermark::PreparedWatermark> CWatermarkDlg::Prepare(const CKitImage& canvas) {
  if (MarkPending()) ReadMark(settings_.imageMark);
  return cache_.Prepare(PreviewSettings(canvas));
}

// Finds the box of a layer by drawing it and looking for changed pixels, for layers whose size
// depends on the output. The result is in canvas pixels and encloses all of them, so the gaps
// between letters count as part of the text. A layer that changes nothing gives an empty
// rectangle, which no press can hit.
QRect CWatermarkDlg::DrawnRect(bool text) {
  // The layer alone on a black and on a white canvas: a pixel it draws changes on one of
  // them at least.
  const CKitImage& canvas = PreviewCanvas();
  WatermarkSettings alone = PreviewSettings(canvas);
  (text ? alone.hasImage : alone.hasText) = false;
  const auto prepared = cache_.Prepare(alone);
  const uint32_t cW = canvas.GetWidth(), cH = canvas.GetHeight();
  QRect drawn;
  // White text leaves no trace on white but shows on black, and black text the other way round;
  // joining the two passes catches both.
  for (const uint8_t fill : {uint8_t(0), uint8_t(255)}) {
    CKitImage plain;
    if (!plain.Create(cW, cH, 24)) return {};
    // The plain canvas has 24 bits per pixel, so a row holds three bytes for each of its cW
    // pixels, all set to the same value and compared with it below.
    for (uint32_t y = 0; y < cH; ++y) std::fill_n(plain.GetRow(y), size_t(cW) * 3, fill);
    prepared->StampPreview(plain, int(cW), int(cH));
    for (uint32_t y = 0; y < cH; ++y) {
      const uint8_t* row = plain.GetRow(y);
      for (uint32_t x = 0; x < cW; ++x)
        if (row[3 * x] != fill || row[3 * x + 1] != fill || row[3 * x + 2] != fill)
          drawn |= QRect(int(x), int(y), 1, 1);
    }
  }
  return drawn;
}

// Returns the composed preview, building it only when a change has marked it stale. Painting, hit
// tests and drags share it, so they agree on its size: the sample photo's own when that is shown,
// the preview area's otherwise.
const CKitImage& CWatermarkDlg::PreviewCanvas() {
  if (canvasValid_) return canvas_;
  const int aW = previewArea_.width(), aH = previewArea_.height();
  if (showSample_->isChecked() && sampleImage_.IsValid()) {
    // The sample is copied afresh each time because the layers are drawn into canvas_ itself;
    // drawing over the last result would leave the old ones visible.
    canvas_.Copy(sampleImage_);
  } else if (canvas_.Create(uint32_t(aW), uint32_t(aH), 24)) {
    for (uint32_t y = 0; y < canvas_.GetHeight(); ++y) std::fill_n(canvas_.GetRow(y), size_t(aW) * 3, uint8_t(255));
  }
  // The layers are anchored to the canvas's own edges, as a conversion anchors them to the
  // picture's: the canvas is then scaled into the area, so the sample photo shows
  // right and bottom anchored layers at its corners whatever the area's size in pixels.
  Prepare(canvas_)->StampPreview(canvas_, int(canvas_.GetWidth()), int(canvas_.GetHeight()));
  canvasValid_ = true;
  return canvas_;
}

QString CWatermarkDlg::TextFromEdit() const {
  // The edit hands out its lines separated by a bare line feed, so each becomes exactly one CR LF:
  // "a\nb" is stored as "a\r\nb".
  return text_->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
}

void CWatermarkDlg::ShowOffset(int id, int value) {
  qobject_cast<QLineEdit*>(Control(id))->setText(QString::number(value));
}

QString CWatermarkDlg::IntegerMessage() { return tr("Please enter an integer."); }

void CWatermarkDlg::accept() {
  if (!SaveWatermarkSettings(settings_, profile_))
    showMessage_(this, tr("The watermark could not be stored; it is used for this conversion."));
  // The record already holds the last readable number of each edit. This loop looks at the text
  // itself, stops at the first edit in table order that is not an integer, and keeps the dialog
  // open with that text selected, ready to be typed over.
  for (const Offset& o : kOffsets) {
    auto* edit = qobject_cast<QLineEdit*>(Control(o.edit));
    bool ok = false;
    edit->text().trimmed().toInt(&ok);
    if (!ok) {
      showMessage_(this, IntegerMessage());
      edit->setFocus();
      edit->selectAll();
      return;
    }
  }
  std::string why;
  // The tokens matter only when the text is stamped, so a text with bad tokens does not hold the
  // dialog open while its layer is off.
  if (settings_.hasText && !CheckTokens(settings_.text, &why)) {
    showMessage_(this, tr("The text cannot be stamped: %1.").arg(QString::fromStdString(why)));
    text_->setFocus();
    return;
  }
  QDialog::accept();
}

// --- the preview -------------------------------------------------------------------------

void CWatermarkDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter p(this);
  const QRect a = previewArea_;
  // A sunken frame just outside the area.
  p.setPen(palette().color(QPalette::Dark));
  // Dark lines above and to the left and light ones below and to the right make the area look
  // sunken. They lie one pixel outside it, so the picture drawn next does not cover them.
  p.drawLine(a.left() - 1, a.top() - 1, a.right() + 1, a.top() - 1);
  p.drawLine(a.left() - 1, a.top() - 1, a.left() - 1, a.bottom() + 1);
  p.setPen(palette().color(QPalette::Light));
  p.drawLine(a.left() - 1, a.bottom() + 1, a.right() + 1, a.bottom() + 1);
  p.drawLine(a.right() + 1, a.top(), a.right() + 1, a.bottom() + 1);
  // The canvas is stretched to the area whatever its own size, which is why ToCanvas and
  // mouseMoveEvent scale across and down separately.
  p.drawImage(a, ToQImage(PreviewCanvas()));
}

// Gives a layer's box in canvas pixels. An offset counts inward from the edge the layer is aligned
// to: on a canvas 600 wide, a layer 100 wide with offset 20 starts at x = 20 from the left, or at
// 600 - 20 - 100 = 480 when aligned right.
QRect CWatermarkDlg::LayerRect(long w, long h, int posX, int posY, bool right, bool bottom) {
  const CKitImage& canvas = PreviewCanvas();
  const long cW = long(canvas.GetWidth()), cH = long(canvas.GetHeight());
  const long x = right ? cW - posX - w : posX;
  const long y = bottom ? cH - posY - h : posY;
  return QRect(int(x), int(y), int(w), int(h));
}

QPoint CWatermarkDlg::ToCanvas(QPoint pos) {
  const CKitImage& canvas = PreviewCanvas();
  const QRect a = previewArea_;
  // Each axis is scaled by its own ratio: with a canvas of 600 pixels in an area of 300, a pointer
  // 10 pixels inside the area is at 20 on the canvas. Rounding down gives the canvas pixel under
  // the pointer.
  return QPoint(int(std::floor((pos.x() - a.x()) * double(canvas.GetWidth()) / a.width())),
                int(std::floor((pos.y() - a.y()) * double(canvas.GetHeight()) / a.height())));
}

// The box in which the image can be picked up, in canvas pixels; empty when there is nothing to
// drag. It goes by the path shown in the edit, which need not be the one in the record.
QRect CWatermarkDlg::MarkRect() {
  const QString typed = fileName_->text();
  if (typed.isEmpty() || !settings_.hasImage || settings_.imageAnchor != WatermarkAnchor::Corner) return {};
  const std::string path = ToFsPath(typed);
  // A size relative to the output is known only after drawing, and drawing needs the picture, so
  // until its read has ended the layer cannot be picked up.
  if (settings_.imageSizePercent > 0) return cache_.HasMark(path) ? DrawnRect(false) : QRect();
  long w = 0, h = 0;
  if (cache_.HasMark(path)) {
    // A file can be in the cache without a picture. Width and height then stay 0, and the test
    // below returns an empty rectangle.
    if (const auto& picture = cache_.Mark().picture) {
      w = long(picture->GetWidth());
      h = long(picture->GetHeight());
    }
  } else {
    // A typed name that was never chosen: its header gives the size.
    kit::ImageInfo info;
    if (kit::ProbeFile(path, ImageTypeFromPath(path), info).ok()) {
      w = long(info.width);
      h = long(info.height);
    }
  }
  if (w <= 0 || h <= 0) return {};
  return LayerRect(w, h, settings_.imagePosX, settings_.imagePosY, settings_.imageHorzAlign == HorzAlign::Right,
                   settings_.imageVertAlign == VertAlign::Bottom);
}

void CWatermarkDlg::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() == Qt::LeftButton && previewArea_.contains(pos)) {
    const QPoint at = ToCanvas(pos);
    drag_ = Drag::None;
    // Only a layer placed by corner and offset is dragged: an anchored one keeps its spot.
    // A text of the font's own size is hit within its measured box, one scaled with the
    // picture within what it draws.
    if (!TextFromEdit().isEmpty() && settings_.hasText && settings_.textAnchor == WatermarkAnchor::Corner) {
      QRect text;
      if (settings_.textSizePercent > 0) {
        text = DrawnRect(true);
      } else {
        // Measured with the expanded tokens, as the preview shows them, and not with the text as
        // typed.
        const auto prepared = Prepare(PreviewCanvas());
        text = LayerRect(prepared->MeasuredWidth(), prepared->MeasuredHeight(), settings_.textPosX, settings_.textPosY,
                         settings_.horzAlign == HorzAlign::Right, settings_.vertAlign == VertAlign::Bottom);
      }
      if (text.contains(at)) drag_ = Drag::Text;
    }
    if (drag_ == Drag::None && MarkRect().contains(at)) drag_ = Drag::Image;
    if (drag_ != Drag::None) {
      // The drag keeps its starting point and starting offset, and each move is worked out from
      // these two.
      dragStart_ = pos;
      const bool text = drag_ == Drag::Text;
      startOffset_ = text ? QPoint(settings_.textPosX, settings_.textPosY) : QPoint(settings_.imagePosX, settings_.imagePosY);
      if (text) return;
    }
  }
  QDialog::mousePressEvent(event);
}

void CWatermarkDlg::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Outside the area the layer stays where it was, but the drag goes on: coming back with the
  // button held, it follows the pointer again.
  if (!previewArea_.contains(pos)) return;
  if (drag_ != Drag::None) {
    setCursor(Qt::SizeAllCursor);
    // The pointer's way since the press, in canvas pixels: with the sample photo scaled
    // into the area a layer follows the pointer exactly.
    const CKitImage& canvas = PreviewCanvas();
    const QRect a = previewArea_;
    // Taken from the start of the drag and not from the last move, so that rounding errors do not
    // add up. With a canvas of 600 pixels in an area of 300, moving the pointer 10 pixels gives
    // 20.
    const int dx = int(std::lround((pos.x() - dragStart_.x()) * double(canvas.GetWidth()) / a.width()));
    const int dy = int(std::lround((pos.y() - dragStart_.y()) * double(canvas.GetHeight()) / a.height()));
    const bool text = drag_ == Drag::Text;
    const bool right = text ? settings_.horzAlign == HorzAlign::Right : settings_.imageHorzAlign == HorzAlign::Right;
    const bool bottom = text ? settings_.vertAlign == VertAlign::Bottom : settings_.imageVertAlign == VertAlign::Bottom;
    int& x = text ? settings_.textPosX : settings_.imagePosX;
    int& y = text ? settings_.textPosY : settings_.imagePosY;
    // Offsets count inward from the aligned edge, so on the right or the bottom the sign turns.
    // Starting at 5 with dx = 20, a left-aligned layer goes to 25 and a right-aligned one to -15;
    // both move 20 pixels to the right.
    x = startOffset_.x() + (right ? -dx : dx);
    y = startOffset_.y() + (bottom ? -dy : dy);
    // Showing the new offsets runs their textChanged handlers, which store the same numbers again,
    // so the edits and the record stay equal during the drag.
    ShowOffset(text ? kTextPosX : kImagePosX, x);
    ShowOffset(text ? kTextPosY : kImagePosY, y);
    Changed();
  }
  QDialog::mouseMoveEvent(event);
}

void CWatermarkDlg::mouseReleaseEvent(QMouseEvent* event) {
  // The offsets are already in the record from the last move, so ending a drag only clears its
  // state and gives the pointer its usual shape back.
  if (drag_ != Drag::None) {
    drag_ = Drag::None;
    unsetCursor();
  }
  QDialog::mouseReleaseEvent(event);
}
