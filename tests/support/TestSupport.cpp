/*
 * Shared helpers for the tests: locating test data, temporary directories, reading files and PNM
 * images, running shell commands, and making, converting and comparing pictures. Images from the
 * kit go through ToRgba and PNM output through ReadPnm, and both end as Rgba, four bytes a pixel
 * from the top row down, which MaxDifference can compare. RunCapture returns a command's output as
 * bytes, the form ReadPnm takes. Failures are reported through return values such as nullopt,
 * false, -1 or an empty vector, so the calling test decides what they mean.
 */
#include "tests/support/TestSupport.h"

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/wait.h>

namespace testsupport {

// An empty environment variable counts as unset and falls back to the built-in default. A root
// that is not a directory gives nullopt.
std::optional<fs::path> TestDataRoot() {
  const char* env = std::getenv("TARNWELL_TESTDATA");
  fs::path root = env && *env ? fs::path(env) : fs::path(TARNWELL_TESTDATA_DEFAULT);
  std::error_code ec;
  if (fs::is_directory(root, ec)) return root;
  return std::nullopt;
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("tarnwell-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so the loop draws another
    // number and the object never adopts, and later deletes, a directory it did not make.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  fs::remove_all(path_, ec);
}

// exts must be lower case and without the dot, since the file's extension is brought to that form
// before the comparison: "a.JPG" matches "jpg". A directory that cannot be opened gives an empty
// list.
std::vector<fs::path> FilesWithExtensions(const fs::path& dir, const std::vector<std::string>& exts) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string ext = it->path().extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // Taking unsigned char matters: tolower is undefined for negative values, which plain char can
    // hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) out.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Rgba ToRgba(const CKitImage& img) {
  Rgba out;
  out.width = img.GetWidth();
  out.height = img.GetHeight();
  out.px.resize(size_t(out.width) * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      RGBQuad c = img.GetPixelColor(long(x), long(y), false);
      uint8_t a = 255;
      // The sources of transparency are tried in order and the first that applies decides: an
      // alpha channel, then the transparent index of a palette image, then the transparent colour
      // of a 24-bit one. Without any of them the pixel stays opaque.
      if (img.AlphaIsValid())
        a = img.AlphaGet(long(x), long(y));
      else if (img.GetBpp() <= 8 && img.GetTransIndex() >= 0 &&
               img.GetPixelIndex(long(x), long(y)) == img.GetTransIndex())
        a = 0;
      else if (img.GetBpp() == 24 && img.HasTransColor()) {
        RGBQuad t = img.GetTransColor();
        if (t.r == c.r && t.g == c.g && t.b == c.b) a = 0;
      }
      uint8_t* p = out.px.data() + (size_t(y) * out.width + x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = a;
    }
  return out;
}

// The largest difference in a single channel, or -1 when the sizes differ, so a caller has to
// check for the negative value as well as the upper limit.
int MaxDifference(const Rgba& a, const Rgba& b, bool compareAlpha, bool ignoreHiddenColour) {
  if (a.width != b.width || a.height != b.height) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    // Pixels fully transparent on both sides look the same whatever colour they hold. If just one
    // side is transparent, the pixel is still compared.
    if (ignoreHiddenColour && compareAlpha && a.px[i + 3] == 0 && b.px[i + 3] == 0) continue;
    const int channels = compareAlpha ? 4 : 3;
    for (int c = 0; c < channels; ++c) worst = std::max(worst, std::abs(int(a.px[i + c]) - int(b.px[i + c])));
  }
  return worst;
}

// A file that cannot be opened gives the same empty vector as an empty file.
std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Reads the binary forms P4, P5 and P6 with samples of one byte; the text forms and a maxval above
// 255 are refused. Alpha is 255 throughout.
std::optional<Rgba> ReadPnm(const std::vector<uint8_t>& d) {
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < d.size()) {
      if (d[pos] == '#') {
        while (pos < d.size() && d[pos] != '\n') ++pos;
      } else if (std::isspace(d[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  };
  auto number = [&]() -> long {
    skipSpace();
    long v = 0;
    bool any = false;
    while (pos < d.size() && std::isdigit(d[pos])) {
      v = v * 10 + (d[pos++] - '0');
      any = true;
      // Stops long before v could overflow; the -1 is then refused by the range check on the
      // header.
      if (v > 1 << 24) return -1;
    }
    return any ? v : -1;
  };
  if (d.size() < 2 || d[0] != 'P') return std::nullopt;
  const char kind = char(d[1]);
  if (kind != '4' && kind != '5' && kind != '6') return std::nullopt;
  pos = 2;
  // The declarators are evaluated from left to right, which matches the order in the header. P4
  // has no maxval field, so reading one would eat into the raster.
  long w = number(), h = number(), maxval = kind == '4' ? 1 : number();
  if (w <= 0 || h <= 0 || maxval <= 0 || maxval > 255) return std::nullopt;
  ++pos;  // the single whitespace before the raster
  Rgba out;
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.px.assign(size_t(w) * h * 4, 255);
  // P4 rows are padded to whole bytes: 10 pixels take 2 bytes.
  const size_t rowBytes = kind == '4' ? size_t(w + 7) / 8 : size_t(w) * (kind == '5' ? 1 : 3);
  // Checked before the loop so that the row reads stay inside d; surplus bytes at the end are
  // ignored.
  if (d.size() < pos + rowBytes * size_t(h)) return std::nullopt;
  for (long y = 0; y < h; ++y) {
    const uint8_t* row = d.data() + pos + rowBytes * size_t(y);
    for (long x = 0; x < w; ++x) {
      uint8_t* p = out.px.data() + (size_t(y) * w + x) * 4;
      if (kind == '4') {
        // The leftmost pixel is the highest bit and a set bit is black: x = 10 reads bit 5 of the
        // second byte.
        uint8_t v = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        p[0] = p[1] = p[2] = v;
      } else if (kind == '5') {
        // Stretches 0..maxval to 0..255, rounding down: 7 of 15 becomes 119.
        p[0] = p[1] = p[2] = uint8_t(row[x] * 255 / maxval);
      } else {
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(row[3 * x + c] * 255 / maxval);
      }
    }
  }
  return out;
}

// Collects standard output only. True needs a normal exit with status 0, so a command ended by a
// signal counts as failed; out then still holds what was printed.
bool RunCapture(const std::string& command, std::vector<uint8_t>& out) {
  out.clear();
  FILE* f = popen(command.c_str(), "r");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  int status = pclose(f);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveProgram(const std::string& name) {
  std::vector<uint8_t> out;
  // The lookup's own output is thrown away, and "yes" is echoed only when it succeeded.
  return RunCapture("command -v " + name + " >/dev/null 2>&1 && echo yes", out) && !out.empty();
}

CKitImage FilledImage(uint32_t w, uint32_t h, RGBQuad colour) {
  CKitImage img;
  // When Create fails, the image is returned without a pixel being set, so the caller has to check
  // it.
  if (!img.Create(w, h, 24)) return img;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, colour);
  return img;
}

// Grows the box around the pixels that picks accepts. The bounds are inclusive, so the width is
// maxX - minX + 1. If nothing is picked, the box keeps PixelBox's initial values, so look at count
// before using the bounds.
PixelBox BoxOf(const CKitImage& image, const std::function<bool(RGBQuad)>& picks) {
  PixelBox b;
  for (long y = 0; y < long(image.GetHeight()); ++y)
    for (long x = 0; x < long(image.GetWidth()); ++x)
      if (picks(image.GetPixelColor(x, y, false))) {
        b.minX = std::min(b.minX, x);
        b.maxX = std::max(b.maxX, x);
        b.minY = std::min(b.minY, y);
        b.maxY = std::max(b.maxY, y);
        ++b.count;
      }
  return b;
}

}  // namespace testsupport

// Fontconfig (reached by watermark text and metafile text) keeps its parsed configuration
// for the life of the process, and x265 (HEIC encoding) a few blocks of its own set-up;
// sanitizer builds of the tests must not count them as leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
