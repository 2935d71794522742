#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafileEmf.h"
#include "kit/codecs/MetafileRecords.h"
#include "kit/codecs/MetafileText.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using codectest::ReadAll;
using testsupport::TempDir;


// --- tiny metafile writers --------------------------------------------------------------

// A WMF: records of 16-bit words, with or without the placeable header.
class Wmf {
 public:
  // A record from its function number and parameter words (in file order).
  Wmf& Rec(uint16_t function, std::vector<int16_t> params) {
    std::vector<uint8_t> bytes;
    for (int16_t v : params) bytes.push_back(uint8_t(v)), bytes.push_back(uint8_t(uint16_t(v) >> 8));
    return Raw(function, bytes);
  }
  Wmf& Raw(uint16_t function, std::vector<uint8_t> params) {
    if (params.size() % 2) params.push_back(0);
    kit::ByteWriter w(records_);
    w.U32LE(uint32_t(3 + params.size() / 2));
    w.U16LE(function);
    w.Bytes(params.data(), params.size());
    return *this;
  }
  static std::vector<int16_t> Color(uint32_t colorref) { return {int16_t(colorref & 0xFFFF), int16_t(colorref >> 16)}; }

  std::vector<uint8_t> Build(bool placeable = true, int16_t right = 100, int16_t bottom = 100, uint16_t inch = 96,
                             int16_t left = 0, int16_t top = 0) const {
    std::vector<uint8_t> out;
    kit::ByteWriter w(out);
    if (placeable) {
      const uint16_t words[10] = {0xCDD7, 0x9AC6, 0, uint16_t(left), uint16_t(top), uint16_t(right), uint16_t(bottom),
                                  inch, 0, 0};
      uint16_t sum = 0;
      for (uint16_t v : words) w.U16LE(v), sum ^= v;
      w.U16LE(sum);
    }
    w.U16LE(1);
    w.U16LE(9);
    w.U16LE(0x0300);
    w.U32LE(uint32_t(9 + records_.size() / 2 + 3));
    w.U16LE(8);  // object slots
    w.U32LE(64);
    w.U16LE(0);
    w.Bytes(records_.data(), records_.size());
    w.U32LE(3);
    w.U16LE(0);
    return out;
  }

 private:
  std::vector<uint8_t> records_;
};

// An EMF with a 96 x 96 pixel frame whose reference device has 96 pixels per inch, so
// MM_TEXT logical units are canvas pixels.
class Emf {
 public:
  Emf& Rec(uint32_t type, std::vector<int32_t> params) {
    std::vector<uint8_t> bytes;
    kit::ByteWriter w(bytes);
    for (int32_t v : params) w.I32LE(v);
    return Raw(type, bytes);
  }
  Emf& Raw(uint32_t type, std::vector<uint8_t> params) {
    while (params.size() % 4) params.push_back(0);
    kit::ByteWriter w(records_);
    w.U32LE(type);
    w.U32LE(uint32_t(8 + params.size()));
    w.Bytes(params.data(), params.size());
    ++count_;
    return *this;
  }
  std::vector<uint8_t> Build(int32_t frameRight = 2540, int32_t frameBottom = 2540, int32_t frameLeft = 0,
                             int32_t frameTop = 0) const {
    std::vector<uint8_t> out;
    kit::ByteWriter w(out);
    w.U32LE(1);
    w.U32LE(108);
    for (int32_t v : {0, 0, 95, 95, frameLeft, frameTop, frameRight, frameBottom}) w.I32LE(v);
    w.U32LE(0x464D4520);
    w.U32LE(0x10000);
    w.U32LE(uint32_t(108 + records_.size() + 20));
    w.U32LE(count_ + 2);
    w.U16LE(8);
    w.U16LE(0);
    w.U32LE(0);  // description
    w.U32LE(0);
    w.U32LE(0);  // palette entries
    for (int32_t v : {960, 960, 254, 254}) w.I32LE(v);
    w.U32LE(0);  // pixel format
    w.U32LE(0);
    w.U32LE(0);  // OpenGL
    while (out.size() < 108) w.U8(0);
    w.Bytes(records_.data(), records_.size());
    for (uint32_t v : {14u, 20u, 0u, 16u, 20u}) w.U32LE(v);
    return out;
  }

 private:
  std::vector<uint8_t> records_;
  uint32_t count_ = 0;
};

// WMF functions and EMF record types used below.
enum : uint16_t {
  kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C, kSelectObject = 0x012D, kDeleteObject = 0x01F0,
  kCreatePen = 0x02FA, kCreateBrush = 0x02FC, kCreateFont = 0x02FB, kSetTextAlign = 0x012E,
  kSetBkMode = 0x0102, kRectangle = 0x041B, kEllipse = 0x0418, kPolyline = 0x0325, kPolygon = 0x0324,
  kExtTextOut = 0x0A32, kStretchDib = 0x0F43, kIntersectClip = 0x0416, kSaveDC = 0x001E, kRestoreDC = 0x0127,
  kPie = 0x081A,
};
enum : uint32_t {
  kEmrPolyline16 = 87, kEmrRectangle = 43, kEmrEllipse = 42, kEmrCreatePen = 38, kEmrCreateBrush = 39,
  kEmrSelectObject = 37, kEmrSetMapMode = 17, kEmrSetWindowExt = 9, kEmrSetViewportExt = 11,
  kEmrStretchDIBits = 81, kEmrSaveDC = 33, kEmrRestoreDC = 34, kEmrIntersectClip = 30,
};

