// A push button showing a colour swatch; clicking it lets the user choose another colour.
//
// Stand-in with the picker's interface so the dialogs that host one build: the full
// picker (palette window, eyedropper) replaces it.
#pragma once

#include <QPushButton>
#include <cstdint>

class CColorPickerButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CColorPickerButton(QWidget* parent = nullptr);
  uint32_t GetColor() const;         // 0x00BBGGRR
  void SetColor(uint32_t colorref);  // never emits
  // Emits QPushButton::clicked() when the user changes the colour.

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void Choose();

  uint32_t color_ = 0;
};
