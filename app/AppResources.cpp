/*
 * Builds paths under a resource folder, assembles the program icon and returns the website and
 * version strings set by the build.
 */
#include "app/AppResources.h"

#include <QCoreApplication>
#include <QIcon>

// Qt can tell this folder only while the application object exists, so call it after that.
QString ResourceDir() { return QCoreApplication::applicationDirPath(); }

QString TipsPath(const QString& resourceDir) { return resourceDir + QStringLiteral("/Tips.tip"); }

QString HelpIndexPath(const QString& resourceDir) { return resourceDir + QStringLiteral("/help/index.html"); }

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/res/icons/tarnwell-%1.png").arg(size), QSize(size, size));
  return icon;
}

QString WebsiteAddress() { return QStringLiteral(TARNWELL_WEBSITE); }

QString VersionText() { return QStringLiteral(TARNWELL_VERSION); }
