// CWatermarkDlg: the modal dialog in which the user designs the watermark.
//
// It edits the program's one WatermarkSettings record in place, control by control: the
// text layer (text, font, colour, opacity, shadow, box; a tip lists the tokens its text may
// hold), the image layer (picture file, see-through percentage) and where both sit: by
// corner and offset (the start value), or at one of nine anchors a margin in from the
// edges, each at its own size or scaled with the output. A live preview shows them, and a
// layer placed by corner and offset can be dragged in it. At the first
// opening in a process it loads the record from the profile ("watermark") and applies the
// default-font rule with the dialog's own font; OK saves the record; Cancel saves nothing
// and undoes nothing, so the next opening shows the edits again.
//
// The preview is the sample photo (or a white canvas of the preview area's size) stamped
// by the renderer's preview variant, its layers anchored to the canvas's edges as a
// conversion anchors them to the picture's (the nine anchors and the relative sizes as a
// conversion places and sizes them on an output of the canvas's size; tokens take made-up
// values), then scaled into the preview area; pointer positions and drags are taken back
// to canvas pixels. It is made again
// only after an edit, from a WatermarkCache: the mark picture is read once per file name,
// on a worker thread, and the preview shows it when it arrives.
//
// Threads: the user-interface thread only, apart from the mark reader. The dialog never
// waits for it: another file, or the dialog closing, cancels a read and lets it go; the
// reader touches nothing but its own result, which is dropped when it arrives for a read
// that is no longer the dialog's.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "watermark/WatermarkRenderer.h"
#include "watermark/WatermarkSettings.h"

class CColorPickerButton;
class CIconButton;
class Profile;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSlider;
class QSpinBox;

namespace WatermarkIds {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kText = 1059;
inline constexpr int kTextColor = 1062;
inline constexpr int kFont = 1063;
inline constexpr int kFileName = 1064;
inline constexpr int kImageOpacity = 1065;
inline constexpr int kImageOpacityText = 1066;
inline constexpr int kBrowse = 1067;
inline constexpr int kHasShadow = 1068;
inline constexpr int kShadowX = 1069;
inline constexpr int kShadowXSpin = 1070;
inline constexpr int kShadowY = 1071;
inline constexpr int kShadowYSpin = 1072;
inline constexpr int kShadowColor = 1073;
inline constexpr int kShadowColorLabel = 1074;
inline constexpr int kPreviewArea = 1075;
inline constexpr int kHasBackground = 1076;
inline constexpr int kBackOpacity = 1077;
inline constexpr int kBackColor = 1078;
inline constexpr int kBackOpacityText = 1079;
inline constexpr int kBackOpacityLabel = 1082;
inline constexpr int kShadowXLabel = 1083;
inline constexpr int kShadowYLabel = 1084;
inline constexpr int kHasImage = 1085;
inline constexpr int kHasText = 1086;
inline constexpr int kFileNameLabel = 1087;
inline constexpr int kImageOpacityLabel = 1088;
inline constexpr int kTextPosX = 1089;
inline constexpr int kTextPosXSpin = 1090;
inline constexpr int kTextPosY = 1093;
inline constexpr int kTextPosYSpin = 1094;
inline constexpr int kImagePosX = 1095;
inline constexpr int kImagePosXSpin = 1096;
inline constexpr int kImagePosY = 1097;
inline constexpr int kImagePosYSpin = 1098;
inline constexpr int kImageXLabel = 1099;
inline constexpr int kImageYLabel = 1100;
inline constexpr int kShowSample = 1101;
inline constexpr int kTop = 1104;
inline constexpr int kBottom = 1105;
inline constexpr int kLeft = 1106;
inline constexpr int kRight = 1107;
inline constexpr int kImageTop = 1108;
inline constexpr int kImageBottom = 1109;
inline constexpr int kImageLeft = 1110;
inline constexpr int kImageRight = 1111;
inline constexpr int kTextXLabel = 1112;
inline constexpr int kTextYLabel = 1113;
inline constexpr int kTextOpacityLabel = 1114;
inline constexpr int kTextOpacity = 1115;
inline constexpr int kTextOpacityText = 1116;
inline constexpr int kTextCorner = 1117;
inline constexpr int kTextAnchorLabel = 1118;
inline constexpr int kTextAnchorGrid = 1120;  // its nine buttons: AnchorId
inline constexpr int kTextScale = 1140;
inline constexpr int kTextSizeLabel = 1141;
inline constexpr int kTextSize = 1142;
inline constexpr int kImageCorner = 1143;
inline constexpr int kImageAnchorLabel = 1144;
inline constexpr int kImageAnchorGrid = 1150;
inline constexpr int kImageScale = 1160;
inline constexpr int kImageSizeLabel = 1161;
inline constexpr int kImageSize = 1162;
inline constexpr int kMarginLabel = 1163;
inline constexpr int kMargin = 1164;
// The button of an anchor grid (kTextAnchorGrid, kImageAnchorGrid) for one of the nine
// anchors; the grid's Corner button is kTextCorner or kImageCorner.
constexpr int AnchorId(int grid, WatermarkAnchor anchor) { return grid + 1 + int(anchor); }
}  // namespace WatermarkIds

class CWatermarkDlg : public QDialog {
  Q_OBJECT

 public:
  // settings: the program's one watermark record, edited in place; profile: where it is
  // loaded from (first opening) and saved to (OK).
  CWatermarkDlg(WatermarkSettings& settings, Profile& profile, QWidget* parent = nullptr);
  ~CWatermarkDlg() override;

