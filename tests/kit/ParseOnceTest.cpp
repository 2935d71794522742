// One open per file: a reader parses its file's header once. Through the sequence a run
// uses (open, Info, SetSizeHint, Metadata, ReadFrame(0), and ReadFrame(1) where there are
// frames) each codec library's header-parse entry point is called once, as counted by
// tests/support/ParseCount.c preloaded into a child process (this binary, run again). The
// reader that keeps what it parsed gives what fresh readers give, in either order and read
// again. What the codecs do themselves so as to parse once agrees with what they did
// before: WebP's compositing over its own demuxer with libwebp's animation decoder, JPEG
// XL's metadata boxes met on the way of the one decoder wherever they lie, and JPEG's
// metadata from the markers libjpeg kept with the kit's own marker walk.
#include <gtest/gtest.h>

#include <webp/demux.h>
#include <webp/mux.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"
#include "tests/kit/WebpCanvases.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/MultiFrameFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

// The counting library, built only without the sanitizers.
#ifdef TARNWELL_PARSE_COUNT
constexpr const char* kParseCount = TARNWELL_PARSE_COUNT;
#else
constexpr const char* kParseCount = nullptr;
#endif

// The run's sequence over one file: the child process's work. 0 when every step succeeds.
int ReadOnce(const char* path) {
  const std::vector<uint8_t> data = testsupport::ReadFileBytes(path);
  kit::ReadRequest request;
  request.keepOrientation = false;
  std::unique_ptr<kit::ImageReader> reader;
  if (!kit::OpenImage(data, 0, request, reader).ok()) return 2;
  const kit::ImageInfo info = reader->Info();
  reader->SetSizeHint(info.width / 2, info.height / 2);
  kit::ImageMetadata meta;
  CKitImage image;
  if (!reader->Metadata(meta).ok() || !reader->ReadFrame(0, image).ok()) return 3;
  if (info.frames > 1 && !reader->ReadFrame(1, image).ok()) return 4;
  return 0;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Gradients and noise; with alpha, a plane of five levels from 0 to 252 (none opaque, so
// that every pixel of a blended frame is blended). seed varies the colours.
CKitImage Picture(uint32_t w, uint32_t h, bool alpha, uint32_t seed = 0) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  if (alpha) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(x * 255 / w + seed * 40);
      row[3 * x + 1] = uint8_t(y * 255 / h + ((x * 7919u + y * 104729u) >> 5 & 3));
      row[3 * x + 2] = uint8_t(x < w / 2 ? 40 + seed * 30 : 210);
      if (alpha) img.AlphaSet(long(x), long(y), uint8_t((x * 37 + y * 11 + seed) % 5 * 63));
    }
  }
  return img;
}

kit::ImageMetadata SampleMetadata() {
  kit::ImageMetadata meta;
  testsupport::ExifFields fields;
  fields.orientation = 6;
  meta.exif = testsupport::ExifBlock(fields);
  meta.icc = testsupport::DisplayP3Profile();
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  meta.xmp.assign(xmp.begin(), xmp.end());
  return meta;
}

std::vector<uint8_t> Encoded(CKitImage image, ImageType type, const kit::EncodeOptions& options) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(image.Encode(out, type, options)) << image.GetLastError();
  return out;
}

