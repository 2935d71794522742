// The camera's EXIF in TIFF files: read from the page's Exif and GPS directories into a
// block, written back as the page's own directories, checked against libtiff's reading.
#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ExifBlock;
using testsupport::Find;
using testsupport::TempDir;

// Carries camera EXIF through the TIFF encoder and checks the result from two sides. Small helpers
// build directory entries as raw bytes, CameraExif assembles them into a block, and EncodeTiff
// passes that block to the image encoder as metadata. The tests then save the bytes to a temporary
// file for libtiff, which opens it by path, and hand the same bytes to the kit's own reader. The
// last test overwrites offsets in a block before it is parsed and encoded.
void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Type 2 is TIFF's ASCII, whose count takes in the closing zero: "Model X100" has 10 characters,
// so the count is 11. Text is single bytes, so no byte order is needed.
kit::TiffEntry Ascii(uint16_t tag, const std::string& text) {
  kit::TiffEntry e{tag, 2, uint32_t(text.size() + 1), {text.begin(), text.end()}};
  e.value.push_back(0);
  return e;
}

// Type 5 is an unsigned rational, a numerator and a denominator of 32 bits each. The parts must
// come in pairs: {1, 250} gives count 1 and 8 bytes of value.
kit::TiffEntry Rationals(uint16_t tag, std::initializer_list<uint32_t> parts, bool big) {
  kit::TiffEntry e{tag, 5, uint32_t(parts.size() / 2), {}};
  // The shift picks the byte to write next. 250 becomes 00 00 00 FA in big-endian order and FA 00
  // 00 00 in little-endian.
  for (uint32_t v : parts)
    for (int i = 0; i < 4; ++i) e.value.push_back(uint8_t(v >> (8 * (big ? 3 - i : i))));
  return e;
}

// Type 3 is a 16-bit number. 400 is 0x0190, so its bytes are 01 90 in big-endian order and 90 01
// in little-endian.
kit::TiffEntry Short(uint16_t tag, uint16_t v, bool big) {
  return {tag, 3, 1, big ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)} : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}};
}

// The result points into dir itself, so entries pushed through it become part of dir. It is null
// when no subdirectory has the tag.
kit::TiffDir* Sub(kit::TiffDir& dir, uint16_t tag) {
  for (kit::TiffSubDir& s : dir.subs)
    if (s.tag == tag) return &s.dir;
  return nullptr;
}

// Accepts a null directory, so the result of Sub can be passed straight in; a missing directory
// and a missing entry both give null.
const kit::TiffEntry* Entry(const kit::TiffDir* dir, uint16_t tag) {
  if (dir)
    for (const kit::TiffEntry& e : dir->entries)
      if (e.tag == tag) return &e;
  return nullptr;
}

// The fixture's block (Make, orientation 6, DateTimeOriginal, GPS latitude, thumbnail) with
// the rest of what a camera writes: Model, DateTimeDigitized, ExposureTime, FNumber,
// ISOSpeedRatings, FocalLength, LensModel.
std::vector<uint8_t> CameraExif(bool big) {
  kit::TiffDir ifd0;
  bool order = false;
  // Orientation 6 differs from the upright 1 on purpose: the round trip can then show that the
  // block's turn is not carried over.
  EXPECT_TRUE(kit::ReadFirstTiffDir(ExifBlock({big, 6}), {}, ifd0, order));
  ifd0.entries.push_back(Ascii(0x0110, "Model X100"));
  kit::TiffDir* exif = Sub(ifd0, 0x8769);
  EXPECT_NE(exif, nullptr);
  // ASSERT_ macros need a function returning void, so the failure is recorded above and this
  // return keeps the null pointer from being used.
  if (!exif) return {};
  // One second later than the fixture's DateTimeOriginal, so a mix-up of the two dates would show.
  exif->entries.push_back(Ascii(0x9004, "2024:05:01 10:20:31"));
  exif->entries.push_back(Rationals(0x829A, {1, 250}, big));
  // Left as 28/10 rather than 14/5: values are later compared byte for byte, so a writer that
  // reduced the fraction would fail.
  exif->entries.push_back(Rationals(0x829D, {28, 10}, big));
  exif->entries.push_back(Short(0x8827, 400, big));
  exif->entries.push_back(Rationals(0x920A, {50, 1}, big));
  exif->entries.push_back(Ascii(0xA434, "Lens 50mm F1.8"));
  return kit::ExifBlockOf(ifd0, big);
}

// The options hold a pointer to meta, which therefore has to outlive the Encode call. A failed
// encode is recorded but does not stop the caller, who must check the bytes before using them.
std::vector<uint8_t> EncodeTiff(const kit::ImageMetadata& meta) {
  kit::EncodeOptions options;
  options.metadata = &meta;
  std::vector<uint8_t> bytes;
  CKitImage img = testsupport::UprightPicture();
  EXPECT_TRUE(img.Encode(bytes, kTypeTiff, options)) << img.GetLastError();
  return bytes;
}

