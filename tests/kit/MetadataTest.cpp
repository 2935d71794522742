// EXIF editing, orientation on load, metadata stored by the encoders, and the sRGB test of
// colour profiles.
#include <gtest/gtest.h>

#include "kit/ColourProfile.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Metadata.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"

using namespace testsupport;

namespace {

// The value of a tag in the IFD at `ifd` of a block, read independently of the editor.
struct Walker {
  // Only a reference is held, so the block must outlive the walker, and edits made to it
  // afterwards are seen.
  const std::vector<uint8_t>& b;
  // A TIFF header starts with MM for big-endian data and II for little-endian.
  bool big() const { return b[0] == 'M'; }
  uint32_t Get(size_t at, int n) const {
    uint32_t v = 0;
    // Two bytes are shifted by 8 and 0 in big-endian order, by 0 and 8 in little-endian. The use
    // of at() makes a wild offset throw instead of reading outside the block.
    for (int i = 0; i < n; ++i) v |= uint32_t(b.at(at + i)) << (8 * (big() ? n - 1 - i : i));
    return v;
  }
  size_t Ifd0() const { return Get(4, 4); }
  uint32_t Count(size_t ifd) const { return Get(ifd, 2); }
  // An IFD is a 2-byte count, 12 bytes per entry, then the 4-byte offset of the next IFD, which is
  // 0 at the end of the chain.
  size_t Next(size_t ifd) const { return Get(ifd + 2 + 12 * Count(ifd), 4); }
  // Type and the first inline value of a tag; type 0 when absent.
  std::pair<uint16_t, uint32_t> Tag(size_t ifd, uint16_t tag) const {
    for (uint32_t i = 0; i < Count(ifd); ++i) {
      const size_t at = ifd + 2 + 12 * i;
      if (Get(at, 2) != tag) continue;
      const uint16_t type = uint16_t(Get(at + 2, 2));
      // Type 3 is SHORT, stored in the first two bytes of the 4-byte value field. Reading all four
      // in a big-endian block would turn 640 into 640 x 65536.
      return {type, type == 3 ? Get(at + 8, 2) : Get(at + 8, 4)};
    }
    return {0, 0};
  }
};

}  // namespace

TEST(ExifEdit, EachEditChangesOnlyWhatItSays) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const auto original = ExifBlock({big, 6, true, true, 640, 480});
    struct Case {
      const char* name;
      kit::ExifEdits edits;
      int orientation;
      bool gps, thumbnail;
      uint32_t width, height;
    };
    // Values left at zero or false ask for no change, so each row differs from the original only
    // in the fields its edit names. The last row needs a width above 65535, the most a SHORT can
    // hold.
    const Case cases[] = {
        {"nothing", {}, 6, true, true, 640, 480},
        {"orientation", {1}, 1, true, true, 640, 480},
        {"no gps", {0, true}, 6, false, true, 640, 480},
        {"no thumbnail", {0, false, true}, 6, true, false, 640, 480},
        {"all, size past SHORT", {1, true, true, 70000, 50}, 1, false, false, 70000, 50},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> exif = original;
      ASSERT_TRUE(kit::EditExif(exif, c.edits));
      const Walker w{exif};
      const size_t ifd0 = w.Ifd0();
      EXPECT_EQ(kit::ExifOrientation(exif), c.orientation);
      // Tag 0x8825 points to the GPS directory. Dropping the pointer alone would leave the
      // position readable in the file, so the search below looks for the coordinate's raw bytes as
      // well, 59/1 in either byte order.
      EXPECT_EQ(w.Tag(ifd0, 0x8825).first != 0, c.gps);
      EXPECT_EQ(Find(exif, std::string("\x00\x00\x00\x3B\x00\x00\x00\x01", 8)) >= 0 ||
                    Find(exif, std::string("\x3B\x00\x00\x00\x01\x00\x00\x00", 8)) >= 0,
                c.gps)
          << "the latitude's bytes";
      // The thumbnail hangs off the second directory, so without it the chain must end after IFD0.
      EXPECT_EQ(w.Next(ifd0) != 0, c.thumbnail);
      EXPECT_EQ(Find(exif, std::string(8, char(0xAB))) >= 0, c.thumbnail) << "the thumbnail's bytes";
      if (!c.thumbnail) {
        EXPECT_LT(exif.size(), original.size()) << "freed space at the end is cut off";
      }
      // What no edit touches is still there and still found through its offsets.
      EXPECT_GE(Find(exif, "Tarnwell test"), 0);
      // Tag 0x8769 holds the offset of the Exif sub-directory, where the date and the pixel size
      // live.
      const size_t exifIfd = w.Tag(ifd0, 0x8769).second;
      EXPECT_EQ(w.Tag(exifIfd, 0x9003).first, 2);
      // The text is longer than the 4-byte value field, so the field holds an offset to it.
      // Finding the date there shows that the offset still fits after the block was edited or
      // shortened.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&exif.at(w.Tag(exifIfd, 0x9003).second)), 19),
                "2024:05:01 10:20:30");
      EXPECT_EQ(w.Tag(exifIfd, 0xA002).second, c.width);
      EXPECT_EQ(w.Tag(exifIfd, 0xA003).second, c.height);
      // Type 4 is LONG: a width of 70000 forces the entry to change its type as well as its value.
      EXPECT_EQ(w.Tag(exifIfd, 0xA002).first, c.width > 0xFFFF ? 4 : 3);
    }
  }
}

