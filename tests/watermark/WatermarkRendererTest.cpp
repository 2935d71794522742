#include "watermark/WatermarkRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"
#include "tests/support/TestSupport.h"
#include "watermark/TextRenderer.h"

namespace {

using namespace watermark;
using testsupport::TempDir;

// Uses 24 bits per pixel, so colours are stored exactly and InkOf can find them by equality.
CKitImage Solid(uint32_t w, uint32_t h, RGBQuad c) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, c);
  return img;
}

const RGBQuad kWhite = MakeRGB(255, 255, 255), kBlack = MakeRGB(0, 0, 0), kRed = MakeRGB(255, 0, 0);

// Text-only settings: red text, nothing else.
WatermarkSettings TextOnly(const char* text) {
  WatermarkSettings s;
  s.text = text;
  s.hasShadow = false;
  // The low byte is red, as in a COLORREF, so fully covered text pixels equal kRed.
  s.textColor = 0x000000FF;  // red
  s.font = DefaultWatermarkFont();
  // A positive height is the line height, so one line takes 20 rows; the position tests count on
  // that.
  s.font.lfHeight = 20;
  return s;
}

// Inclusive bounds of one colour. Without a match the minima stay at 1 << 30 and the maxima at -1,
// so an upper bound on a maximum also holds for an image with no ink; pair it with a lower bound.
struct Ink {
  long minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};
// Matches the colour exactly, so glyph edges that are partly covered, and therefore blended with
// what lies below, don't widen the bounds.
Ink InkOf(const CKitImage& img, RGBQuad c) {
  Ink ink;
  for (long y = 0; y < long(img.GetHeight()); ++y)
    for (long x = 0; x < long(img.GetWidth()); ++x)
      if (img.GetPixelColor(x, y, false) == c) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
      }
  return ink;
}

TEST(Watermark, BlendWeightOfThePercentages) {
  // The percentage works as transparency: 0 gives full weight. 30 leaves 0.7 * 255 = 178.5, cut to
  // 178, and 150 is held at 0 instead of going negative.
  const std::pair<int, int> cases[] = {{0, 255}, {30, 178}, {40, 153}, {50, 127}, {100, 0}, {150, 0}};
  for (auto [p, w] : cases) EXPECT_EQ(BlendWeight(p), w) << p;
  // Pins the single-precision formula and its truncation for the whole range; rounding to nearest
  // would turn 127 into 128 at 50 percent.
  for (int p = 0; p <= 100; ++p) EXPECT_EQ(BlendWeight(p), int((1.0f - float(p) * 0.01f) * 255)) << p;
}

TEST(Watermark, TopLeftTextStartsOnRowOneAndItsBoxOnRowZero) {
  CKitImage img = Solid(200, 60, kWhite);
  // Full blocks fill about the whole character cell, so the ink bounds show where the line itself
  // was placed.
  WatermarkSettings s = TextOnly("\xE2\x96\x88\xE2\x96\x88");  // two full blocks
  s.hasBackground = true;
  // Opacity 0 means a blend weight of 255, which keeps the box pure black for the exact comparison
  // below.
  s.backOpacity = 0;
  s.backColor = 0x00000000;
  StampWatermark(&img, s);
  const int lineHeight = TextFont::Create({"", 20})->LineHeight();
  EXPECT_EQ(lineHeight, 20);
  EXPECT_EQ(img.GetPixelColor(0, 0, false), kBlack);  // the box starts on row 0
  const Ink ink = InkOf(img, kRed);
  EXPECT_GE(ink.minY, 1);
  // The text starts on row 1 and its line is 20 high, so its last possible row is 20.
  EXPECT_LE(ink.maxY, 20);
  EXPECT_LE(ink.minX, 3);
}

TEST(Watermark, RightBottomTextEndsBeforeTheLastColumnAndOnTheLastRow) {
  CKitImage img = Solid(120, 50, kWhite);
  WatermarkSettings s = TextOnly("\xE2\x96\x88");
  s.horzAlign = HorzAlign::Right;
  s.vertAlign = VertAlign::Bottom;
  StampWatermark(&img, s);
  const Ink ink = InkOf(img, kRed);
  EXPECT_LE(ink.maxX, 118);  // column W - 1 stays untouched
  // The lower bounds tolerate a glyph that doesn't quite fill its cell, yet fail if the text
  // drifts away from the corner.
  EXPECT_GE(ink.maxX, 115);
  EXPECT_LE(ink.maxY, 49);
  EXPECT_GE(ink.maxY, 44);
  for (uint32_t y = 0; y < 50; ++y) EXPECT_EQ(img.GetPixelColor(119, y, false), kWhite);
}

TEST(Watermark, RightBottomMarkLeavesTheLastRowAndColumn) {
  TempDir dir;
  CKitImage mark = Solid(5, 5, kBlack);
  ASSERT_TRUE(mark.Save(dir.file("mark.bmp"), kTypeBmp)) << mark.GetLastError();
  CKitImage img = Solid(20, 20, kWhite);
  WatermarkSettings s;
  s.hasText = false;
  s.hasImage = true;
  s.imageMark = dir.file("mark.bmp");
  // Full weight keeps the mark pure black, so InkOf can find it.
  s.imageOpacity = 0;
  s.imageHorzAlign = HorzAlign::Right;
  s.imageVertAlign = VertAlign::Bottom;
  StampWatermark(&img, s);
  const Ink ink = InkOf(img, kBlack);
  // The origin is 20 - 1 - 5 = 14 on both axes, so the mark covers 14 to 18 and leaves row and
  // column 19 white.
  EXPECT_EQ(ink.minX, 14);
  EXPECT_EQ(ink.maxX, 18);
  EXPECT_EQ(ink.minY, 14);
  EXPECT_EQ(ink.maxY, 18);
}