TEST(TiffExif, CameraFieldsGoThroughTheFileInEitherByteOrder) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const kit::ImageMetadata meta{CameraExif(big), {}, {}};
    const std::vector<uint8_t> file = EncodeTiff(meta);
    ASSERT_FALSE(file.empty());
    // A TIFF starts with "II" for little-endian or "MM" for big-endian, so the first byte is
    // enough to tell.
    EXPECT_EQ(file[0], big ? 'M' : 'I') << "the file takes the block's byte order";

    // libtiff finds the fields where a TIFF keeps them.
    TempDir dir;
    const std::string path = dir.file("camera.tif");
    Save(path, file);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MODEL, &text));
    EXPECT_STREQ(text, "Model X100");
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MAKE, &text));
    EXPECT_STREQ(text, "Tarnwell test");
    // The Defaulted call answers 1 when the tag is absent, so this holds for a page with no
    // orientation tag as well as for one that says top-left. The block's 6 would fail it.
    uint16_t orientation = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    EXPECT_EQ(orientation, ORIENTATION_TOPLEFT) << "the page's own orientation";
    // Both offsets are fetched while the page's directory is current. Reading the EXIF directory
    // replaces it, and the GPS pointer could then no longer be looked up.
    toff_t exifAt = 0, gpsAt = 0;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifAt));
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsAt));
    ASSERT_TRUE(TIFFReadEXIFDirectory(tif, exifAt));
    ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &text));
    EXPECT_STREQ(text, "2024:05:01 10:20:30");
    float exposure = 0;  // libtiff hands EXIF rationals out as float
    ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_FLOAT_EQ(exposure, 1.0f / 250);
    // libtiff returns this tag as a count and an array, so the count is checked before the first
    // element is read.
    uint16_t isoCount = 0;
    uint16_t* iso = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso));
    ASSERT_EQ(isoCount, 1);
    EXPECT_EQ(iso[0], 400);
    ASSERT_TRUE(TIFFReadGPSDirectory(tif, gpsAt));
    char* latRef = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, GPSTAG_LATITUDEREF, &latRef));
    EXPECT_STREQ(latRef, "N");
    TIFFClose(tif);

    // Our reader gives the block back: every value as it was given, no orientation (the
    // page is turned by its own tag) and no thumbnail (it would be a page).
    kit::ImageMetadata back;
    ASSERT_TRUE(kit::ReadMetadata(file, kTypeTiff, back).ok());
    kit::TiffDir given, got;
    bool order = false;
    ASSERT_TRUE(kit::ReadFirstTiffDir(meta.exif, {}, given, order));
    // This second read overwrites order, so the check that follows is about the block that came
    // back, not the one given.
    ASSERT_TRUE(kit::ReadFirstTiffDir(back.exif, {}, got, order));
    EXPECT_EQ(order, big);
    EXPECT_EQ(kit::ExifOrientation(back.exif), 1);
    EXPECT_LT(Find(back.exif, std::string(8, char(0xAB))), 0);
    for (uint16_t tag : {0x010F, 0x0110}) EXPECT_EQ(Entry(&got, tag)->value, Entry(&given, tag)->value) << tag;
    // Raw bytes can be compared because both blocks were just shown to share a byte order. 0x9003
    // comes from the fixture, the other six from CameraExif.
    for (uint16_t tag : {0x9003, 0x9004, 0x829A, 0x829D, 0x8827, 0x920A, 0xA434}) {
      const kit::TiffEntry* e = Entry(Sub(got, 0x8769), tag);
      ASSERT_NE(e, nullptr) << tag;
      EXPECT_EQ(e->value, Entry(Sub(given, 0x8769), tag)->value) << tag;
    }
    for (uint16_t tag : {0x0000, 0x0001, 0x0002}) {
      const kit::TiffEntry* e = Entry(Sub(got, 0x8825), tag);
      ASSERT_NE(e, nullptr) << tag;
      EXPECT_EQ(e->value, Entry(Sub(given, 0x8825), tag)->value) << tag;
    }
    // The added directories must not get in the way of decoding the picture itself.
    CKitImage decoded;
    EXPECT_TRUE(decoded.Decode(file, kTypeTiff)) << decoded.GetLastError();
  }
}

TEST(TiffExif, APageWithoutACameraHasNoExif) {
  // Text tags alone (a scanner's software, a date) make no EXIF block; no block, no fields.
  kit::TiffDir ifd0;
  // 0x0131 is the Software tag. The directory has neither an Exif nor a GPS subdirectory, and
  // reading must still succeed, with an empty block as its answer.
  ifd0.entries.push_back(Ascii(0x0131, "Some editor"));
  const std::vector<uint8_t> file = EncodeTiff({kit::ExifBlockOf(ifd0, false), {}, {}});
  kit::ImageMetadata back;
  ASSERT_TRUE(kit::ReadMetadata(file, kTypeTiff, back).ok());
  EXPECT_TRUE(back.exif.empty());
  ASSERT_TRUE(kit::ReadMetadata(EncodeTiff({}), kTypeTiff, back).ok());
  EXPECT_TRUE(back.exif.empty());
}

