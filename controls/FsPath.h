// File names between the core and Qt. The core spells a path as the file system does (a
// std::string of bytes; on Linux not necessarily valid UTF-8), Qt as a QString. These two
// are the only way across, so a name that is not valid UTF-8 survives a trip through a
// widget intact (QFile's name codec maps the undecodable bytes and back).
//
// Threads: any thread.
#pragma once

#include <QString>
#include <string>

std::string ToFsPath(const QString& path);
QString FromFsPath(const std::string& path);