// A WebP animation put together with libwebp's muxer from stills the kit encodes, so that
// every rule of compositing has a frame: a first frame short of the canvas, blending over
// what is there, a blended frame partly over the cleared rectangle of the one before, an
// opaque full-canvas frame, one after a full clear, frames not blended, lossy frames.
struct AnimationFrame {
  int x, y;
  uint32_t w, h;
  bool alpha, lossless;
  WebPMuxAnimDispose dispose;
  WebPMuxAnimBlend blend;
};
constexpr uint32_t kCanvasW = 40, kCanvasH = 30;
const AnimationFrame kAnimation[] = {
    {0, 0, 20, 16, true, true, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND},
    {10, 6, 24, 18, true, true, WEBP_MUX_DISPOSE_BACKGROUND, WEBP_MUX_BLEND},
    {16, 8, 20, 20, true, true, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND},
    {0, 0, 40, 30, false, true, WEBP_MUX_DISPOSE_BACKGROUND, WEBP_MUX_BLEND},
    {4, 4, 14, 10, true, true, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND},
    {20, 14, 18, 12, true, false, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_NO_BLEND},
    {2, 2, 30, 20, true, false, WEBP_MUX_DISPOSE_BACKGROUND, WEBP_MUX_BLEND},
    {8, 6, 24, 16, true, true, WEBP_MUX_DISPOSE_NONE, WEBP_MUX_BLEND},
};

std::vector<uint8_t> WebpAnimation() {
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxNew(), WebPMuxDelete);
  EXPECT_TRUE(mux);
  if (!mux) return {};
  uint32_t seed = 0;
  for (const AnimationFrame& f : kAnimation) {
    kit::EncodeOptions options;
    options.lossless = f.lossless;
    const std::vector<uint8_t> still = Encoded(Picture(f.w, f.h, f.alpha, ++seed), kTypeWebp, options);
    WebPMuxFrameInfo info{};
    info.bitstream = WebPData{still.data(), still.size()};
    info.x_offset = f.x;
    info.y_offset = f.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = f.dispose;
    info.blend_method = f.blend;
    EXPECT_EQ(WebPMuxPushFrame(mux.get(), &info, 1), WEBP_MUX_OK);
  }
  const WebPMuxAnimParams params{0xFFFFFFFFu, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux.get(), &params), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetCanvasSize(mux.get(), kCanvasW, kCanvasH), WEBP_MUX_OK);
  WebPData assembled{nullptr, 0};
  EXPECT_EQ(WebPMuxAssemble(mux.get(), &assembled), WEBP_MUX_OK);
  std::vector<uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return out;
}

// A small file of each format, written into dir, with the header-parse entry points its
// reading calls and how often.
struct Sample {
  std::string name;
  std::string path;
  std::vector<uint8_t> data;
  std::map<std::string, int> parses;
};

std::vector<Sample> MakeSamples(const TempDir& dir) {
  const kit::ImageMetadata meta = SampleMetadata();
  kit::EncodeOptions withMetadata;
  withMetadata.metadata = &meta;
  CKitImage palette;
  EXPECT_TRUE(palette.Create(30, 20, 8));
  std::vector<RGBQuad> colours;
  for (int i = 0; i < 200; ++i) colours.push_back(MakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
  palette.SetPalette(colours);
  palette.SetTransIndex(3);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 30; ++x) palette.SetPixelIndex(long(x), long(y), uint8_t((x * 13 + y * 7) % 200));

  std::vector<Sample> samples = {
      {"photo.jpg", "", Encoded(Picture(36, 22, false), kTypeJpeg, withMetadata), {{"jpeg_read_header", 1}}},
      {"photo.png", "", Encoded(Picture(36, 22, true), kTypePng, withMetadata), {{"png_read_info", 1}}},
      {"photo.tif", "", Encoded(Picture(36, 22, true), kTypeTiff, withMetadata), {{"TIFFClientOpenExt", 1}}},
      {"palette.gif", "", Encoded(palette, kTypeGif, {}), {{"DGifOpen", 1}}},
      {"photo.webp", "", Encoded(Picture(36, 22, true), kTypeWebp, withMetadata),
       {{"WebPDemuxInternal", 1}, {"WebPGetFeaturesInternal", 1}, {"WebPAnimDecoderNewInternal", 0}}},
      {"photo.avif", "", Encoded(Picture(36, 22, true), kTypeAvif, withMetadata), {{"avifDecoderParse", 1}}},
      {"photo.heic", "", Encoded(Picture(36, 22, true), kTypeHeic, withMetadata),
       {{"heif_context_read_from_memory_without_copy", 1}}},
      {"photo.jxl", "", Encoded(Picture(36, 22, true), kTypeJxl, withMetadata), {{"JxlDecoderCreate", 1}}},
      // The demuxer reads the header of every frame's bitstream once.
      {"frames.webp", "", WebpAnimation(),
       {{"WebPDemuxInternal", 1},
        {"WebPGetFeaturesInternal", int(std::size(kAnimation))},
        {"WebPAnimDecoderNewInternal", 0}}},
  };
  for (Sample& s : samples) {
    s.path = dir.file(s.name);
    WriteFile(s.path, s.data);
  }
  samples.push_back({"anim.gif", testsupport::WriteAnimation(dir.path(), 3), {}, {{"DGifOpen", 1}}});
  samples.push_back({"pages.tif", testsupport::WriteMultiPageTiff(dir.path(), 3), {}, {{"TIFFClientOpenExt", 1}}});
  for (Sample& s : samples) {
    if (s.data.empty()) s.data = testsupport::ReadFileBytes(s.path);
    EXPECT_FALSE(s.data.empty()) << s.name;
  }
  return samples;
}