TEST(Watermark, MarkWiderThanTheImageIsCutThenPlaced) {
  TempDir dir;
  CKitImage mark;
  ASSERT_TRUE(mark.Create(15, 4, 24));
  // Red is ten times the column number, at most 140, so a stamped pixel tells which mark column it
  // came from.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 15; ++x) mark.SetPixelColor(x, y, MakeRGB(uint8_t(x * 10), 0, 0));
  ASSERT_TRUE(mark.Save(dir.file("wide.bmp"), kTypeBmp));
  CKitImage img = Solid(10, 4, kWhite);
  WatermarkSettings s;
  s.hasText = false;
  s.hasImage = true;
  s.imageMark = dir.file("wide.bmp");
  s.imageOpacity = 0;
  s.imageHorzAlign = HorzAlign::Right;
  s.imageVertAlign = VertAlign::Top;
  StampWatermark(&img, s);
  // mx = 9 - 15 = -6: image columns 0..3 show mark columns 6..9; the rest is untouched.
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(img.GetPixelColor(x, 1, false), MakeRGB(uint8_t((x + 6) * 10), 0, 0)) << x;
  // Cutting comes first and leaves mark columns 0 to 9. Shifted by -6, column 9 lands on image
  // column 3, so nothing is left for columns 4 and up. Placing first and cutting afterwards would
  // have filled the whole width.
  for (uint32_t x = 4; x < 10; ++x) EXPECT_EQ(img.GetPixelColor(x, 1, false), kWhite) << x;
}

TEST(Watermark, CombineHonoursTheTransparentColourAndResetsTheImage) {
  CKitImage mark;
  ASSERT_TRUE(mark.Create(4, 1, 8));
  mark.SetPalette({kBlack, MakeRGB(0, 255, 0)});
  // Columns 1 and 3 get the transparent index. Columns 0 and 2 are left as Create made them, index
  // 0, which is black.
  mark.SetPixelIndex(1, 0, 1);
  mark.SetPixelIndex(3, 0, 1);
  mark.SetTransIndex(1);
  CKitImage img = Solid(4, 1, kWhite);
  // Quality, codec option and alpha are set to something other than their reset state, so the
  // checks after Combine can see them change.
  img.SetJpegQuality(50);
  img.SetCodecOption(5);
  ASSERT_TRUE(img.AlphaCreate());
  ASSERT_TRUE(Combine(img, &mark, 0, 0, 255));
  EXPECT_EQ(img.GetPixelColor(0, 0, false), kBlack);
  EXPECT_EQ(img.GetPixelColor(1, 0, false), kWhite);  // transparent: the photo shows
  EXPECT_EQ(img.GetPixelColor(3, 0, false), kWhite);
  EXPECT_FALSE(img.AlphaIsValid());
  EXPECT_EQ(img.GetJpegQuality(), 90);
  EXPECT_EQ(img.GetCodecOption(), 0u);
  // Without a mark there is nothing to combine, and the call reports failure.
  EXPECT_FALSE(Combine(img, nullptr, 0, 0, 255));

  // Half weight, integer division; a palette image becomes 24-bit even when nothing overlaps.
  CKitImage pal;
  ASSERT_TRUE(pal.Create(2, 2, 8));
  pal.SetPalette({MakeRGB(100, 100, 100)});
  CKitImage over = Solid(1, 1, MakeRGB(200, 0, 255));
  ASSERT_TRUE(Combine(pal, &over, 0, 0, 127));
  EXPECT_EQ(pal.GetBpp(), 24u);
  // Weight 127 goes to the mark and 128 to the image. Red is (200 * 127 + 100 * 128) / 255 = 149,
  // green 12800 / 255 = 50 and blue 45185 / 255 = 177, each cut to an integer.
  EXPECT_EQ(pal.GetPixelColor(0, 0, false), MakeRGB(149, 50, 177));
  CKitImage far;
  ASSERT_TRUE(far.Create(2, 2, 8));
  // A mark that lies wholly outside still counts as success.
  ASSERT_TRUE(Combine(far, &over, 50, 50, 0));
  EXPECT_EQ(far.GetBpp(), 24u);
}

TEST(Watermark, CombineStopsOnTheImagesCancelFlag) {
  CKitImage mark;
  ASSERT_TRUE(mark.Create(4, 4, 24));
  // The flag is set before the call, so the two passes show an immediate stop and an undisturbed
  // run.
  for (bool raised : {true, false}) {
    SCOPED_TRACE(raised);
    std::atomic<bool> flag{raised};
    CKitImage img;
    ASSERT_TRUE(img.Create(40, 40, 8));
    // A marker index in an otherwise untouched image, which shows whether a cancelled call altered
    // any of it.
    img.SetPixelIndex(1, 1, 200);
    img.SetCancelFlag(&flag);
    img.SetWarning("GIF data is damaged");
    EXPECT_EQ(Combine(img, &mark, 0, 0, 255), !raised);
    if (raised) {
      // A cancelled call must leave the image as it was, with its palette format and indexes
      // intact, rather than half converted.
      EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::Cancelled);
      EXPECT_EQ(img.GetBpp(), 8u);
      EXPECT_EQ(img.GetPixelIndex(1, 1), 200);
    } else {
      EXPECT_EQ(img.GetBpp(), 24u);
      // (1, 1) lies under the 4 x 4 mark and (10, 10) outside it.
      EXPECT_EQ(img.GetPixelColor(1, 1).r, 0);
      EXPECT_EQ(img.GetPixelColor(10, 10).r, 0);
    }
    // The caller's flag and an earlier warning survive both outcomes, even though Combine resets
    // other settings of the image.
    EXPECT_EQ(img.GetCancelFlag(), &flag);
    EXPECT_EQ(img.GetWarning(), "GIF data is damaged");
  }
}