// Pen and brush setup shared by the WMF cases: slot 0 pen, slot 1 brush.
Wmf& PenAndBrush(Wmf& w, uint32_t penColor, int16_t penWidth, uint16_t penStyle, uint32_t brushColor,
                 uint16_t brushStyle = 0) {
  auto pc = Wmf::Color(penColor), bc = Wmf::Color(brushColor);
  w.Rec(kCreatePen, {int16_t(penStyle), penWidth, 0, pc[0], pc[1]});
  w.Rec(kCreateBrush, {int16_t(brushStyle), bc[0], bc[1], 0});
  w.Rec(kSelectObject, {0});
  w.Rec(kSelectObject, {1});
  return w;
}

// A packed 40-byte-header DIB of 24-bit pixels given top row first.
std::vector<uint8_t> Dib24(int width, int height, const std::vector<RGBQuad>& topDownPixels) {
  std::vector<uint8_t> out;
  kit::ByteWriter w(out);
  const uint32_t stride = (uint32_t(width) * 3 + 3) & ~3u;
  for (uint32_t v : {40u, uint32_t(width), uint32_t(height)}) w.U32LE(v);
  w.U16LE(1);
  w.U16LE(24);
  for (uint32_t v : {0u, stride * height, 0u, 0u, 0u, 0u}) w.U32LE(v);
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const RGBQuad& c = topDownPixels[size_t(y * width + x)];
      w.U8(c.b), w.U8(c.g), w.U8(c.r);
    }
    w.Fill(0, stride - uint32_t(width) * 3);
  }
  return out;
}

CKitImage DecodeOk(const std::vector<uint8_t>& data) {
  CKitImage img;
  EXPECT_TRUE(img.Decode(data, kTypeWmf)) << img.GetLastError();
  EXPECT_EQ(img.GetType(), kTypeWmf);
  EXPECT_EQ(img.GetBpp(), 24u);
  return img;
}

::testing::AssertionResult Near(const CKitImage& img, long x, long y, RGBQuad want, int tolerance = 40) {
  const RGBQuad c = img.GetPixelColor(x, y);
  const int d = std::max({std::abs(c.r - want.r), std::abs(c.g - want.g), std::abs(c.b - want.b)});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(c.r) << "," << int(c.g) << ","
                                       << int(c.b) << ", want " << int(want.r) << "," << int(want.g) << ","
                                       << int(want.b);
}

// The bounding box of the dark pixels: {x0, y0, x1, y1}, inclusive; x0 is -1 for none.
std::array<long, 4> InkBox(const CKitImage& img) {
  std::array<long, 4> box = {-1, -1, -1, -1};
  for (long y = 0; y < long(img.GetHeight()); ++y)
    for (long x = 0; x < long(img.GetWidth()); ++x) {
      if (img.GetPixelColor(x, y).g >= 128) continue;
      if (box[0] < 0) box = {x, y, x, y};
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    }
  return box;
}

const RGBQuad kWhite = MakeRGB(255, 255, 255), kRed = MakeRGB(255, 0, 0), kGreen = MakeRGB(0, 255, 0),
              kBlue = MakeRGB(0, 0, 255), kBlack = MakeRGB(0, 0, 0);

// --- size rule ------------------------------------------------------------------------

TEST(MetafileCodec, PictureSizeFollowsTheFrameAt96DpiWithTheLongSideCapped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t width, height;
  };
  Wmf plain;
  plain.Rec(kSetWindowExt, {150, 300});  // y, x
  Wmf none;
  none.Rec(kRectangle, {60, 90, 10, 20});  // drawn extent 20..90 x 10..60
  const std::vector<Case> cases = {
      {"placeable, 1440 units per inch", Wmf().Build(true, 2880, 1440, 1440), 192, 96},
      {"placeable, no units per inch (1440)", Wmf().Build(true, 1440, 720, 0), 96, 48},
      {"placeable, offset box", Wmf().Build(true, 1200, 700, 1000, 200, 100), 96, 58},
      {"placeable, long side capped", Wmf().Build(true, 30000, 10000, 96), 4096, 1365},
      {"placeable, tall side capped", Wmf().Build(true, 100, 20000, 96), 20, 4096},
      {"standard header: window extent", plain.Build(false), 300, 150},
      {"standard header, no window: drawn extent", none.Build(false), 71, 51},
      {"EMF frame", Emf().Build(5080, 2540), 192, 96},
      {"EMF frame with offset", Emf().Build(3540, 2540, 1000, 1270), 96, 48},
      {"EMF frame capped", Emf().Build(254000, 127000), 4096, 2048},
      {"EMF empty frame: bounds", Emf().Build(0, 0), 96, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::Codec* codec = kit::CodecForType(kTypeWmf);
    ASSERT_NE(codec, nullptr);
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(*codec, c.data, info).ok());
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    CKitImage img = DecodeOk(c.data);
    EXPECT_EQ(img.GetWidth(), c.width);
    EXPECT_EQ(img.GetHeight(), c.height);
    EXPECT_EQ(img.GetNumFrames(), 0);
  }
}

// --- drawing --------------------------------------------------------------------------