TEST(ExifEdit, DamagedBlocksAreRefusedUntouched) {
  const auto good = ExifBlock({false, 6, true, true, 0, 0});
  auto badOffset = good;
  badOffset[4] = 0xF0;  // IFD0 beyond the end
  auto hugeCount = good;
  // A count of 65535 entries would need 786420 bytes, far more than the block holds.
  hugeCount[8] = 0xFF, hugeCount[9] = 0xFF;
  auto badMagic = good;
  badMagic[2] = 43;
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {'I', 'I', 42, 0}, std::vector<uint8_t>(good.begin(), good.begin() + 20), badOffset, hugeCount, badMagic};
  for (const auto& c : cases) {
    std::vector<uint8_t> exif = c;
    // Every kind of edit is requested, so the refusal cannot come from having nothing to do. The
    // block must also come back byte for byte, with no edit half applied.
    EXPECT_FALSE(kit::EditExif(exif, {1, true, true}));
    EXPECT_EQ(exif, c);
  }
  // Sub-directories pointing outside the block are left alone; IFD0 is still edited.
  auto wildGps = good;
  const Walker w{wildGps};
  // Finds the GPS entry and sets the high byte of its little-endian offset, which then points at
  // least 0x7F000000 bytes into the block.
  for (uint32_t i = 0; i < w.Count(8); ++i)
    if (w.Get(8 + 2 + 12 * i, 2) == 0x8825) wildGps[8 + 2 + 12 * i + 8 + 3] = 0x7F;
  // GPS removal is not requested here, so the broken pointer must not stop the orientation and
  // thumbnail edits.
  ASSERT_TRUE(kit::EditExif(wildGps, {1, false, true}));
  EXPECT_EQ(kit::ExifOrientation(wildGps), 1);
}

TEST(ExifEdit, XmpOrientationInBothForms) {
  for (std::string xmp : {std::string("<x tiff:Orientation=\"6\" a=\"1\"/>"),
                          std::string("<tiff:Orientation>8</tiff:Orientation>")}) {
    std::vector<uint8_t> b(xmp.begin(), xmp.end());
    kit::ResetXmpOrientation(b);
    const std::string out(b.begin(), b.end());
    // The samples contain no other 6 or 8, so finding either digit means that the old orientation
    // survived.
    EXPECT_EQ(out.find_first_of("68"), std::string::npos) << out;
    // The value is replaced in place by one of equal length, so the packet's size does not change.
    EXPECT_EQ(out.size(), xmp.size());
  }
}

// --- orientation on load -----------------------------------------------------------------

TEST(Orientation, EveryOrientationLoadsUprightAndKeepOrientationDoesNot) {
  const CKitImage upright = UprightPicture();
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    // The picture is turned the opposite way first, so that applying orientation o on load gives
    // the upright one again.
    CKitImage stored = StoredForOrientation(upright, o);
    const kit::ImageMetadata meta{ExifBlock({false, o}), {}, {}};
    kit::EncodeOptions options;
    options.metadata = &meta;
    std::vector<uint8_t> png;
    ASSERT_TRUE(stored.Encode(png, kTypePng, options));

    CKitImage loaded;
    ASSERT_TRUE(loaded.Decode(png, kTypePng));
    // PNG is lossless, so a correct turn must match exactly; a tolerance could hide pixels that
    // moved.
    EXPECT_EQ(MaxDifference(ToRgba(loaded), ToRgba(upright)), 0);
    kit::ImageInfo info;
    ASSERT_TRUE(kit::ProbeData(png, kTypePng, info).ok());
    // Orientations 5 to 8 swap the sides, so a 16 x 32 stored picture must still be reported as 32
    // x 16. Orientation reads 1 because nothing is left for the caller to turn.
    EXPECT_EQ(info.width, 32u);
    EXPECT_EQ(info.height, 16u);
    EXPECT_EQ(info.orientation, 1);

    kit::ReadRequest keep;
    keep.keepOrientation = true;
    CKitImage asStored;
    ASSERT_TRUE(asStored.Decode(png, kTypePng, keep));
    EXPECT_EQ(MaxDifference(ToRgba(asStored), ToRgba(stored)), 0);
    ASSERT_TRUE(kit::ProbeData(png, kTypePng, keep, info).ok());
    EXPECT_EQ(info.orientation, o);
  }
}

