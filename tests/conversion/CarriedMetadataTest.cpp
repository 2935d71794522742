// Orientation, metadata and colour profiles through whole conversion runs: what a source's
// EXIF, XMP and ICC profile become in each target.
#include "conversion/ConversionRun.h"
#include "conversion/Thumbnail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <lcms2.h>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using namespace testsupport;

// Gathers what one run reports: results grow under the mutex, and the run's end fulfils the
// promise ConvertOne waits on. A promise takes its value once, so each run needs an observer of
// its own.
struct EndObserver : RunObserver {
  std::promise<RunSummary> ended;
  std::vector<FileResult> results;
  std::mutex m;
  void FileDone(RunId, const FileResult& r) override {
    std::lock_guard lock(m);
    results.push_back(r);
  }
  void RunEnded(RunId, const RunSummary& s) override { ended.set_value(s); }
};

// Converts one file into dir with the settings' target; the written path, "" on failure.
std::string ConvertOne(RunSettings s, const std::string& source, const TempDir& dir, const std::string& ext) {
  const std::string out = dir.file("out" + ext);
  // One planned output for the one source. The settings came in by value, so the caller's copy
  // keeps its own list.
  s.plannedOutputs = {out};
  ConversionEngine engine;
  EndObserver obs;
  auto ended = obs.ended.get_future();
  EXPECT_TRUE(engine.StartRun(s, {source}, &obs));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The engine holds a pointer to obs, which is declared after it and so destroyed first; the run
  // has to be over before this function returns. The results are also read below without taking
  // the mutex.
  engine.Wait();
  const RunSummary sum = ended.get();
  EXPECT_EQ(sum.written, 1) << (obs.results.empty() ? "" : obs.results[0].message);
  // Any count but exactly one gives the empty path, with the failure already recorded, so a caller
  // in a loop can simply skip to the next case.
  return sum.written == 1 ? out : "";
}

std::string Write(const TempDir& dir, const std::string& name, const CKitImage& picture, int type,
                  const kit::ImageMetadata& meta) {
  kit::EncodeOptions options;
  options.quality = 95;
  // Only the address is stored, so meta has to outlive the Save call. Braced temporaries at the
  // call sites do, as they last until the whole call expression ends.
  options.metadata = &meta;
  CKitImage img = picture;
  EXPECT_TRUE(img.Save(dir.file(name), type, options)) << img.GetLastError();
  return dir.file(name);
}

kit::ImageMetadata MetadataOf(const std::string& path) {
  kit::ImageMetadata meta;
  const auto bytes = ReadFileBytes(path);
  // Passes 0 where other calls name a type, so callers need not say what the file is. A failed
  // read is recorded with the path but does not stop the test; the caller still gets a struct to
  // compare.
  EXPECT_TRUE(kit::ReadMetadata(bytes, 0, meta).ok()) << path;
  return meta;
}

// The codec's capability bits, to be masked with kStoresExif or kStoresXmp. The codec pointer is
// used unchecked, so the type must be one that has a codec.
uint32_t Stores(int type) { return kit::CodecForType(type)->flags; }

std::string Xmp(int orientation) {
  // The attribute is spelled with double quotes, exactly as the orientation test later searches
  // for it in the written packet.
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:Description tiff:Orientation=\"" + std::to_string(orientation) +
         "\"/></x:xmpmeta>";
}
// Orientation 1 is already upright, so nothing in this packet needs rewriting and the policy test
// can ask for it back byte for byte.
const std::string kXmp = Xmp(1);

}  // namespace

