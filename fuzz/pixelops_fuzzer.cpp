// Drives the kit image's pixel operations with sizes, depths (the deep layouts too),
// palettes and pixels taken from the input, and checks what every successful call
// promises: the requested size, the depth, for palette reduction the exact nearest entry
// of each pixel, for orientation that the inverse turn gives back every byte, and for
// flattening the blend of each pixel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/KitImage.h"

namespace {

// A cursor over the fuzz input. Past the end Byte() gives 0 instead of failing, so a short input
// still builds a whole image, and Empty() is what stops the steps.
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

// Compares size, depth, row bytes and the alpha plane. Palettes and transparency settings are not
// compared.
bool SamePixels(const CKitImage& a, const CKitImage& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight() || a.GetBpp() != b.GetBpp()) return false;
  for (uint32_t y = 0; y < a.GetHeight(); ++y) {
    if (std::memcmp(a.GetRow(y), b.GetRow(y), a.GetEffWidth()) != 0) return false;
    if (a.AlphaIsValid() && std::memcmp(a.AlphaRow(y), b.AlphaRow(y), a.GetWidth()) != 0) return false;
  }
  return a.AlphaIsValid() == b.AlphaIsValid();
}

}  // namespace

// The input is read front to back: depth, width, height, flags, palette or transparent colour,
// pixels, then up to six operations with their arguments. Changing the order or number of Byte()
// calls changes what every recorded input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // The palette depths 1, 4 and 8 must stay first: the palette reduction below picks its target
  // from these three alone.
  static const uint32_t depths[] = {1, 4, 8, 24, 16, 48, 64};
  const uint32_t bpp = depths[in.Byte() % 7];
  const bool deep = kit::IsDeepBpp(bpp);
  const uint32_t w = 1 + in.Byte() % 48, h = 1 + in.Byte() % 48;
  // Bit 0 asks for a transparent index or colour and bit 1 for an alpha plane, both on images that
  // are not deep. Deep images take their significant bits from the high nibble: 0x50 gives 15,
  // 0x70 wraps round to 10.
  const uint8_t flags = in.Byte();
  CKitImage img;
  img.SetMaxPixelBytes(4u << 20);
  // At most 48 x 48 pixels of 8 bytes, 18432 bytes, is far below the limit, so a refusal here is a
  // fault.
  Check(img.Create(w, h, bpp));
  if (deep) {
    // Samples of two bytes each, high first; the significant bits ride along unchanged.
    img.SetSignificantBits(10 + (flags >> 4) % 7);
    const uint32_t n = kit::DeepChannels(bpp);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t i = 0; i < w * n; ++i) img.DeepRow(y)[i] = uint16_t(in.Byte() << 8 | in.Byte());
  } else if (bpp <= 8) {
    std::vector<RGBQuad> pal(size_t(1) << bpp);
    for (RGBQuad& p : pal) p = MakeRGB(in.Byte(), in.Byte(), in.Byte());
    // Leaves 1 to 2^bpp entries, so at 4 bpp a palette may hold 3 colours instead of 16. The
    // transparent index is then taken within what remains.
    pal.resize(1 + in.Byte() % pal.size());
    img.SetPalette(pal);
    if (flags & 1) img.SetTransIndex(int(in.Byte() % pal.size()));
  } else if (flags & 1) {
    img.SetTransColor(MakeRGB(in.Byte(), in.Byte(), in.Byte()));
  }
  if (flags & 2 && !deep) img.AlphaCreate();
  for (uint32_t y = 0; y < h && !deep; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The index byte goes in unmasked, so it may exceed both the depth and the shortened
      // palette.
      if (bpp <= 8)
        img.SetPixelIndex(x, y, in.Byte());
      else
        img.SetPixelColor(x, y, MakeRGB(in.Byte(), in.Byte(), in.Byte()));
      if (flags & 2) img.AlphaSet(x, y, in.Byte());
    }

  // Each step works on the result of the one before, so sizes and depth drift from those first
  // created and are noted again at the top.
  for (int step = 0; step < 6 && !in.Empty(); ++step) {
    const uint32_t oldW = img.GetWidth(), oldH = img.GetHeight(), oldBpp = img.GetBpp();
    const uint32_t oldBits = img.GetSignificantBits();
    const bool hadAlpha = img.AlphaIsValid(), wasDeep = img.IsDeep();
    // Foretells the depth Resample must give: a grey palette without a transparent index can stay
    // at 8 bits.
    const bool greyPalette = oldBpp <= 8 && img.GetTransIndex() < 0 && img.IsGrayScale();
    switch (in.Byte() % 6) {
      case 0: {
        const long nw = Size(in), nh = Size(in);
        // Modes -1 to 2.
        const int mode = in.Byte() % 4 - 1;
        if (img.Resample(nw, nh, mode)) {
          Check(img.GetWidth() == uint32_t(nw) && img.GetHeight() == uint32_t(nh));
          const bool same = nw == long(oldW) && nh == long(oldH);
          // An unchanged size or a deep image keeps its depth. Otherwise a grey 1 bpp image grows
          // to 8 bpp and a coloured 4 bpp one to 24.
          Check(img.GetBpp() == (same || wasDeep ? oldBpp : greyPalette ? 8u : 24u));
          Check(img.AlphaIsValid() == hadAlpha);
          Check(img.GetSignificantBits() == oldBits);
        } else {
          // A refused call must leave the image as it was.
          Check(img.GetWidth() == oldW && img.GetHeight() == oldH && img.GetBpp() == oldBpp);
        }
        break;
      }
      case 1: {
        const long nw = Size(in), nh = Size(in);
        const RGBQuad c = MakeRGB(in.Byte(), in.Byte(), in.Byte());
        if (img.Expand(nw, nh, c)) {
          Check(img.GetWidth() == uint32_t(nw) && img.GetHeight() == uint32_t(nh));
          // Expand may only succeed when neither side shrinks.
          Check(nw >= long(oldW) && nh >= long(oldH));
          if (uint32_t(nw) > oldW) Check(img.GetPixelColor(0, 0, false) == c || img.GetPixelColor(nw - 1, 0, false) == c);
          // The odd spare pixel goes right and down, so a grown canvas always has a border
          // pixel in the bottom-right corner.
          const bool grown = uint32_t(nw) != oldW || uint32_t(nh) != oldH;
          if (hadAlpha && grown) Check(img.AlphaGet(nw - 1, nh - 1) == 255);
          if (wasDeep) {
            const bool colour = c.r != c.g || c.g != c.b;
            // One grey channel cannot hold a coloured border, so 16 bpp becomes 48, but only if a
            // border was really added.
            Check(img.GetBpp() == (oldBpp == 16 && colour && grown ? 48u : oldBpp));
            Check(img.GetSignificantBits() == oldBits);
            // The fourth sample of a 64 bpp pixel is its alpha, and the border must be opaque.
            if (oldBpp == 64 && grown) Check(img.DeepRow(nh - 1)[(nw - 1) * 4 + 3] == 65535);
          }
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
          // The only excuse for failing is a box with a side below 1.
          Check(bw < 1 || bh < 1);
        }
        break;
      }
      case 3: {
        const uint32_t target = depths[in.Byte() % 3];
        std::vector<RGBQuad> pal(1 + in.Byte() % (1u << target));
        // Coarse values make ties common.
        for (RGBQuad& p : pal) p = MakeRGB(in.Byte() & 0xF0, in.Byte() & 0xF0, in.Byte() & 0xF0);
        // DecreaseBpp replaces the pixels, so the original colours are kept for the comparison.
        const CKitImage before = img;
        // GetNearestIndex searches a palette image's whole palette: the reference.
        CKitImage reference;
        reference.Create(1, 1, 8);
        reference.SetPalette(pal);
        Check(img.DecreaseBpp(target, false, pal.data(), uint32_t(pal.size())));
        Check(img.GetBpp() == target && img.GetNumColors() == pal.size());
        // Every pixel of small images, an even spread of about 4096 of large ones.
        const uint64_t pixels = uint64_t(img.GetWidth()) * img.GetHeight();
        // The largest size, 125 x 125, has 15625 pixels: the step is 4 and 3907 are checked.
        // Adding 1 keeps the step from being 0.
        const uint64_t step = pixels / 4096 + 1;
        for (uint64_t i = 0; i < pixels; i += step) {
          const long x = long(i % img.GetWidth()), y = long(i / img.GetWidth());
          // Indexes are compared, not colours, so a tie must be settled as GetNearestIndex settles
          // it.
          Check(img.GetPixelIndex(x, y) == reference.GetNearestIndex(before.GetPixelColor(x, y, false)));
        }
        break;
      }
      case 4: {
        // Orientations 6 and 8 are quarter turns in opposite directions and undo each other; the
        // rest undo themselves. Entry 0 is never used, as o starts at 1.
        static const int inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
        const int o = 1 + in.Byte() % 8;
        const CKitImage before = img;
        if (!img.Orient(o)) break;  // a turned size over the limit
        Check(img.GetBpp() == oldBpp && img.GetSignificantBits() == oldBits);
        // Orientations 5 to 8 swap width and height.
        Check(o >= 5 ? img.GetWidth() == oldH && img.GetHeight() == oldW : img.GetWidth() == oldW && img.GetHeight() == oldH);
        CKitImage back = img;
        Check(back.Orient(inverse[o]) && SamePixels(back, before));
        break;
      }
      case 5: {
        const RGBQuad c = MakeRGB(in.Byte(), in.Byte(), in.Byte());
        const CKitImage before = img;
        Check(img.FlattenOnto(c));
        Check(!img.AlphaIsValid() && !img.IsTransparent());
        if (wasDeep) {
          Check(img.GetBpp() == (oldBpp == 64 ? 48u : oldBpp) && img.GetSignificantBits() == oldBits);
          // Deep images of 16 and 48 bpp carry no alpha, so flattening must not change a byte.
          if (oldBpp != 64) {
            Check(SamePixels(img, before));
            break;
          }
          const uint32_t back[3] = {kit::Sample8To16(c.r), kit::Sample8To16(c.g), kit::Sample8To16(c.b)};
          for (uint32_t y = 0; y < img.GetHeight(); ++y)
            for (uint32_t x = 0; x < img.GetWidth(); ++x) {
              // The source has four samples per pixel and the result three. The blend is rounded
              // to nearest: sample 40000 at alpha 32768 over 0 gives 20000.
              const uint16_t* s = before.DeepRow(y) + 4 * x;
              for (int k = 0; k < 3; ++k)
                Check(img.DeepRow(y)[3 * x + k] == (uint64_t(s[k]) * s[3] + back[k] * (65535u - s[3]) + 32767) / 65535);
            }
        }
        break;
      }
    }
  }
  return 0;
}