std::map<std::string, int> ReadCounts(const std::string& path) {
  std::map<std::string, int> counts;
  std::ifstream in(path);
  std::string name;
  int n = 0;
  while (in >> name >> n) counts[name] += n;
  return counts;
}

std::unique_ptr<kit::ImageReader> Open(const std::vector<uint8_t>& data) {
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Status st = kit::OpenImage(data, 0, kit::ReadRequest{}, reader);
  EXPECT_TRUE(st.ok()) << st.message;
  return reader;
}

void ExpectSameMetadata(const kit::ImageMetadata& a, const kit::ImageMetadata& b) {
  EXPECT_EQ(a.exif, b.exif);
  EXPECT_EQ(a.icc, b.icc);
  EXPECT_EQ(a.xmp, b.xmp);
}

void ExpectSameImage(const CKitImage& a, const CKitImage& b) {
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  EXPECT_EQ(a.GetBpp(), b.GetBpp());
  EXPECT_EQ(a.GetWarning(), b.GetWarning());
  EXPECT_EQ(a.GetNumFrames(), b.GetNumFrames());
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(a), testsupport::ToRgba(b), true, false), 0);
}

// Blue, green, red, alpha of every pixel of a 24-bit image.
std::vector<uint8_t> Bgra(const CKitImage& img) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < img.GetHeight(); ++y) {
    const uint8_t* row = img.GetRow(y);
    const uint8_t* alpha = img.AlphaRow(y);
    for (uint32_t x = 0; x < img.GetWidth(); ++x) {
      out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
      out.push_back(alpha ? alpha[x] : 255);
    }
  }
  return out;
}

// The boxes of a container file the kit wrote (32-bit sizes only).
std::vector<std::vector<uint8_t>> Boxes(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> boxes;
  for (size_t pos = 0; pos + 8 <= file.size();) {
    const size_t size =
        size_t(file[pos]) << 24 | size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
    if (size < 8 || size > file.size() - pos) break;
    boxes.emplace_back(file.begin() + long(pos), file.begin() + long(pos + size));
    pos += size;
  }
  return boxes;
}

std::string TypeOf(const std::vector<uint8_t>& box) { return std::string(box.begin() + 4, box.begin() + 8); }

}  // namespace

// EachFormatParsesItsHeaderOnce runs this binary again as its child, with "--read-once
// <file>". This main takes the place of gtest_main's.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read-once") == 0) return ReadOnce(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