TEST(Watermark, PaletteImageStampedWithTextOnlyStaysAPaletteImage) {
  CKitImage img;
  ASSERT_TRUE(img.Create(100, 40, 8));
  // Pure red is not in the palette. Index 1 is its nearest entry, so text pixels can be counted by
  // index; the background stays at index 0, white.
  img.SetPalette({kWhite, MakeRGB(200, 10, 10), kBlack});
  StampWatermark(&img, TextOnly("Hi"));
  EXPECT_EQ(img.GetBpp(), 8u);
  int red = 0;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 100; ++x) red += img.GetPixelIndex(x, y) == 1;
  EXPECT_GT(red, 10);  // the text took the nearest palette colour
}

TEST(Watermark, NegativeOffsetsClampAtColumnZeroForTextAndShadowSeparately) {
  CKitImage a = Solid(100, 40, kWhite), b = Solid(100, 40, kWhite);
  CxTextInfo info;
  info.text = "Hi";
  info.font = DefaultWatermarkFont();
  info.font.lfHeight = 20;
  info.fcolor = 0x000000FF;
  DrawStringEx(a, -50, 30, info);
  DrawStringEx(b, 0, 30, info);
  // A difference of 0 means that x = -50 draws exactly what x = 0 draws.
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(a), testsupport::ToRgba(b)), 0);
  // An image on which Create was never called has nothing to draw on, and the call answers -1.
  EXPECT_EQ(DrawStringEx(*std::make_unique<CKitImage>(), 0, 0, info), -1);
}

TEST(Watermark, AmpersandsTakeNoRoomInTheBox) {
  auto boxWidth = [](const char* text) {
    CKitImage img = Solid(200, 40, kWhite);
    WatermarkSettings s = TextOnly(text);
    s.hasText = true;
    s.hasBackground = true;
    s.backOpacity = 0;
    s.backColor = 0x00000000;
    s.shadowOffsetY = 0;
    StampWatermark(&img, s);
    int n = 0;
    // The box starts on row 0 but the text on row 1, so row 0 shows the box without any ink over
    // it, and its black pixels add up to the width of the box.
    for (uint32_t x = 0; x < 200; ++x) n += img.GetPixelColor(x, 0, false) == kBlack;
    return n;
  };
  EXPECT_EQ(boxWidth("W&W"), boxWidth("WW"));
  // A doubled ampersand stands for one that is drawn, so it does take room.
  EXPECT_GT(boxWidth("W&&W"), boxWidth("WW"));
}

TEST(Watermark, DefaultWatermarkOnAPhoto) {
  MemoryProfile empty;
  WatermarkSettings s;
  // Reading from an empty profile leaves the built-in defaults, which are what this test pins.
  LoadWatermarkSettings(s, empty);
  ApplyDefaultFont(s, DefaultWatermarkFont());
  CKitImage img = Solid(300, 200, MakeRGB(40, 60, 80));
  StampWatermark(&img, s);
  const Ink text = InkOf(img, RGBQuadFromColorRef(0x00A032FF));
  const Ink shadow = InkOf(img, kWhite);
  // The default text must sit in the left half and near the top of the 300 x 200 image.
  EXPECT_LT(text.maxX, 150);
  EXPECT_LT(text.maxY, 30);
  EXPECT_GT(text.maxX - text.minX, 40);
  // The shadow is drawn one pixel right of and below the text, so its last column and row stick
  // out from under the letters by one.
  EXPECT_EQ(shadow.maxX, text.maxX + 1);
  EXPECT_EQ(shadow.maxY, text.maxY + 1);
}

TEST(Watermark, PreviewAnchorsTheTextToThePreviewArea) {
  CKitImage canvas = Solid(100, 50, kWhite);
  WatermarkSettings s = TextOnly("\xE2\x96\x88");
  s.horzAlign = HorzAlign::Right;
  s.vertAlign = VertAlign::Bottom;
  // The area of 80 x 40 is smaller than the canvas of 100 x 50. Anchoring to the canvas instead
  // would put the ink near column 98 and row 49.
  StampWatermarkPreview(&canvas, s, 80, 40);
  const Ink ink = InkOf(canvas, kRed);
  // These limits lie one pixel further out than for a stamp, where the last column of the area
  // stays free.
  EXPECT_LE(ink.maxX, 79);
  EXPECT_GE(ink.maxX, 76);
  EXPECT_LE(ink.maxY, 40);
  EXPECT_GE(ink.maxY, 35);
}

// A 24-bit image with a different colour in every pixel, so any misplaced layer shows.
CKitImage Gradient(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  // The casts wrap: x = 40 gives 280 and stores red 24. Neighbouring pixels still differ, which is
  // what makes a shift of one pixel visible.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, MakeRGB(uint8_t(x * 7), uint8_t(y * 11), uint8_t(x + y)));
  return img;
}

// The depth is compared first, because converting both images to RGBA would hide that one has a
// palette and the other doesn't.
bool SamePixels(const CKitImage& a, const CKitImage& b) {
  return a.GetBpp() == b.GetBpp() &&
         testsupport::MaxDifference(testsupport::ToRgba(a), testsupport::ToRgba(b), false) == 0;
}

