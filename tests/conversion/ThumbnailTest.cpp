#include "conversion/Thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include "kit/KitImage.h"
#include "tests/support/TestSupport.h"

namespace {

using conversion::MakeThumbnail;
using conversion::ThumbnailRequest;
using testsupport::MaxDifference;
using testsupport::TempDir;
using testsupport::ToRgba;

const RGBQuad kGrey = MakeRGB(200, 200, 200);

// Photo-like content: soft light, round shapes with soft edges, fine texture and noise.
CKitImage Picture(uint32_t w, uint32_t h, uint32_t seed) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  struct Blob {
    double x, y, r;
    int c[3];
  } blobs[6];
  for (Blob& b : blobs)
    b = {double(next() % w), double(next() % h), double(w / 8 + next() % (w / 4 + 1)),
         {int(next() % 256), int(next() % 256), int(next() % 256)}};
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      double c[3] = {60.0 + 120.0 * x / w, 80.0 + 100.0 * y / h, 200.0 - 80.0 * (x + y) / (w + h)};
      for (const Blob& b : blobs) {
        const double d2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.r * b.r);
        if (d2 >= 1.0) continue;
        const double k = (1.0 - d2) * (1.0 - d2);
        for (int i = 0; i < 3; ++i) c[i] += (b.c[i] - c[i]) * k;
      }
      const double texture = 6.0 * std::sin(x * 0.9 + std::sin(y * 0.35) * 3.0);
      for (int i = 0; i < 3; ++i) {
        const double v = c[i] + texture + int(next() % 16) - 7.5;
        row[3 * x + 2 - i] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

// A palette picture of `bpp` bits: bands of every entry, cut by a diagonal.
CKitImage PalettePicture(uint32_t w, uint32_t h, uint32_t bpp) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t colours = 1u << bpp;
  for (uint32_t i = 0; i < colours; ++i)
    img.SetPaletteColor(i, MakeRGB(uint8_t(i * 97), uint8_t(255 - i * 31), uint8_t(i * 53 + 20)));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(x, y, uint8_t((x / 9 + (x > y ? 3 : 0)) % colours));
  return img;
}

// The photo-like picture in grey levels, as an 8-bit grey ramp image.
CKitImage GreyPicture(uint32_t w, uint32_t h) {
  const CKitImage colour = Picture(w, h, 11);
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 8));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const RGBQuad c = colour.GetPixelColor(x, y);
      img.SetPixelIndex(x, y, uint8_t((c.r * 77 + c.g * 150 + c.b * 29) >> 8));
    }
  return img;
}

// What the browser did before: a full load, then the kit's Thumbnail.
CKitImage LoadAndThumbnail(const std::string& path, const ThumbnailRequest& request) {
  CKitImage img;
  EXPECT_TRUE(img.Load(path, ImageTypeFromPath(path))) << path << ": " << img.GetLastError();
  EXPECT_TRUE(img.Thumbnail(request.width, request.height, request.canvas));
  return img;
}

}  // namespace

