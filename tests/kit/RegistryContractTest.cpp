// The contract every codec row keeps, checked row by row over the whole registry: the
// detection order, signatures that refuse every other format, header facts that match the
// decoded picture, every declared writable layout surviving a round trip (the deep ones
// too), and truncated files failing cleanly.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace {

using kit::Codec;

// A picture with a little of everything: a gradient, a hard edge and an odd width.
CKitImage Rgb(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.SetPixelColor(long(x), long(y),
                        MakeRGB(uint8_t(x * 255 / w), uint8_t(y * 255 / h), x < w / 2 ? 40 : 200));
  return img;
}

// A palette image of the given depth whose indices run through the palette.
CKitImage Palette(uint32_t bpp, bool grey, uint32_t w = 13, uint32_t h = 7) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t n = 1u << bpp;
  std::vector<RGBQuad> pal(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(i * 255 / (n - 1));
    pal[i] = grey ? MakeRGB(v, v, v) : MakeRGB(v, uint8_t(255 - v), uint8_t(i * 37));
  }
  img.SetPalette(pal);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(long(x), long(y), uint8_t((x + 3 * y) % n));
  return img;
}

// An image in each layout a row may declare.
CKitImage ForLayout(uint32_t flag) {
  switch (flag) {
    case kit::kLayoutPal1: return Palette(1, true);  // black and white: all WBMP can say
    case kit::kLayoutPal4: return Palette(4, false);
    case kit::kLayoutPal8: return Palette(8, false, 40, 9);
    case kit::kLayoutGreyPalette: return Palette(4, true);
    case kit::kLayoutGreyRamp8: return Palette(8, true, 40, 9);
    case kit::kLayoutRgb24: return Rgb(21, 11);
    case kit::kLayoutTransparency: {
      CKitImage img = Palette(8, false, 40, 9);
      img.SetTransIndex(5);
      return img;
    }
    case kit::kLayoutAlpha: {
      CKitImage img = Rgb(21, 11);
      img.AlphaCreate();
      for (uint32_t y = 0; y < 11; ++y)
        for (uint32_t x = 0; x < 21; ++x) img.AlphaSet(long(x), long(y), uint8_t((x * 12 + y * 7) & 255));
      return img;
    }
  }
  return {};
}

std::vector<uint8_t> Encoded(CKitImage img, ImageType type) {
  std::vector<uint8_t> out;
  kit::EncodeOptions options;
  options.quality = 100;  // lossless where the format can be (JPEG 2000)
  options.lossless = true;  // WebP, JPEG XL
  EXPECT_TRUE(img.Encode(out, type, options)) << img.GetLastError();
  return out;
}

// An icon whose one entry is a PNG.
std::vector<uint8_t> Icon() {
  const std::vector<uint8_t> png = Encoded(Rgb(16, 16), kTypePng);
  std::vector<uint8_t> out;
  kit::ByteWriter w(out);
  w.U16LE(0);
  w.U16LE(1);
  w.U16LE(1);
  w.U8(16);
  w.U8(16);
  w.U8(0);
  w.U8(0);
  w.U16LE(1);
  w.U16LE(32);
  w.U32LE(uint32_t(png.size()));
  w.U32LE(22);
  w.Bytes(png.data(), png.size());
  return out;
}

// A placeable metafile of one filled rectangle, 1 inch square at 96 units per inch.
std::vector<uint8_t> Metafile() {
  std::vector<uint8_t> out;
  kit::ByteWriter w(out);
  const uint16_t words[10] = {0xCDD7, 0x9AC6, 0, 0, 0, 96, 96, 96, 0, 0};
  uint16_t sum = 0;
  for (uint16_t v : words) w.U16LE(v), sum ^= v;
  w.U16LE(sum);
  const uint16_t records[] = {
      5, 0, 0x02FC, 0, 0x00FF, 0, 0,        // CreateBrushIndirect: solid red
      4, 0, 0x012D, 0,                      // SelectObject 0
      7, 0, 0x041B, 80, 80, 10, 10,         // Rectangle bottom, right, top, left
      3, 0, 0,                              // end of file
  };
  w.U16LE(1);
  w.U16LE(9);
  w.U16LE(0x0300);
  w.U32LE(uint32_t(9 + std::size(records)));
  w.U16LE(1);
  w.U32LE(7);
  w.U16LE(0);
  for (uint16_t v : records) w.U16LE(v);
  return out;
}