TEST(CarriedMetadata, EveryOrientationComesOutUprightInEveryTarget) {
  TempDir in;
  const CKitImage upright = UprightPicture();
  for (int o = 1; o <= 8; ++o) {
    // Orientations 5 to 8 swap the sides: the 32 x 16 picture is then stored as 16 x 32. That is
    // why the EXIF block below takes its size from stored and not from upright.
    const CKitImage stored = StoredForOrientation(upright, o);
    const std::string xmp = Xmp(o);
    const std::string source =
        Write(in, "o" + std::to_string(o) + ".jpg", stored, kTypeJpeg,
              {ExifBlock({false, o, true, true, uint16_t(stored.GetWidth()), uint16_t(stored.GetHeight())}), {},
               {xmp.begin(), xmp.end()}});
    for (const TargetFormat& target : kTargetFormats) {
      const kit::Codec* codec = kit::CodecForType(target.type);
      if (!codec || !codec->CanWrite()) continue;
      SCOPED_TRACE("orientation " + std::to_string(o) + " to " + std::string(target.extension));
      TempDir out;
      RunSettings s;
      s.targetType = target.type;
      const std::string written = ConvertOne(s, source, out, std::string(target.extension));
      // ConvertOne has already recorded the failure; going on lets the other targets and
      // orientations still be tried.
      if (written.empty()) continue;
      CKitImage back;
      ASSERT_TRUE(back.Load(written)) << back.GetLastError();
      // The upright size holds for all eight orientations. A target that got the stored pixels
      // unturned would show 16 x 32 here for 5 to 8.
      ASSERT_EQ(back.GetWidth(), 32u);
      ASSERT_EQ(back.GetHeight(), 16u);
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col) {
          // Samples the middle of each 8 x 8 block, away from edges that lossy coding blurs:
          // column 3, row 1 is read at (28, 12).
          const RGBQuad c = back.GetPixelColor(col * 8 + 4, row * 8 + 4, false);
          // The weights add up to 1000, so the luma stays within 0 to 255. Splitting at 128 asks
          // only whether a block is light or dark, which tolerates the colour shifts of lossy
          // targets.
          EXPECT_EQ((c.r * 299 + c.g * 587 + c.b * 114) / 1000 >= 128, Light(col, row)) << col << "," << row;
        }
      const kit::ImageMetadata meta = MetadataOf(written);
      if (Stores(target.type) & kit::kStoresExif) {
        ASSERT_FALSE(meta.exif.empty());
        // The pixels are already turned, so a tag left at its old value would make a viewer turn
        // them a second time.
        EXPECT_EQ(kit::ExifOrientation(meta.exif), 1);
      }
      if (Stores(target.type) & kit::kStoresXmp) {
        const std::string xmp(meta.xmp.begin(), meta.xmp.end());
        EXPECT_NE(xmp.find("tiff:Orientation=\"1\""), std::string::npos) << xmp;
      }
    }
  }
}

TEST(CarriedMetadata, KeepOrientationWritesThePictureAsStoredWithItsTag) {
  TempDir in, out;
  // Orientation 6 needs a quarter turn, so a picture turned by mistake would differ in its sides
  // as well as its pixels.
  const CKitImage stored = StoredForOrientation(UprightPicture(), 6);
  const std::string source = Write(in, "o6.png", stored, kTypePng, {ExifBlock({false, 6}), {}, {}});
  RunSettings s;
  s.targetType = kTypePng;
  s.keepOrientation = true;
  const std::string written = ConvertOne(s, source, out, ".png");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(kit::ExifOrientation(MetadataOf(written).exif), 6);
  kit::ReadRequest keep;
  // Asks for the pixels as stored, since that is the form they are compared in below.
  keep.keepOrientation = true;
  CKitImage back;
  ASSERT_TRUE(back.Decode(ReadFileBytes(written), kTypePng, keep));
  // PNG is lossless on both the way in and the way out, so no difference at all is allowed.
  EXPECT_EQ(MaxDifference(ToRgba(back), ToRgba(stored)), 0);
}

