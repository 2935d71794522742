/*
 * Builds a pair of arrow buttons and a key filter that report +1 or -1 to a step function. Neither
 * holds a number, so range checks and the update of the edit belong to that function.
 */
#include "controls/UpDown.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

QWidget* MakeUpDown(QWidget* parent, const std::function<void(int)>& step) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int s : {+1, -1}) {
    auto* arrow = new QToolButton(box);
    arrow->setArrowType(s > 0 ? Qt::UpArrow : Qt::DownArrow);
    arrow->setAutoRepeat(true);
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    arrow->setObjectName(s > 0 ? QStringLiteral("up") : QStringLiteral("down"));
    // Each connection keeps its own copy of step, so the argument may go away, but whatever it
    // refers to must live as long as box.
    QObject::connect(arrow, &QToolButton::clicked, box, [step, s] { step(s); });
    layout->addWidget(arrow);
  }
  return box;
}

namespace {

class ArrowKeyStepper : public QObject {
 public:
  // Parented to the edit, so the filter is deleted together with it.
  ArrowKeyStepper(QLineEdit* edit, std::function<void(int)> step) : QObject(edit), step_(std::move(step)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* edit = static_cast<QLineEdit*>(watched);
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (edit->isEnabled() && (key == Qt::Key_Up || key == Qt::Key_Down)) {
        step_(key == Qt::Key_Up ? 1 : -1);
        // Swallows the key so the edit does not act on it too; a disabled edit's keys pass
        // through.
        return true;
      }
    }
    return false;
  }

 private:
  std::function<void(int)> step_;
};

}  // namespace

void StepWithArrowKeys(QLineEdit* edit, std::function<void(int)> step) {
  edit->installEventFilter(new ArrowKeyStepper(edit, std::move(step)));
}
