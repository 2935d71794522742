// The one bridge from kit images to the screen.
#pragma once

#include <QImage>

class CKitImage;

// The kit image as a QImage, as a device-independent bitmap of it shows: palette colours
// looked up, rows top-down. With an alpha plane the result is ARGB32 carrying it; without
// one it is RGB32, and a transparent index or colour shows its own colour. An empty image
// gives a null QImage.
// Threads: any thread (QImage is not tied to the window thread; QPixmap is).
QImage ToQImage(const CKitImage& image);