// Every layer on: mark (from markPath), box, shadow and text.
WatermarkSettings AllLayers(const std::string& markPath) {
  // The text has both an ampersand to drop and a line break, so measuring and drawing must treat
  // the two alike.
  WatermarkSettings s = TextOnly("W&ide\r\nmark");
  s.hasShadow = true;
  s.shadowOffsetX = 2;
  s.shadowOffsetY = -3;
  s.hasBackground = true;
  // Partial opacity here and for the picture lets lower layers show through, so a changed drawing
  // order changes the pixels.
  s.backOpacity = 30;
  s.hasImage = true;
  s.imageMark = markPath;
  s.imageOpacity = 20;
  // The picture and text offsets all differ, so mixing up two of them moves a layer.
  s.imagePosX = 4;
  s.imagePosY = 3;
  s.textPosX = 6;
  s.textPosY = 2;
  return s;
}

// The order of the members matters: path is initialised from dir, so dir must be declared first.
// The constructor body then writes the picture to that path.
struct MarkFile {
  TempDir dir;
  std::string path = dir.file("mark.bmp");
  MarkFile() {
    CKitImage mark = Gradient(9, 7);
    EXPECT_TRUE(mark.Save(path, kTypeBmp)) << mark.GetLastError();
  }
};

TEST(PreparedWatermark, OnePreparationStampsLikeAFreshStampOnEveryImage) {
  MarkFile mark;
  std::vector<std::pair<const char*, WatermarkSettings>> cases;
  cases.emplace_back("text only", TextOnly("Copyright"));
  WatermarkSettings markOnly = AllLayers(mark.path);
  markOnly.hasText = false;
  cases.emplace_back("mark only", markOnly);
  WatermarkSettings boxed = TextOnly("Boxed");
  // The box and the shadow keep their default colours and offsets here, unlike in AllLayers.
  boxed.hasShadow = boxed.hasBackground = true;
  cases.emplace_back("shadow and box", boxed);
  WatermarkSettings corner = AllLayers(mark.path);
  // Right and bottom anchors depend on the size of the image, so a position kept from an earlier
  // image would show up in this case.
  corner.horzAlign = corner.imageHorzAlign = HorzAlign::Right;
  corner.vertAlign = corner.imageVertAlign = VertAlign::Bottom;
  cases.emplace_back("right and bottom", corner);

  for (const auto& [name, s] : cases) {
    // One const object serves the three sizes and the preview below.
    const PreparedWatermark prepared(s);
    EXPECT_EQ(prepared.MarkError(), "") << name;
    // Sizes differ so nothing measured for one image can leak into the next.
    for (auto [w, h] : {std::pair{120u, 60u}, {30u, 12u}, {200u, 90u}}) {
      // Both start from the same gradient, so any difference comes from the stamping. At 30 x 12
      // the image is lower than one line of text, which brings clipping in.
      CKitImage once = Gradient(w, h), fresh = Gradient(w, h);
      ASSERT_TRUE(prepared.Stamp(once));
      ASSERT_EQ(StampWatermark(&fresh, s), 0);
      EXPECT_TRUE(SamePixels(once, fresh)) << name << " " << w << "x" << h;
      // Without this check, two images left untouched would count as equal.
      EXPECT_FALSE(SamePixels(once, Gradient(w, h))) << name << " drew nothing";
    }
    CKitImage canvas = Gradient(100, 50), freshCanvas = Gradient(100, 50);
    ASSERT_TRUE(prepared.StampPreview(canvas, 80, 40));
    StampWatermarkPreview(&freshCanvas, s, 80, 40);
    EXPECT_TRUE(SamePixels(canvas, freshCanvas)) << name << " preview";
  }
  CKitImage empty;
  // An image that was never created can't be stamped.
  EXPECT_FALSE(PreparedWatermark(TextOnly("x")).Stamp(empty));
}

TEST(PreparedWatermark, ReadsTheMarkOnceAndReportsOneThatIsMissingOrBroken) {
  MarkFile mark;
  WatermarkSettings s = AllLayers(mark.path);
  s.hasText = false;
  CKitImage before = Gradient(40, 30);
  // The reference has to be stamped before the file is removed, since a fresh stamp reads the
  // picture from its path.
  StampWatermark(&before, s);

  const PreparedWatermark prepared(s);
  // From here on mark.path names a file that doesn't exist; the loop and the last check below rely
  // on that.
  std::filesystem::remove(mark.path);
  CKitImage after = Gradient(40, 30);
  prepared.Stamp(after);
  EXPECT_TRUE(SamePixels(after, before));  // drawn from the picture decoded at preparation

  // Missing, then not a picture: recorded once, and the text is still stamped.
  const std::string broken = mark.dir.file("broken.png");
  std::ofstream(broken) << "not a picture";
  for (const std::string& path : {mark.path, broken}) {
    WatermarkSettings bad = AllLayers(path);
    const PreparedWatermark p(bad);
    // The message must contain the path, so that the user can tell which picture failed.
    EXPECT_NE(p.MarkError().find(path), std::string::npos) << p.MarkError();
    bad.hasImage = false;
    CKitImage withError = Gradient(120, 60), withoutMark = Gradient(120, 60);
    p.Stamp(withError);
    StampWatermark(&withoutMark, bad);
    // A mark that can't be read is left out as if hasImage were false, and the other layers keep
    // their places.
    EXPECT_TRUE(SamePixels(withError, withoutMark)) << path;
  }
  WatermarkSettings off = AllLayers(mark.path);
  off.hasImage = false;  // a mark that is not wanted is no error
  EXPECT_EQ(PreparedWatermark(off).MarkError(), "");
}

