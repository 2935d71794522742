// Drives the kit image's pixel operations with sizes, depths, palettes and pixels taken
// from the input, and checks what every successful call promises: the requested size,
// the depth, and for palette reduction the exact nearest entry of each pixel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"

namespace {

struct Input {
  const uint8_t* d;
  size_t n, pos = 0;
  uint8_t Byte() { return pos < n ? d[pos++] : 0; }
  bool Empty() const { return pos >= n; }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A size from -2 to 125.
long Size(Input& in) { return long(in.Byte() % 128) - 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  static const uint32_t depths[] = {1, 4, 8, 24};
  const uint32_t bpp = depths[in.Byte() & 3];
  const uint32_t w = 1 + in.Byte() % 48, h = 1 + in.Byte() % 48;
  const uint8_t flags = in.Byte();
  CKitImage img;
  img.SetMaxPixelBytes(4u << 20);
  Check(img.Create(w, h, bpp));
  if (bpp <= 8) {
    std::vector<RGBQuad> pal(size_t(1) << bpp);
    for (RGBQuad& p : pal) p = MakeRGB(in.Byte(), in.Byte(), in.Byte());
    pal.resize(1 + in.Byte() % pal.size());
    img.SetPalette(pal);
    if (flags & 1) img.SetTransIndex(int(in.Byte() % pal.size()));
  } else if (flags & 1) {
    img.SetTransColor(MakeRGB(in.Byte(), in.Byte(), in.Byte()));
  }
  if (flags & 2) img.AlphaCreate();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp <= 8)
        img.SetPixelIndex(x, y, in.Byte());
      else
        img.SetPixelColor(x, y, MakeRGB(in.Byte(), in.Byte(), in.Byte()));
      if (flags & 2) img.AlphaSet(x, y, in.Byte());
    }

  for (int step = 0; step < 6 && !in.Empty(); ++step) {
    const uint32_t oldW = img.GetWidth(), oldH = img.GetHeight(), oldBpp = img.GetBpp();
    const bool hadAlpha = img.AlphaIsValid();
    switch (in.Byte() % 4) {
      case 0: {
        const long nw = Size(in), nh = Size(in);
        const int mode = in.Byte() % 4 - 1;
        if (img.Resample(nw, nh, mode)) {
          Check(img.GetWidth() == uint32_t(nw) && img.GetHeight() == uint32_t(nh));
          Check(img.GetBpp() == ((nw == long(oldW) && nh == long(oldH)) ? oldBpp : 24u));
          Check(img.AlphaIsValid() == hadAlpha);
        } else {
          Check(img.GetWidth() == oldW && img.GetHeight() == oldH && img.GetBpp() == oldBpp);
        }
        break;
      }
      case 1: {
        const long nw = Size(in), nh = Size(in);
        const RGBQuad c = MakeRGB(in.Byte(), in.Byte(), in.Byte());
        if (img.Expand(nw, nh, c)) {
          Check(img.GetWidth() == uint32_t(nw) && img.GetHeight() == uint32_t(nh));
          Check(nw >= long(oldW) && nh >= long(oldH));
          if (uint32_t(nw) > oldW) Check(img.GetPixelColor(0, 0, false) == c || img.GetPixelColor(nw - 1, 0, false) == c);
          // The odd spare pixel goes right and down, so a grown canvas always has a border
          // pixel in the bottom-right corner.
          if (hadAlpha && (uint32_t(nw) != oldW || uint32_t(nh) != oldH)) Check(img.AlphaGet(nw - 1, nh - 1) == 255);
        } else {
          Check(img.GetWidth() == oldW && img.GetHeight() == oldH);
        }
        break;
      }
      case 2: {
        const long bw = Size(in), bh = Size(in);
        const RGBQuad c = MakeRGB(in.Byte(), in.Byte(), in.Byte());
        if (img.Thumbnail(bw, bh, c)) {
          Check(img.GetWidth() == uint32_t(bw) && img.GetHeight() == uint32_t(bh) && img.GetBpp() == 24);
        } else {
          Check(bw < 1 || bh < 1);
        }
        break;
      }
      case 3: {
        const uint32_t target = depths[in.Byte() % 3];
        std::vector<RGBQuad> pal(1 + in.Byte() % (1u << target));
        // Coarse values make ties common.
        for (RGBQuad& p : pal) p = MakeRGB(in.Byte() & 0xF0, in.Byte() & 0xF0, in.Byte() & 0xF0);
        const CKitImage before = img;
        // GetNearestIndex searches a palette image's whole palette: the reference.
        CKitImage reference;
        reference.Create(1, 1, 8);
        reference.SetPalette(pal);
        Check(img.DecreaseBpp(target, false, pal.data(), uint32_t(pal.size())));
        Check(img.GetBpp() == target && img.GetNumColors() == pal.size());
        // Every pixel of small images, an even spread of about 4096 of large ones.
        const uint64_t pixels = uint64_t(img.GetWidth()) * img.GetHeight();
        const uint64_t step = pixels / 4096 + 1;
        for (uint64_t i = 0; i < pixels; i += step) {
          const long x = long(i % img.GetWidth()), y = long(i / img.GetWidth());
          Check(img.GetPixelIndex(x, y) == reference.GetNearestIndex(before.GetPixelColor(x, y, false)));
        }
        break;
      }
    }
  }
  return 0;
}