// The picture equals a full decode followed by Thumbnail: exactly where the format decodes
// at full size, within two levels on photo-like pictures where JPEG decodes at a reduced
// scale.
TEST(MakeThumbnail, MatchesAFullDecodeAndThumbnail) {
  struct Case {
    const char* name;
    CKitImage (*make)();
    int tolerance;
    long boxW = 100, boxH = 80;
  } cases[] = {
      {"photo.jpg", [] { return Picture(3000, 2000, 1); }, 2},  // 1/8 scale
      {"portrait.jpg", [] { return Picture(700, 1100, 2); }, 2},  // 1/4 scale (3.4 times the fit)
      {"panorama.jpg", [] { return Picture(4000, 300, 3); }, 2},  // fitted 100 x 8
      {"grey.jpg", [] { return GreyPicture(1300, 700); }, 2},     // 8-bit grey
      {"small-photo.jpg", [] { return Picture(1032, 774, 4); }, 2},  // 1/2 scale: 1/4 would leave 2.6 times
      {"large-box.jpg", [] { return Picture(1600, 1200, 4); }, 0, 400, 300},  // under three times: full size
      {"small.jpg", [] { return Picture(60, 40, 5); }, 0},        // full size, centred
      {"photo.png", [] { return Picture(640, 480, 6); }, 0},
      {"palette.gif", [] { return PalettePicture(300, 200, 8); }, 0},
      {"palette4.bmp", [] { return PalettePicture(250, 170, 4); }, 0},
      {"tiny.png", [] { return Picture(37, 21, 7); }, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    CKitImage src = c.make();
    ASSERT_TRUE(src.Save(path, ImageTypeFromPath(path))) << src.GetLastError();
    ThumbnailRequest request;
    request.width = c.boxW;
    request.height = c.boxH;
    CKitImage thumb;
    ASSERT_TRUE(MakeThumbnail(path, request, thumb)) << thumb.GetLastError();
    EXPECT_EQ(thumb.GetWidth(), uint32_t(c.boxW));
    EXPECT_EQ(thumb.GetHeight(), uint32_t(c.boxH));
    EXPECT_EQ(thumb.GetBpp(), 24u);
    const int diff = MaxDifference(ToRgba(thumb), ToRgba(LoadAndThumbnail(path, request)));
    EXPECT_GE(diff, 0);  // -1: the sizes differ
    EXPECT_LE(diff, c.tolerance);
  }
}

TEST(MakeThumbnail, SmallPictureIsCentredNotEnlarged) {
  TempDir dir;
  const std::string path = dir.file("tiny.png");
  CKitImage src;
  ASSERT_TRUE(src.Create(37, 21, 24));
  for (uint32_t y = 0; y < 21; ++y)
    for (uint32_t x = 0; x < 37; ++x) src.SetPixelColor(x, y, MakeRGB(10, 120, 250));
  ASSERT_TRUE(src.Save(path, kTypePng));
  CKitImage thumb;
  ASSERT_TRUE(MakeThumbnail(path, ThumbnailRequest{}, thumb));
  // Left (100 - 37) / 2 = 31, top (80 - 21) / 2 = 29; the odd spare pixel goes right and down.
  for (uint32_t y = 0; y < 80; ++y)
    for (uint32_t x = 0; x < 100; ++x) {
      const bool inside = x >= 31 && x < 68 && y >= 29 && y < 50;
      ASSERT_EQ(thumb.GetPixelColor(x, y), inside ? MakeRGB(10, 120, 250) : kGrey) << x << "," << y;
    }
}

// See-through parts show the canvas, not the colour the file keeps under them.
TEST(MakeThumbnail, TransparencyShowsTheCanvas) {
  TempDir dir;
  // A GIF whose left half is the transparent entry (stored red), the right half blue.
  CKitImage gif;
  ASSERT_TRUE(gif.Create(200, 100, 8));
  gif.SetPaletteColor(0, MakeRGB(255, 0, 0));
  gif.SetPaletteColor(1, MakeRGB(0, 0, 255));
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 200; ++x) gif.SetPixelIndex(x, y, x < 100 ? 0 : 1);
  gif.SetTransIndex(0);
  ASSERT_TRUE(gif.Save(dir.file("half.gif"), kTypeGif));
  // A PNG of white at half opacity.
  CKitImage png;
  ASSERT_TRUE(png.Create(50, 40, 24));
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 50; ++x) png.SetPixelColor(x, y, MakeRGB(255, 255, 255));
  ASSERT_TRUE(png.AlphaCreate());
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 50; ++x) png.AlphaSet(x, y, 128);
  ASSERT_TRUE(png.Save(dir.file("veil.png"), kTypePng));

  CKitImage thumb;
  ASSERT_TRUE(MakeThumbnail(dir.file("half.gif"), ThumbnailRequest{}, thumb));
  EXPECT_FALSE(thumb.AlphaIsValid());
  EXPECT_FALSE(thumb.IsTransparent());
  EXPECT_EQ(thumb.GetPixelColor(20, 40), kGrey);
  EXPECT_EQ(thumb.GetPixelColor(80, 40), MakeRGB(0, 0, 255));

  ASSERT_TRUE(MakeThumbnail(dir.file("veil.png"), ThumbnailRequest{}, thumb));
  EXPECT_FALSE(thumb.AlphaIsValid());
  // (255 * 128 + 200 * 127 + 127) / 255 = 228
  EXPECT_EQ(thumb.GetPixelColor(50, 40), MakeRGB(228, 228, 228));
}

