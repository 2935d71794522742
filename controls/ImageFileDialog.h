// The open dialog for picture files, with the program's filter list.
#pragma once

#include <QStringList>

class QFileDialog;

// The open dialog's filters: the OpenFilter entries as Qt name filters, the first being
// the default ("All Support Image Files (*.bmp *.jpg ...)").
QStringList OpenFilterNames();

// Gives an open dialog the filter list (the first entry chosen) and the accept mode.
void PrepareOpenImageDialog(QFileDialog& dialog);