TEST(ParseOnce, EachFormatParsesItsHeaderOnce) {
  if (!kParseCount) GTEST_SKIP() << "the counting library is preloaded into a child, which sanitizer builds do not allow";
  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Sample& s : MakeSamples(dir)) {
    SCOPED_TRACE(s.name);
    const std::string counts = dir.file(s.name + ".counts");
    std::vector<uint8_t> out;
    const std::string command = std::string("LD_PRELOAD='") + kParseCount + "' PARSECOUNT_OUT='" + counts + "' '" +
                                self + "' --read-once '" + s.path + "'";
    ASSERT_TRUE(testsupport::RunCapture(command, out)) << command;
    std::map<std::string, int> calls = ReadCounts(counts);
    for (const auto& [entry, n] : s.parses) EXPECT_EQ(calls[entry], n) << entry;
  }
}

// Fresh readers, one call each, against one reader in the run's order, read again, and one
// reader that reads the pixels before the metadata.
TEST(ParseOnce, OneReaderGivesWhatFreshReadersGive) {
  TempDir dir;
  for (const Sample& s : MakeSamples(dir)) {
    SCOPED_TRACE(s.name);
    kit::ImageMetadata freshMeta;
    ASSERT_TRUE(Open(s.data)->Metadata(freshMeta).ok());
    const kit::ImageInfo info = Open(s.data)->Info();
    const uint32_t hintW = info.width / 2, hintH = info.height / 2;
    const int frames = info.frames > 1 ? 2 : 1;
    CKitImage fresh[2];
    for (int k = 0; k < frames; ++k) {
      auto reader = Open(s.data);
      reader->SetSizeHint(hintW, hintH);
      ASSERT_TRUE(reader->ReadFrame(k, fresh[k]).ok()) << k;
    }

    auto one = Open(s.data);
    one->SetSizeHint(hintW, hintH);
    kit::ImageMetadata meta;
    ASSERT_TRUE(one->Metadata(meta).ok());
    ExpectSameMetadata(meta, freshMeta);
    for (int k : {0, 1, 0}) {
      if (k >= frames) continue;
      CKitImage image;
      ASSERT_TRUE(one->ReadFrame(k, image).ok()) << k;
      ExpectSameImage(image, fresh[k]);
    }
    ASSERT_TRUE(one->Metadata(meta).ok());
    ExpectSameMetadata(meta, freshMeta);

    auto pixelsFirst = Open(s.data);
    pixelsFirst->SetSizeHint(hintW, hintH);
    CKitImage image;
    ASSERT_TRUE(pixelsFirst->ReadFrame(0, image).ok());
    ExpectSameImage(image, fresh[0]);
    ASSERT_TRUE(pixelsFirst->Metadata(meta).ok());
    ExpectSameMetadata(meta, freshMeta);
  }
}

// Frames composited over the reader's own demuxer are the canvases of libwebp's animation
// decoder, byte for byte (the colour under transparent pixels too), read in order and again
// from an earlier frame.
TEST(ParseOnce, WebpFramesAreTheAnimationDecodersCanvases) {
  const std::vector<uint8_t> file = WebpAnimation();
  ASSERT_FALSE(file.empty());
  const std::vector<std::vector<uint8_t>> canvases = codectest::WebpAnimationCanvases(file);
  ASSERT_EQ(canvases.size(), std::size(kAnimation));

  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::CodecForType(kTypeWebp)->open(file, kit::ReadRequest{}, reader).ok());
  ASSERT_EQ(reader->Info().frames, int(canvases.size()));
  std::vector<int> order;
  for (int k = 0; k < int(canvases.size()); ++k) order.push_back(k);
  order.push_back(3);
  for (int k : order) {
    CKitImage image;
    ASSERT_TRUE(reader->ReadFrame(k, image).ok()) << k;
    EXPECT_TRUE(Bgra(image) == canvases[size_t(k)]) << "frame " << k;
  }
}