// One small fixture per row: written by the row's own encoder where it has one.
const std::map<ImageType, std::vector<uint8_t>>& Fixtures() {
  static const std::map<ImageType, std::vector<uint8_t>> fixtures = [] {
    std::map<ImageType, std::vector<uint8_t>> f;
    for (const Codec* c : kit::Codecs()) {
      if (c->type == kTypeIco) {
        f[c->type] = Icon();
      } else if (c->type == kTypeWmf) {
        f[c->type] = Metafile();
      } else if (c->type == kTypeWbmp) {
        f[c->type] = Encoded(Palette(1, true, 30, 20), c->type);
      } else if (c->type == kTypePgx) {
        f[c->type] = Encoded(Palette(8, true, 30, 20), c->type);
      } else {
        f[c->type] = Encoded(Rgb(30, 20), c->type);
      }
    }
    return f;
  }();
  return fixtures;
}

std::string Name(const Codec* c) { return c->name; }

TEST(RegistryContract, EveryFormatIsPresentInDetectionOrder) {
  const std::vector<ImageType> order{kTypeBmp, kTypeJpeg, kTypeIco, kTypeGif, kTypePng,  kTypeTiff, kTypeTga, kTypePcx,
                                     kTypeWbmp, kTypeWmf, kTypeJp2, kTypeJpc, kTypePgx, kTypePnm,  kTypeRas,
                                     kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl};
  std::vector<ImageType> types;
  for (const Codec* c : kit::Codecs()) types.push_back(c->type);
  EXPECT_EQ(types, order);
  for (ImageType t : order) {
    const Codec* c = kit::CodecForType(t);
    ASSERT_NE(c, nullptr) << t;
    EXPECT_EQ(c->type, t);
    EXPECT_NE(c->open, nullptr);
    EXPECT_NE(std::string(c->extensions), "");
    // A writer declares what it takes; a format without one says why a save is refused.
    EXPECT_EQ(c->CanWrite(), c->accepts.layouts != 0) << c->name;
    EXPECT_NE(std::string(c->accepts.refusal), "") << c->name;
  }
  EXPECT_EQ(kit::CodecForType(kTypeNone), nullptr);
  EXPECT_EQ(kit::CodecForType(kTypeUnknown), nullptr);
  // The id after the last one in use has no codec yet.
  int last = 0;
  for (const Codec* c : kit::Codecs()) last = std::max(last, int(c->type));
  EXPECT_EQ(kit::CodecForType(last + 1), nullptr);
}

TEST(RegistryContract, EachSignatureRefusesEveryOtherFormat) {
  for (const Codec* c : kit::Codecs()) {
    for (const auto& [type, data] : Fixtures()) {
      const auto head = kit::Bytes(data).first(std::min(data.size(), kit::kSniffBytes));
      // JP2 and its bare code stream are one format family; each still refuses the other's
      // container.
      EXPECT_EQ(c->sniff(head), c->type == type) << Name(c) << " on a " << kit::CodecForType(type)->name << " file";
    }
  }
}

TEST(RegistryContract, HeaderFactsMatchTheDecodedPicture) {
  for (const Codec* c : kit::Codecs()) {
    SCOPED_TRACE(Name(c));
    const std::vector<uint8_t>& data = Fixtures().at(c->type);
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(*c, data, info).ok());
    CKitImage img;
    ASSERT_TRUE(img.Decode(data, c->type)) << img.GetLastError();
    EXPECT_EQ(img.GetType(), c->type);
    EXPECT_EQ(info.width, img.GetWidth());
    EXPECT_EQ(info.height, img.GetHeight());
    EXPECT_EQ(info.bpp, img.GetBpp());
    EXPECT_EQ(info.frames, img.GetNumFrames());
    EXPECT_EQ(info.frames > 0, c->IsMultiFrame());
    // Detection finds the same facts without being told the type.
    kit::ImageInfo detected;
    ImageType found = kTypeNone;
    ASSERT_TRUE(kit::ProbeData(data, kTypeNone, detected, &found).ok());
    EXPECT_EQ(found, c->type);
    EXPECT_EQ(detected.width, info.width);
  }
}

