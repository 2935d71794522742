#include "kit/ColourProfile.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <lcms2.h>

namespace kit {

namespace {

// Relative colorimetric: nearly every embedded profile (cameras, phones, Display P3) is a
// matrix-shaper without perceptual tables, for which lcms2 would fall back to it anyway;
// it keeps every colour sRGB can show exactly and clips only those beyond it.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;

void Silent(cmsContext, cmsUInt32Number, const char*) {}

struct Session {
  cmsContext ctx = nullptr;
  cmsHPROFILE source = nullptr, srgb = nullptr;
  cmsHTRANSFORM transform = nullptr;
  ~Session() {
    if (transform) cmsDeleteTransform(transform);
    if (source) cmsCloseProfile(source);
    if (srgb) cmsCloseProfile(srgb);
    if (ctx) cmsDeleteContext(ctx);
  }
  // Opens the profile; false when it is unreadable or neither RGB nor grey.
  bool Open(Bytes icc) {
    if (icc.size() < 128 || icc.size() > UINT32_MAX) return false;
    ctx = cmsCreateContext(nullptr, nullptr);
    if (!ctx) return false;
    cmsSetLogErrorHandlerTHR(ctx, Silent);
    source = cmsOpenProfileFromMemTHR(ctx, icc.data(), cmsUInt32Number(icc.size()));
    srgb = cmsCreate_sRGBProfileTHR(ctx);
    return source && srgb && (IsRgb() || IsGrey());
  }
  bool IsRgb() const { return cmsGetColorSpace(source) == cmsSigRgbData; }
  bool IsGrey() const { return cmsGetColorSpace(source) == cmsSigGrayData; }
  bool Make(cmsUInt32Number in, cmsUInt32Number out, cmsUInt32Number flags = 0) {
    transform = cmsCreateTransformTHR(ctx, source, in, srgb, out, kIntent, cmsFLAGS_NOCACHE | flags);
    return transform != nullptr;
  }
};

}  // namespace

// Converts 125 RGB colours (5 levels per channel) or 18 greys (0, 15 up to 255) and compares each
// with its input. An unusable profile also gives false.
bool DiffersFromSrgb(Bytes icc) {
  Session s;
  if (!s.Open(icc)) return false;
  std::vector<uint8_t> in, out;
  if (s.IsRgb()) {
    if (!s.Make(TYPE_RGB_8, TYPE_RGB_8)) return false;
    for (int r : {0, 64, 128, 192, 255})
      for (int g : {0, 64, 128, 192, 255})
        for (int b : {0, 64, 128, 192, 255}) in.insert(in.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  } else {
    if (!s.Make(TYPE_GRAY_8, TYPE_RGB_8)) return false;
    for (int v = 0; v < 256; v += 15) {
      in.push_back(uint8_t(v));
    }
  }
  const size_t n = s.IsRgb() ? in.size() / 3 : in.size();
  out.resize(n * 3);
  cmsDoTransform(s.transform, in.data(), out.data(), cmsUInt32Number(n));
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const int want = s.IsRgb() ? in[3 * i + c] : in[i];
      // A step of 1 passes as rounding: 128 to 129 is equal, 128 to 130 differs.
      if (std::abs(int(out[3 * i + c]) - want) > 1) return true;
    }
  return false;
}

Status ConvertToSrgb(CKitImage& image, Bytes icc) {
  const Status unusable = Status::Fail(StatusCode::Unsupported, "Unusable colour profile");
  if (!image.IsValid()) return Status::Fail(StatusCode::Failed, "Empty image");
  Session s;
  if (!s.Open(icc)) return unusable;
  if (image.IsDeep()) {
    // 16 bits in and out; grey goes to colour through the grey profile.
    const uint32_t w = image.GetWidth(), h = image.GetHeight();
    if (image.GetBpp() == 16) {
      if (!s.IsGrey() || !s.Make(TYPE_GRAY_16, TYPE_RGB_16)) return unusable;
      if (!image.WidenDeep(48)) return image.GetLastStatus();
      std::vector<uint16_t> grey(w);
      for (uint32_t y = 0; y < h; ++y) {
        uint16_t* row = image.DeepRow(y);
        for (uint32_t x = 0; x < w; ++x) grey[x] = row[3 * x];
        cmsDoTransform(s.transform, grey.data(), row, w);
      }
      return Status::Ok();
    }
    const bool alpha = image.GetBpp() == 64;
    if (!s.IsRgb() || !s.Make(alpha ? TYPE_RGBA_16 : TYPE_RGB_16, alpha ? TYPE_RGBA_16 : TYPE_RGB_16,
                              alpha ? cmsFLAGS_COPY_ALPHA : 0))
      return unusable;
    for (uint32_t y = 0; y < h; ++y) cmsDoTransform(s.transform, image.DeepRow(y), image.DeepRow(y), w);
    return Status::Ok();
  }
  if (image.GetBpp() == 24) {
    if (!s.IsRgb()) return unusable;
    if (!s.Make(TYPE_BGR_8, TYPE_BGR_8)) return unusable;
    // Same layout in and out: lcms2 converts each row where it stands.
    for (uint32_t y = 0; y < image.GetHeight(); ++y)
      cmsDoTransform(s.transform, image.GetRow(y), image.GetRow(y), image.GetWidth());
    return Status::Ok();
  }
  std::vector<RGBQuad> palette = image.GetPalette();
  std::vector<uint8_t> in, out(palette.size() * 3);
  if (s.IsRgb()) {
    if (!s.Make(TYPE_BGR_8, TYPE_BGR_8)) return unusable;
    for (RGBQuad q : palette) in.insert(in.end(), {q.b, q.g, q.r});
  } else {
    if (!image.IsGrayScale() || !s.Make(TYPE_GRAY_8, TYPE_BGR_8)) return unusable;
    for (RGBQuad q : palette) in.push_back(q.r);
  }
  cmsDoTransform(s.transform, in.data(), out.data(), cmsUInt32Number(palette.size()));
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i].b = out[3 * i];
    palette[i].g = out[3 * i + 1];
    palette[i].r = out[3 * i + 2];
  }
  image.SetPalette(palette);
  return Status::Ok();
}

