// The watermark's font record (LOGFONT, watermark/WatermarkSettings.h) and a Qt font, as
// a font dialog exchanges them.
//
// Heights: a negative lfHeight is the character (em) height in pixels, a positive one the
// cell height, 0 the renderer's default of 16 pixels; fonts chosen in a dialog come back
// as character heights at 96 dots per inch, as a desktop font dialog gives them. Face,
// weight, italic, underline and strike-out map one to one; width, escapement and
// orientation are written as 0 and the other fields are left as they were.
//
// Threads: the user-interface thread (QFont metrics and the font database).
#pragma once

#include <QFont>

#include "watermark/WatermarkSettings.h"

// The Qt font of a record, with the face's own style name for its weight and slant (so a
// font dialog opens on it).
QFont QFontFromLogFont(const LOGFONT& font);
// Writes the Qt font's face, height and style into the record.
void LogFontFromQFont(const QFont& qfont, LOGFONT& font);
// The record of a dialog font (its resolved face, its pixel height as a character height).
LOGFONT LogFontOf(const QFont& qfont);