// The dialog prepares again on every edit: the cache keeps the decoded mark for its path
// and leaves out a mark whose picture has not been handed over yet.
TEST(WatermarkCache, KeepsTheMarkForItsPathAndStampsAsAFreshPreparation) {
  MarkFile mark;
  // The copy lets a fresh preparation decode the same picture after the first file is gone.
  const std::string copy = mark.dir.file("copy.bmp");
  std::filesystem::copy_file(mark.path, copy);
  WatermarkSettings s = AllLayers(mark.path);
  WatermarkCache cache;
  auto pending = cache.Prepare(s);
  // A picture that is still awaited is not an error, so both the mark and the message stay empty.
  EXPECT_EQ(pending->Mark(), nullptr);
  EXPECT_EQ(pending->MarkError(), "");

  cache.SetMark(mark.path, LoadMark(mark.path));
  std::filesystem::remove(mark.path);  // only the kept picture can be drawn now
  for (int pos : {0, 5, -3}) {
    s.imagePosX = s.textPosX = pos;
    // Set again in each pass, because the end of the loop body switches the path to the copy.
    s.imageMark = mark.path;
    auto prepared = cache.Prepare(s);
    ASSERT_NE(prepared->Mark(), nullptr);
    // Comparing addresses proves that the kept picture is used itself, not an equal one decoded
    // later.
    EXPECT_EQ(prepared->Mark(), cache.Mark().picture.get()) << "decoded again";
    CKitImage cached = Gradient(100, 50), fresh = Gradient(100, 50);
    prepared->StampPreview(cached, 90, 45);
    s.imageMark = copy;
    PreparedWatermark(s).StampPreview(fresh, 90, 45);
    EXPECT_TRUE(SamePixels(cached, fresh)) << pos;
  }
  // Another path is not this mark: left out until its own picture is handed over.
  s.imageMark = copy;
  EXPECT_EQ(cache.Prepare(s)->Mark(), nullptr);
}

TEST(PreparedWatermark, StampsFromSeveralThreadsAtOnce) {
  MarkFile mark;
  const PreparedWatermark prepared(AllLayers(mark.path));
  // Stamped on a single thread, as the reference for the results below.
  CKitImage expected = Gradient(150, 70);
  prepared.Stamp(expected);
  std::vector<CKitImage> images;
  // The images are all in place before the first thread starts. Growing the vector later could
  // move them while threads hold references to its elements.
  for (int i = 0; i < 8; ++i) images.push_back(Gradient(150, 70));
  std::vector<std::thread> threads;
  // The threads share the const preparation, and each writes to its own image.
  for (CKitImage& img : images) threads.emplace_back([&prepared, &img] { prepared.Stamp(img); });
  // Joining first makes it valid to read the images and lets the thread objects be destroyed.
  for (std::thread& t : threads) t.join();
  for (const CKitImage& img : images) EXPECT_TRUE(SamePixels(img, expected));
}

// A stored font height of 2000 and 4000 characters once made a box and a text bitmap of
// gigabytes; only what falls inside the image is made now.
TEST(PreparedWatermark, HugeTextAndBoxAreDrawnOnlyInsideTheImage) {
  WatermarkSettings s = TextOnly("");
  // 4000 letters at a line height of 2000 would span millions of columns if the whole line were
  // rasterized.
  s.text = std::string(4000, 'W');
  s.font.lfHeight = 2000;
  s.hasBackground = true;
  s.backOpacity = 0;
  s.backColor = 0x00000000;
  s.hasShadow = true;
  // Box, shadow and text each get a plain colour of their own, so the check below can name the
  // three allowed values.
  s.shadowColor = 0x00FFFFFF;
  const PreparedWatermark prepared(s);

  // Top-left: the box covers the whole image, so every pixel is box, shadow or text.
  CKitImage img = Gradient(64, 48);
  ASSERT_TRUE(prepared.Stamp(img));
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const RGBQuad c = img.GetPixelColor(x, y, false);
      ASSERT_TRUE(c == kBlack || c == kWhite || c == kRed) << x << "," << y;
    }

  // Moved right and up: the box is cut to the image's size, then placed at (20, -20), so
  // it covers columns 20..63 and rows 0..27; the text's ink lies far below the image.
  s.textPosX = 20;
  s.textPosY = -20;
  s.hasShadow = false;
  CKitImage moved = Gradient(64, 48);
  // An unstamped copy supplies the expected colour wherever the box doesn't reach.
  const CKitImage original = Gradient(64, 48);
  PreparedWatermark(s).Stamp(moved);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // If the box were placed before it was cut, it would still reach the bottom of the image,
      // and rows 28 to 47 would be black as well.
      const bool boxed = x >= 20 && y < 28;
      ASSERT_EQ(moved.GetPixelColor(x, y, false), boxed ? kBlack : original.GetPixelColor(x, y, false)) << x << "," << y;
    }
}

// Stored alignments other than 0 and 1 act as 0; a value like 7 used to anchor the text
// right but draw it from the left, off the image.
TEST(PreparedWatermark, UnknownAlignmentsActAsLeftAndTop) {
  MarkFile mark;
  WatermarkSettings base = AllLayers(mark.path);
  base.imageVertAlign = VertAlign::Top;  // every anchor at 0
  CKitImage expected = Gradient(120, 60);
  StampWatermark(&expected, base);
  using Field = void (*)(WatermarkSettings&, int);
  // The lambdas capture nothing, so they convert to plain function pointers and one loop can set
  // any of the four fields.
  const std::pair<const char*, Field> fields[] = {
      {"horzAlign", [](WatermarkSettings& s, int v) { s.horzAlign = HorzAlign(v); }},
      {"vertAlign", [](WatermarkSettings& s, int v) { s.vertAlign = VertAlign(v); }},
      {"imageHorzAlign", [](WatermarkSettings& s, int v) { s.imageHorzAlign = HorzAlign(v); }},
      {"imageVertAlign", [](WatermarkSettings& s, int v) { s.imageVertAlign = VertAlign(v); }},
  };
  for (const auto& [name, set] : fields)
    for (int value : {-1, 2, 7}) {
      // Starts from the base in each pass, so one field at a time holds an odd value.
      WatermarkSettings s = base;
      set(s, value);
      CKitImage img = Gradient(120, 60);
      StampWatermark(&img, s);
      EXPECT_TRUE(SamePixels(img, expected)) << name << " = " << value;
      CKitImage canvas = Gradient(120, 60), expectedCanvas = Gradient(120, 60);
      // The preview anchors to its own area of 100 x 50, so it needs its own reference image.
      StampWatermarkPreview(&canvas, s, 100, 50);
      StampWatermarkPreview(&expectedCanvas, base, 100, 50);
      EXPECT_TRUE(SamePixels(canvas, expectedCanvas)) << name << " = " << value << " preview";
    }
}

