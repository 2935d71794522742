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
      } else {
        st = img.GetLastStatus();
      }
    }
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", ListedName(path).c_str(), st.message.c_str());
      ++failures;
      continue;
    }
    std::printf("%s\ttype=%s\twidth=%u\theight=%u\tbpp=%u\tframes=%s\n", ListedName(path).c_str(), TypeName(type),
                info.width, info.height, info.bpp, kit::FrameCountText(info).c_str());
  }
  return failures ? 1 : 0;
}

}  // namespace cli