TEST(RegistryContract, EveryDeclaredLayoutRoundTrips) {
  for (const Codec* c : kit::Codecs()) {
    for (uint32_t flag = 1; flag <= kit::kLayoutTransparency; flag <<= 1) {
      if (!(c->accepts.layouts & flag)) continue;
      SCOPED_TRACE(Name(c) + " layout " + std::to_string(flag));
      const CKitImage src = ForLayout(flag);
      const std::vector<uint8_t> file = Encoded(src, c->type);
      CKitImage back;
      ASSERT_TRUE(back.Decode(file, c->type)) << back.GetLastError();
      ASSERT_EQ(back.GetWidth(), src.GetWidth());
      ASSERT_EQ(back.GetHeight(), src.GetHeight());
      // JPEG, TIFF whose true colour is JPEG-compressed by default, AVIF and HEIC (lossy
      // only) come back close; every other writer gives back every pixel.
      const bool lossy = c->type == kTypeJpeg || (c->type == kTypeTiff && src.GetBpp() == 24) || c->type == kTypeAvif ||
                         c->type == kTypeHeic;
      int worst = 0, alphaWorst = 0;
      long sum = 0;
      for (uint32_t y = 0; y < src.GetHeight(); ++y) {
        for (uint32_t x = 0; x < src.GetWidth(); ++x) {
          const RGBQuad a = src.GetPixelColor(long(x), long(y)), b = back.GetPixelColor(long(x), long(y));
          for (int d : {std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}) {
            worst = std::max(worst, d);
            sum += d;
          }
          if (flag == kit::kLayoutAlpha) alphaWorst = std::max(alphaWorst, std::abs(a.a - int(back.AlphaGet(long(x), long(y)))));
        }
      }
      EXPECT_LE(alphaWorst, lossy ? 4 : 0);
      if (flag == kit::kLayoutTransparency) {
        // Every pixel of the transparent index comes back transparent, and no other does.
        for (uint32_t y = 0; y < src.GetHeight(); ++y)
          for (uint32_t x = 0; x < src.GetWidth(); ++x) {
            const bool was = src.GetPixelIndex(long(x), long(y)) == src.GetTransIndex();
            const bool is = back.AlphaIsValid() ? back.AlphaGet(long(x), long(y)) == 0
                                                : back.GetTransIndex() >= 0 &&
                                                      back.GetPixelIndex(long(x), long(y)) == back.GetTransIndex();
            EXPECT_EQ(is, was) << x << "," << y;
          }
      }
      if (lossy)
        EXPECT_LE(double(sum) / (3.0 * src.GetWidth() * src.GetHeight()), 4.0);
      else
        EXPECT_EQ(worst, 0);
    }
  }
}

// A deep picture of each deep layout: smooth ramps whose low bytes differ from pixel to
// pixel (so that any cut to 8 bits shows), a hard edge, an odd width and, for RGBA 64,
// alpha that runs from clear to opaque.
CKitImage Deep(uint32_t bpp) {
  constexpr uint32_t w = 23, h = 9;
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t n = kit::DeepChannels(bpp);
  for (uint32_t y = 0; y < h; ++y) {
    uint16_t* p = img.DeepRow(y);
    for (uint32_t x = 0; x < w; ++x, p += n) {
      p[0] = uint16_t(x * 65535 / (w - 1) ^ (y * 37));
      if (n >= 3) {
        p[1] = uint16_t(y * 65535 / (h - 1));
        p[2] = x < w / 2 ? 3000 + x * 13 : 60000 - y * 11;
      }
      if (n == 4) p[3] = uint16_t((x * 2851 + y * 7001) & 0xFFFF);
    }
  }
  return img;
}

