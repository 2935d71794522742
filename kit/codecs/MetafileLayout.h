// Metafile layout: the size of the picture, and how the records' coordinates reach its
// pixels. Picture size, at 96 pixels per inch:
//  - WMF with a placeable header: its bounding box divided by its units per inch (1440
//    when the header gives 0). The window the records set maps onto the whole picture.
//  - WMF without one: the first window extent of the records, one unit per pixel; when
//    the records set no window, the extent of what they draw.
//  - EMF: the frame rectangle of the header (hundredths of a millimetre); when the frame is
//    empty, the bounds rectangle (reference-device pixels). A frame that misses most of the
//    bounds keeps its size and is placed on the bounds.
//  A WMF drawing no larger than the picture that runs off one side of its window is
//  centred on that axis (CentreStrayWmfDrawing).
//  The long side is capped at 4096 pixels, keeping the aspect ratio; a side never drops
//  below one pixel.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafileEmf.h"
#include "kit/codecs/MetafilePlayer.h"
#include "kit/codecs/MetafileWmf.h"

namespace kit::metafile {

// The placeable header some WMFs start with: the picture's box in logical units.
struct PlaceableHeader {
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  uint16_t inch = 0;  // logical units per inch; 0 for 1440
};

// A WMF's headers: the placeable header when the data starts with one, then the standard
// header after it. BadSignature without either, BadHeader when a placeable header is not
// followed by a standard one.
Status ReadWmfHeaders(Bytes data, std::optional<PlaceableHeader>& placeable, WmfHeader& h);

struct Layout {
  bool emf = false;
  uint32_t width = 0, height = 0;  // the picture, in pixels
  WmfHeader wmf;
  EmfHeader emfHeader;
  Pt winOrg, winExt;                // WMF: the initial window
  Affine deviceToCanvas;            // EMF: the frame; WMF: where the drawing is moved
  double devPerMmX = 96 / 25.4, devPerMmY = 96 / 25.4;
};

// Reads the headers and lays the picture out. A WMF without a placeable header and
// without a window is played once, measuring, within maxPixelBytes. Allocates no canvas.
Status ComputeLayout(Bytes data, Layout& lay, uint64_t maxPixelBytes);
// Moves a WMF drawing that lies beside its window (measured by playing it once).
void CentreStrayWmfDrawing(Bytes data, Layout& lay, uint64_t maxPixelBytes);
// Plays the records onto p through the layout's mapping. False when the data ends early
// (PlayWmf, PlayEmf).
bool Play(Bytes data, const Layout& lay, Player& p, uint64_t maxPixelBytes);

}  // namespace kit::metafile