TEST(MetafileCodec, WmfFilledRectangleUsesPenAndBrush) {
  Wmf w;
  PenAndBrush(w, 0x0000FF, 4, 0, 0xFF0000);  // red pen 4 wide, blue brush
  w.Rec(kRectangle, {70, 80, 20, 10});        // bottom, right, top, left
  const CKitImage img = DecodeOk(w.Build());
  ASSERT_EQ(img.GetWidth(), 100u);
  EXPECT_TRUE(Near(img, 45, 45, kBlue));
  EXPECT_TRUE(Near(img, 10, 45, kRed));   // left edge, pen centred on it
  EXPECT_TRUE(Near(img, 45, 70, kRed));   // bottom edge
  EXPECT_TRUE(Near(img, 5, 5, kWhite));
  EXPECT_TRUE(Near(img, 90, 90, kWhite));
}

TEST(MetafileCodec, WmfPolylineEllipseAndPie) {
  Wmf w;
  PenAndBrush(w, 0x00FF00, 6, 0, 0x0000FF);  // green pen, red brush
  w.Rec(kPolyline, {3, 10, 10, 90, 10, 90, 40});
  w.Rec(kEllipse, {95, 80, 55, 20});  // 60 x 40 ellipse centred on (50, 75)
  const CKitImage img = DecodeOk(w.Build());
  EXPECT_TRUE(Near(img, 50, 10, kGreen));  // first segment
  EXPECT_TRUE(Near(img, 90, 25, kGreen));  // second segment
  EXPECT_TRUE(Near(img, 50, 25, kWhite));  // a polyline is not filled
  EXPECT_TRUE(Near(img, 50, 75, kRed));
  EXPECT_TRUE(Near(img, 20, 75, kGreen));  // the outline
  EXPECT_TRUE(Near(img, 24, 58, kWhite));  // corner of the box, outside the ellipse
  EXPECT_TRUE(Near(img, 50, 49, kWhite));

  // A pie from 0 to 90 degrees (counterclockwise from the right): the upper right quarter.
  Wmf pie;
  PenAndBrush(pie, 0x0000FF, 1, 5, 0x0000FF);  // null pen
  pie.Rec(kPie, {10, 50, 50, 90, 90, 90, 10, 10});  // end (50,10), start (90,50), box
  const CKitImage p = DecodeOk(pie.Build());
  EXPECT_TRUE(Near(p, 65, 35, kRed));
  EXPECT_TRUE(Near(p, 35, 35, kWhite));
  EXPECT_TRUE(Near(p, 65, 65, kWhite));
}

TEST(MetafileCodec, WmfWindowMapsOntoThePictureIncludingAFlippedAxis) {
  // Window 0..1000 wide and 1000..0 high (y up) on a 100 x 100 picture.
  Wmf w;
  w.Rec(kSetWindowOrg, {1000, 0});
  w.Rec(kSetWindowExt, {-1000, 1000});
  PenAndBrush(w, 0, 0, 5, 0x0000FF);
  w.Rec(kRectangle, {700, 400, 900, 100});  // x 100..400, y 900..700: near the top
  const CKitImage img = DecodeOk(w.Build(true, 1000, 1000, 960));
  EXPECT_TRUE(Near(img, 25, 20, kRed));
  EXPECT_TRUE(Near(img, 25, 80, kWhite));
  EXPECT_TRUE(Near(img, 60, 20, kWhite));
}

