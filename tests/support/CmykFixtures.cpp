/*
 * Makes CMYK test images and a print profile, and converts CMYK pixels to RGB in two ways to give
 * results to compare against. Pixel buffers are interleaved, four bytes each, and the writers take
 * 255 as full ink. JPEGs of the Adobe kinds hold the values inverted, and DecodeCmykJpeg returns
 * them as stored with a flag that the two RGB conversions take as their inverted argument. RgbPsnr
 * then puts a number on how close two results are.
 */
#include "tests/support/CmykFixtures.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

namespace testsupport {

namespace {

// The print's colours: dot gain on every ink, then how much each ink lets through of red,
// green and blue (cyan takes some green, magenta much blue), on paper of its own colour;
// black leaves 10% of the light. The light is linear sRGB, taken to XYZ (D50) and Lab.
cmsInt32Number PrintColour(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  double ink[4];
  // An exponent below 1 raises the middle and leaves the ends alone: half ink counts as about
  // 0.57, while 0 and 1 stay as they are.
  for (int i = 0; i < 4; ++i) ink[i] = std::pow(in[i] / 65535.0, 0.8);
  const double c = ink[0], m = ink[1], y = ink[2], k = ink[3];
  const double black = 1 - 0.9 * k;
  // With no ink the factors 0.92, 0.91 and 0.85 are the paper's own slightly yellow white. Full
  // cyan alone leaves 0.92 * 0.10, about 0.09, of the red.
  const double r = 0.92 * (1 - 0.90 * c) * (1 - 0.12 * m) * (1 - 0.03 * y) * black;
  const double g = 0.91 * (1 - 0.35 * c) * (1 - 0.90 * m) * (1 - 0.08 * y) * black;
  const double b = 0.85 * (1 - 0.15 * c) * (1 - 0.45 * m) * (1 - 0.92 * y) * black;
  cmsCIEXYZ xyz{0.4360747 * r + 0.3850649 * g + 0.1430804 * b, 0.2225045 * r + 0.7168786 * g + 0.0606169 * b,
                0.0139322 * r + 0.0971045 * g + 0.7141733 * b};
  cmsCIELab lab;
  cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
  // This is the version 4 encoding of Lab, in keeping with the profile version set in
  // PrintCmykProfile.
  cmsFloat2LabEncoded(out, &lab);
  // Returning zero would stop the sampling of the grid.
  return TRUE;
}

// A libjpeg destination that collects the file in a vector. pub must stay the first member,
// because the callbacks get a pointer to it and cast that back to MemDest.
struct MemDest {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  JOCTET chunk[4096];
};

void DestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
  d->pub.next_output_byte = d->chunk;
  d->pub.free_in_buffer = sizeof d->chunk;
}
// Called when the chunk is full. libjpeg wants the whole buffer written here whatever
// free_in_buffer says, so the full 4096 bytes are appended before DestInit makes the chunk free
// again.
boolean DestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
  d->out->insert(d->out->end(), d->chunk, d->chunk + sizeof d->chunk);
  DestInit(cinfo);
  return TRUE;
}
// Adds the last, partly filled chunk: with 4000 bytes still free, 96 are appended.
// jpeg_finish_compress calls it, so without that call the end of the file would be lost.
void DestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
  d->out->insert(d->out->end(), d->chunk, d->chunk + (sizeof d->chunk - d->pub.free_in_buffer));
}

}  // namespace

// The profile has only an AToB0 table, from ink to Lab, so it serves as the source of a conversion
// and not as its target. An empty result means that saving failed.
std::vector<uint8_t> PrintCmykProfile() {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  // lcms2 writes a v4 AToB table as curves, grid and curves.
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine steps for each of four inks make 6561 grid points. Colours between them are interpolated,
  // so the profile only comes near PrintColour there.
  cmsStage* grid = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(grid, PrintColour, nullptr, 0);
  // Passing no curves gives identity curves, so the grid alone determines the colours. Once
  // inserted, the stages belong to the pipeline and are freed with it.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, grid);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(h, cmsSigAToB0Tag, lut);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* name = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(name, "en", "US", "Test print CMYK");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, name);
  cmsMLUfree(name);
  cmsPipelineFree(lut);
  cmsUInt32Number size = 0;
  std::vector<uint8_t> icc;
  // The first call, without a buffer, only asks for the size; the second fills the vector.
  if (cmsSaveProfileToMem(h, nullptr, &size)) {
    icc.resize(size);
    if (!cmsSaveProfileToMem(h, icc.data(), &size)) icc.clear();
  }
  cmsCloseProfile(h);
  return icc;
}

// Cyan rises to the right, magenta downwards and yellow along the diagonal. Both sides must be at
// least 2, since w - 1 and h - 1 are divisors.
std::vector<uint8_t> CmykRamps(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = px.data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = uint8_t((x + y) * 255 / (w + h - 2));
      // The upper half has no black. Below it black falls from 200 at the left edge to 0 at the
      // right, so a row five pixels wide gets 200, 150, 100, 50, 0.
      p[3] = uint8_t(y < h / 2 ? 0 : (w - 1 - x) * 200 / (w - 1));
    }
  return px;
}

