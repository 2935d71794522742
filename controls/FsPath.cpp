/*
 * Converts paths both ways through QFile's name codec, keeping the byte length explicit.
 */
#include "controls/FsPath.h"

#include <QFile>

std::string ToFsPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FromFsPath(const std::string& path) {
  return QFile::decodeName(QByteArray(path.data(), qsizetype(path.size())));
}