TEST(CarriedMetadata, PoliciesAcrossJpegPngAndTiff) {
  TempDir in;
  const std::vector<uint8_t> icc = DisplayP3Profile();
  const kit::ImageMetadata source{ExifBlock({false, 1}), icc, {kXmp.begin(), kXmp.end()}};
  const std::string path = Write(in, "photo.jpg", UprightPicture(), kTypeJpeg, source);
  for (MetadataPolicy policy : {MetadataPolicy::Keep, MetadataPolicy::NoGps, MetadataPolicy::Strip}) {
    for (int type : {kTypeJpeg, kTypePng, kTypeTiff}) {
      SCOPED_TRACE(std::to_string(int(policy)) + " to " + std::to_string(type));
      TempDir out;
      RunSettings s;
      s.targetType = type;
      s.metadata = policy;
      // The name ends in .out for all three types: the format comes from targetType, not from the
      // extension.
      const kit::ImageMetadata meta = MetadataOf(ConvertOne(s, path, out, ".out"));
      const bool strip = policy == MetadataPolicy::Strip;
      // EXIF is expected under Keep and NoGps alike, provided the target's codec stores it. The
      // profile and XMP checks below have no such condition, so each of the three types must carry
      // both.
      const bool exif = !strip && (Stores(type) & kit::kStoresExif);
      EXPECT_EQ(meta.icc, strip ? std::vector<uint8_t>{} : icc);
      EXPECT_EQ(meta.xmp, strip ? std::vector<uint8_t>{} : source.xmp);
      EXPECT_EQ(!meta.exif.empty(), exif);
      if (!exif) continue;
      // Find gives a negative number when the bytes are absent, so 0 or more means present. The
      // date has to survive NoGps too, which may remove the position but not the rest of the
      // block.
      EXPECT_GE(Find(meta.exif, "2024:05:01 10:20:30"), 0);
      // A TIFF holds no EXIF thumbnail: IFD1 would be a page of its own.
      if (type != kTypeTiff) {
        EXPECT_GE(Find(meta.exif, std::string(8, char(0xAB))), 0) << "an unchanged picture keeps its thumbnail";
      }
      // The length 8 is passed because the pattern contains zero bytes; without it the string
      // would end after its first byte and match far too easily.
      const bool gps = Find(meta.exif, std::string("\x3B\x00\x00\x00\x01\x00\x00\x00", 8)) >= 0;
      EXPECT_EQ(gps, policy == MetadataPolicy::Keep);
    }
  }
}

TEST(CarriedMetadata, AResizedPictureLosesItsExifThumbnailAndStatesItsNewSize) {
  TempDir in, out;
  CKitImage big;
  ASSERT_TRUE(big.Create(320, 160, 24));
  // The EXIF block states the true 320 x 160, so the sizes found after the resize can only come
  // from a rewrite.
  const std::string path = Write(in, "photo.jpg", big, kTypeJpeg, {ExifBlock({false, 1, true, true, 320, 160}), {}, {}});
  RunSettings s;
  s.kind = RunKind::Resize;
  s.targetType = kTypeJpeg;
  // The box is square but the picture is 2:1, so it is fitted by its width: 100 wide and 160 * 100
  // / 320 = 50 high.
  s.width = 100;
  s.height = 100;
  const std::string written = ConvertOne(s, path, out, ".jpg");
  const kit::ImageMetadata meta = MetadataOf(written);
  ASSERT_FALSE(meta.exif.empty());
  // The run of 0xAB bytes marks the fixture's thumbnail. It has to go here, as it was made for the
  // picture before resizing.
  EXPECT_LT(Find(meta.exif, std::string(8, char(0xAB))), 0);
  kit::ImageInfo info;
  ASSERT_TRUE(kit::ProbeFile(written, 0, info).ok());
  EXPECT_EQ(info.width, 100u);
  // PixelXDimension (0xA002, SHORT, count 1, 100) as the little-endian entry holds it.
  EXPECT_GE(Find(meta.exif, std::string("\x02\xA0\x03\x00\x01\x00\x00\x00\x64\x00", 10)), 0);
  // The same entry for PixelYDimension (0xA003): 0x32 is the height of 50.
  EXPECT_GE(Find(meta.exif, std::string("\x03\xA0\x03\x00\x01\x00\x00\x00\x32\x00", 10)), 0);
}

namespace {

// A row of 16 x 16 blocks, one a colour.
CKitImage ColourBlocks(std::initializer_list<RGBQuad> colours) {
  CKitImage picture;
  picture.Create(uint32_t(16 * colours.size()), 16, 24);
  // Block i covers x from 16 * i to 16 * i + 15, so the tests read its colour at 16 * i + 8, well
  // inside it.
  int i = 0;
  for (const RGBQuad& c : colours) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) picture.SetPixelColor(i * 16 + x, y, c);
    ++i;
  }
  return picture;
}