// --- deep pictures -------------------------------------------------------------------------

CKitImage RandomDeep(uint32_t w, uint32_t h, uint32_t bpp) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  img.SetSignificantBits(12);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < w * kit::DeepChannels(bpp); ++i) img.DeepRow(y)[i] = uint16_t(rng());
  return img;
}

// Where a stamp draws: the pixels it changes on a black or on a white picture.
std::vector<bool> Footprint(const WatermarkSettings& s, uint32_t w, uint32_t h) {
  std::vector<bool> drawn(size_t(w) * h);
  for (RGBQuad c : {kBlack, kWhite}) {
    CKitImage probe = Solid(w, h, c);
    StampWatermark(&probe, s);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (probe.GetPixelColor(x, y, false) != c) drawn[size_t(y) * w + x] = true;
  }
  return drawn;
}

TEST(Watermark, DeepPictureKeepsItsSamplesOutsideTheStampAndBlendsInSixteenBits) {
  MarkFile mark;
  const WatermarkSettings s = AllLayers(mark.path);
  const uint32_t w = 120, h = 60;
  const std::vector<bool> drawn = Footprint(s, w, h);
  const CKitImage source = RandomDeep(w, h, 48);
  CKitImage deep = source, eight = source;
  ASSERT_TRUE(eight.ReduceDepth());
  ASSERT_EQ(StampWatermark(&deep, s), 0);
  ASSERT_EQ(StampWatermark(&eight, s), 0);
  ASSERT_EQ(deep.GetBpp(), 48u);
  EXPECT_EQ(deep.GetSignificantBits(), 12u);
  size_t inside = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint16_t* d = deep.DeepRow(y) + 3 * x;
      const uint16_t* o = source.DeepRow(y) + 3 * x;
      if (!drawn[size_t(y) * w + x]) {
        ASSERT_TRUE(d[0] == o[0] && d[1] == o[1] && d[2] == o[2]) << x << "," << y;
        continue;
      }
      ++inside;
      const RGBQuad e = eight.GetPixelColor(x, y, false);
      const int want[3] = {e.r, e.g, e.b};
      for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(kit::Sample16To8(d[k]) - want[k]), 1) << x << "," << y;
    }
  EXPECT_GT(inside, 200u);
}

TEST(Watermark, CombineOnGrey16StaysGreyUnderAGreyOverlayOnly) {
  const CKitImage source = RandomDeep(6, 5, 16);
  for (RGBQuad colour : {MakeRGB(100, 100, 100), MakeRGB(100, 0, 200)}) {
    const bool grey = colour.r == colour.b;
    SCOPED_TRACE(grey ? "grey" : "colour");
    CKitImage img = source, over = Solid(2, 2, colour);
    ASSERT_TRUE(Combine(img, &over, 1, 2, 127));
    ASSERT_EQ(img.GetBpp(), grey ? 16u : 48u);
    const uint32_t n = grey ? 1 : 3;
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 6; ++x) {
        const uint32_t o = source.DeepRow(y)[x];
        const bool under = x >= 1 && x < 3 && y >= 2 && y < 4;
        const uint32_t c[3] = {colour.r * 257u, colour.g * 257u, colour.b * 257u};
        for (uint32_t k = 0; k < n; ++k)
          EXPECT_EQ(img.DeepRow(y)[x * n + k], under ? (o * 128 + c[k] * 127) / 255 : o) << x << "," << y;
      }
  }
}

// --- anchors, relative sizes and their passes, a mark's alpha, the text's opacity, tokens ---

struct Changed {
  long minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  long count = 0;
};
// The pixels that differ from the background.
Changed ChangedOf(const CKitImage& img, RGBQuad background) {
  Changed ink;
  for (long y = 0; y < long(img.GetHeight()); ++y)
    for (long x = 0; x < long(img.GetWidth()); ++x)
      if (img.GetPixelColor(x, y, false) != background) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
        ++ink.count;
      }
  return ink;
}

// A red disc of radius r on a transparent square of 2r, as a PNG with alpha.
std::string DiscMark(const testsupport::TempDir& dir, uint32_t r) {
  CKitImage disc;
  EXPECT_TRUE(disc.Create(2 * r, 2 * r, 24));
  EXPECT_TRUE(disc.AlphaCreate());
  for (uint32_t y = 0; y < 2 * r; ++y)
    for (uint32_t x = 0; x < 2 * r; ++x) {
      const double dx = x + 0.5 - r, dy = y + 0.5 - r;
      const bool in = dx * dx + dy * dy <= double(r) * r;
      disc.SetPixelColor(x, y, in ? kRed : MakeRGB(0, 0, 0));  // black under the transparency
      disc.AlphaSet(x, y, in ? 255 : 0);
    }
  const std::string path = dir.file("disc.png");
  EXPECT_TRUE(disc.Save(path, kTypePng)) << disc.GetLastError();
  return path;
}

