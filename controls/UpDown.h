// The up-down control beside a number edit: two stacked arrow buttons that step the
// number, and the Up and Down keys in the edit doing the same.
#pragma once

#include <functional>

class QLineEdit;
class QWidget;

// Two arrow buttons stacked; a click (auto-repeated while held) calls step(+1) or step(-1).
// The arrows take no focus and are named "up" and "down" for tests.
QWidget* MakeUpDown(QWidget* parent, const std::function<void(int)>& step);

// The Up and Down keys in edit call step(+1) and step(-1) while the edit is enabled.
void StepWithArrowKeys(QLineEdit* edit, std::function<void(int)> step);