// A drawing no larger than the picture that runs off one side of the window is centred
// on that axis; one larger than the picture stays cropped as the window says.
TEST(MetafileCodec, WmfDrawingBesideItsWindowIsCentred) {
  struct Case {
    const char* what;
    std::vector<int16_t> rect;  // bottom, right, top, left
    std::array<long, 4> box;    // expected ink box, within 2 pixels
  } cases[] = {
      {"right and down, 20 units over", {110, 120, 30, 30}, {5, 10, 94, 89}},
      {"only to the right", {70, 130, 20, 50}, {10, 20, 89, 70}},
      {"inside", {90, 60, 10, 0}, {0, 10, 60, 90}},
      {"larger than the window", {150, 99, 40, -50}, {0, 40, 99, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wmf w;
    w.Rec(kSetWindowOrg, {0, 0});
    w.Rec(kSetWindowExt, {100, 100});
    PenAndBrush(w, 0, 0, 5, 0);  // black brush, null pen
    w.Rec(kRectangle, c.rect);
    const auto box = InkBox(DecodeOk(w.Build(true, 100, 100)));
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(box[i], c.box[i], 2) << "side " << i;
  }
}

TEST(MetafileCodec, ClippingAndSavedContexts) {
  Wmf w;
  PenAndBrush(w, 0, 0, 5, 0x0000FF);
  w.Rec(kSaveDC, {});
  w.Rec(kIntersectClip, {60, 60, 40, 40});  // bottom, right, top, left
  w.Rec(kRectangle, {100, 100, 0, 0});
  w.Rec(kRestoreDC, {-1});
  auto green = Wmf::Color(0x00FF00);
  w.Rec(kCreateBrush, {0, green[0], green[1], 0});  // slot 2
  w.Rec(kSelectObject, {2});
  w.Rec(kRectangle, {100, 20, 80, 0});  // after RestoreDC the clip is gone
  const CKitImage img = DecodeOk(w.Build());
  EXPECT_TRUE(Near(img, 50, 50, kRed));
  EXPECT_TRUE(Near(img, 30, 50, kWhite));
  EXPECT_TRUE(Near(img, 50, 70, kWhite));
  EXPECT_TRUE(Near(img, 10, 90, kGreen));
}

std::vector<uint8_t> FontRecord(int16_t height, const char* face, int16_t width = 0, uint8_t italic = 0) {
  std::vector<uint8_t> f;
  kit::ByteWriter w(f);
  w.U16LE(uint16_t(height));
  w.U16LE(uint16_t(width));
  for (int i = 0; i < 2; ++i) w.U16LE(0);
  w.U16LE(700);
  w.U8(italic);
  for (int i = 0; i < 7; ++i) w.U8(0);
  std::string name(face);
  name.resize(32, '\0');
  w.Bytes(name.data(), name.size());
  return f;
}

// Dark pixels in the rectangle [x0, x1) x [y0, y1).
int Ink(const CKitImage& img, long x0, long y0, long x1, long y1) {
  int n = 0;
  for (long y = y0; y < y1; ++y)
    for (long x = x0; x < x1; ++x) n += img.GetPixelColor(x, y).g < 128;
  return n;
}

TEST(MetafileCodec, TextIsDrawnAtItsReferencePointWithTheAlignment) {
  auto text = [](uint16_t align) {
    Wmf w;
    w.Raw(kCreateFont, FontRecord(-24, "Arial"));
    w.Rec(kSelectObject, {0});
    w.Rec(kSetBkMode, {1});
    w.Rec(kSetTextAlign, {int16_t(align)});
    std::vector<uint8_t> p;
    kit::ByteWriter b(p);
    for (int16_t v : {50, 100, 4, 0}) b.U16LE(uint16_t(v));  // y, x, length, options
    b.Bytes("HHHH", 4);
    w.Raw(kExtTextOut, p);
    return DecodeOk(w.Build(true, 200, 100));
  };
  const CKitImage left = text(0);  // TA_LEFT | TA_TOP: text right of and below (100, 50)
  EXPECT_GT(Ink(left, 100, 50, 200, 80), 100);
  EXPECT_EQ(Ink(left, 0, 0, 98, 100), 0);
  EXPECT_EQ(Ink(left, 0, 0, 200, 48), 0);
  const CKitImage right = text(2 | 24);  // TA_RIGHT | TA_BASELINE: left of and above
  EXPECT_GT(Ink(right, 0, 20, 100, 52), 100);
  EXPECT_EQ(Ink(right, 102, 0, 200, 100), 0);
  EXPECT_EQ(Ink(right, 0, 56, 200, 100), 0);
}

// An ExtTextOut record without advances: y, x, length, options, the string.
std::vector<uint8_t> TextRecord(int16_t x, int16_t y, const std::string& text) {
  std::vector<uint8_t> p;
  kit::ByteWriter b(p);
  for (int16_t v : {y, x, int16_t(text.size()), int16_t(0)}) b.U16LE(uint16_t(v));
  b.Bytes(text.data(), text.size());
  return p;
}

// Runs placed one after another at the advances of the face the writer used must not run
// into each other, whatever face stands in for it.
TEST(MetafileCodec, TextKeepsToTheWidthsTheWriterLaidOut) {
  // An "m" every 32 units (0.8 of the 40-unit character height, a little more than the
  // usual serif "m"), in separate runs as equation writers place them.
  for (uint8_t italic : {0, 1}) {
    SCOPED_TRACE(italic ? "italic" : "upright");
    Wmf w;
    w.Raw(kCreateFont, FontRecord(-40, "Times New Roman", 0, italic));
    w.Rec(kSelectObject, {0});
    w.Rec(kSetBkMode, {1});
    for (int16_t x : {10, 42, 74, 106}) w.Raw(kExtTextOut, TextRecord(x, 20, "m"));
    const CKitImage img = DecodeOk(w.Build(true, 160, 80));
    // A blank column between each pair of neighbours.
    for (long gap : {42, 74, 106}) {
      bool blank = false;
      for (long x = gap - 8; x <= gap + 2 && !blank; ++x) blank = Ink(img, x, 0, x + 1, 80) == 0;
      EXPECT_TRUE(blank) << "the runs meet near x = " << gap;
    }
  }

  // A font with an average character width: glyphs follow it, narrow or wide.
  auto inkWidth = [](int16_t width) {
    Wmf w;
    w.Raw(kCreateFont, FontRecord(-40, "Arial", width));
    w.Rec(kSelectObject, {0});
    w.Rec(kSetBkMode, {1});
    w.Raw(kExtTextOut, TextRecord(10, 10, "HH"));
    const auto box = InkBox(DecodeOk(w.Build(true, 300, 80)));
    EXPECT_GE(box[0], 0) << "width " << width;
    return box[2] - box[0];
  };
  const long natural = inkWidth(0), narrow = inkWidth(8), wide = inkWidth(40);
  EXPECT_LT(narrow, natural * 6 / 10);
  EXPECT_GT(wide, natural * 14 / 10);
}

TEST(MetafileCodec, StretchDibitsPlacesTheBitmapTopRowUp) {
  // 2 x 2 bitmap: red, green over blue, black; stretched onto 20..80.
  const auto dib = Dib24(2, 2, {kRed, kGreen, kBlue, kBlack});
  std::vector<uint8_t> p;
  kit::ByteWriter b(p);
  b.U32LE(0x00CC0020);  // SRCCOPY
  b.U16LE(0);           // RGB colours
  for (int16_t v : {2, 2, 0, 0, 60, 60, 20, 20}) b.U16LE(uint16_t(v));  // src h, w, y, x; dst h, w, y, x
  b.Bytes(dib.data(), dib.size());
  Wmf w;
  w.Raw(kStretchDib, p);
  const CKitImage img = DecodeOk(w.Build());
  EXPECT_TRUE(Near(img, 35, 35, kRed, 8));
  EXPECT_TRUE(Near(img, 65, 35, kGreen, 8));
  EXPECT_TRUE(Near(img, 35, 65, kBlue, 8));
  EXPECT_TRUE(Near(img, 65, 65, kBlack, 8));
  EXPECT_TRUE(Near(img, 10, 10, kWhite, 0));
  EXPECT_TRUE(Near(img, 90, 90, kWhite, 0));
}

TEST(MetafileCodec, EmfPrimitivesMappingAndBitmap) {
  Emf e;
  e.Rec(kEmrCreatePen, {1, 0, 4, 0, 0x00FF00});      // green pen
  e.Rec(kEmrCreateBrush, {2, 0, 0x0000FF, 0});       // red brush
  e.Rec(kEmrSelectObject, {1});
  e.Rec(kEmrSelectObject, {2});
  e.Rec(kEmrRectangle, {10, 10, 40, 30});
  e.Rec(kEmrEllipse, {50, 10, 90, 50});
  std::vector<uint8_t> line;
  kit::ByteWriter lw(line);
  for (int32_t v : {0, 0, 95, 95, 2}) lw.I32LE(v);
  for (int16_t v : {5, 90, 90, 90}) lw.U16LE(uint16_t(v));
  e.Raw(kEmrPolyline16, line);
  // Anisotropic: logical 0..1000 onto device 0..100, then a rectangle at 100..300 x 600..800.
  e.Rec(kEmrSaveDC, {});
  e.Rec(kEmrSetMapMode, {8});
  e.Rec(kEmrSetWindowExt, {1000, 1000});
  e.Rec(kEmrSetViewportExt, {100, 100});
  e.Rec(kEmrRectangle, {100, 600, 300, 800});
  e.Rec(kEmrRestoreDC, {-1});
  // A bitmap: 2 x 1, blue and white, stretched onto 50..90 x 60..80.
  const auto dib = Dib24(2, 1, {kBlue, kWhite});
  std::vector<uint8_t> sd;
  kit::ByteWriter w(sd);
  for (int32_t v : {0, 0, 95, 95, 50, 60, 0, 0, 2, 1, 80, 40, 120, int32_t(dib.size() - 40), 0, 0x00CC0020, 40, 20})
    w.I32LE(v);
  w.Bytes(dib.data(), dib.size());
  e.Raw(kEmrStretchDIBits, sd);
  const CKitImage img = DecodeOk(e.Build());
  ASSERT_EQ(img.GetWidth(), 96u);
  EXPECT_TRUE(Near(img, 25, 20, kRed));
  EXPECT_TRUE(Near(img, 10, 20, kGreen));
  EXPECT_TRUE(Near(img, 70, 30, kRed));
  EXPECT_TRUE(Near(img, 52, 12, kWhite));
  EXPECT_TRUE(Near(img, 45, 90, kGreen));
  EXPECT_TRUE(Near(img, 20, 70, kRed));   // mapped rectangle (device 10..30 x 60..80)
  EXPECT_TRUE(Near(img, 40, 70, kWhite));
  EXPECT_TRUE(Near(img, 58, 70, kBlue, 8));
  EXPECT_TRUE(Near(img, 82, 70, kWhite, 8));
}

// --- refusals and damage --------------------------------------------------------------

TEST(MetafileCodec, SniffAndRefusals) {
  const kit::Codec* codec = kit::CodecForType(kTypeWmf);
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec->name, "WMF");
  const auto placeable = Wmf().Build(true), standard = Wmf().Build(false), emf = Emf().Build();
  auto head = [](const std::vector<uint8_t>& d) { return kit::Bytes(d).first(std::min(d.size(), kit::kSniffBytes)); };
  EXPECT_TRUE(codec->sniff(head(placeable)));
  EXPECT_TRUE(codec->sniff(head(standard)));
  EXPECT_TRUE(codec->sniff(head(emf)));
  auto badVersion = standard;
  badVersion[4] = 0x02;
  EXPECT_FALSE(codec->sniff(head(badVersion)));
  auto badSignature = emf;
  badSignature[41] = 'X';
  EXPECT_FALSE(codec->sniff(head(badSignature)));
  for (const auto& [path, bytes] : codectest::OtherFormatHeads({"wmf", "emf"}))
    EXPECT_FALSE(codec->sniff(bytes)) << path;

  // Detection without a type, and the refused save.
  CKitImage img;
  ASSERT_TRUE(img.Decode(placeable));
  EXPECT_EQ(img.GetType(), kTypeWmf);
  std::vector<uint8_t> out;
  EXPECT_FALSE(img.Encode(out, kTypeWmf));
  EXPECT_EQ(img.GetLastError(), "Save WMF not supported");
  TempDir dir;
  EXPECT_FALSE(img.Save(dir.file("x.wmf"), kTypeWmf));
  EXPECT_EQ(img.GetLastError(), "Save WMF not supported");

  struct Bad {
    const char* name;
    std::vector<uint8_t> data;
  };
  auto shortEmfHeader = emf;
  shortEmfHeader[4] = 40;  // header record smaller than its fields
  const std::vector<Bad> bad = {
      {"truncated placeable header", std::vector<uint8_t>(placeable.begin(), placeable.begin() + 30)},
      {"empty placeable box", Wmf().Build(true, 0, 0)},
      {"short EMF header record", shortEmfHeader},
      {"EMF with an empty frame and bounds", [] {
         auto d = Emf().Build(0, 0);
         for (int i = 16; i < 24; ++i) d[size_t(i)] = 0xFF;  // bounds (0,0)-(-1,-1)
         return d;
       }()},
      {"standard WMF drawing nothing", Wmf().Build(false)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    CKitImage i;
    EXPECT_FALSE(i.Decode(b.data, kTypeWmf));
    EXPECT_FALSE(i.GetLastError().empty());
  }
  kit::ReadRequest second;
  second.frame = 1;
  CKitImage i;
  EXPECT_EQ(kit::DecodeFrame(*codec, placeable, second, i).code, kit::StatusCode::BadFrame);
}

TEST(MetafileCodec, DamagedRecordsDrawWhatCameBefore) {
  Wmf w;
  PenAndBrush(w, 0, 0, 5, 0x0000FF);
  w.Rec(kRectangle, {50, 50, 0, 0});
  w.Rec(kSelectObject, {7000});                   // no such object
  w.Rec(kDeleteObject, {-1});
  w.Rec(kPolygon, {int16_t(30000), 1, 2});        // count beyond the record
  w.Rec(kRestoreDC, {-5});                        // nothing saved
  w.Rec(0x7777, {1, 2, 3});                       // unknown record
  w.Rec(kRectangle, {100, 100, 50, 50});
  auto data = w.Build();
  {
    const CKitImage img = DecodeOk(data);
    EXPECT_TRUE(Near(img, 25, 25, kRed));
    EXPECT_TRUE(Near(img, 75, 75, kRed));
  }
  // A record whose size runs past the end stops playback; the earlier drawing stays.
  std::vector<uint8_t> cut(data.begin(), data.end() - 6);
  const size_t lastRect = cut.size() - 14;
  cut[lastRect] = 0xFF, cut[lastRect + 1] = 0x7F;
  const CKitImage img = DecodeOk(cut);
  EXPECT_TRUE(Near(img, 25, 25, kRed));
  EXPECT_TRUE(Near(img, 75, 75, kWhite));
  EXPECT_EQ(img.GetWarning(), "WMF data ends early");
}

// A file cut short anywhere after its header draws what it holds and says so; a header cut
// short is refused; the whole file, and one with bytes after its end record, decode quietly.
TEST(MetafileCodec, FilesCutShortAreReported) {
  Wmf w;
  PenAndBrush(w, 0, 0, 5, 0x0000FF);
  w.Rec(kRectangle, {50, 50, 0, 0});
  w.Rec(kEllipse, {100, 100, 50, 50});
  Emf e;
  e.Rec(kEmrCreateBrush, {1, 0, 0x0000FF, 0});
  e.Rec(kEmrSelectObject, {1});
  e.Rec(kEmrRectangle, {0, 0, 50, 50});
  e.Rec(kEmrEllipse, {50, 50, 96, 96});
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t headerBytes;  // cuts inside the header are refused
    const char* warning;
  } cases[] = {
      {"placeable WMF", w.Build(), 22 + 18, "WMF data ends early"},
      {"standard WMF", w.Build(false), 18, "WMF data ends early"},
      {"EMF", e.Build(), 108, "EMF data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeOk(c.data).GetWarning(), "");
    std::vector<uint8_t> padded = c.data;
    padded.resize(padded.size() + 10, 0xEE);
    EXPECT_EQ(DecodeOk(padded).GetWarning(), "");
    for (size_t keep = 1; keep < c.data.size(); ++keep) {
      SCOPED_TRACE(keep);
      const std::vector<uint8_t> cut(c.data.begin(), c.data.begin() + std::ptrdiff_t(keep));
      CKitImage img;
      const bool ok = img.Decode(cut, kTypeWmf);
      if (keep < c.headerBytes) {
        EXPECT_FALSE(ok);
        continue;
      }
      // A standard WMF sized by what it draws has no picture until something is drawn.
      if (!ok && c.headerBytes == 18) continue;
      ASSERT_TRUE(ok) << img.GetLastError();
      EXPECT_EQ(img.GetWarning(), c.warning);
    }
  }
  // The header declaring more bytes than the file has: the records are all there, the
  // file is not.
  std::vector<uint8_t> wmf = w.Build(false), emf = e.Build();
  wmf[6] = uint8_t(wmf[6] + 1);
  emf[48] = uint8_t(emf[48] + 4);
  EXPECT_EQ(DecodeOk(wmf).GetWarning(), "WMF data ends early");
  EXPECT_EQ(DecodeOk(emf).GetWarning(), "EMF data ends early");
}

// --- record reading and text --------------------------------------------------------

// Records with the sizes given, so that a case can lie about them: WMF (size in words,
// 16-bit function) or EMF (type, size in bytes), followed by paramBytes zero bytes.
struct RawRecords {
  bool wmf = true;
  std::vector<uint8_t> data;
  RawRecords& Rec(uint32_t type, uint32_t size, size_t paramBytes = 0) {
    kit::ByteWriter w(data);
    if (wmf) w.U32LE(size), w.U16LE(uint16_t(type));
    else w.U32LE(type), w.U32LE(size);
    w.Fill(0, paramBytes);
    return *this;
  }
  RawRecords& Cut(size_t bytes) {
    data.resize(data.size() - bytes);
    return *this;
  }
};
RawRecords WmfRecords() { return {true, {}}; }
RawRecords EmfRecords() { return {false, {}}; }

TEST(MetafileRecords, WalkEndsForGoodAtTheFirstRecordItCannotTake) {
  struct Case {
    const char* name;
    RawRecords records;
    std::vector<uint32_t> types;  // the records handed out
    bool early;                   // the walk ended short of the end record
  } cases[] = {
      {"WMF up to the end-of-file record", WmfRecords().Rec(0x1E, 3).Rec(0x127, 4, 2).Rec(0, 3).Rec(0x1E, 3),
       {0x1E, 0x127}, false},
      {"WMF end-of-file record of any size", WmfRecords().Rec(0x1E, 3).Rec(0, 0x80000000u), {0x1E}, false},
      {"WMF without its end record", WmfRecords().Rec(0x1E, 3).Rec(0x1E, 3), {0x1E, 0x1E}, true},
      {"WMF size below the record header", WmfRecords().Rec(0x1E, 3).Rec(0x1E, 2).Rec(0x1E, 3), {0x1E}, true},
      {"WMF size past the end", WmfRecords().Rec(0x1E, 3).Rec(0x1E, 0x80000000u, 10), {0x1E}, true},
      {"WMF record header cut short", WmfRecords().Rec(0x1E, 3).Rec(0x1E, 3).Cut(1), {0x1E}, true},
      {"WMF end record cut short", WmfRecords().Rec(0x1E, 3).Rec(0, 3).Cut(1), {0x1E}, true},
      {"EMF up to the end-of-file record", EmfRecords().Rec(1, 8).Rec(14, 12, 4).Rec(9, 8), {1, 14}, false},
      {"EMF without its end record", EmfRecords().Rec(1, 8).Rec(9, 8), {1, 9}, true},
      {"EMF unaligned size", EmfRecords().Rec(1, 8).Rec(9, 10, 2).Rec(14, 8), {1}, true},
      {"EMF size below the record header", EmfRecords().Rec(1, 8).Rec(9, 4).Rec(14, 8), {1}, true},
      {"EMF size past the end", EmfRecords().Rec(1, 8).Rec(9, 0xFFFFFFFCu, 8), {1}, true},
      {"EMF end record cut short", EmfRecords().Rec(1, 8).Rec(14, 12, 4).Cut(4), {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::Bytes data = c.records.data;
    auto walk = c.records.wmf ? kit::metafile::RecordWalker::Wmf(data, 0) : kit::metafile::RecordWalker::Emf(data);
    std::vector<uint32_t> types;
    kit::metafile::Record rec;
    while (walk.Next(rec)) {
      types.push_back(rec.type);
      EXPECT_EQ(rec.Params().size(), rec.bytes.size() - (c.records.wmf ? 6 : 8));
    }
    EXPECT_EQ(types, c.types);
    EXPECT_FALSE(walk.Next(rec));
    EXPECT_EQ(walk.EndedEarly(), c.early);
  }
}

TEST(MetafileRecords, ParametersStayInsideTheirRecord) {
  const auto records = WmfRecords().Rec(0x0325, 8, 10);  // ten bytes: two 16-bit points and a half
  auto walk = kit::metafile::RecordWalker::Wmf(records.data, 0);
  kit::metafile::Record rec;
  ASSERT_TRUE(walk.Next(rec));
  kit::metafile::ParamReader r = rec.Reader();
  EXPECT_EQ(r.Points(3, true).size(), 2u);
  EXPECT_TRUE(r.ok());
  r.S32();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.S16(), 0);
  // Slices count from the start of the record.
  EXPECT_EQ(r.Slice(6, 10).size(), 10u);
  for (auto [offset, size] : {std::pair<uint64_t, uint64_t>{6, 11}, {17, 0}, {4, UINT64_MAX}, {UINT64_MAX, 2}})
    EXPECT_TRUE(r.Slice(offset, size).empty()) << offset << " + " << size;
}

TEST(MetafileText, StringsOfRecordsAndFaceNames) {
  using kit::metafile::FromUtf16;
  auto utf16 = [](std::vector<uint16_t> units, bool oddByte = false) {
    std::vector<uint8_t> b;
    for (uint16_t u : units) b.push_back(uint8_t(u)), b.push_back(uint8_t(u >> 8));
    if (oddByte) b.push_back('x');
    return FromUtf16(b);
  };
  EXPECT_EQ(utf16({'A', 0xD83D, 0xDE00}), U"A\U0001F600");
  EXPECT_EQ(utf16({0xD83D, 'A'}), (std::u32string{0xD83D, 'A'}));  // a lone high surrogate
  EXPECT_EQ(utf16({0xDE00, 0xD83D}), (std::u32string{0xDE00, 0xD83D}));
  EXPECT_EQ(utf16({'A'}, true), U"A");
  const uint8_t ansi[] = {'a', 0x80, 0x9F, 0xE9};
  EXPECT_EQ(kit::metafile::FromAnsi(ansi), U"a\u20AC\u0178\u00E9");
  EXPECT_EQ(kit::metafile::UntilNul(std::u32string(U"ab\0cd", 5)), U"ab");
  EXPECT_EQ(kit::metafile::Utf8(std::u32string{0xE9, 0xD800, 0x1F600}), "\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80");
  // Face names stop at the padding and keep only characters of the Basic Multilingual Plane.
  EXPECT_EQ(kit::metafile::FaceName(std::u32string(U"Ari\U0001F600al\0Times", 12)), "Arial");
  EXPECT_EQ(kit::metafile::FaceName(std::u32string{0xD800, 0xE9}), "\xC3\xA9");
}

// --- the shared corpus ----------------------------------------------------------------

TEST(MetafileCodec, CorpusMetafilesDecodeAndDraw) {
  REQUIRE_TESTDATA(root, "libwmf-examples");
  const auto files = testsupport::FilesWithExtensions(*root_root, {"wmf", "emf"});
  ASSERT_GE(files.size(), 40u);
  int decoded = 0, refused = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    const auto data = ReadAll(path);
    CKitImage img;
    const bool ok = img.Decode(data, kTypeWmf);
    const bool corrupted = path.string().find("corrupted") != std::string::npos;
    if (!ok) {
      EXPECT_TRUE(corrupted) << img.GetLastError();
      ++refused;
      continue;
    }
    ++decoded;
    EXPECT_LE(std::max(img.GetWidth(), img.GetHeight()), 4096u);
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeWmf), data, info).ok());
    EXPECT_EQ(info.width, img.GetWidth());
    EXPECT_EQ(info.height, img.GetHeight());
    // test-030 selects stock objects only; test-185 draws nothing but glyph-index text
    // (which needs the writer's font) in white boxes.
    if (!corrupted && path.filename() != "test-030.emf" && path.filename() != "test-185.emf") {
      const int ink = Ink(img, 0, 0, long(img.GetWidth()), long(img.GetHeight()));
      EXPECT_GT(ink, 0) << "nothing drawn";
    }
  }
  EXPECT_GT(decoded, 45);
  EXPECT_GE(refused, 1);  // the corrupted file that does not start with a header
}

