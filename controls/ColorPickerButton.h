// The colour button: a push button whose face shows a colour and opens a palette window
// to change it.
//
// Threads: the user-interface thread only.
#pragma once

#include <QPushButton>
#include <cstdint>

class CColorPickerButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CColorPickerButton(QWidget* parent = nullptr);
  uint32_t GetColor() const;          // 0x00BBGGRR, as the stored settings keep colours
  void SetColor(uint32_t colorref);   // repaints; never emits
  // When the user changes the colour the button emits QPushButton::clicked() (the
  // ordinary button-click notification); no emission when the colour did not change.

 private:
  uint32_t color_ = 0;
};