  // The platform dialogs, replaceable for tests. The font chooser returns the chosen font
  // or nothing (cancelled); the file chooser the chosen path or an empty string.
  using FontChooser = std::function<std::optional<QFont>(QWidget* parent, const QFont& initial)>;
  using FileChooser = std::function<QString(QWidget* parent)>;
  void SetFontChooser(FontChooser chooser) { chooseFont_ = std::move(chooser); }
  void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  // The folder the picture's file dialog opens in (the window's shown folder).
  void SetStartFolder(const QString& folder) { startFolder_ = folder; }
  // The message box of OK's checks.
  using MessageShower = std::function<void(QWidget* parent, const QString& text)>;
  void SetMessageShower(MessageShower shower) { showMessage_ = std::move(shower); }
  // How a mark picture is read (watermark::LoadMark); it runs on the reader's thread and
  // may be left running when the dialog is gone. Reads started afterwards use it.
  using MarkLoader = std::function<watermark::LoadedMark(const std::string& path, const std::atomic<bool>* cancel)>;
  void SetMarkLoader(MarkLoader loader) { loadMark_ = std::move(loader); }

  // The control with this id, or nullptr.
  QWidget* Control(int id) const;
  // The preview area in the dialog's coordinates.
  QRect PreviewArea() const { return previewArea_; }
  // The canvas as last stamped, before it is scaled into the preview area.
  const CKitImage& PreviewCanvas();
  // Whether the wanted mark picture has not arrived yet.
  bool MarkPending() const;

  // The standard integer message of an offset edit whose text is not a number.
  static QString IntegerMessage();

 public slots:
  void accept() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  enum class Drag { None, Text, Image };
  struct MarkRead;  // one read of a mark picture, shared with its thread

  void CreateControls();
  void Initialise();
  // Enabling rules.
  void TextRule(bool on);
  void ShadowGroup(bool on);
  void BoxGroup(bool on);
  void ImageRule(bool on);
  // The placement rules of both layers: the corner's buttons and offsets only for Corner,
  // a size only while its box is checked, the margin while a shown layer is anchored.
  void PlaceRules();
  // Shows a layer's stored anchor and size in its controls.
  void ShowPlace(QButtonGroup* anchors, WatermarkAnchor anchor, QCheckBox* scale, QSpinBox* size, int percent);
  // One button of a group of four pressed, the other three not.
  void PressOnly(const std::vector<int>& group, int pressed);
  void ChooseFont();
  void ChooseFile();
  // Starts reading the mark picture for path unless it is being read.
  void ReadMark(const std::string& path);
  // Cancels the read in hand, if any, without waiting for it.
  void StopMarkReader();
  // A read's result, on the window thread; kept only when read is still the one in hand.
  void TakeMark(const std::shared_ptr<MarkRead>& read, watermark::LoadedMark mark);
  // The preview is made again at the next paint.
  void Changed();
  // The settings as the preview shows them on canvas: the text's tokens filled in.
  WatermarkSettings PreviewSettings(const CKitImage& canvas) const;
  // The watermark as the settings say now; starts reading a wanted mark not read yet.
  std::unique_ptr<watermark::PreparedWatermark> Prepare(const CKitImage& canvas);
  // The canvas pixels that the text layer (or the mark) alone draws, as one rectangle.
  QRect DrawnRect(bool text);
  // The rectangle a layer of size w x h covers on the canvas, by the anchor rules.
  QRect LayerRect(long w, long h, int posX, int posY, bool right, bool bottom);
  // A point of the dialog as the canvas pixel shown there.
  QPoint ToCanvas(QPoint pos);
  QRect MarkRect();
  void ShowOffset(int id, int value);
  QString TextFromEdit() const;

  WatermarkSettings& settings_;
  Profile& profile_;
  FontChooser chooseFont_;
  FileChooser chooseFile_;
  QString startFolder_;
  MessageShower showMessage_;
  MarkLoader loadMark_;
  CKitImage sampleImage_;
  bool initialised_ = false;
  QRect previewArea_;

  QPlainTextEdit* text_ = nullptr;
  QLineEdit* fileName_ = nullptr;
  QCheckBox* hasText_ = nullptr;
  QCheckBox* hasShadow_ = nullptr;
  QCheckBox* hasBackground_ = nullptr;
  QCheckBox* hasImage_ = nullptr;
  QCheckBox* showSample_ = nullptr;
  QSlider* backOpacity_ = nullptr;
  QSlider* imageOpacity_ = nullptr;
  QLabel* backOpacityText_ = nullptr;
  QLabel* imageOpacityText_ = nullptr;
  QSlider* textOpacity_ = nullptr;
  QLabel* textOpacityText_ = nullptr;
  // Each layer's Corner button (id -1) and nine anchors (ids 0..8, WatermarkAnchor's).
  QButtonGroup* textAnchors_ = nullptr;
  QButtonGroup* imageAnchors_ = nullptr;
  QCheckBox* textScale_ = nullptr;
  QCheckBox* imageScale_ = nullptr;
  QSpinBox* textSize_ = nullptr;
  QSpinBox* imageSize_ = nullptr;
  QSpinBox* margin_ = nullptr;
  CColorPickerButton* textColor_ = nullptr;
  CColorPickerButton* shadowColor_ = nullptr;
  CColorPickerButton* backColor_ = nullptr;

  // The preview, made again after each edit.
  watermark::WatermarkCache cache_;
  CKitImage canvas_;
  bool canvasValid_ = false;

  // The read in hand, or null.
  std::shared_ptr<MarkRead> markRead_;

  Drag drag_ = Drag::None;
  QPoint dragStart_;    // where the pointer went down
  QPoint startOffset_;  // the layer's offsets then
};
