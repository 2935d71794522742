// info: the facts of each file from its headers.
#include <cstdio>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace cli {

namespace {

const char* TypeName(ImageType type) {
  const kit::Codec* codec = kit::CodecForType(type);
  return codec ? codec->name : "unknown";
}

// The depth a conversion into a deep-capable format keeps: a file of more than 8 bits per
// sample is grey 16, RGB 48 or RGBA 64 (grey with alpha included); others as decoded.
uint32_t KeptBpp(const kit::ImageInfo& info) {
  if (info.sampleBits <= 8) return info.bpp;
  if (info.alpha) return 64;
  return info.bpp == 8 ? 16 : 48;
}

}  // namespace

// No pixel is decoded, except for a frame other than the first, whose size and depth only
// its own decode can tell.
int RunInfo(const Options& o) {
  int failures = 0;
  for (const std::string& path : o.files) {
    kit::ImageInfo info;
    ImageType type = kTypeNone;
    kit::Status st = kit::ProbeFile(path, ImageTypeFromPath(path), info, &type);
    if (st.ok() && o.frame != 0) {
      CKitImage img;
      img.SetFrame(o.frame);
      if (img.Load(path, type)) {
        info.width = img.GetWidth();
        info.height = img.GetHeight();
        info.bpp = img.GetBpp();
        info.alpha = img.AlphaIsValid() || img.IsTransparent();
      } else {
        st = img.GetLastStatus();
      }
    }
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", ListedName(path).c_str(), st.message.c_str());
      ++failures;
      continue;
    }
    std::printf("%s\ttype=%s\twidth=%u\theight=%u\tbpp=%u\tbits=%u\tframes=%s\n", ListedName(path).c_str(),
                TypeName(type), info.width, info.height, KeptBpp(info), info.sampleBits,
                kit::FrameCountText(info).c_str());
  }
  return failures ? 1 : 0;
}

}  // namespace cli