// Every anchor puts the block its margin in from the edges it touches and centred on the
// others: a 400 x 300 picture, 2 % (8 px across, 6 px up and down).
TEST(WatermarkPlacement, NineAnchorsWithTheirMargin) {
  const long W = 400, H = 300, mx = 8, my = 6;
  const PreparedWatermark probe(TextOnly("\xE2\x96\x88\xE2\x96\x88"));  // two full blocks
  ASSERT_GT(probe.MeasuredWidth(), 10);
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    WatermarkSettings s = TextOnly("\xE2\x96\x88\xE2\x96\x88");
    s.textAnchor = WatermarkAnchor(k);
    s.textPosX = s.textPosY = 50;  // the corner's offsets play no part
    CKitImage img = Solid(uint32_t(W), uint32_t(H), kWhite);
    ASSERT_TRUE(PreparedWatermark(s).Stamp(img));
    const Changed ink = ChangedOf(img, kWhite);
    ASSERT_GT(ink.count, 0);
    const int col = k % 3, row = k / 3;
    const double cx = (ink.minX + ink.maxX) / 2.0, cy = (ink.minY + ink.maxY) / 2.0;
    if (col == 0) EXPECT_NEAR(ink.minX, mx, 3);
    if (col == 1) EXPECT_NEAR(cx, W / 2.0, 3);
    if (col == 2) EXPECT_NEAR(ink.maxX, W - 1 - mx, 3);
    // The block's line height holds the glyphs with a little room above and below.
    if (row == 0) EXPECT_NEAR(ink.minY, my, 6);
    if (row == 1) EXPECT_NEAR(cy, H / 2.0, 6);
    if (row == 2) EXPECT_NEAR(ink.maxY, H - 1 - my, 6);
  }
}

// A PNG logo is blended by its alpha: only the disc's pixels change, also scaled and at
// half opacity; the mark's corner placement and offsets are kept for Corner.
TEST(WatermarkPlacement, MarkAlphaLeavesTheTransparentPartsAlone) {
  testsupport::TempDir dir;
  WatermarkSettings s;
  s.hasText = false;
  s.hasImage = true;
  s.imageMark = DiscMark(dir, 20);
  s.imageOpacity = 0;
  s.imageAnchor = WatermarkAnchor::Center;
  CKitImage img = Solid(200, 200, kWhite);
  ASSERT_TRUE(PreparedWatermark(s).Stamp(img));
  long changed = 0;
  for (long y = 0; y < 200; ++y)
    for (long x = 0; x < 200; ++x) {
      const double dx = x + 0.5 - 100, dy = y + 0.5 - 100;
      const RGBQuad c = img.GetPixelColor(x, y, false);
      if (dx * dx + dy * dy <= 400) {
        ASSERT_EQ(c, kRed) << x << "," << y;
      } else {
        ASSERT_EQ(c, kWhite) << x << "," << y;
      }
      changed += c != kWhite;
    }
  EXPECT_NEAR(double(changed), 3.14159 * 400, 40);

  // Scaled to 25 % of a 400-wide picture (100 px), at half opacity: no dark pixel anywhere.
  s.imageSizePercent = 25;
  s.imageOpacity = 50;
  CKitImage wide = Solid(400, 300, kWhite);
  ASSERT_TRUE(PreparedWatermark(s).Stamp(wide));
  const Changed ink = ChangedOf(wide, kWhite);
  EXPECT_NEAR(ink.maxX - ink.minX + 1, 100, 3);
  EXPECT_NEAR(ink.maxY - ink.minY + 1, 100, 3);
  for (long y = ink.minY; y <= ink.maxY; ++y)
    for (long x = ink.minX; x <= ink.maxX; ++x) {
      const RGBQuad c = wide.GetPixelColor(x, y, false);
      ASSERT_GE(c.r, 252) << x << "," << y;  // white or a blend of white and red
      ASSERT_GE(c.g, 124) << x << "," << y;
    }
  const RGBQuad centre = wide.GetPixelColor(200, 150, false);
  EXPECT_GE(centre.r, 252);
  EXPECT_NEAR(centre.g, 128, 2);
}

// A GIF's transparent colour keeps the picture under it, at its own size and scaled.
TEST(WatermarkPlacement, TransparentPaletteEntryAlsoWhenScaled) {
  testsupport::TempDir dir;
  CKitImage gif;
  ASSERT_TRUE(gif.Create(10, 10, 8));
  gif.SetPalette({MakeRGB(0, 255, 0), kRed});
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) gif.SetPixelIndex(x, y, x >= 3 && x < 7 ? 1 : 0);
  gif.SetTransIndex(0);
  const std::string path = dir.file("bar.gif");
  ASSERT_TRUE(gif.Save(path, kTypeGif)) << gif.GetLastError();
  for (int percent : {0, 50}) {
    SCOPED_TRACE(percent);
    WatermarkSettings s;
    s.hasText = false;
    s.hasImage = true;
    s.imageMark = path;
    s.imageOpacity = 0;
    s.imageSizePercent = percent;
    s.imageAnchor = WatermarkAnchor::TopLeft;
    s.marginPercent = 0;
    CKitImage img = Solid(40, 40, kWhite);
    ASSERT_TRUE(PreparedWatermark(s).Stamp(img));
    const Changed ink = ChangedOf(img, kWhite);
    const long side = percent ? 20 : 10;
    // The red bar only (its middle 40 %, softened at its sides when scaled), never the
    // green key colour.
    EXPECT_NEAR(ink.minX, side * 3 / 10, percent ? 4 : 0);
    EXPECT_NEAR(ink.maxX, side * 7 / 10 - 1, percent ? 4 : 0);
    for (long y = 0; y < 40; ++y)
      for (long x = 0; x < 40; ++x) ASSERT_GE(img.GetPixelColor(x, y, false).r, 250) << x << "," << y;
  }
}