// What lcms2 makes of a colour of the profile: sRGB, relative colorimetric.
RGBQuad ToSrgb(const std::vector<uint8_t>& profile, RGBQuad c) {
  cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
  cmsHPROFILE to = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  // The bytes are laid out as red, green, blue by hand because TYPE_RGB_8 expects that order,
  // whatever the field order of RGBQuad.
  const uint8_t rgb[3] = {c.r, c.g, c.b};
  uint8_t out[3] = {};
  // The last argument counts pixels, not bytes. If no transform could be made, out keeps its zeros
  // and the function returns black.
  if (t) cmsDoTransform(t, rgb, out, 1);
  if (t) cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  return MakeRGB(out[0], out[1], out[2]);
}

}  // namespace

TEST(CarriedMetadata, DisplayP3BecomesSrgbWhereTheProfileIsNotWritten) {
  TempDir in;
  const std::vector<uint8_t> p3 = DisplayP3Profile();
  // Saturated and mid colours, lossless in the source, each in a 16 x 16 block (one JPEG
  // block of subsampled colour).
  const RGBQuad colours[] = {MakeRGB(255, 0, 0), MakeRGB(0, 200, 0), MakeRGB(30, 60, 220), MakeRGB(128, 128, 128),
                             MakeRGB(240, 180, 40), MakeRGB(10, 10, 10)};
  // An initializer_list cannot be made from an array, so the six colours are listed one by one.
  const CKitImage picture = ColourBlocks({colours[0], colours[1], colours[2], colours[3], colours[4], colours[5]});
  const std::string path = Write(in, "p3.png", picture, kTypePng, {{}, p3, {}});

  // What lcms2 computes for each colour.
  uint8_t expected[6][3];
  for (int i = 0; i < 6; ++i) {
    const RGBQuad c = ToSrgb(p3, colours[i]);
    expected[i][0] = c.r;
    expected[i][1] = c.g;
    expected[i][2] = c.b;
  }
  int moved = 0;
  // The comparison binds looser than the sums, so each colour adds 1 or 0: differences of 10, 8
  // and 5 make 23, which is over 20 and counts once. Without this check, a conversion that changed
  // nothing could pass the cases below.
  for (int i = 0; i < 6; ++i)
    moved += std::abs(expected[i][0] - colours[i].r) + std::abs(expected[i][1] - colours[i].g) +
                 std::abs(expected[i][2] - colours[i].b) >
             20;
  EXPECT_GE(moved, 2) << "P3 and sRGB differ: the colours must change";

  struct Case {
    int type;
    const char* ext;
    MetadataPolicy policy;
    bool converted;
  };
  // The colours must be converted where the profile is left out, either by the format (BMP, TGA)
  // or by the policy (PNG under Strip). PNG appears under both policies to show that the policy
  // alone can decide it.
  for (const Case& c : {Case{kTypeBmp, ".bmp", MetadataPolicy::Keep, true}, Case{kTypeTga, ".tga", MetadataPolicy::Keep, true},
                        Case{kTypePng, ".png", MetadataPolicy::Strip, true}, Case{kTypePng, ".png", MetadataPolicy::Keep, false},
                        Case{kTypeJpeg, ".jpg", MetadataPolicy::Keep, false}}) {
    SCOPED_TRACE(c.ext + std::string(c.converted ? " converted" : " with its profile"));
    TempDir out;
    RunSettings s;
    s.targetType = c.type;
    s.metadata = c.policy;
    const std::string written = ConvertOne(s, path, out, c.ext);
    CKitImage back;
    ASSERT_TRUE(back.Load(written));
    // The limit is on the three channel differences added together. Only JPEG is lossy here; the
    // other targets must match exactly.
    const int tolerance = c.type == kTypeJpeg ? 12 : 0;
    for (int i = 0; i < 6; ++i) {
      const RGBQuad got = back.GetPixelColor(i * 16 + 8, 8, false);
      const uint8_t* want = expected[i];
      const RGBQuad original = colours[i];
      if (c.converted) {
        EXPECT_LE(std::abs(got.r - want[0]) + std::abs(got.g - want[1]) + std::abs(got.b - want[2]), tolerance) << i;
      } else {
        EXPECT_LE(std::abs(got.r - original.r) + std::abs(got.g - original.g) + std::abs(got.b - original.b), tolerance)
            << i;
      }
    }
    // Pixels and profile have to agree: converted pixels with the P3 profile still attached would
    // be shown wrongly, and so would untouched P3 pixels without it.
    EXPECT_EQ(MetadataOf(written).icc, c.converted ? std::vector<uint8_t>{} : p3);
  }
}

