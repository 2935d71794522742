/*
 * Checks the GIF codec in both directions. The decoding tests write small animations in memory
 * with giflib's encoder, decode them frame by frame and compare the composed screen, turned into
 * letters, with hand-written pictures. A frame can be read by a fresh decode or through one reader
 * kept open for several reads, and both must give the same picture. The encoding tests send images
 * out and back in and, where giftopnm is installed, let it judge the file too. The last group
 * compares frames of a corpus on disk with reference renderings.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gif_lib.h>

#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LibpngRgba;
using testsupport::MaxDifference;
using testsupport::Rgba;
using testsupport::TempDir;
using testsupport::ToRgba;


using testsupport::ReadFileBytes;

// --- GIFs built with giflib's encoder ---------------------------------------------------

struct TestFrame {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height indices, top row first
  // GIF disposal mode, applied before the next frame is drawn: 0 unspecified, 1 leave in place, 2
  // clear to background, 3 restore what was there before.
  int disposal = 0;
  // Palette index that shows what lies beneath; -1 means the frame has none.
  int transparent = -1;
  std::vector<GifColorType> local;  // empty: the global table
  bool interlace = false;
};

// Output callback for giflib. UserData is the vector handed to EGifOpen, and returning n reports
// the whole buffer as written; a smaller count would make giflib fail the write.
int AppendBytes(GifFileType* gif, const GifByteType* buf, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), buf, buf + n);
  return n;
}

// Writes a whole GIF into memory: screen descriptor, then for each frame an optional control
// block, the image descriptor and the rows. Colour tables need a power of two of entries, since
// GifMakeMapObject returns null for other counts, and `pixels` must hold width * height indices,
// because rows are cut out of it without a check.
std::vector<uint8_t> BuildGif(int sw, int sh, const std::vector<GifColorType>& global,
                              const std::vector<TestFrame>& frames) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendBytes, &error);
  EXPECT_NE(gif, nullptr);
  // Selects GIF89a, the version that defines the control blocks written below.
  EGifSetGifVersion(gif, true);
  ColorMapObject* gmap = global.empty() ? nullptr : GifMakeMapObject(int(global.size()), global.data());
  EXPECT_NE(EGifPutScreenDesc(gif, sw, sh, 8, 0, gmap), GIF_ERROR);
  for (const TestFrame& f : frames) {
    // A frame with neither disposal nor transparency gets no control block at all, so the tests
    // also cover images that stand alone. When present, the block has to come before the image
    // descriptor, since it applies to the image that follows it.
    if (f.disposal || f.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = f.disposal;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EXPECT_NE(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_ERROR);
    }
    ColorMapObject* lmap = f.local.empty() ? nullptr : GifMakeMapObject(int(f.local.size()), f.local.data());
    // giflib keeps its copy of the previous image's local table and drops it without
    // freeing it when the next image has none.
    if (!lmap && gif->Image.ColorMap) {
      GifFreeMapObject(gif->Image.ColorMap);
      gif->Image.ColorMap = nullptr;
    }
    EXPECT_NE(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, lmap), GIF_ERROR);
    // EGifPutLine stores rows in the order it is given them, even for an interlaced image, so the
    // interlaced row order has to be made here. The passes start at rows 0, 4, 2 and 1 with steps
    // 8, 8, 4 and 2; a height of 5 gives 0, 4, 2, 1, 3.
    std::vector<int> order;
    if (f.interlace) {
      for (int start : {0, 4, 2, 1})
        for (int y = start; y < f.height; y += start == 0 ? 8 : start * 2) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      // Copied because EGifPutLine takes a pointer it may write through, while the frame is const.
      std::vector<uint8_t> row(f.pixels.begin() + y * f.width, f.pixels.begin() + (y + 1) * f.width);
      EXPECT_NE(EGifPutLine(gif, row.data(), f.width), GIF_ERROR);
    }
    // giflib made its own copy of the table, so this one is still ours to free; a null pointer is
    // accepted.
    GifFreeMapObject(lmap);
  }
  GifFreeMapObject(gmap);
  // Closing writes the trailer byte and releases `gif`, so `out` is a complete file only from here
  // on.
  EXPECT_NE(EGifCloseFile(gif, &error), GIF_ERROR);
  return out;
}

const GifColorType kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
// Indices 0..3 of the usual test table.
const std::vector<GifColorType> kTable{kBlack, kRed, kGreen, kBlue};

// Makes a frame one row high at the top of the screen, as wide as the number of indices given. The
// width has to be read before `pixels` is moved from.
TestFrame Row(uint16_t left, std::vector<uint8_t> pixels, int disposal = 0, int transparent = -1) {
  TestFrame f;
  f.left = left;
  f.width = uint16_t(pixels.size());
  f.height = 1;
  f.pixels = std::move(pixels);
  f.disposal = disposal;
  f.transparent = transparent;
  return f;
}

// The frame number is a setting of the image, so it must be set before Decode. This helper goes
// through CKitImage; kit::DecodeFrame, used further down, calls the codec directly.
bool DecodeFrame(const std::vector<uint8_t>& data, int frame, CKitImage& img) {
  img.SetFrame(frame);
  return img.Decode(data, kTypeGif);
}

// The pixels as letters: K black, R red, G green, B blue, W white, '.' transparent.
std::string Letters(const CKitImage& img) {
  // Rows are separated by '/', so a 4x2 red picture reads "RRRR/RRRR". Alpha is tested before
  // colour, so a transparent pixel gives '.' whatever colour is stored under it, and a colour
  // outside the five gives '?', which no expected string contains.
  const Rgba px = ToRgba(img);
  std::string s;
  for (uint32_t y = 0; y < px.height; ++y) {
    if (y) s += '/';
    for (uint32_t x = 0; x < px.width; ++x) {
      const uint8_t* p = px.at(x, y);
      const uint32_t c = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      s += p[3] == 0                ? '.'
           : c == 0                 ? 'K'
           : c == 0xFF0000          ? 'R'
           : c == 0x00FF00          ? 'G'
           : c == 0x0000FF          ? 'B'
           : c == 0xFFFFFF          ? 'W'
                                    : '?';
    }
  }
  return s;
}

// Reads the frames through one reader in several orders (forward, backward, skipping
// ahead, going back) and checks every read against the picture expected of that frame.
void ExpectReaderFrames(const std::vector<uint8_t>& gif, const std::vector<std::string>& expected) {
  // `expected` must hold one picture per frame to be read, as the count comes from it and not from
  // the file. The ASSERTs leave just this helper; the calling test carries on after a failure.
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::kGifCodec.open(gif, kit::ReadRequest{}, reader).ok());
  const int n = int(expected.size());
  // With three frames the order is 0 1 2, 2 1 0, 0 2, 2 2. It contains steps forward, steps back,
  // a skip over frame 1 and repeated reads of the same frame, so a picture left over from an
  // earlier read would show up as a mismatch.
  std::vector<int> order;
  for (int k = 0; k < n; ++k) order.push_back(k);
  for (int k = n - 1; k >= 0; --k) order.push_back(k);
  for (int k = 0; k < n; k += 2) order.push_back(k);
  order.push_back(n - 1);
  order.push_back(n - 1);
  for (int k : order) {
    CKitImage img;
    ASSERT_TRUE(reader->ReadFrame(k, img).ok()) << "frame " << k;
    EXPECT_EQ(Letters(img), expected[size_t(k)]) << "frame " << k << " through one reader";
  }
}

TEST(GifCodec, RegisteredWithSignature) {
  const kit::Codec* codec = kit::CodecForType(kTypeGif);
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec->name, "GIF");
  // The length comes from strlen, so "GIF8" reaches the sniffer as four bytes, too short for a
  // signature, and must be turned down without reading further.
  auto sniff = [&](const char* s) { return codec->sniff(kit::Bytes(reinterpret_cast<const uint8_t*>(s), strlen(s))); };
  EXPECT_TRUE(sniff("GIF87a...."));
  EXPECT_TRUE(sniff("GIF89a...."));
  EXPECT_FALSE(sniff("GIF90a...."));
  EXPECT_FALSE(sniff("GIF8"));
}

// Each case draws three one-row frames on a 4x1 screen and lists the expected picture
// after every frame.
TEST(GifCodec, CompositesFramesWithTheirDisposal) {
  // An expected picture shows the screen with that frame drawn and its own disposal not yet
  // applied. In the background case frame 1 gives "RGGR"; its two green pixels are cleared just
  // before frame 2 draws blue in column 3, hence "R..B".
  struct Case {
    const char* name;
    std::vector<TestFrame> frames;
    std::vector<std::string> expected;
  } cases[] = {
      {"unspecified keeps the picture under a partial frame",
       {Row(0, {1, 1, 1, 1}), Row(1, {2, 2}), Row(3, {3})},
       {"RRRR", "RGGR", "RGGB"}},
      {"leave in place",
       {Row(0, {1, 1, 1, 1}, 1), Row(1, {2, 2}, 1), Row(3, {3}, 1)},
       {"RRRR", "RGGR", "RGGB"}},
      {"restore to background clears the frame's rectangle only",
       {Row(0, {1, 1, 1, 1}, 1), Row(1, {2, 2}, 2), Row(3, {3})},
       {"RRRR", "RGGR", "R..B"}},
      {"restore to previous puts back what the frame covered",
       {Row(0, {1, 1, 1, 1}, 1), Row(1, {2, 2}, 3), Row(3, {3})},
       {"RRRR", "RGGR", "RRRB"}},
      {"restore to previous twice in a row",
       {Row(0, {1, 1, 1, 1}, 1), Row(1, {2, 2}, 3), Row(2, {3, 3}, 3)},
       {"RRRR", "RGGR", "RRBB"}},
      {"restore to previous on the first frame leaves the empty screen",
       {Row(0, {1, 1}, 3), Row(2, {2, 2}), Row(0, {3})},
       {"RR..", "..GG", "B.GG"}},
      {"transparent pixels show what is beneath",
       {Row(0, {1, 1, 1, 1}), Row(0, {0, 2, 0, 3}, 0, 0), Row(0, {2, 0, 0, 0}, 0, 0)},
       {"RRRR", "RGRB", "GGRB"}},
      {"restore to background of a transparent frame clears its whole rectangle",
       {Row(0, {1, 1, 1, 1}, 1), Row(1, {0, 2}, 2, 0), Row(3, {3})},
       {"RRRR", "RRGR", "R..B"}},
      {"frames are clipped to the screen; one wholly outside draws nothing",
       {Row(1, {1, 1}), Row(3, {2, 3, 2}), Row(9, {3})},
       {".RR.", ".RRG", ".RRG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gif = BuildGif(4, 1, kTable, c.frames);
    for (size_t k = 0; k < c.expected.size(); ++k) {
      // A new image per frame, so frame k is decoded with nothing remembered from the reads before
      // it. ExpectReaderFrames then repeats the pictures with one reader.
      CKitImage img;
      ASSERT_TRUE(DecodeFrame(gif, int(k), img)) << img.GetLastError();
      EXPECT_EQ(Letters(img), c.expected[k]) << "frame " << k;
      EXPECT_EQ(img.GetNumFrames(), 3);
      EXPECT_EQ(img.GetBpp(), 4u);  // one four-colour table: stays a palette image
      EXPECT_EQ(img.GetType(), kTypeGif);
    }
    ExpectReaderFrames(gif, c.expected);
  }
}

TEST(GifCodec, FrameIndexOutsideTheFileFails) {
  const auto gif = BuildGif(4, 1, kTable, {Row(0, {1, 1, 1, 1}), Row(0, {2})});
  // With two frames the valid indices are 0 and 1. The first index past the end, one further on
  // and a negative one must each fail, leave no image and mention the frame in the message.
  for (int k : {2, 3, -1}) {
    CKitImage img;
    EXPECT_FALSE(DecodeFrame(gif, k, img)) << k;
    EXPECT_FALSE(img.IsValid());
    EXPECT_NE(img.GetLastError().find("frame"), std::string::npos) << img.GetLastError();
  }
  // Probing reports the count and size that decoding uses. The depth is 4 because a four-colour
  // table does not fit 1 bit and 4 is the next palette depth.
  kit::ImageInfo probe;
  ASSERT_TRUE(kit::Probe(kit::kGifCodec, gif, probe).ok());
  EXPECT_EQ(probe.frames, 2);
  EXPECT_EQ(probe.width, 4u);
  EXPECT_EQ(probe.bpp, 4u);

  // A single image is one frame, so that "all frames" of it means that image.
  CKitImage single;
  ASSERT_TRUE(DecodeFrame(BuildGif(1, 1, kTable, {Row(0, {1})}), 0, single));
  EXPECT_EQ(single.GetNumFrames(), 1);
}

TEST(GifCodec, TransparentIndexIsKept) {
  struct Case {
    std::vector<uint8_t> pixels;
    int transparent;
    int expectIndex;
    std::string letters;
  } cases[] = {
      {{2, 1}, 2, 2, ".R"},
      {{1, 1}, 3, 3, "RR"},    // declared but unused: still the file's transparent index
      {{1, 3}, -1, -1, "RB"},
  };
  for (const Case& c : cases) {
    CKitImage img;
    // The third case passes -1, so no control block is written and the image must report no
    // transparent index. In the first, index 2 is the hole and index 1 stays red, hence ".R".
    ASSERT_TRUE(DecodeFrame(BuildGif(2, 1, kTable, {Row(0, c.pixels, 0, c.transparent)}), 0, img));
    EXPECT_EQ(img.GetTransIndex(), c.expectIndex);
    EXPECT_EQ(Letters(img), c.letters);
    EXPECT_EQ(img.GetBpp(), 4u);
  }
}

TEST(GifCodec, DepthFollowsTheColourTable) {
  // Tables of 2 colours give 1 bit, 4 and 16 give 4 bits, 32 and 256 give 8 bits. The palette is
  // filled up to the full size of the depth, so a 4-colour table reports 16 colours. The last
  // pixel uses the highest index, n - 1, to show that the depth really holds it.
  for (size_t n : {2u, 4u, 16u, 32u, 256u}) {
    std::vector<GifColorType> table(n, kWhite);
    CKitImage img;
    ASSERT_TRUE(DecodeFrame(BuildGif(3, 1, table, {Row(0, {0, 1, uint8_t(n - 1)})}), 0, img));
    EXPECT_EQ(img.GetBpp(), n <= 2 ? 1u : n <= 16 ? 4u : 8u) << n;
    EXPECT_EQ(img.GetNumColors(), 1u << img.GetBpp());
    EXPECT_EQ(img.GetTransIndex(), -1);
  }
  // A two-colour picture with a hole needs a third index for transparent.
  CKitImage holed;
  ASSERT_TRUE(DecodeFrame(BuildGif(3, 1, {kRed, kGreen}, {Row(0, {0, 1})}), 0, holed));
  EXPECT_EQ(Letters(holed), "RG.");
  EXPECT_EQ(holed.GetBpp(), 4u);
  // The table occupies indices 0 and 1, so the uncovered third pixel takes index 2, the first free
  // one.
  EXPECT_EQ(holed.GetTransIndex(), 2);
}

TEST(GifCodec, DifferentColourTablesGiveTrueColour) {
  // Index 1 is white in this local table but red in the global one, so no single one of the two
  // tables can show both frames. Frame 0 paints columns 0 to 2 red, frame 1 puts white and black
  // on columns 1 and 2, and column 3 stays uncovered: "RWK.".
  TestFrame local = Row(1, {1, 0});
  local.local = {kBlack, kWhite};
  const auto gif = BuildGif(4, 1, kTable, {Row(0, {1, 1, 1}, 1), local});
  CKitImage first, second;
  ASSERT_TRUE(DecodeFrame(gif, 0, first));
  EXPECT_EQ(first.GetBpp(), 4u);
  ASSERT_TRUE(DecodeFrame(gif, 1, second));
  EXPECT_EQ(second.GetBpp(), 24u);
  EXPECT_EQ(Letters(second), "RWK.");
  // A true colour image has no index to spare for holes, so a key colour marks them. It must
  // differ from each colour that was drawn, or visible pixels would vanish with the hole.
  ASSERT_TRUE(second.HasTransColor());
  const RGBQuad key = second.GetTransColor();
  for (RGBQuad used : {MakeRGB(255, 0, 0), MakeRGB(255, 255, 255), MakeRGB(0, 0, 0)})
    EXPECT_FALSE(key.r == used.r && key.g == used.g && key.b == used.b);
  EXPECT_EQ(second.GetPixelColor(3, 0, false).r, key.r);

  // A local table equal to the global one keeps the palette.
  TestFrame same = Row(1, {3});
  same.local = kTable;
  CKitImage img;
  ASSERT_TRUE(DecodeFrame(BuildGif(2, 1, kTable, {Row(0, {1, 1}), same}), 1, img));
  EXPECT_EQ(img.GetBpp(), 4u);
  EXPECT_EQ(Letters(img), "RB");
}

TEST(GifCodec, InterlacedFramesAreDeinterlaced) {
  // The heights pick out how the passes fill up: 1 leaves rows for the first pass alone, 2 leaves
  // the second and third empty, 5 is the first to reach row 4, and 9 and 17 give the first pass
  // two and three rows.
  for (uint16_t h : {1, 2, 5, 9, 17}) {
    TestFrame f;
    f.width = 2;
    f.height = h;
    // i / 2 is the row in a picture two pixels wide, so row y is filled with index y % 4 and
    // neighbouring rows differ. Rows left in file order then change the letters.
    for (int i = 0; i < 2 * h; ++i) f.pixels.push_back(uint8_t((i / 2) % 4));
    TestFrame g = f;
    g.interlace = true;
    CKitImage plain, interlaced;
    ASSERT_TRUE(DecodeFrame(BuildGif(2, h, kTable, {f}), 0, plain));
    ASSERT_TRUE(DecodeFrame(BuildGif(2, h, kTable, {g}), 0, interlaced));
    EXPECT_EQ(Letters(interlaced), Letters(plain)) << h;
  }
}

TEST(GifCodec, HostileSizesAndCountsAreBounded) {
  // Screen 65535 x 65535, one 1x1 image: refused before any pixel buffer is made.
  std::vector<uint8_t> huge = BuildGif(65535, 65535, kTable, {Row(0, {1})});
  CKitImage img;
  // The limit can be set on the image or in the request, and both ways are tried. A screen of
  // 65535 x 65535 has about 4.29 billion pixels, far beyond 64 MiB even at 4 bits each. The direct
  // call also shows the status code, TooLarge.
  img.SetMaxPixelBytes(64u << 20);
  EXPECT_FALSE(img.Decode(huge, kTypeGif));
  kit::ReadRequest request;
  request.maxPixelBytes = 64u << 20;
  EXPECT_EQ(kit::DecodeFrame(kit::kGifCodec, huge, request, img).code, kit::StatusCode::TooLarge);

  // Frames after the ten thousandth are ignored.
  std::vector<TestFrame> many(10005, Row(0, {1}));
  const auto gif = BuildGif(1, 1, kTable, many);
  kit::ImageInfo probe;
  ASSERT_TRUE(kit::Probe(kit::kGifCodec, gif, probe).ok());
  EXPECT_EQ(probe.frames, 10000);
  // Index 9999 is the last of the ten thousand frames that count; index 10000 is present in the
  // file but must be treated as outside it.
  EXPECT_TRUE(DecodeFrame(gif, 9999, img));
  EXPECT_FALSE(DecodeFrame(gif, 10000, img));

  // Every truncation of an animation either decodes or fails cleanly.
  const auto anim = BuildGif(4, 3, kTable, {Row(0, {1, 1, 1, 1}, 2), Row(1, {2, 2}, 3), Row(0, {3})});
  for (size_t n = 0; n < anim.size(); ++n) {
    std::vector<uint8_t> cut(anim.begin(), anim.begin() + n);
    // Frame 0 becomes readable at a shorter cut than frame 2, which depends on the disposal of
    // both frames before it. A decode that succeeds must still report the width of the full
    // screen.
    for (int k : {0, 2}) {
      CKitImage part;
      if (DecodeFrame(cut, k, part)) {
        EXPECT_EQ(part.GetWidth(), 4u);
      }
    }
  }
}

// Offsets of the image descriptors of a well-formed file.
std::vector<size_t> ImageDescriptors(const std::vector<uint8_t>& gif) {
  std::vector<size_t> found;
  // The header is 6 bytes of signature and 7 of screen descriptor. Bit 7 of byte 10 says whether a
  // global table follows, and its low three bits n give 2^(n+1) entries of three bytes. For kTable
  // n is 1, so the table takes 3 << 2 = 12 bytes and the first block starts at 25.
  size_t p = 13 + ((gif[10] & 0x80) ? 3u << ((gif[10] & 7) + 1) : 0);
  // Data comes as sub-blocks, each led by its length, up to one of length zero. The final step
  // moves past that zero byte.
  auto skipBlocks = [&] {
    while (p < gif.size() && gif[p]) p += gif[p] + 1u;
    ++p;
  };
  // 0x3B is the trailer that ends the file.
  while (p < gif.size() && gif[p] != 0x3B) {
    // 0x21 starts an extension; the two bytes skipped are this marker and the label, after which
    // its sub-blocks follow.
    if (gif[p] == 0x21) {
      p += 2;
      skipBlocks();
    } else {
      // Whatever is not an extension or the trailer is taken as an image, without checking its
      // marker, so a damaged file would give wrong offsets. The step covers the 10-byte
      // descriptor, the local table if byte 9 announces one, and the byte with the minimum code
      // size.
      found.push_back(p);
      p += 10 + ((gif[p + 9] & 0x80) ? 3u << ((gif[p + 9] & 7) + 1) : 0) + 1;
      skipBlocks();
    }
  }
  return found;
}

TEST(GifCodec, DamagedFrameKeepsItsRowsAndLaterFramesFollow) {
  TestFrame full;
  full.width = 4;
  full.height = 2;
  full.pixels.assign(8, 1);
  full.disposal = 1;
  auto gif = BuildGif(4, 2, kTable, {full, Row(1, {2, 2}), Row(3, {3})});
  // Frame 1 claims two rows but its data holds one.
  const size_t desc = ImageDescriptors(gif).at(1);
  // In a descriptor the marker is byte 0, then left, top, width and height follow as two
  // little-endian bytes each, so byte 7 is the low byte of the height. The encoded data still
  // holds the two pixels of one row.
  gif[desc + 7] = 2;
  // The missing second row of frame 1 leaves the red of frame 0 in place. Frame 2 is drawn on top
  // of that result, so the damage does not stop the animation.
  const std::vector<std::string> expected{"RRRR/RRRR", "RGGR/RRRR", "RGGB/RRRR"};
  for (int k = 0; k < 3; ++k) {
    CKitImage img;
    ASSERT_TRUE(DecodeFrame(gif, k, img)) << img.GetLastError();
    EXPECT_EQ(Letters(img), expected[size_t(k)]);
    EXPECT_EQ(img.GetNumFrames(), 3);
    // Every picture that shows the broken frame says so.
    EXPECT_EQ(img.GetWarning(), k == 0 ? "" : "GIF data is damaged") << k;
  }
  ExpectReaderFrames(gif, expected);
}

TEST(GifCodec, FileCutInsideItsLastFrameKeepsTheRowsItHas) {
  // Noise, so that the last frame's data spans many sub-blocks.
  TestFrame first = Row(0, {1, 1, 1, 1});
  TestFrame last;
  last.width = 64;
  last.height = 64;
  // A fixed seed gives the same noise on every run. Bits 16 and 17 of the state are used as the
  // index, which keeps it within the four colours of kTable.
  uint32_t seed = 7;
  for (int i = 0; i < 64 * 64; ++i) {
    seed = seed * 1103515245u + 12345u;
    last.pixels.push_back(uint8_t(seed >> 16 & 3));
  }
  const auto whole = BuildGif(64, 64, kTable, {first, last});
  const size_t desc = ImageDescriptors(whole).at(1);
  // Cuts halfway between the second descriptor and the end of the file, so the descriptor is
  // complete and the pixel data breaks off. The frame therefore still counts, and GetNumFrames
  // stays 2.
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(desc + (whole.size() - desc) / 2));

  CKitImage clean, broken, before;
  ASSERT_TRUE(DecodeFrame(whole, 1, clean));
  EXPECT_EQ(clean.GetWarning(), "");
  ASSERT_TRUE(DecodeFrame(cut, 1, broken)) << broken.GetLastError();
  EXPECT_EQ(broken.GetWarning(), "GIF data is damaged");
  EXPECT_EQ(broken.GetNumFrames(), 2);
  // The top rows came through; the bottom ones show what was there before.
  const Rgba c = ToRgba(clean), b = ToRgba(broken);
  // Compares the first eight rows: 64 pixels of 4 bytes each, times 8.
  EXPECT_EQ(std::memcmp(c.at(0, 0), b.at(0, 0), 64 * 4 * 8), 0);
  // Frame 0 covers nothing but part of row 0, so a missing row 63 has to be transparent.
  EXPECT_EQ(b.at(0, 63)[3], 0);
  // Frame 0 ends before the cut, so it must decode without the warning.
  ASSERT_TRUE(DecodeFrame(cut, 0, before));
  EXPECT_EQ(before.GetWarning(), "");
}

TEST(GifCodec, ReaderKeepsTheCanvasAsAFreshDecodeWouldHaveIt) {
  // Frame 0 uses all 256 indices and leaves a hole, so only colours can show it; frame 1
  // covers the screen and is an indexed picture again. Reading frame 0 first must not
  // change how frame 1 comes out.
  std::vector<GifColorType> table(256);
  // The red value equals the index, so the 256 entries are all different colours and none can be
  // merged to free an index.
  for (int i = 0; i < 256; ++i) table[size_t(i)] = GifColorType{uint8_t(i), uint8_t(255 - i), 7};
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  // The screen is 257 wide and frame 0 fills 256 pixels with 256 different indices. The uncovered
  // last column would need a 257th index, which 8 bits cannot hold, so that frame must come out at
  // 24 bits. Frame 1 covers the full width with index 5 and fits a palette again.
  const auto gif = BuildGif(257, 1, table, {Row(0, all), Row(0, std::vector<uint8_t>(257, 5))});
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::kGifCodec.open(gif, kit::ReadRequest{}, reader).ok());
  CKitImage first, second, fresh;
  ASSERT_TRUE(reader->ReadFrame(0, first).ok());
  EXPECT_EQ(first.GetBpp(), 24u);
  ASSERT_TRUE(reader->ReadFrame(1, second).ok());
  ASSERT_TRUE(DecodeFrame(gif, 1, fresh));
  EXPECT_EQ(fresh.GetBpp(), 8u);
  EXPECT_EQ(second.GetBpp(), fresh.GetBpp());
  EXPECT_EQ(MaxDifference(ToRgba(second), ToRgba(fresh)), 0);

  // Colour tables that differ: frame 1 turns the canvas to colours for every later frame.
  TestFrame local = Row(1, {1, 0});
  local.local = {kBlack, kWhite};
  // Frame 2 adds blue in column 0 and leaves frame 1's white and black alone: "BWK.". Its own
  // disposal 2 must not affect its own picture.
  ExpectReaderFrames(BuildGif(4, 1, kTable, {Row(0, {1, 1, 1}, 1), local, Row(0, {3}, 2)}), {"RRR.", "RWK.", "BWK."});
}

TEST(GifCodec, ReaderInfoAndCancel) {
  const auto opaque = BuildGif(4, 1, kTable, {Row(0, {1, 1, 1, 1}), Row(0, {2})});
  const auto holed = BuildGif(4, 1, kTable, {Row(0, {1, 1, 1, 1}), Row(0, {2, 0}, 0, 0), Row(0, {3})});
  for (const auto* gif : {&opaque, &holed}) {
    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(kit::kGifCodec.open(*gif, kit::ReadRequest{}, reader).ok());
    const kit::ImageInfo& info = reader->Info();
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.height, 1u);
    EXPECT_EQ(info.bpp, 4u);
    EXPECT_EQ(info.frames, gif == &holed ? 3 : 2);
    // Alpha follows the declared transparent index and not the composed pixels: frame 0 of `holed`
    // covers the whole screen, so none of its pictures has a hole, yet alpha is reported.
    EXPECT_EQ(info.alpha, gif == &holed);
  }

  std::atomic<bool> cancel{false};
  kit::ReadRequest request;
  // The reader looks at the flag again on later reads, as raising it after open stops the next
  // ReadFrame. The flag therefore has to outlive the reader; declared first, it is destroyed last.
  request.cancel = &cancel;
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::kGifCodec.open(holed, request, reader).ok());
  CKitImage img;
  ASSERT_TRUE(reader->ReadFrame(0, img).ok());
  cancel = true;
  EXPECT_EQ(reader->ReadFrame(1, img).code, kit::StatusCode::Cancelled);
  // Cancelling does not use up the reader: with the flag lowered it goes on working.
  cancel = false;
  // A cancelled read leaves no half-drawn canvas behind.
  ASSERT_TRUE(reader->ReadFrame(2, img).ok());
  // Frame 0 is all red, frame 1 draws green in column 0 and a transparent pixel in column 1, and
  // frame 2 covers the green with blue.
  EXPECT_EQ(Letters(img), "BRRR");
}

// --- encoding ---------------------------------------------------------------------------

CKitImage PaletteImage(uint32_t bpp, uint32_t w, uint32_t h) {
  // Works for palette depths up to 8 bits, as indices are stored in a byte. The fixed seed makes
  // two calls with the same arguments return the same picture.
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  std::vector<RGBQuad> pal;
  // The products wrap at 256. Because 37 is odd, the red values of up to 256 entries are all
  // different, so no two palette entries share a colour and a swapped index shows as a wrong
  // colour.
  for (uint32_t i = 0; i < (1u << bpp); ++i) pal.push_back(MakeRGB(uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 101)));
  img.SetPalette(pal);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      img.SetPixelIndex(long(x), long(y), uint8_t((seed >> 16) % (1u << bpp)));
    }
  return img;
}

// giftopnm, an independent decoder, shows the encoded file with the expected colours.
void ExpectGiftopnmShows(const std::vector<uint8_t>& gif, const Rgba& expected) {
  // Without the program this check passes silently; the round trip through our own decoder is then
  // the only test of the file.
  if (!testsupport::HaveProgram("giftopnm")) return;
  TempDir dir;
  const std::string path = dir.file("t.gif");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // giftopnm opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
  std::vector<uint8_t> pnm;
  ASSERT_TRUE(testsupport::RunCapture("giftopnm '" + path + "' 2>/dev/null", pnm));
  const auto other = testsupport::ReadPnm(pnm);
  ASSERT_TRUE(other);
  EXPECT_EQ(MaxDifference(*other, expected, false, false), 0);
}

TEST(GifCodec, PaletteImagesRoundTrip) {
  for (uint32_t bpp : {1u, 4u, 8u}) {
    SCOPED_TRACE(bpp);
    // A width of 37 is neither a multiple of 8 nor even, so rows at 1 and 4 bits end inside a
    // byte.
    CKitImage src = PaletteImage(bpp, 37, 5);
    // Set at one depth only, so the loop checks both that an index survives and that an image
    // without one does not gain it.
    if (bpp == 8) src.SetTransIndex(7);
    std::vector<uint8_t> gif;
    ASSERT_TRUE(src.Encode(gif, kTypeGif)) << src.GetLastError();

    CKitImage back;
    ASSERT_TRUE(back.Decode(gif, kTypeGif));
    EXPECT_EQ(back.GetBpp(), bpp);
    EXPECT_EQ(back.GetPalette(), src.GetPalette());
    EXPECT_EQ(back.GetTransIndex(), src.GetTransIndex());
    EXPECT_EQ(back.GetNumFrames(), 1);
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 37; ++x) ASSERT_EQ(back.GetPixelIndex(x, y), src.GetPixelIndex(x, y));

    ExpectGiftopnmShows(gif, ToRgba(src));
  }
}

TEST(GifCodec, TrueColourIsReducedToAColourCube) {
  CKitImage src;
  ASSERT_TRUE(src.Create(64, 64, 24));
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) src.SetPixelColor(x, y, MakeRGB(uint8_t(x * 4), uint8_t(y * 4), uint8_t((x + y) * 2)));
  // The gradient's red and green are multiples of 4, so no other pixel has this colour and just
  // (5, 5) becomes transparent.
  src.SetPixelColor(5, 5, MakeRGB(1, 2, 3));
  src.SetTransColor(MakeRGB(1, 2, 3));
  std::vector<uint8_t> gif;
  ASSERT_TRUE(src.Encode(gif, kTypeGif)) << src.GetLastError();
  CKitImage back;
  ASSERT_TRUE(back.Decode(gif, kTypeGif));
  EXPECT_EQ(back.GetBpp(), 8u);
  // Half a cube step at most: 255/5/2 for red and blue, 255/6/2 for green.
  EXPECT_LE(MaxDifference(ToRgba(back), ToRgba(src)), 26);
  // The marked pixel must be a hole while its neighbour stays opaque, although colours are being
  // rounded to the cube.
  EXPECT_EQ(ToRgba(back).at(5, 5)[3], 0);
  EXPECT_EQ(ToRgba(back).at(6, 5)[3], 255);
  // Compared with the decoded image and not the source, since the reduction has already changed
  // the colours; the two decoders must agree exactly on the file.
  ExpectGiftopnmShows(gif, ToRgba(back));
}

// A GIF keeps transparency as its transparent index: pixels whose alpha is below one half,
// or of the image's transparent index or colour, are transparent when read back, and every
// other pixel keeps its colour (up to `tolerance`).
TEST(GifCodec, AlphaBecomesTheTransparentIndex) {
  struct Case {
    std::string name;
    CKitImage image;
    int tolerance;
  };
  // Takes the image by value and returns it with alpha spread over the whole 0 to 255 range.
  // Pixels (0, 0) and (1, 0) are then set to 127 and 128, the two sides of the one-half limit: the
  // first must be hidden, the second visible.
  auto withAlpha = [](CKitImage img) {
    EXPECT_TRUE(img.AlphaCreate());
    for (uint32_t y = 0; y < img.GetHeight(); ++y)
      for (uint32_t x = 0; x < img.GetWidth(); ++x) img.AlphaSet(long(x), long(y), uint8_t((x * 37 + y * 11) % 256));
    img.AlphaSet(0, 0, 127);
    img.AlphaSet(1, 0, 128);
    return img;
  };
  std::vector<Case> cases;
  cases.push_back({"4-bit palette, every entry visible: one past the palette", withAlpha(PaletteImage(4, 37, 9)), 0});
  {
    CKitImage img = withAlpha(PaletteImage(8, 37, 9));
    // Two sources of transparency at once: pixels of index 3 must be hidden even where their alpha
    // is high.
    img.SetTransIndex(3);
    cases.push_back({"8-bit palette with a transparent index", img, 0});
  }
  {
    // All 256 grey levels visible: the least used one gives way to a neighbour.
    CKitImage img;
    ASSERT_TRUE(img.Create(40, 20, 8));
    // 800 is 3 * 256 + 32, so indices 0 to 31 appear four times and the rest three times.
    for (uint32_t i = 0; i < 800; ++i) img.SetPixelIndex(long(i % 40), long(i / 40), uint8_t(i % 256));
    // Index 100 is left with one pixel (at 20, 2), every other index with three or more.
    img.SetPixelIndex(36, 8, 0);
    // Index 100 falls on i = 100, 356 and 612, that is (20, 2), (36, 8) and (12, 15); overwriting
    // the last two leaves the first.
    img.SetPixelIndex(12, 15, 0);
    ASSERT_TRUE(img.AlphaCreate());
    // These ten pixels are i = 790 to 799, with indices 22 to 31, which appear four times. Hiding
    // one of each makes transparency necessary while all 256 entries stay visible elsewhere.
    for (uint32_t x = 30; x < 40; ++x) img.AlphaSet(long(x), 19, 0);
    cases.push_back({"8-bit palette using all 256 entries", img, 1});
  }
  {
    CKitImage img = withAlpha(PaletteImage(8, 37, 9));
    ASSERT_TRUE(img.IncreaseBpp(24));
    cases.push_back({"true colour with alpha", img, 26});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> gif;
    ASSERT_TRUE(c.image.Encode(gif, kTypeGif)) << c.image.GetLastError();
    CKitImage back;
    ASSERT_TRUE(back.Decode(gif, kTypeGif));
    // Each case hides at least one pixel, so a missing transparent index means the alpha was lost.
    ASSERT_GE(back.GetTransIndex(), 0);
    const Rgba src = ToRgba(c.image), got = ToRgba(back);
    for (uint32_t y = 0; y < src.height; ++y)
      for (uint32_t x = 0; x < src.width; ++x) {
        const uint8_t* s = src.at(x, y);
        const uint8_t* g = got.at(x, y);
        // Recomputes from the source which pixels should be hidden. The index is looked at only
        // for palette images; at 24 bits alpha alone decides.
        const bool hidden = s[3] < 128 ||
                            (c.image.GetBpp() <= 8 && c.image.GetPixelIndex(long(x), long(y)) == c.image.GetTransIndex());
        ASSERT_EQ(g[3], hidden ? 0 : 255) << x << "," << y;
        // A transparent index stores no colour of the pixel it replaces, so there is nothing to
        // compare.
        if (hidden) continue;
        for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(int(s[k]) - int(g[k])), c.tolerance) << x << "," << y;
      }
  }
}

TEST(GifCodec, EncoderRefusesWhatGifCannotHold) {
  CKitImage wide;
  // GIF stores width and height in 16 bits, so 65535 is the limit. The refusal must also leave the
  // output buffer empty.
  ASSERT_TRUE(wide.Create(70000, 1, 8));
  std::vector<uint8_t> out;
  EXPECT_FALSE(wide.Encode(out, kTypeGif));
  EXPECT_TRUE(out.empty());
}

// --- shared test images -----------------------------------------------------------------

std::optional<Rgba> ReadRaw(const fs::path& path, uint32_t w, uint32_t h, int channels) {
  const auto bytes = ReadFileBytes(path);
  // Raw files carry no header, so the byte count is the one check that size and channel number fit
  // the data.
  if (bytes.size() != size_t(w) * h * channels) return std::nullopt;
  Rgba out;
  out.width = w;
  out.height = h;
  // Starting from 255 makes three-channel data opaque; with four channels the file's own alpha
  // overwrites it.
  out.px.resize(size_t(w) * h * 4, 255);
  for (size_t i = 0; i < size_t(w) * h; ++i) std::copy_n(&bytes[i * channels], channels, &out.px[i * 4]);
  return out;
}

// Decodes frame k of a file and compares it with the reference; a message on mismatch.
std::string CompareFrame(const fs::path& gif, int k, const std::optional<Rgba>& ref, bool compareAlpha = true) {
  // An empty string means a match. Returning text lets the caller compare with "" and see the
  // reason in the failure output.
  if (!ref) return "no reference";
  CKitImage img;
  img.SetFrame(k);
  if (!img.Load(gif.string(), kTypeGif)) return "load failed: " + img.GetLastError();
  const int diff = MaxDifference(ToRgba(img), *ref, compareAlpha, true);
  if (diff != 0) return "difference " + std::to_string(diff);
  return "";
}

// Reads an ini-like file into one flat map with "section.key" names: "input = a.gif" under
// "[config]" becomes "config.input" with value "a.gif". Comment lines and lines without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadConf(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    values[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return values;
}

TEST(GifCodecSuites, PygifFramesMatchTheirRenderings) {
  REQUIRE_TESTDATA(dir, "pygif-gif-test-suite");
  // Files that giflib refuses although the suite expects a picture.
  const std::map<std::string, std::string> refused = {
      {"no-data", "no image in the file"},
      {"image-zero-width", "image descriptor without data"},
      {"image-zero-height", "image descriptor without data"},
      {"image-zero-size", "image descriptor without data"},
      {"max-codes", "minimum code size above 8"},
  };
  std::ifstream list(dir / "TESTS");
  std::string name;
  int compared = 0;
  while (list >> name) {
    SCOPED_TRACE(name);
    const auto conf = ReadConf(dir / (name + ".conf"));
    // `at` throws if the key is missing, which fails the test instead of comparing against
    // nothing.
    const fs::path gif = dir / conf.at("config.input");
    std::vector<std::string> frames;
    // The value is a comma-separated list of section names; each section's "pixels" entry names
    // the raw RGBA file of one frame.
    std::stringstream ss(conf.count("config.frames") ? conf.at("config.frames") : "");
    for (std::string f; std::getline(ss, f, ',');)
      if (!f.empty()) frames.push_back(f);
    if (frames.empty()) {  // no picture expected: refused or decoded, never a crash
      CKitImage img;
      img.Load(gif.string(), kTypeGif);
      continue;
    }
    const uint32_t w = uint32_t(std::stoul(conf.at("config.width"))), h = uint32_t(std::stoul(conf.at("config.height")));
    if (refused.count(name)) {
      CKitImage img;
      // The refusal is asserted, so a change in what giflib accepts shows up here and the list can
      // be kept current.
      EXPECT_FALSE(img.Load(gif.string(), kTypeGif));
      continue;
    }
    // Every image is a frame for us; the suite merges an image without a control block
    // into the frame before it. Where that makes the counts differ, the final pictures
    // must still agree.
    kit::ImageInfo probe;
    ASSERT_TRUE(kit::Probe(kit::kGifCodec, ReadFileBytes(gif), probe).ok());
    const bool merged = size_t(probe.frames) != frames.size();
    // If the suite lists 2 frames and the file has 3 images, k starts at 1 and our frame 2 is
    // compared with the suite's last picture. With equal counts, each frame is compared with its
    // own.
    for (size_t k = merged ? frames.size() - 1 : 0; k < frames.size(); ++k) {
      const auto ref = ReadRaw(dir / conf.at(frames[k] + ".pixels"), w, h, 4);
      EXPECT_EQ(CompareFrame(gif, merged ? probe.frames - 1 : int(k), ref), "") << "frame " << k;
      ++compared;
    }
  }
  // Guards against a run that passes because the list was empty or its files were not compared.
  EXPECT_GT(compared, 50);
}

TEST(GifCodecSuites, PeterdnFramesMatchTheirRenderings) {
  REQUIRE_TESTDATA(dir, "peterdn-gif-test-suite");
  int compared = 0;
  for (const fs::path& gif : testsupport::FilesWithExtensions(dir / "gifs", {"gif"})) {
    const std::string stem = gif.stem().string();
    SCOPED_TRACE(stem);
    std::vector<fs::path> refs;
    // A rendering is named either after the GIF alone or with "-0", "-1" and so on. The numbered
    // ones are collected up to the first gap, and the position in `refs` is the frame number.
    if (fs::exists(dir / "gifs/frames" / (stem + ".png"))) refs.push_back(dir / "gifs/frames" / (stem + ".png"));
    for (int k = 0; fs::exists(dir / "gifs/frames" / (stem + "-" + std::to_string(k) + ".png")); ++k)
      refs.push_back(dir / "gifs/frames" / (stem + "-" + std::to_string(k) + ".png"));
    for (size_t k = 0; k < refs.size(); ++k) {
      EXPECT_EQ(CompareFrame(gif, int(k), LibpngRgba(refs[k])), "") << "frame " << k;
      ++compared;
    }
  }
  EXPECT_GT(compared, 40);
}

TEST(GifCodecSuites, FirstFramesMatchReferencePictures) {
  REQUIRE_TESTDATA(root, ".");
  struct Ref {
    const char* gif;
    int frame;
    const char* png;
  } refs[] = {
      {"image-rs/images/gif/simple/alpha_gif_a.gif", 0, "image-rs/reference/gif/simple/alpha_gif_a.gif.png"},
      {"image-rs/images/gif/simple/sample_1.gif", 0, "image-rs/reference/gif/simple/sample_1.gif.png"},
      {"image-rs/images/gif/simple/issue_1455_oversized.gif", 0, "image-rs/reference/gif/simple/issue_1455_oversized.gif.png"},
      {"image-rs/images/gif/anim/oob.gif", 0, "image-rs/reference/gif/anim/oob.gif.png"},
      {"image-rs/images/gif/anim/interlaced.gif", 0, "image-rs/reference/gif/anim/interlaced.gif.png"},
      {"image-rs/images/gif/anim/border_touching_layers.gif", 0, "image-rs/reference/gif/anim/border_touching_layers.gif.png"},
      {"image-rs/images/gif/anim/issue_1455_undersized.gif", 0, "image-rs/reference/gif/anim/issue_1455_undersized.gif.png"},
      {"image-rs/images/gif/anim/any-disposal.gif", 0, "image-rs/reference/gif/anim/any-disposal.gif.png"},
      {"image-rs/images/gif/anim/mixed-disposal.gif", 0, "image-rs/reference/gif/anim/mixed-disposal.gif.png"},
      {"pillow/dispose_none_load_end.gif", 1, "pillow/dispose_none_load_end_second.png"},
      {"pillow/dispose_prev_first_frame.gif", 1, "pillow/dispose_prev_first_frame_seeked.png"},
      {"pillow/missing_background.gif", 1, "pillow/missing_background_first_frame.png"},
      {"pillow/different_transparency.gif", 1, "pillow/different_transparency_merged.png"},
  };
  for (const Ref& r : refs) {
    SCOPED_TRACE(r.gif);
    // A corpus may lack some of these pictures; a missing one is passed over.
    if (!fs::exists(root / r.gif)) continue;
    EXPECT_EQ(CompareFrame(root / r.gif, r.frame, LibpngRgba(root / r.png)), "");
  }
  // giflib's screen dumps of its single-image pictures (transparent pixels in their colour).
  for (const char* name : {"porsche", "solid2", "gifgrid", "treescap", "treescap-interlaced", "x-trans"}) {
    SCOPED_TRACE(name);
    const fs::path gif = root / "giflib/pic" / (std::string(name) + ".gif");
    if (!fs::exists(gif)) continue;
    kit::ImageInfo probe;
    ASSERT_TRUE(kit::Probe(kit::kGifCodec, ReadFileBytes(gif), probe).ok());
    // The raw dump has no size of its own, so the probed screen size is used to read it. A wrong
    // size gives no reference and fails at the ASSERT below.
    const auto ref = ReadRaw(root / "giflib/reference" / (std::string(name) + ".rgb"), probe.width, probe.height, 3);
    CKitImage img;
    ASSERT_TRUE(img.Load(gif.string(), kTypeGif));
    ASSERT_TRUE(ref);
    EXPECT_EQ(MaxDifference(ToRgba(img), *ref, false, false), 0);
  }
}

// Every GIF of the corpus: frames 0 and 3 decode or fail cleanly, and where giftopnm reads
// the first image and it covers the screen, our frame 0 shows the same colours.
TEST(GifCodecSuites, EveryCorpusGifAgainstGiftopnm) {
  REQUIRE_TESTDATA(root, ".");
  const bool haveTool = testsupport::HaveProgram("giftopnm");
  TempDir tmp;
  int compared = 0;
  for (const fs::path& gif : testsupport::FilesWithExtensions(root, {"gif"})) {
    SCOPED_TRACE(gif.string());
    const auto data = ReadFileBytes(gif);
    CKitImage later;
    later.SetMaxPixelBytes(256u << 20);
    later.SetFrame(3);
    // The result is ignored, as many files have fewer than four frames; the call must simply
    // return. The limit of 256 MiB keeps a huge screen from exhausting memory.
    later.Decode(data, kTypeGif);
    CKitImage img;
    img.SetMaxPixelBytes(256u << 20);
    if (!img.Decode(data, kTypeGif) || !haveTool) continue;
    std::vector<uint8_t> pnm;
    if (!testsupport::RunCapture("giftopnm '" + gif.string() + "' 2>/dev/null", pnm)) continue;
    const auto other = testsupport::ReadPnm(pnm);
    // A first image smaller than the screen makes giftopnm's picture differ in size from ours, and
    // the two cannot be compared pixel by pixel.
    if (!other || other->width != img.GetWidth() || other->height != img.GetHeight()) continue;
    const Rgba ours = ToRgba(img);
    // Takes the largest channel difference over the pixels visible in our frame; transparent ones
    // are left out because giftopnm's picture shows a colour there.
    int worst = 0;
    for (uint32_t y = 0; y < ours.height; ++y)
      for (uint32_t x = 0; x < ours.width; ++x)
        if (ours.at(x, y)[3] != 0)
          for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(ours.at(x, y)[c] - other->at(x, y)[c]));
    EXPECT_EQ(worst, 0);
    ++compared;
  }
  if (haveTool) {
    // Checked only with the tool present, since without it nothing is compared and the count stays
    // 0.
    EXPECT_GT(compared, 100);
  }
}

}  // namespace