// Every corpus file decodes without a warning; cut short, it is refused, reported, or (cut
// in bytes after its end record) drawn exactly as the whole file.
TEST(MetafileCodec, CorpusFilesCutShortAreReported) {
  REQUIRE_TESTDATA(root, "libwmf-examples");
  const auto files = testsupport::FilesWithExtensions(*root_root, {"wmf", "emf"});
  ASSERT_GE(files.size(), 40u);
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    const auto data = ReadAll(path);
    CKitImage whole;
    if (!whole.Decode(data, kTypeWmf)) continue;
    EXPECT_EQ(whole.GetWarning(), "");
    const std::string warning = kit::metafile::IsEmf(data) ? "EMF data ends early" : "WMF data ends early";
    for (size_t keep : {data.size() / 5, data.size() / 2, data.size() * 9 / 10, data.size() - 1}) {
      SCOPED_TRACE(keep);
      const std::vector<uint8_t> cut(data.begin(), data.begin() + std::ptrdiff_t(keep));
      CKitImage img;
      if (!img.Decode(cut, kTypeWmf)) continue;
      if (!img.GetWarning().empty()) {
        EXPECT_EQ(img.GetWarning(), warning);
        continue;
      }
      ASSERT_EQ(img.GetWidth(), whole.GetWidth());
      ASSERT_EQ(img.GetHeight(), whole.GetHeight());
      for (uint32_t y = 0; y < img.GetHeight(); ++y)
        ASSERT_EQ(std::memcmp(img.GetRow(y), whole.GetRow(y), img.GetWidth() * 3), 0) << "row " << y;
    }
  }
}

