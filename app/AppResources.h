// Where the application's resources are: its artwork built into the program, and the
// tips file and help pages that lie beside the executable (in the build tree and after
// install). The images the panes and dialogs use are in controls/SharedImages.h.
#pragma once

#include <QString>

// The application's artwork built into the program (Qt resource paths).
inline constexpr const char* kTitleLeftImage = ":/res/skin/title-left.png";        // 81 x 80
inline constexpr const char* kTitleRightImage = ":/res/skin/title-right.png";      // 80 x 80
inline constexpr const char* kTitleMiddleImage = ":/res/skin/title-middle.png";    // 179 x 80
inline constexpr const char* kBottomLeftImage = ":/res/skin/bottom-left.png";      // 81 x 37
inline constexpr const char* kBottomMiddleImage = ":/res/skin/bottom-middle.png";  // 179 x 37
inline constexpr const char* kBottomRightImage = ":/res/skin/bottom-right.png";    // 80 x 37
inline constexpr const char* kBodyPatternImage = ":/res/skin/body-pattern.png";    // 56 x 35
inline constexpr const char* kButtonImage = ":/res/skin/button.png";               // 158 x 50
inline constexpr const char* kButtonHoverImage = ":/res/skin/button-hover.png";    // 158 x 50
inline constexpr const char* kHelpLinkImage = ":/res/skin/link-help.png";          // 18 x 29
inline constexpr const char* kWebLinkImage = ":/res/skin/link-web.png";            // 18 x 29
inline constexpr const char* kAboutImage = ":/res/about.png";                      // 500 x 205
inline constexpr const char* kTipBulbImage = ":/res/tip-bulb.png";                 // 26 x 32
inline constexpr const char* kMenuHelpIcon = ":/res/menu-help.png";
inline constexpr const char* kMenuTipIcon = ":/res/menu-tip.png";
inline constexpr const char* kMenuAboutIcon = ":/res/menu-about.png";

// The folder of the running executable, where the tips file and the help pages are.
QString ResourceDir();
// The tips file and the first help page in a resource folder.
QString TipsPath(const QString& resourceDir);
QString HelpIndexPath(const QString& resourceDir);

// The program icon in all its sizes.
class QIcon;
QIcon ProgramIcon();

// The maker's web address (a build setting) and the program's version.
QString WebsiteAddress();
QString VersionText();