TEST(TiffExif, OnlyTheFirstPageOfSeveralCarriesIt) {
  const kit::ImageMetadata meta{CameraExif(false), {}, {}};
  kit::EncodeOptions options;
  // The writer works from this pointer's target, so meta is kept alive for the whole test.
  options.metadata = &meta;
  std::vector<uint8_t> bytes;
  kit::MemorySink sink(bytes);
  std::unique_ptr<kit::FrameWriter> writer;
  ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(kTypeTiff), sink, options, {32, 16, 0, 3}, writer).ok());
  const CKitImage page = testsupport::UprightPicture();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(writer->AddFrame(page, 0).ok());
  // The bytes are used only after Finish has succeeded, when the writer has completed the file.
  ASSERT_TRUE(writer->Finish().ok());

  TempDir dir;
  const std::string path = dir.file("pages.tif");
  Save(path, bytes);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
  for (int k = 0; k < 3; ++k) {
    // Field lookups answer for the current directory, so each page has to be selected first.
    ASSERT_TRUE(TIFFSetDirectory(tif, tdir_t(k)));
    toff_t at = 0;
    char* model = nullptr;
    // The comparison with 0 turns libtiff's int into a bool: page 0 expects true on both sides,
    // pages 1 and 2 false on both.
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_EXIFIFD, &at) != 0, k == 0) << k;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_MODEL, &model) != 0, k == 0) << k;
  }
  TIFFClose(tif);
  for (int k = 0; k < 3; ++k) {
    CKitImage decoded;
    // The page is chosen before Decode, which then reads that one.
    decoded.SetFrame(k);
    EXPECT_TRUE(decoded.Decode(bytes, kTypeTiff)) << k << ": " << decoded.GetLastError();
  }
  kit::ImageMetadata back;
  ASSERT_TRUE(kit::ReadMetadata(bytes, kTypeTiff, back).ok());
  EXPECT_GE(Find(back.exif, "Model X100"), 0);
}

TEST(TiffExif, DamagedDirectoriesGiveLessNeverMore) {
  // The fixture's block, little-endian: IFD0 at 8 (4 entries: Make, orientation, Exif and
  // GPS pointers), the Exif IFD after Make's text.
  const std::vector<uint8_t> good = ExifBlock({false, 1});
  // Writes little-endian to match the block. The caller must leave four bytes from at onwards.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  // IFD0 starts at 8 with a 2-byte count, then come entries of 12 bytes. Make is the first, at 10,
  // and the Exif pointer the third, at 34. An entry's value or offset lies 8 bytes in, so the
  // cases below write at 18 and 42.
  const size_t make = 8 + 2, exifPointer = 8 + 2 + 24;
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas that capture nothing, which is why put32 is
    // passed as an argument.
    void (*damage)(std::vector<uint8_t>&, decltype(put32)&);
    // Damage to one entry or subdirectory still leaves a directory to read; damage to the offset
    // of IFD0 leaves none.
    bool readable;
  };
  // The second case makes a loop: the Exif pointer leads to 8, where the same pointer is met
  // again. The last changes the header's offset at byte 4 so that only four bytes remain there,
  // room for a count but not for an entry.
  const Case cases[] = {
      {"Make's text past the end", [](auto& b, auto& p) { p(b, make + 8, 0xFFFFFF00u); }, true},
      {"the Exif IFD pointing at IFD0", [](auto& b, auto& p) { p(b, exifPointer + 8, 8); }, true},
      {"the Exif IFD past the end", [](auto& b, auto& p) { p(b, exifPointer + 8, uint32_t(b.size())); }, true},
      {"IFD0 past the end", [](auto& b, auto& p) { p(b, 4, uint32_t(b.size() - 4)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block = good;
    c.damage(block, put32);
    kit::TiffDir dir;
    // Starts as true so that the later check proves the reader set it to little-endian.
    bool big = true;
    ASSERT_EQ(kit::ReadFirstTiffDir(block, {}, dir, big), c.readable);
    if (!c.readable) continue;
    EXPECT_FALSE(big);
    const std::vector<uint8_t> again = kit::ExifBlockOf(dir, big);
    EXPECT_LE(again.size(), good.size() * 4) << "a loop of directories is read a bounded number of times";
    // The encoder gets the damaged block itself, not the rebuilt one, and must still produce a
    // file that decodes.
    const std::vector<uint8_t> file = EncodeTiff({block, {}, {}});
    CKitImage decoded;
    EXPECT_TRUE(decoded.Decode(file, kTypeTiff)) << decoded.GetLastError();
  }
}

}  // namespace