TEST(CarriedMetadata, ThumbnailsShowTheUprightPicture) {
  TempDir in;
  CKitImage upright = UprightPicture();
  ASSERT_TRUE(upright.Resample(640, 320, 0));  // nearest: the blocks stay flat
  // Stored on its side as 320 x 640; a thumbnail that ignored the tag would be a narrow upright
  // strip with canvas at the left and right.
  const CKitImage stored = StoredForOrientation(upright, 6);
  const std::string path = Write(in, "portrait.jpg", stored, kTypeJpeg, {ExifBlock({false, 6}), {}, {}});
  const RGBQuad canvas = MakeRGB(0, 0, 255);
  CKitImage thumb;
  ASSERT_TRUE(MakeThumbnail(path, ThumbnailRequest{64, 64, canvas}, thumb)) << thumb.GetLastError();
  // 640 x 320 upright fits the box as 64 x 32, centred: canvas above and below.
  EXPECT_EQ(thumb.GetPixelColor(32, 4, false), canvas);
  EXPECT_EQ(thumb.GetPixelColor(32, 60, false), canvas);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col) {
      // The picture starts at y = (64 - 32) / 2 = 16 and its blocks are 16 x 16 in the thumbnail,
      // so column 3, row 1 is read at (56, 40).
      const RGBQuad c = thumb.GetPixelColor(col * 16 + 8, 16 + row * 16 + 8, false);
      EXPECT_EQ((c.r * 299 + c.g * 587 + c.b * 114) / 1000 >= 128, Light(col, row)) << col << "," << row;
    }
}

// A phone's photo: a Display P3 HEIC. Written as BMP its pixels are what lcms2 makes of the
// decoded P3 pixels; written as JPEG it keeps the profile and the pixels.
TEST(CarriedMetadata, DisplayP3HeicBecomesSrgbInBmpAndKeepsItsProfileInJpeg) {
  TempDir in;
  const std::vector<uint8_t> p3 = DisplayP3Profile();
  const CKitImage picture =
      ColourBlocks({MakeRGB(255, 0, 0), MakeRGB(0, 200, 0), MakeRGB(30, 60, 220), MakeRGB(240, 180, 40)});
  const std::string path = Write(in, "p3.heic", picture, kTypeHeic, {{}, p3, {}});
  // Makes sure the source really carries the profile; otherwise the checks below would say nothing
  // about converting or keeping it.
  ASSERT_EQ(MetadataOf(path).icc, p3);
  CKitImage decoded;
  // The HEIC coding may have shifted the painted colours, so both targets are compared with these
  // decoded pixels instead.
  ASSERT_TRUE(decoded.Load(path)) << decoded.GetLastError();

  for (int target : {kTypeBmp, kTypeJpeg}) {
    SCOPED_TRACE(target);
    TempDir out;
    RunSettings s;
    s.targetType = target;
    const std::string written = ConvertOne(s, path, out, target == kTypeBmp ? ".bmp" : ".jpg");
    CKitImage back;
    ASSERT_TRUE(back.Load(written)) << back.GetLastError();
    for (int i = 0; i < 4; ++i) {
      const RGBQuad source = decoded.GetPixelColor(i * 16 + 8, 8, false);
      const RGBQuad srgb = ToSrgb(p3, source);
      const RGBQuad got = back.GetPixelColor(i * 16 + 8, 8, false);
      // BMP adds no loss of its own, so each channel must equal the lcms2 result exactly; JPEG
      // gets the summed tolerance of 12 against the unconverted pixels.
      if (target == kTypeBmp) {
        EXPECT_EQ(got.r, srgb.r) << i;
        EXPECT_EQ(got.g, srgb.g) << i;
        EXPECT_EQ(got.b, srgb.b) << i;
      } else {
        EXPECT_LE(std::abs(got.r - source.r) + std::abs(got.g - source.g) + std::abs(got.b - source.b), 12) << i;
      }
    }
    EXPECT_EQ(MetadataOf(written).icc, target == kTypeBmp ? std::vector<uint8_t>{} : p3);
  }
}
