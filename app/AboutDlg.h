// The about box: the about picture with a few lines of text over its lower left, in a
// borderless box that a mouse click anywhere or Esc closes.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  const QString& aboutText() const { return aboutText_; }
  bool pictureLoaded() const { return !picture_.isNull(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
  QString aboutText_;
};
