/*
 * Turns the OpenFilter table into Qt name filters and installs them on an open dialog.
 */
#include "controls/ImageFileDialog.h"

#include <QFileDialog>

#include "formats/ImageFormats.h"

QStringList OpenFilterNames() {
  QStringList names;
  for (const FileFilter& filter : OpenFilter) {
    QString patterns = QString::fromLatin1(filter.patterns.data(), qsizetype(filter.patterns.size()));
    // The table separates patterns with semicolons, Qt with spaces: "*.bmp;*.jpg" ends up as
    // "(*.bmp *.jpg)" after the description.
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    names << QString::fromLatin1(filter.description.data(), qsizetype(filter.description.size())) +
                 QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return names;
}

void PrepareOpenImageDialog(QFileDialog& dialog) {
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  const QStringList filters = OpenFilterNames();
  dialog.setNameFilters(filters);
  // front() needs at least one entry, so OpenFilter must not be empty.
  dialog.selectNameFilter(filters.front());
  // The entries' own texts already name their patterns.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
}