TEST(Orientation, ReducedJpegDecodeCoversTheUprightHint) {
  // A 6 (portrait stored as landscape) JPEG asked for at least 40 x 100 upright: the codec
  // is asked for 100 x 40 stored, so the result is upright and covers the hint.
  CKitImage stored;
  ASSERT_TRUE(stored.Create(800, 320, 24));
  const kit::ImageMetadata meta{ExifBlock({false, 6}), {}, {}};
  kit::EncodeOptions options;
  options.metadata = &meta;
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(stored.Encode(jpeg, kTypeJpeg, options));
  kit::ReadRequest request;
  // The hint is given in upright terms. Passed on without swapping, it would ask for 100 of the
  // 320 stored rows, which 1/8 scale cannot supply, and the result would come out larger than
  // expected.
  request.minWidth = 40;
  request.minHeight = 100;
  CKitImage img;
  ASSERT_TRUE(img.Decode(jpeg, kTypeJpeg, request));
  EXPECT_EQ(img.GetWidth(), 40u);  // 1/8 scale: 100 x 40 stored, turned
  EXPECT_EQ(img.GetHeight(), 100u);
}

// --- encoders store what they are given ---------------------------------------------------

TEST(EncoderMetadata, JpegPngTiffKeepTheBlocksTheyHold) {
  const std::vector<uint8_t> icc = DisplayP3Profile();
  ASSERT_FALSE(icc.empty());
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  // A profile of more than one JPEG marker's worth is split into chunks and joined again.
  std::vector<uint8_t> bigIcc = icc;
  bigIcc.resize(150000, 0x5A);
  // TIFF keeps the EXIF as directories of its own page: the same fields, laid out anew,
  // without IFD1's thumbnail (which would be a page).
  struct Case {
    int type;
    bool exactExif;
    const std::vector<uint8_t>* profile;
  };
  for (const Case& c : {Case{kTypeJpeg, true, &icc}, Case{kTypeJpeg, true, &bigIcc}, Case{kTypePng, true, &icc},
                        Case{kTypeTiff, false, &icc}}) {
    SCOPED_TRACE(c.type);
    kit::ImageMetadata meta{ExifBlock({false, 1}), *c.profile, {packet.begin(), packet.end()}};
    kit::EncodeOptions options;
    options.metadata = &meta;
    std::vector<uint8_t> bytes;
    CKitImage img = UprightPicture();
    ASSERT_TRUE(img.Encode(bytes, c.type, options)) << img.GetLastError();
    kit::ImageMetadata back;
    ASSERT_TRUE(kit::ReadMetadata(bytes, c.type, back).ok());
    if (c.exactExif) {
      EXPECT_EQ(back.exif, meta.exif);
    } else {
      EXPECT_GE(Find(back.exif, "Tarnwell test"), 0);
      EXPECT_GE(Find(back.exif, "2024:05:01 10:20:30"), 0);
      EXPECT_LT(Find(back.exif, std::string(8, char(0xAB))), 0);
    }
    EXPECT_EQ(back.icc, meta.icc);
    EXPECT_EQ(std::string(back.xmp.begin(), back.xmp.end()), packet);
    CKitImage decoded;
    EXPECT_TRUE(decoded.Decode(bytes, c.type)) << "the file still decodes";
  }
}

TEST(EncoderMetadata, AProfileOfTheWrongColourSpaceIsLeftOut) {
  // A grey picture with an RGB profile: the profile would describe colours the file has not.
  CKitImage grey;
  // At 8 bits the palette starts as a grey ramp, which is what makes the encoders treat this
  // picture as grey.
  ASSERT_TRUE(grey.Create(8, 8, 8));  // grey ramp palette
  const kit::ImageMetadata meta{{}, DisplayP3Profile(), {}};
  kit::EncodeOptions options;
  options.metadata = &meta;
  for (int type : {kTypeJpeg, kTypePng, kTypeTiff}) {
    std::vector<uint8_t> bytes;
    // Saving must still succeed: an unsuitable profile is dropped, not reported as an error.
    ASSERT_TRUE(grey.Encode(bytes, type, options));
    kit::ImageMetadata back;
    ASSERT_TRUE(kit::ReadMetadata(bytes, type, back).ok());
    EXPECT_TRUE(back.icc.empty()) << type;
  }
}

// --- profiles ---------------------------------------------------------------------------------

TEST(ColourProfile, SrgbIsToldFromOthers) {
  EXPECT_FALSE(kit::DiffersFromSrgb(SrgbProfile()));
  EXPECT_TRUE(kit::DiffersFromSrgb(DisplayP3Profile()));
  const std::vector<uint8_t> junk(300, 0x41);
  // A block that cannot be read as a profile counts as no different from sRGB, and so does an
  // empty one, so neither calls for a conversion.
  EXPECT_FALSE(kit::DiffersFromSrgb(junk));
  EXPECT_FALSE(kit::DiffersFromSrgb({}));
  CKitImage img = UprightPicture();
  // The copy is taken before the attempt, so the comparison below would show any pixels changed
  // before the conversion failed.
  const CKitImage before = img;
  EXPECT_FALSE(kit::ConvertToSrgb(img, junk).ok());
  EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(before)), 0) << "a failed conversion leaves the picture";
}