// The facts are ReadImageFileInfo's, from the one read: for a picture, and for a file whose
// status is known but whose content is no image.
TEST(MakeThumbnail, FactsAreThoseOfReadImageFileInfo) {
  TempDir dir;
  ASSERT_TRUE(Picture(900, 600, 8).Save(dir.file("photo.jpg"), kTypeJpeg));
  std::ofstream(dir.file("broken.jpg")) << "no picture here";
  for (const char* name : {"photo.jpg", "broken.jpg"}) {
    SCOPED_TRACE(name);
    ImageFileInfo expected, facts;
    facts.width = 5;  // replaced
    ASSERT_TRUE(ReadImageFileInfo(dir.file(name), &expected));
    CKitImage thumb;
    EXPECT_EQ(MakeThumbnail(dir.file(name), ThumbnailRequest{}, thumb, &facts), expected.width > 0);
    EXPECT_EQ(facts.valid, 1);
    EXPECT_EQ(facts.width, expected.width);
    EXPECT_EQ(facts.height, expected.height);
    EXPECT_EQ(facts.bitsPerPixel, expected.bitsPerPixel);
    EXPECT_EQ(facts.fileSize, expected.fileSize);
    EXPECT_EQ(facts.created, expected.created);
    EXPECT_EQ(facts.createdText, expected.createdText);
  }
  ImageFileInfo photo;
  ASSERT_TRUE(ReadImageFileInfo(dir.file("photo.jpg"), &photo));
  EXPECT_EQ(photo.width, 900);  // the full picture's, not the reduced decode's
  EXPECT_EQ(photo.bitsPerPixel, 24);
}

// Files that give no picture fail at once with the kit's status: nothing read from a FIFO
// or a folder, nothing decoded after a cancel.
TEST(MakeThumbnail, FilesWithoutAPictureFailWithTheirReason) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder.jpg").c_str(), 0700), 0);
  std::ofstream(dir.file("empty.jpg")).flush();
  std::ofstream(dir.file("text.gif")) << "GIF89a but nothing after";
  ASSERT_TRUE(Picture(300, 200, 9).Save(dir.file("fine.jpg"), kTypeJpeg));
  const std::atomic<bool> raised{true};
  struct Case {
    const char* name;
    kit::StatusCode code;
    int statusKnown;
    const std::atomic<bool>* cancel = nullptr;
  } cases[] = {
      {"missing.jpg", kit::StatusCode::IoError, 0},
      {"pipe.jpg", kit::StatusCode::IoError, 1},
      {"folder.jpg", kit::StatusCode::IoError, 1},
      {"empty.jpg", kit::StatusCode::Truncated, 1},
      {"text.gif", kit::StatusCode::Corrupt, 1},
      {"fine.jpg", kit::StatusCode::Cancelled, 1, &raised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFileInfo facts;
    CKitImage thumb;
    ASSERT_TRUE(thumb.Create(4, 4, 24));
    ThumbnailRequest request;
    request.cancel = c.cancel;
    EXPECT_FALSE(MakeThumbnail(dir.file(c.name), request, thumb, &facts));
    EXPECT_FALSE(thumb.IsValid());
    EXPECT_EQ(thumb.GetLastStatus().code, c.code) << thumb.GetLastError();
    EXPECT_EQ(facts.valid, c.statusKnown);
    if (c.cancel) {
      EXPECT_EQ(facts.width, 300);  // the header was read before the cancel
    }
  }
}