// Every deep layout a row declares comes back deep from its own reader when asked to keep
// depth: sample-exact from the lossless writers, close at the 10 or 12 bits of AVIF and
// HEIC. Without the request the same file reads as today's 8-bit picture, rounded.
TEST(RegistryContract, EveryDeclaredDeepLayoutRoundTrips) {
  for (const Codec* c : kit::Codecs()) {
    for (uint32_t bpp : {16u, 48u, 64u}) {
      if (!(c->accepts.layouts & kit::DeepLayoutFlag(bpp))) continue;
      SCOPED_TRACE(Name(c) + " bpp " + std::to_string(bpp));
      const CKitImage src = Deep(bpp);
      const std::vector<uint8_t> file = Encoded(src, c->type);
      kit::ImageInfo info;
      ASSERT_TRUE(kit::Probe(*c, file, info).ok());
      EXPECT_GT(info.sampleBits, 8u);
      kit::ReadRequest deep;
      deep.keepDepth = true;
      CKitImage back;
      ASSERT_TRUE(back.Decode(file, c->type, deep)) << back.GetLastError();
      ASSERT_EQ(back.GetBpp(), bpp);
      ASSERT_EQ(back.GetWidth(), src.GetWidth());
      ASSERT_EQ(back.GetHeight(), src.GetHeight());
      const bool lossy = c->type == kTypeAvif || c->type == kTypeHeic;
      const uint32_t n = kit::DeepChannels(bpp);
      int worst = 0;
      double sum = 0;
      for (uint32_t y = 0; y < src.GetHeight(); ++y)
        for (uint32_t i = 0; i < src.GetWidth() * n; ++i) {
          const int d = std::abs(int(src.DeepRow(y)[i]) - int(back.DeepRow(y)[i]));
          worst = std::max(worst, d);
          sum += d;
        }
      if (lossy) {
        EXPECT_GE(back.GetSignificantBits(), 10u);
        EXPECT_LE(sum / (double(n) * src.GetWidth() * src.GetHeight()), 4.0 * 257);
      } else {
        EXPECT_EQ(worst, 0);
      }
      if (lossy) continue;
      CKitImage eight, rounded = src;
      ASSERT_TRUE(eight.Decode(file, c->type)) << eight.GetLastError();
      EXPECT_FALSE(eight.IsDeep());
      ASSERT_TRUE(rounded.ReduceDepth());
      int eightWorst = 0;
      for (uint32_t y = 0; y < src.GetHeight(); ++y)
        for (uint32_t x = 0; x < src.GetWidth(); ++x) {
          const RGBQuad a = rounded.GetPixelColor(long(x), long(y)), b = eight.GetPixelColor(long(x), long(y));
          for (int d : {std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b),
                        bpp == 64 ? std::abs(a.a - int(eight.AlphaGet(long(x), long(y)))) : 0})
            eightWorst = std::max(eightWorst, d);
        }
      EXPECT_EQ(eightWorst, 0);
    }
  }
}

// A sink that takes `room` bytes and then fails as a full disk does.
class FullSink final : public kit::ByteSink {
 public:
  explicit FullSink(size_t room) : room_(room) {}

 protected:
  kit::Status Append(const uint8_t*, size_t n) override {
    if (n > room_) return kit::Status::Fail(kit::StatusCode::IoError, "Can't write file: No space left on device");
    room_ -= n;
    return kit::Status::Ok();
  }
  kit::Status Overwrite(uint64_t, const uint8_t*, size_t) override { return kit::Status::Ok(); }

 private:
  size_t room_;
};

// Every encoder writes into a file exactly what it writes into memory (TIFF patches its
// header in the file or in the file's buffer), and stops at a write that fails, with that
// write's status.
TEST(RegistryContract, EncodersStreamIntoFilesAndStopAtAFailedWrite) {
  for (const Codec* c : kit::Codecs()) {
    if (!c->CanWrite()) continue;
    SCOPED_TRACE(Name(c));
    uint32_t flag = 1;
    while (!(c->accepts.layouts & flag)) flag <<= 1;
    // Large enough that the file outgrows the file sink's buffer, where the picture can be
    // enlarged at its depth.
    CKitImage src = ForLayout(flag);
    CKitImage large = src;
    if (large.Resample(src.GetWidth() * 40, src.GetHeight() * 40, 0) && large.GetBpp() == src.GetBpp() &&
        (!c->accepts.maxWidth || large.GetWidth() <= c->accepts.maxWidth))
      src = large;
    const std::vector<uint8_t> memory = Encoded(src, c->type);

    char name[] = "/tmp/tarnwell-sink-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    {
      kit::FileSink file(fd);
      kit::EncodeOptions options;
      options.quality = 100;
      options.lossless = true;
      ASSERT_TRUE(src.Encode(file, c->type, options)) << src.GetLastError();
      ASSERT_TRUE(file.Flush());
      EXPECT_EQ(file.Tell(), memory.size());
    }
    std::vector<uint8_t> written(memory.size() + 1);
    EXPECT_EQ(::pread(fd, written.data(), written.size(), 0), ssize_t(memory.size()));
    written.resize(memory.size());
    ::close(fd);
    EXPECT_TRUE(written == memory);

    FullSink full(memory.size() / 2);
    EXPECT_FALSE(src.Encode(full, c->type, src.DefaultEncodeOptions()));
    EXPECT_EQ(src.GetLastError(), std::string("Can't write file: No space left on device"));
  }
}

