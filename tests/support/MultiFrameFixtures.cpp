/*
 * Writes an animated GIF with giflib and a multi-page TIFF with libtiff into a directory the
 * caller gives. Both functions carry an ok flag through their loops: the first failed write stops
 * further output, but the file is still closed and the colour maps are still freed. The path is
 * returned only if ok held to the end. Frame and page contents follow from the index alone, so the
 * same arguments give the same pictures.
 */
#include "tests/support/MultiFrameFixtures.h"

#include <gif_lib.h>
#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace testsupport {

std::string WriteAnimation(const std::filesystem::path& dir, int frames, int plays) {
  const std::string path = (dir / "anim.gif").string();
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) return {};
  std::vector<GifColorType> global(16), local(16);
  for (int i = 0; i < 16; ++i) {
    global[size_t(i)] = GifColorType{uint8_t(i * 17), uint8_t(255 - i * 13), uint8_t(i * 5)};
    local[size_t(i)] = GifColorType{uint8_t(255 - i * 9), uint8_t(i * 11), uint8_t(128 + i)};
  }
  ColorMapObject* gmap = GifMakeMapObject(16, global.data());
  ColorMapObject* lmap = GifMakeMapObject(16, local.data());
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, 24, 16, 4, 0, gmap) != GIF_ERROR;
  if (ok && plays != 1) {
    // The looping block counts repeats after the first showing, with 0 for endless: 3 plays are
    // stored as 2. The count goes out low byte first.
    const int repeats = plays <= 0 ? 0 : plays - 1;
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType sub[] = {1, GifByteType(repeats & 0xFF), GifByteType(repeats >> 8)};
    ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif, sizeof app, app) != GIF_ERROR &&
         EGifPutExtensionBlock(gif, sizeof sub, sub) != GIF_ERROR && EGifPutExtensionTrailer(gif) != GIF_ERROR;
  }
  for (int k = 0; ok && k < frames; ++k) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = k + 2;
    // The first test wins: frame 1 clears to the background (2), frame 2 restores what was there
    // before (3), frame 0 stays (1), and frame 7, which meets both tests, clears.
    gcb.DisposalMode = k % 3 == 1 ? 2 : k % 5 == 2 ? 3 : 1;
    // Odd frames make colour 0 transparent; -1 means no transparent colour.
    gcb.TransparentColor = k % 2 ? 0 : -1;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
    // left is at most 15 and top at most 9, so an 8 x 6 frame stays inside the 24 x 16 screen.
    const int left = (k * 5) % 16, top = (k * 3) % 10, w = 8, h = 6;
    // giflib loses its copy of a local table when a frame without one follows.
    GifFreeMapObject(gif->Image.ColorMap);
    // Cleared after the free so that giflib does not free the same table again.
    gif->Image.ColorMap = nullptr;
    ok = ok && EGifPutImageDesc(gif, left, top, w, h, false, k % 4 == 3 ? lmap : nullptr) != GIF_ERROR;
    for (int y = 0; ok && y < h; ++y) {
      GifByteType row[8];
      for (int x = 0; x < w; ++x) row[x] = GifByteType((x + y + k) % 16);
      ok = EGifPutLine(gif, row, w) != GIF_ERROR;
    }
  }
  // The close comes before ok in the expression, so it runs after an earlier failure too.
  ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
  GifFreeMapObject(gmap);
  GifFreeMapObject(lmap);
  return ok ? path : std::string();
}

std::string WriteMultiPageTiff(const std::filesystem::path& dir, int pages) {
  const std::string path = (dir / "pages.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return {};
  bool ok = true;
  for (int p = 0; ok && p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 6);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 6);
    std::vector<uint8_t> row(8, uint8_t(40 * (p + 1)));
    for (uint32_t y = 0; ok && y < 6; ++y) ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    // Ends the page and starts an empty directory, which is why the tags are set again on each
    // pass.
    ok = ok && TIFFWriteDirectory(tif) == 1;
  }
  TIFFClose(tif);
  return ok ? path : std::string();
}

}  // namespace testsupport