TEST(MetafileCodec, CorpusDrawingBesideItsWindowIsCentredLikeItsReference) {
  REQUIRE_TESTDATA(root, "pillow");
  // A circle whose points lie 256 units right of and below where its window and its EMF
  // twin put it; the reference rendering shows it centred and whole.
  CKitImage img;
  ASSERT_TRUE(img.Load((root / "drawing.wmf").string(), kTypeNone)) << img.GetLastError();
  ASSERT_EQ(img.GetWidth(), 110u);
  const auto box = InkBox(img);
  EXPECT_LE(std::abs(box[0] - (109 - box[2])), 2);
  EXPECT_LE(std::abs(box[1] - (109 - box[3])), 2);
  EXPECT_GE(box[2] - box[0], 100);
  EXPECT_GE(box[3] - box[1], 100);
}

TEST(MetafileCodec, CorpusSizesFollowTheFrame) {
  REQUIRE_TESTDATA(root, "libwmf-examples");
  struct Case {
    const char* file;
    uint32_t width, height;
  };
  // Placeable box / units per inch, the window extent of a standard WMF, the EMF frame.
  for (const Case& c : {Case{"libwmf-examples/examples/fulltest.wmf", 1056, 816},
                        Case{"libwmf-examples/examples/formula1.wmf", 222, 41},
                        Case{"dotnet-drawing-testdata/bitmaps/gdiwmfboundariesbug.wmf", 324, 252},
                        Case{"libwmf-examples/examples/p0000001.wmf", 4096, 1529},
                        Case{"pillow/drawing.wmf", 110, 110}}) {
    const fs::path path = *root_root / c.file;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(c.file);
    CKitImage img;
    ASSERT_TRUE(img.Load(path.string(), kTypeNone)) << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypeWmf);
    EXPECT_EQ(img.GetWidth(), c.width);
    EXPECT_EQ(img.GetHeight(), c.height);
  }
}

}  // namespace