TEST(RegistryContract, TruncatedFilesFailCleanly) {
  for (const Codec* c : kit::Codecs()) {
    SCOPED_TRACE(Name(c));
    const std::vector<uint8_t>& data = Fixtures().at(c->type);
    kit::ImageInfo full;
    ASSERT_TRUE(kit::Probe(*c, data, full).ok());
    const size_t step = std::max<size_t>(1, data.size() / 64);
    for (size_t n = 0; n < data.size(); n += (n < 64 ? 1 : step)) {
      const std::vector<uint8_t> cut(data.begin(), data.begin() + long(n));
      kit::ImageInfo info;
      const kit::Status probe = kit::Probe(*c, cut, info);
      EXPECT_NE(probe.code, kit::StatusCode::Internal) << n;
      CKitImage img;
      const bool ok = img.Decode(cut, c->type);
      EXPECT_NE(img.GetLastStatus().code, kit::StatusCode::Internal) << n;
      if (ok) {
        // A lenient decoder may show what arrived, but never a different picture size.
        EXPECT_TRUE(img.IsValid()) << n;
        if (img.GetType() == c->type) {
          EXPECT_EQ(img.GetWidth(), full.width) << n;
          EXPECT_EQ(img.GetHeight(), full.height) << n;
        }
      } else {
        EXPECT_FALSE(img.IsValid()) << n;
        EXPECT_FALSE(img.GetLastError().empty()) << n;
      }
    }
  }
}

}  // namespace

// Every row that writes frames: three frames of one canvas, in the richest layout the row
// takes, read back through the same row as three frames of that size with their delays
// (to the format's own precision) and its loop count; a writer that has finished takes
// no more frames.
TEST(RegistryContract, FrameWritersRoundTripThroughTheirOwnReaders) {
  int rows = 0;
  for (const Codec* codec : kit::Codecs()) {
    if (!codec->Has(kit::kEncodesFrames)) continue;
    SCOPED_TRACE(codec->name);
    ++rows;
    const bool palette = !(codec->accepts.layouts & kit::kLayoutRgb24);
    const bool animation = codec->type != kTypeTiff;
    std::vector<uint8_t> file;
    kit::MemorySink sink(file);
    kit::EncodeOptions options;
    options.lossless = codec->Has(kit::kLosslessOption);
    options.quality = 100;
    std::unique_ptr<kit::FrameWriter> writer;
    ASSERT_TRUE(kit::OpenFrameWriter(*codec, sink, options, kit::AnimationInfo{40, 9, 3, 3}, writer).ok());
    const uint32_t delays[] = {100, 250, 40};
    for (int i = 0; i < 3; ++i) {
      CKitImage frame = palette ? Palette(8, false, 40, 9) : Rgb(40, 9);
      if (palette) frame.SetPixelIndex(i * 5, 4, uint8_t(200 + i));
      else frame.SetPixelColor(i * 5, 4, MakeRGB(255, 255, uint8_t(i * 100)));
      ASSERT_TRUE(writer->AddFrame(frame, animation ? delays[i] : 0).ok()) << i;
    }
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_FALSE(writer->AddFrame(Rgb(40, 9), 10).ok()) << "nothing is taken after the end";

    kit::ReadRequest request;
    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(kit::OpenCodec(*codec, file, request, reader).ok());
    EXPECT_EQ(reader->Info().frames, 3);
    // AVIF sequences store no loop count (they say 0, for ever).
    if (animation && codec->type != kTypeAvif) {
      EXPECT_EQ(reader->Info().loopCount, 3);
    }
    for (int i = 0; i < 3; ++i) {
      CKitImage back;
      ASSERT_TRUE(reader->ReadFrame(i, back).ok()) << i;
      EXPECT_EQ(back.GetWidth(), 40u);
      EXPECT_EQ(back.GetHeight(), 9u);
      if (animation) {
        EXPECT_NEAR(double(back.GetFrameDelay()), double(delays[i]), 10.0) << i;
      }
    }
  }
  EXPECT_GE(rows, 5) << "GIF, TIFF, WebP, AVIF and JPEG XL write frames";
}