// A relative text size follows the picture's height; each pass draws only its own layers.
TEST(WatermarkPlacement, RelativeSizesAndTheirPass) {
  WatermarkSettings s = TextOnly("TEST");
  s.textSizePercent = 10;
  s.textAnchor = WatermarkAnchor::BottomRight;
  const PreparedWatermark prepared(s);
  EXPECT_TRUE(prepared.HasLayers(LayerPass::Relative));
  EXPECT_FALSE(prepared.HasLayers(LayerPass::Fixed));
  long heights[2] = {};
  const uint32_t sides[2] = {200, 1000};
  for (int i = 0; i < 2; ++i) {
    CKitImage img = Solid(sides[i], sides[i] / 2, kWhite);
    ASSERT_TRUE(prepared.Stamp(img, LayerPass::Fixed));
    EXPECT_EQ(ChangedOf(img, kWhite).count, 0);
    ASSERT_TRUE(prepared.Stamp(img, LayerPass::Relative));
    const Changed ink = ChangedOf(img, kWhite);
    heights[i] = ink.maxY - ink.minY + 1;
    // Caps of a line 10 % of the height: about 70 % of that line.
    EXPECT_GT(heights[i], long(sides[i]) / 2 * 10 / 100 / 2);
    EXPECT_LT(heights[i], long(sides[i]) / 2 * 10 / 100);
    EXPECT_GT(ink.minX, long(sides[i]) / 2);
  }
  EXPECT_NEAR(double(heights[1]) / double(heights[0]), 5.0, 0.6);

  // A text of its font's size is a fixed layer.
  const PreparedWatermark fixed(TextOnly("TEST"));
  EXPECT_TRUE(fixed.HasLayers(LayerPass::Fixed));
  EXPECT_FALSE(fixed.HasLayers(LayerPass::Relative));
  CKitImage img = Solid(100, 50, kWhite);
  ASSERT_TRUE(fixed.Stamp(img, LayerPass::Relative));
  EXPECT_EQ(ChangedOf(img, kWhite).count, 0);
}

// The text's opacity blends the text and its shadow; 100 paints the colours themselves.
TEST(WatermarkPlacement, TextOpacityBlendsTextAndShadow) {
  WatermarkSettings s = TextOnly("\xE2\x96\x88");
  s.hasShadow = true;
  s.shadowColor = 0x00FF0000;  // blue
  s.shadowOffsetX = s.shadowOffsetY = 3;
  s.textAnchor = WatermarkAnchor::TopLeft;
  for (int opacity : {100, 50}) {
    SCOPED_TRACE(opacity);
    s.textOpacity = uint8_t(opacity);
    CKitImage img = Solid(80, 60, kWhite);
    ASSERT_TRUE(PreparedWatermark(s).Stamp(img));
    // Half: white under half red or half blue (the text over the shadow is a third colour).
    int text = 0, shadow = 0, solid = 0;
    const RGBQuad red = opacity == 100 ? kRed : MakeRGB(255, 128, 128);
    const RGBQuad blue = opacity == 100 ? MakeRGB(0, 0, 255) : MakeRGB(128, 128, 255);
    for (long y = 0; y < 60; ++y)
      for (long x = 0; x < 80; ++x) {
        const RGBQuad c = img.GetPixelColor(x, y, false);
        text += c == red;
        shadow += c == blue;
        solid += c == kRed || c == MakeRGB(0, 0, 255);
      }
    EXPECT_GT(text, 20);
    EXPECT_GT(shadow, 5);
    EXPECT_EQ(solid, opacity == 100 ? text + shadow : 0);
  }
}

// Tokens are expanded from the values given: the stamp equals the literal text's; without
// values the text is drawn as written, and one that does not expand is left out.
TEST(WatermarkPlacement, TokensInTheText) {
  WatermarkSettings s = TextOnly("{camera} {date} #{n:3}");
  s.textAnchor = WatermarkAnchor::Bottom;
  TokenValues v;
  v.camera = "TestCam";
  v.number = 7;
  v.date = ExifDate("2024:05:06 10:00:00");
  CKitImage tokens = Solid(300, 80, kWhite), literal = tokens, written = tokens;
  ASSERT_TRUE(PreparedWatermark(s).Stamp(tokens, LayerPass::All, &v));
  WatermarkSettings plain = s;
  plain.text = "TestCam 2024-05-06 #007";
  ASSERT_TRUE(PreparedWatermark(plain).Stamp(literal));
  ASSERT_GT(ChangedOf(literal, kWhite).count, 50);
  for (long y = 0; y < 80; ++y)
    for (long x = 0; x < 300; ++x)
      ASSERT_EQ(tokens.GetPixelColor(x, y, false), literal.GetPixelColor(x, y, false)) << x << "," << y;
  const PreparedWatermark asWritten(s);
  EXPECT_TRUE(asWritten.TextHasTokens());
  ASSERT_TRUE(asWritten.Stamp(written));
  EXPECT_GT(ChangedOf(written, kWhite).count, 50);

  s.text = "{nope}";
  CKitImage bad = Solid(100, 40, kWhite);
  ASSERT_TRUE(PreparedWatermark(s).Stamp(bad, LayerPass::All, &v));
  EXPECT_EQ(ChangedOf(bad, kWhite).count, 0);
}

}  // namespace