CmykToSrgb::~CmykToSrgb() { Close(); }

void CmykToSrgb::Close() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
  if (context_) cmsDeleteContext(static_cast<cmsContext>(context_));
  transform_ = context_ = nullptr;
  tables_.Release();
}

Status CmykToSrgb::Open(Bytes icc, bool inverted) {
  Close();
  inverted_ = inverted;
  if (icc.size() < 128 || icc.size() > UINT32_MAX || std::memcmp(icc.data() + 16, "CMYK", 4) != 0)
    return Status::Ok();
  // lcms2 holds the profile's tables while it builds the transform, and the transform one
  // precalculated table of the whole conversion (17^4 entries of three 16-bit values, half
  // a megabyte, so that a pixel costs one interpolation).
  Status st = ChargeWorkingMemory(2 * uint64_t(icc.size()) + (uint64_t(1) << 20), tables_);
  if (!st.ok()) return st;
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  if (!ctx) {
    tables_.Release();
    return Status::Ok();
  }
  context_ = ctx;
  cmsSetLogErrorHandlerTHR(ctx, Silent);
  cmsHPROFILE source = cmsOpenProfileFromMemTHR(ctx, icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(ctx);
  if (source && srgb && cmsGetColorSpace(source) == cmsSigCmykData) {
    // lcms2's "reversed" CMYK is Adobe's inverted ink.
    transform_ = cmsCreateTransformTHR(ctx, source, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_BGR_8,
                                       kIntent, cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
  }
  // The transform keeps what it needs of the profiles.
  if (source) cmsCloseProfile(source);
  if (srgb) cmsCloseProfile(srgb);
  if (!transform_) Close();
  return Status::Ok();
}

void CmykToSrgb::Convert(const uint8_t* cmyk, uint8_t* bgr, uint32_t n) const {
  if (transform_) {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), cmyk, bgr, n);
    return;
  }
  for (uint32_t x = 0; x < n; ++x, cmyk += 4, bgr += 3) {
    // Light left by the ink: (255 - ink) with 0 as no ink, the sample itself inverted.
    auto light = [this](uint8_t v) { return uint32_t(inverted_ ? v : 255 - v); };
    const uint32_t k = light(cmyk[3]);
    bgr[0] = uint8_t((light(cmyk[2]) * k + 127) / 255);
    bgr[1] = uint8_t((light(cmyk[1]) * k + 127) / 255);
    bgr[2] = uint8_t((light(cmyk[0]) * k + 127) / 255);
  }
}

}  // namespace kit
