// Images built into the program that the panes and dialogs beneath the application use
// (Qt resource paths). They are bundled with the controls library (controls/CMakeLists.txt),
// so every GUI library finds its pictures whoever links it; the application's own
// artwork is in app/AppResources.h.
#pragma once

// 16 x 16 icons of the watermark's buttons: arrows to an edge, and the font button's A.
inline constexpr const char* kAlignTopIcon = ":/res/align-top.png";
inline constexpr const char* kAlignBottomIcon = ":/res/align-bottom.png";
inline constexpr const char* kAlignLeftIcon = ":/res/align-left.png";
inline constexpr const char* kAlignRightIcon = ":/res/align-right.png";
inline constexpr const char* kFontIcon = ":/res/font.png";
// The Watermark dialog's sample photo: 317 x 396, 8-bit palette, a scene drawn by
// tools/make_artwork.cpp (no outside picture).
inline constexpr const char* kSamplePhotoImage = ":/res/sample-photo.png";
// The thumbnail view's picture of an item not made yet: 64 x 56.
inline constexpr const char* kLoadingImage = ":/res/loading.png";