// The kit writes the EXIF and XMP boxes between the two boxes of the code stream, ahead of
// the frame's data; other writers put them first or last. Wherever they lie, the one
// decoder's metadata and pixels are those of the file as written, asked in either order.
TEST(ParseOnce, JxlMetadataBoxesAnywhereInTheContainer) {
  const kit::ImageMetadata meta = SampleMetadata();
  kit::EncodeOptions options;
  options.metadata = &meta;
  const std::vector<uint8_t> written = Encoded(Picture(36, 22, true), kTypeJxl, options);
  const auto boxes = Boxes(written);
  std::map<std::string, std::vector<uint8_t>> byType;
  std::vector<std::vector<uint8_t>> codestream;
  for (const auto& box : boxes) {
    if (TypeOf(box) == "jxlp")
      codestream.push_back(box);
    else
      byType[TypeOf(box)] = box;
  }
  ASSERT_EQ(codestream.size(), 2u);
  ASSERT_TRUE(byType.count("Exif") && byType.count("xml "));

  kit::ImageMetadata expected;
  CKitImage expectedImage;
  {
    auto reader = Open(written);
    ASSERT_TRUE(reader->Metadata(expected).ok());
    ASSERT_TRUE(reader->ReadFrame(0, expectedImage).ok());
  }
  EXPECT_EQ(expected.exif, meta.exif);
  EXPECT_EQ(expected.xmp, meta.xmp);
  EXPECT_FALSE(expected.icc.empty());

  const struct Layout {
    const char* name;
    std::vector<std::string> order;  // "p1" and "p2": the code stream's boxes
  } layouts[] = {
      {"before the code stream", {"JXL ", "ftyp", "Exif", "xml ", "p1", "p2"}},
      {"after the code stream", {"JXL ", "ftyp", "p1", "p2", "Exif", "xml "}},
      {"on both sides", {"JXL ", "ftyp", "Exif", "p1", "p2", "xml "}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<uint8_t> file;
    for (const std::string& name : layout.order) {
      const auto& box = name == "p1" ? codestream[0] : name == "p2" ? codestream[1] : byType[name];
      file.insert(file.end(), box.begin(), box.end());
    }
    for (bool metadataFirst : {true, false}) {
      SCOPED_TRACE(metadataFirst ? "metadata first" : "pixels first");
      auto reader = Open(file);
      kit::ImageMetadata back;
      CKitImage image;
      kit::Status first = metadataFirst ? reader->Metadata(back) : reader->ReadFrame(0, image);
      kit::Status second = metadataFirst ? reader->ReadFrame(0, image) : reader->Metadata(back);
      ASSERT_TRUE(first.ok() && second.ok()) << first.message << second.message;
      ExpectSameMetadata(back, expected);
      ExpectSameImage(image, expectedImage);
    }
  }
}

// The metadata a JPEG reader takes from the markers libjpeg kept with the header is what the
// kit's own marker walk finds: for a profile in three APP2 chunks, and for every JPEG of
// the shared corpus.
TEST(ParseOnce, JpegMetadataOfTheKeptMarkersIsTheMarkerWalks) {
  kit::ImageMetadata meta = SampleMetadata();
  meta.icc.resize(150000, 0x5A);  // a profile's header, padded to three chunks
  kit::EncodeOptions options;
  options.metadata = &meta;
  std::vector<std::vector<uint8_t>> files{Encoded(Picture(36, 22, false), kTypeJpeg, options)};
  if (const auto root = testsupport::TestDataRoot())
    for (const auto& path : testsupport::FilesWithExtensions(*root, {"jpg", "jpeg"}))
      files.push_back(testsupport::ReadFileBytes(path));
  int opened = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::unique_ptr<kit::ImageReader> reader;
    if (!kit::CodecForType(kTypeJpeg)->open(files[i], kit::ReadRequest{}, reader).ok()) continue;
    ++opened;
    kit::ImageMetadata kept, walked;
    ASSERT_TRUE(reader->Metadata(kept).ok());
    ASSERT_TRUE(kit::ReadJpegMetadata(files[i], walked).ok());
    SCOPED_TRACE(i);
    ExpectSameMetadata(kept, walked);
    if (i == 0) ExpectSameMetadata(kept, meta);
  }
  EXPECT_GT(opened, 0);
}
