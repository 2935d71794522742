/*
 * Checks the in-memory picture class and the helpers under it: byte reading, bit packing, size
 * limits, file access and memory charges. Pictures are a few pixels wide, so that strides, palette
 * entries and rounded samples can be worked out by hand. A test usually calls Create first, since
 * it sets the layout, row stride and default palette, and then changes pixels, depth or ownership
 * and reads the result back through the accessors. File tests work in their own TempDir. The umask
 * and the charged memory belong to the whole process, so the tests touching them also check or
 * restore them at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

using testsupport::ReadFileBytes;

TEST(KitImage, CreateRejectsBadSizesAndDepths) {
  CKitImage img;
  EXPECT_FALSE(img.Create(0, 10, 24));
  EXPECT_FALSE(img.Create(10, 10, 32));
  EXPECT_FALSE(img.Create(10, 10, 2));
  EXPECT_FALSE(img.Create(kMaxDimension + 1, 1, 8));
  // The limit stays with the image across Create calls. 100 x 100 at 24 bits needs 30000 bytes and
  // is refused, while 10 x 10 at 8 bits needs 10 rows of 12 bytes, 120 in all, and fits.
  img.SetMaxPixelBytes(1000);
  EXPECT_FALSE(img.Create(100, 100, 24));
  EXPECT_FALSE(img.GetLastError().empty());
  EXPECT_FALSE(img.IsValid());
  EXPECT_TRUE(img.Create(10, 10, 8));
}

TEST(KitImage, RowsArePaddedAndPalettesAreGreyRamps) {
  // Strides round up to whole 4-byte units: 33 pixels at 1 bit take 5 bytes and 9 pixels at 4 bits
  // take 4.5, so both give 8; 3 pixels at 24 bits take 9 and give 12.
  struct Case {
    uint32_t w, bpp, stride, colors;
  } cases[] = {{1, 1, 4, 2}, {33, 1, 8, 2}, {9, 4, 8, 16}, {5, 8, 8, 256}, {3, 24, 12, 0}, {4, 24, 12, 0}};
  for (const Case& c : cases) {
    CKitImage img;
    ASSERT_TRUE(img.Create(c.w, 2, c.bpp));
    EXPECT_EQ(img.GetEffWidth(), c.stride) << c.w << "x" << c.bpp;
    EXPECT_EQ(img.GetNumColors(), c.colors);
    // 24-bit images have no palette, and colors - 1 would wrap around for them.
    if (c.colors) {
      EXPECT_EQ(img.GetPaletteColor(c.colors - 1), (RGBQuad{255, 255, 255, 0}));
    }
  }
}

TEST(KitImage, PixelAccessCountsRowsFromTheTop) {
  // With 13 columns the last pixel at 1 and 4 bits ends inside a byte, so writing it must leave
  // its neighbour in the same row alone. White can be stored at each depth because the default
  // palettes are grey ramps ending in white.
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    CKitImage img;
    ASSERT_TRUE(img.Create(13, 3, bpp));
    img.SetPixelColor(12, 0, MakeRGB(255, 255, 255));
    EXPECT_EQ(img.GetPixelColor(12, 0).r, 255) << bpp;
    EXPECT_EQ(img.GetPixelColor(11, 0).r, 0) << bpp;
    EXPECT_EQ(img.GetPixelColor(12, 1).r, 0) << bpp;
    // Outside the image: ignored on write, black on read.
    img.SetPixelColor(13, 0, MakeRGB(1, 2, 3));
    img.SetPixelColor(-1, 0, MakeRGB(1, 2, 3));
    EXPECT_EQ(img.GetPixelColor(-1, 0), RGBQuad{});
  }
}

TEST(KitImage, SetPixelColorOnPaletteImagesTakesNearestEntry) {
  CKitImage img;
  ASSERT_TRUE(img.Create(2, 1, 8));
  std::vector<RGBQuad> pal = {MakeRGB(0, 0, 0), MakeRGB(200, 0, 0), MakeRGB(0, 0, 200)};
  img.SetPalette(pal);
  // By squared distance this is 400 + 400 + 100 = 900 from entry 1 but 32900 from black, so index
  // 1 is stored. The palette does not grow to hold the exact colour.
  img.SetPixelColor(0, 0, MakeRGB(180, 20, 10));
  img.SetPixelColor(1, 0, MakeRGB(10, 20, 150));
  EXPECT_EQ(img.GetPixelIndex(0, 0), 1);
  EXPECT_EQ(img.GetPixelIndex(1, 0), 2);
  EXPECT_EQ(img.GetBpp(), 8u);
}

TEST(KitImage, IncreaseBppKeepsColoursAndTransparency) {
  CKitImage img;
  ASSERT_TRUE(img.Create(3, 2, 4));
  img.SetPaletteColor(5, MakeRGB(10, 20, 30));
  img.SetPixelIndex(2, 1, 5);
  // Transparency is an index here, but a 24-bit image has no indexes. Widening must therefore turn
  // entry 5 into its colour, which is why the index reads -1 afterwards and the transparent colour
  // is that of the entry.
  img.SetTransIndex(5);
  ASSERT_TRUE(img.IncreaseBpp(24));
  EXPECT_EQ(img.GetBpp(), 24u);
  EXPECT_EQ(img.GetNumColors(), 0u);
  EXPECT_EQ(img.GetPixelColor(2, 1), MakeRGB(10, 20, 30));
  EXPECT_EQ(img.GetTransIndex(), -1);
  ASSERT_TRUE(img.HasTransColor());
  EXPECT_EQ(img.GetTransColor(), MakeRGB(10, 20, 30));
  // Widening never goes down: asking for 8 bits from 24 fails.
  EXPECT_FALSE(img.IncreaseBpp(8));
}

TEST(KitImage, DecreaseBppMapsToNearestGivenColour) {
  CKitImage img;
  ASSERT_TRUE(img.Create(3, 1, 24));
  img.SetPixelColor(0, 0, MakeRGB(250, 10, 10));
  img.SetPixelColor(1, 0, MakeRGB(10, 240, 10));
  img.SetPixelColor(2, 0, MakeRGB(128, 128, 128));
  const RGBQuad pal[] = {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0), MakeRGB(0, 255, 0), MakeRGB(255, 255, 255)};
  // The result has only the four colours given, not a full 256-entry palette, so the indexes
  // checked below are positions in pal.
  ASSERT_TRUE(img.DecreaseBpp(8, false, pal, 4));
  EXPECT_EQ(img.GetBpp(), 8u);
  EXPECT_EQ(img.GetNumColors(), 4u);
  EXPECT_EQ(img.GetPixelIndex(0, 0), 1);
  EXPECT_EQ(img.GetPixelIndex(1, 0), 2);
  EXPECT_EQ(img.GetPixelIndex(2, 0), 3);  // 128 is nearer white than black by one step
}

TEST(KitImage, MakeBitmapIsBottomUpBgrPadded) {
  CKitImage img;
  ASSERT_TRUE(img.Create(2, 2, 24));
  img.SetPixelColor(0, 0, MakeRGB(1, 2, 3));   // top-left
  img.SetPixelColor(1, 1, MakeRGB(4, 5, 6));   // bottom-right
  DibBitmap dib = img.MakeBitmap();
  // Two pixels take 6 bytes, padded to 8, and two rows make 16. Bytes 3 to 5 are thus the
  // bottom-right pixel and bytes 8 to 10 the top-left one, each stored blue first.
  ASSERT_EQ(dib.stride, 8u);
  ASSERT_EQ(dib.bits.size(), 16u);
  // First stored row is the bottom one.
  EXPECT_EQ(dib.bits[3], 6);
  EXPECT_EQ(dib.bits[4], 5);
  EXPECT_EQ(dib.bits[5], 4);
  EXPECT_EQ(dib.bits[8], 3);
  EXPECT_EQ(dib.bits[9], 2);
  EXPECT_EQ(dib.bits[10], 1);
  std::vector<uint8_t> packed = dib.Packed();
  // A 40-byte bitmap header comes before the pixels; at 24 bits no palette lies between them.
  EXPECT_EQ(packed.size(), 40u + 16u);

  CKitImage pal;
  ASSERT_TRUE(pal.Create(3, 1, 4));
  EXPECT_EQ(pal.MakeBitmap().palette.size(), 16u);
}

TEST(KitImage, CopyAndTransfer) {
  CKitImage a;
  ASSERT_TRUE(a.Create(4, 4, 8));
  a.SetPixelIndex(1, 1, 7);
  a.SetJpegQuality(55);
  a.AlphaCreate();
  a.AlphaSet(1, 1, 9);
  // Images hold the address of the flag, not its value, so a copy watches the same flag as its
  // source.
  const std::atomic<bool> flag{false};
  a.SetCancelFlag(&flag);
  a.SetWarning("JPEG data ends early");
  CKitImage b(a);
  EXPECT_EQ(b.GetPixelIndex(1, 1), 7);
  EXPECT_EQ(b.AlphaGet(1, 1), 9);
  EXPECT_EQ(b.GetJpegQuality(), 55);
  EXPECT_EQ(b.GetCancelFlag(), &flag);
  EXPECT_EQ(b.GetWarning(), "JPEG data ends early");
  CKitImage c;
  // Transfer empties its source: b loses its pixels and its cancel flag, whereas the copy above
  // left a untouched.
  c.Transfer(b);
  EXPECT_FALSE(b.IsValid());
  EXPECT_EQ(b.GetCancelFlag(), nullptr);
  EXPECT_EQ(c.GetPixelIndex(1, 1), 7);
  EXPECT_EQ(c.GetJpegQuality(), 55);
  EXPECT_EQ(c.GetWarning(), "JPEG data ends early");
  // A fresh image has quality 90, so the 55 seen above can only have been carried over.
  EXPECT_EQ(CKitImage().GetJpegQuality(), 90);

  // Operations that replace the pixels keep both; a new picture drops the warning only.
  const RGBQuad two[2] = {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)};
  ASSERT_TRUE(c.DecreaseBpp(1, false, two, 2));
  ASSERT_TRUE(c.Thumbnail(3, 3, MakeRGB(0, 0, 0)));
  EXPECT_EQ(c.GetWarning(), "JPEG data ends early");
  EXPECT_EQ(c.GetCancelFlag(), &flag);
  ASSERT_TRUE(c.Create(2, 2, 24));
  EXPECT_EQ(c.GetWarning(), "");
  EXPECT_EQ(c.GetCancelFlag(), &flag);
  // Destroy acts like Create here: the warning goes with the picture, but the cancel flag stays,
  // unlike in the source of a Transfer.
  a.Destroy();
  EXPECT_EQ(a.GetWarning(), "");
  EXPECT_EQ(a.GetCancelFlag(), &flag);
}

TEST(KitImage, LoadFailuresSayWhy) {
  TempDir dir;
  CKitImage img;
  EXPECT_FALSE(img.Load(dir.file("missing.bmp"), kTypeBmp));
  EXPECT_EQ(img.GetLastError(), "File not found");
  EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::IoError);
  { std::ofstream(dir.file("empty.bmp")); }
  // With kTypeNone no format is named, so the reason has to come from the content and not from the
  // .bmp ending.
  EXPECT_FALSE(img.Load(dir.file("empty.bmp"), kTypeNone));
  EXPECT_EQ(img.GetLastError(), "Empty file");
  { std::ofstream(dir.file("junk.bin")) << "this is not an image at all, just words"; }
  EXPECT_FALSE(img.Load(dir.file("junk.bin"), kTypeNone));
  EXPECT_FALSE(img.GetLastError().empty());
  EXPECT_FALSE(img.Load(dir.path().string(), kTypeNone));  // a folder
}

TEST(KitImage, RefusedSaveLeavesExistingFileAndNoTemporaries) {
  TempDir dir;
  const std::string path = dir.file("keep.img");
  { std::ofstream(path) << "precious"; }
  CKitImage img;
  ASSERT_TRUE(img.Create(2, 2, 24));
  EXPECT_FALSE(img.Save(path, 99));  // no such type
  EXPECT_FALSE(img.Save(path, kTypeWmf));  // no metafile encoder
  EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  size_t entries = 0;
  // Each regular file adds one, so a temporary left beside the target by a refused save would make
  // the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// Saves on several threads at once: every new file gets the mode the umask allows, and the
// process umask is never changed underneath other threads.
TEST(FileIo, ParallelSavesLeaveTheUmaskAlone) {
  TempDir dir;
  // umask can only be read by setting it, so the old value is kept here and put back after the
  // join. The call that restores it also returns the value in force, which shows whether a save
  // changed it.
  const mode_t before = ::umask(027);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> data{1, 2, 3};
      // Thread number and counter together make each name unique, so no two saves compete for one
      // target.
      for (int i = 0; i < 1000; ++i) kit::WriteFileAtomic(dir.file(std::to_string(t) + "_" + std::to_string(i)), data);
    });
  for (std::thread& t : threads) t.join();
  const mode_t after = ::umask(before);
  EXPECT_EQ(after, mode_t(027));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // New files ask for 0666, and 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 0777, mode_t(0640)) << e.path();
  }
}

// Inputs are refused before they are read when they are no regular file or larger than
// the budget allows: a huge file is an error, never an allocation of its size, and a FIFO
// never blocks the reader.
TEST(FileIo, HugeFilesAndFifosAreRefusedUpFront) {
  TempDir dir;
  const std::string huge = dir.file("huge.bmp");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the limit is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, off_t(kit::MaxFileBytes(0)) + 1), 0);  // sparse: costs no disk
    ::close(fd);
  }
  CKitImage img;
  EXPECT_FALSE(img.Load(huge, kTypeBmp));
  EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::TooLarge);
  // A smaller budget lowers the limit with it.
  std::vector<uint8_t> out;
  EXPECT_EQ(kit::ReadWholeFile(huge, out, 1024).code, kit::StatusCode::TooLarge);
  EXPECT_TRUE(out.empty());

  // Opening a FIFO for reading normally waits for a writer, and there is none here. If the load
  // did not refuse it first, the test would hang instead of failing.
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(img.Load(fifo, kTypePng));
  EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::IoError);
}

// Past the read limit a file is mapped instead of read. A picture followed by a hole that
// takes it over the limit loads as it does alone, in formats that end themselves.
TEST(FileIo, MappedFilesLoadAsReadOnesDo) {
  TempDir dir;
  CKitImage picture;
  ASSERT_TRUE(picture.Create(7, 5, 24));
  for (long y = 0; y < 5; ++y)
    for (long x = 0; x < 7; ++x) picture.SetPixelColor(x, y, MakeRGB(uint8_t(x * 30), uint8_t(y * 50), 99));
  for (const int type : {kTypePng, kTypeBmp, kTypeJpeg, kTypeGif, kTypeTiff, kTypeWebp}) {
    SCOPED_TRACE(type);
    const std::string small = dir.file("small-" + std::to_string(type));
    const std::string large = dir.file("large-" + std::to_string(type));
    ASSERT_TRUE(picture.Save(small, type));
    std::filesystem::copy_file(small, large);
    // Growing the copy appends zeros as a hole, so the picture's own bytes at the start stay the
    // same while the size passes the read limit.
    std::filesystem::resize_file(large, kit::InputFile::kReadLimit + 4096);
    // Load does not tell which way it took, so the file is opened separately to prove that this
    // size is mapped.
    kit::InputFile file;
    ASSERT_TRUE(file.Open(large, kit::MaxFileBytes(0)).ok());
    EXPECT_TRUE(file.mapped());
    CKitImage read, mapped;
    // The two loads are compared with each other and not with the source picture, because JPEG,
    // for one, does not give back the exact colours.
    ASSERT_TRUE(read.Load(small, type));
    ASSERT_TRUE(mapped.Load(large, type)) << mapped.GetLastError();
    ASSERT_EQ(mapped.GetWidth(), read.GetWidth());
    ASSERT_EQ(mapped.GetHeight(), read.GetHeight());
    for (long y = 0; y < 5; ++y)
      for (long x = 0; x < 7; ++x) EXPECT_TRUE(read.GetPixelColor(x, y) == mapped.GetPixelColor(x, y)) << x << "," << y;
  }
}

TEST(Bytes, ReaderFailsForGoodPastTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  kit::ByteReader r(data);
  EXPECT_EQ(r.U16LE(), 0x0201);
  EXPECT_EQ(r.U16BE(), 0x0304);
  EXPECT_TRUE(r.ok());
  // One byte is left and four are wanted, so the read gives 0 and marks the reader as failed. The
  // failure lasts: the U8 below gives 0 although the byte 0x05 was never consumed.
  EXPECT_EQ(r.U32LE(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);
  EXPECT_TRUE(r.Take(1).empty());
}

TEST(Bytes, PackAndUnpackRoundTrip) {
  // 13 samples take 13, 26 and 52 bits at the lower depths, so those rows end in a partly filled
  // byte.
  for (uint32_t bits : {1u, 2u, 4u, 8u}) {
    std::vector<uint8_t> samples(13);
    // The mask keeps samples within the depth; at 2 bits they run 3, 2, 1, 0 and repeat.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t((i * 7 + 3) & ((1u << bits) - 1));
    std::vector<uint8_t> packed(kit::PackedRowBytes(13, bits)), back(13);
    kit::PackRow(samples.data(), bits, 13, packed.data());
    kit::UnpackRow(packed.data(), bits, 13, back.data());
    EXPECT_EQ(samples, back) << bits;
  }
  const uint8_t px[] = {0x1F, 0x7C};  // 0x7C1F: red 31, green 0, blue 31
  uint8_t bgr[3];
  kit::Row555ToBGR(px, 1, bgr);
  // Five-bit values are stretched to the full range, so 31 becomes 255 and not 248, and blue comes
  // first.
  EXPECT_EQ(bgr[0], 255);
  EXPECT_EQ(bgr[1], 0);
  EXPECT_EQ(bgr[2], 255);
}

TEST(CheckImageSize, LimitsBeforeAllocation) {
  EXPECT_TRUE(kit::CheckImageSize(100, 100, 24, 0).ok());
  // The pixel count is 2^40, which would wrap to 0 in 32 bits, so the size has to be computed in a
  // wider type to be refused.
  EXPECT_EQ(kit::CheckImageSize(1u << 20, 1u << 20, 24, 0).code, kit::StatusCode::TooLarge);
  EXPECT_EQ(kit::CheckImageSize(100, 0, 8, 0).code, kit::StatusCode::BadHeader);
  EXPECT_EQ(kit::CheckImageSize(100, 100, 32, 0).code, kit::StatusCode::Unsupported);
}

}  // namespace

// A library that declares no working memory (a lossy WebP without alpha) charges nothing:
// the job it belongs to ends with nothing kept of it (LeakSanitizer sees a kept job in the
// sanitizer build of these tests).
TEST(MemoryBudget, AChargeOfNothingHoldsNothing) {
  for (int i = 0; i < 3; ++i) {
    // The charge is declared after the job, so it is destroyed first, while the job still exists.
    kit::BudgetJob job;
    kit::BudgetCharge none;
    ASSERT_TRUE(kit::ChargeWorkingMemory(0, none).ok());
    EXPECT_EQ(none.bytes(), 0u);
    EXPECT_EQ(job.charged(), 0u);
  }
  EXPECT_EQ(kit::MemoryCharged(), 0u);
}

// The deep layouts: 16-bit samples, red first, alpha inside; rounded to 8 bits on demand.
TEST(KitImage, DeepLayoutsReduceWithRoundingAndWiden) {
  CKitImage rgba;
  ASSERT_TRUE(rgba.Create(3, 2, 64));
  EXPECT_EQ(rgba.GetLayout(), kit::PixelLayout::Rgba64);
  EXPECT_EQ(rgba.GetEffWidth(), 24u);
  EXPECT_TRUE(rgba.IsDeep());
  EXPECT_FALSE(rgba.AlphaIsValid());
  // Third pixel of the second row: a pixel is four samples, so the row pointer moves by 8.
  uint16_t* p = rgba.DeepRow(1) + 4 * 2;
  p[0] = 0x0080;  // 128 * 255 / 65535 = 0.498: rounds down to 0
  p[1] = 0x8080;  // exactly 128
  p[2] = 65535;
  p[3] = 32896;   // 128 * 257
  // Reading a colour rounds each sample to 8 bits without changing the image. 65535 is 255 * 257,
  // so multiples of 257 such as 0x8080 convert exactly.
  const RGBQuad c = rgba.GetPixelColor(2, 1);
  EXPECT_EQ(c.r, 0);
  EXPECT_EQ(c.g, 128);
  EXPECT_EQ(c.b, 255);
  EXPECT_EQ(c.a, 128);
  CKitImage bmp;
  ASSERT_TRUE(bmp.Copy(rgba));
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(bmp.Encode(encoded, kTypeBmp));  // an 8-bit format is given the rounded picture
  EXPECT_TRUE(bmp.IsDeep());                   // ... without changing the image
  ASSERT_TRUE(rgba.ReduceDepth());
  EXPECT_EQ(rgba.GetBpp(), 24u);
  // The alpha samples inside the deep rows become a separate plane, so AlphaIsValid changes from
  // false to true. The pixel must equal the one read before, so both ways have to round alike.
  ASSERT_TRUE(rgba.AlphaIsValid());
  EXPECT_EQ(rgba.GetPixelColor(2, 1), c);

  CKitImage grey;
  ASSERT_TRUE(grey.Create(2, 1, 16));
  // This only records the precision; samples stay on the 16-bit scale, so 1000 is still 1000 after
  // widening.
  grey.SetSignificantBits(12);
  EXPECT_EQ(grey.GetSignificantBits(), 12u);
  grey.DeepRow(0)[0] = 1000;
  grey.DeepRow(0)[1] = 65535;
  ASSERT_TRUE(grey.WidenDeep(64));
  EXPECT_EQ(grey.GetLayout(), kit::PixelLayout::Rgba64);
  // Grey is repeated in red, green and blue, and the missing alpha is filled with 65535, fully
  // opaque.
  const uint16_t want[8] = {1000, 1000, 1000, 65535, 65535, 65535, 65535, 65535};
  EXPECT_TRUE(std::equal(want, want + 8, grey.DeepRow(0)));
  EXPECT_EQ(grey.GetSignificantBits(), 12u);
  CKitImage g16;
  ASSERT_TRUE(g16.Create(1, 1, 16));
  // 257 * 77 reduces to exactly 77, and on a grey ramp the palette index equals the grey value.
  g16.DeepRow(0)[0] = 257 * 77;
  ASSERT_TRUE(g16.ReduceDepth());
  EXPECT_EQ(g16.GetBpp(), 8u);
  EXPECT_TRUE(g16.IsGrayScale());
  EXPECT_EQ(g16.GetPixelIndex(0, 0), 77);
}