// Takes ink values for every kind. Plain stores them unchanged and without an Adobe marker; the
// other kinds store 255 minus the value and write the marker. An empty icc leaves the profile out.
std::vector<uint8_t> CmykJpeg(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, CmykJpegKind kind,
                              const std::vector<uint8_t>& icc) {
  std::vector<uint8_t> out;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  MemDest dest{};
  dest.out = &out;
  dest.pub.init_destination = DestInit;
  dest.pub.empty_output_buffer = DestEmpty;
  dest.pub.term_destination = DestTerm;
  cinfo.dest = &dest.pub;
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, kind == CmykJpegKind::AdobeYcck ? JCS_YCCK : JCS_CMYK);
  // jpeg_set_colorspace chooses a value for this flag itself, so the assignment has to come after
  // it.
  cinfo.write_Adobe_marker = kind != CmykJpegKind::Plain;
  // For YCCK the library would halve the two chroma components by default; equal factors keep each
  // component at full resolution.
  for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // The profile goes into marker segments, which must be written after jpeg_start_compress and
  // before the first scanline.
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), unsigned(icc.size()));
  std::vector<uint8_t> row(size_t(w) * 4);
  const bool invert = kind != CmykJpegKind::Plain;
  while (cinfo.next_scanline < h) {
    const uint8_t* src = cmyk.data() + size_t(cinfo.next_scanline) * w * 4;
    for (size_t i = 0; i < row.size(); ++i) row[i] = invert ? uint8_t(255 - src[i]) : src[i];
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// For a JPEG that is neither CMYK nor YCCK the result is empty and inverted keeps the caller's
// value, so check the pixels before using the flag.
std::vector<uint8_t> DecodeCmykJpeg(const std::vector<uint8_t>& jpeg, bool& inverted) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  std::vector<uint8_t> px;
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK &&
      (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK)) {
    inverted = cinfo.saw_Adobe_marker;
    // Has to be set between reading the header and starting to decompress. YCCK is turned into
    // CMYK by the library, but the Adobe inversion is not undone.
    cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    px.resize(size_t(cinfo.output_width) * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW p = px.data() + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
      jpeg_read_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return px;
}

bool WriteCmykTiff(const std::string& path, const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, int bits,
                   bool planar, const std::vector<uint8_t>& icc) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_SEPARATED));
  TIFFSetField(t, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(8));
  if (!icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  // Planar rows hold one ink, contiguous rows all four: ten pixels at 16 bits take 20 or 80 bytes.
  const int bytes = bits / 8, samples = planar ? 1 : 4;
  std::vector<uint8_t> row(size_t(w) * samples * bytes);
  bool ok = true;
  // In the planar layout all rows of one ink are written before the next begins. The rows must go
  // in order, as LZW strips can't be written at random.
  for (int plane = 0; plane < (planar ? 4 : 1) && ok; ++plane)
    for (uint32_t y = 0; y < h && ok; ++y) {
      for (uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < samples; ++c) {
          const uint8_t v = cmyk[(size_t(y) * w + x) * 4 + (planar ? plane : c)];
          uint8_t* p = row.data() + (size_t(x) * samples + c) * bytes;
          if (bytes == 1) {
            *p = v;
          } else {
            // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes exactly
            // 65535.
            const uint16_t wide = uint16_t(v * 257);
            std::memcpy(p, &wide, 2);
          }
        }
      ok = TIFFWriteScanline(t, row.data(), y, uint16_t(plane)) >= 0;
    }
  TIFFClose(t);
  return ok;
}

// Reference conversion by lcms2 with the given profile. Inverted input is handled by the pixel
// format, so the buffer is passed as it is. The result is empty if the profile can't be opened or
// no transform can be made.
std::vector<uint8_t> CmykToSrgbReference(const std::vector<uint8_t>& cmyk, bool inverted,
                                         const std::vector<uint8_t>& icc) {
  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform =
      source ? cmsCreateTransform(source, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION)
             : nullptr;
  std::vector<uint8_t> rgb;
  if (transform) {
    rgb.resize(cmyk.size() / 4 * 3);
    cmsDoTransform(transform, cmyk.data(), rgb.data(), cmsUInt32Number(cmyk.size() / 4));
    cmsDeleteTransform(transform);
  }
  if (source) cmsCloseProfile(source);
  cmsCloseProfile(srgb);
  return rgb;
}

// Conversion without a profile: each channel is its ink's remaining light times that of black.
// Adding 127 rounds the division, so light of 200 and 150 gives 30127 / 255, which is 118.
std::vector<uint8_t> CmykToRgbPlain(const std::vector<uint8_t>& cmyk, bool inverted) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i + 3 < cmyk.size(); i += 4) {
    auto light = [&](int c) { return inverted ? cmyk[i + c] : 255 - cmyk[i + c]; };
    for (int c = 0; c < 3; ++c) rgb.push_back(uint8_t((light(c) * light(3) + 127) / 255));
  }
  return rgb;
}

// Buffers that are empty or differ in size score 0, the result for no likeness. Identical ones get
// 1000, as the formula would divide by zero. If every byte is off by 1, the score is about 48.1.
double RgbPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

}  // namespace testsupport
