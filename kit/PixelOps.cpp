// Pixel operations of the kit image: palette reduction, resampling, canvas expansion,
// thumbnails and orientation.
#include "kit/PixelOps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace kit {

double CubicBSpline(double t) {
  t = std::fabs(t);
  if (t < 1.0) return (4.0 - 6.0 * t * t + 3.0 * t * t * t) / 6.0;
  if (t < 2.0) {
    const double u = 2.0 - t;
    return u * u * u / 6.0;
  }
  return 0.0;
}

}  // namespace kit

namespace {

using kit::ReadSample;
using kit::WriteSample;

// --- nearest palette entry ------------------------------------------------------------

// Exact nearest-colour search over a fixed palette (squared RGB distance, lowest index on
// ties). The RGB cube is cut into 32^3 cells of 8^3 colours. A cell's candidate list holds
// every entry whose least possible distance to the cell is no more than the smallest
// greatest possible distance of any entry; the nearest entry of any colour in the cell,
// and every entry tying with it, is therefore on the list. Lists are sorted by that least
// distance (then by index), so a search stops at the first entry whose least distance
// exceeds the best found, and breaks ties by index: it picks the same entry as a search
// of the whole palette. Lists are made when a cell is first met; for spread-out palettes
// they hold two or three entries on average, for the octree palette of a photo dozens
// in the crowded cells, of which the search looks at a few.
class NearestColour {
 public:
  NearestColour(const RGBQuad* pal, uint32_t n) : r_(n), g_(n), b_(n), dmin_(n) {
    std::vector<uint64_t> byColour(n);  // colour << 8 | entry, sorted: repeats follow their first
    for (uint32_t i = 0; i < n; ++i) {
      r_[i] = pal[i].r;
      g_[i] = pal[i].g;
      b_[i] = pal[i].b;
      byColour[i] = uint64_t(pal[i].r) << 32 | uint64_t(pal[i].g) << 24 | uint64_t(pal[i].b) << 16 | i;
    }
    std::sort(byColour.begin(), byColour.end());
    std::vector<bool> repeated(n);
    for (uint32_t k = 1; k < n; ++k) repeated[byColour[k] & 0xFFFF] = byColour[k] >> 16 == byColour[k - 1] >> 16;
    for (uint32_t i = 0; i < n; ++i)
      if (!repeated[i]) distinct_.push_back(uint8_t(i));
    cellFirst_.assign(kCells, kNotMade);
    cellCount_.assign(kCells, 0);
  }

  // The palette entry nearest to (r, g, b), the lowest index among equally near ones.
  uint8_t Find(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t colour = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    const uint32_t slot = (colour * 2654435761u) >> (32 - kCacheBits);
    if (cacheKey_[slot] == colour + 1) return cacheIndex_[slot];
    const uint8_t found = Search(r, g, b);
    cacheKey_[slot] = colour + 1;
    cacheIndex_[slot] = found;
    return found;
  }

 private:
  static constexpr uint32_t kCacheBits = 18;

  uint8_t Search(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t cell = uint32_t(r >> 3) << 10 | uint32_t(g >> 3) << 5 | uint32_t(b >> 3);
    if (cellFirst_[cell] == kNotMade) MakeCell(cell);
    const uint32_t* cand = candidates_.data() + cellFirst_[cell];
    const uint32_t count = cellCount_[cell];
    uint32_t best = 255;
    int32_t bestDist = std::numeric_limits<int32_t>::max();
    // Candidates come nearest bound first: once a bound passes the best distance found,
    // no later candidate can reach it.
    for (uint32_t k = 0; k < count && int32_t(cand[k] >> 8) <= bestDist; ++k) {
      const uint32_t i = cand[k] & 0xFF;
      const int32_t dr = r_[i] - r, dg = g_[i] - g, db = b_[i] - b;
      const int32_t d = dr * dr + dg * dg + db * db;
      if (d < bestDist || (d == bestDist && i < best)) {
        bestDist = d;
        best = i;
      }
    }
    return uint8_t(best);
  }

  static constexpr uint32_t kCells = 32 * 32 * 32;
  static constexpr uint32_t kNotMade = 0xFFFFFFFFu;

  // Squared distance along one axis from v to the nearest and to the farthest value of
  // [lo, lo + extent].
  static int32_t AxisMin(int32_t v, int32_t lo, int32_t extent) {
    const int32_t d = std::max(0, std::max(lo - v, v - lo - extent));
    return d * d;
  }
  static int32_t AxisMax(int32_t v, int32_t lo, int32_t extent) {
    const int32_t d = std::max(v - lo, lo + extent - v);
    return d * d;
  }

  // The entries of `from` that can be nearest to a colour of the cube of side `side` at
  // (r0, g0, b0) (or tie with the nearest), each as its least distance << 8 | index, in
  // the order of `from`.
  template <class Index>
  void Candidates(const Index* from, size_t count, int32_t r0, int32_t g0, int32_t b0, int32_t side,
                  std::vector<uint32_t>& out) {
    const int32_t e = side - 1;
    int32_t bound = std::numeric_limits<int32_t>::max();
    for (size_t k = 0; k < count; ++k) {
      const uint32_t i = from[k] & 0xFF;
      dmin_[k] = AxisMin(r_[i], r0, e) + AxisMin(g_[i], g0, e) + AxisMin(b_[i], b0, e);
      bound = std::min(bound, AxisMax(r_[i], r0, e) + AxisMax(g_[i], g0, e) + AxisMax(b_[i], b0, e));
    }
    for (size_t k = 0; k < count; ++k)
      if (dmin_[k] <= bound) out.push_back(uint32_t(dmin_[k]) << 8 | (from[k] & 0xFF));
  }

  // A cell's list comes from the list of the block of 8^3 cells around it, which holds
  // every entry that can be nearest anywhere in the block; the block's from the whole
  // palette less its repeats (an entry repeating an earlier one's colour is never picked).
  // Sorting the words orders a list by least distance, then index.
  [[gnu::noinline]] void MakeCell(uint32_t cell) {
    const int32_t r0 = int32_t(cell >> 10) * 8, g0 = int32_t((cell >> 5) & 31) * 8, b0 = int32_t(cell & 31) * 8;
    const uint32_t block = uint32_t(r0 >> 6) << 4 | uint32_t(g0 >> 6) << 2 | uint32_t(b0 >> 6);
    if (blockFirst_[block] == kNotMade) {
      blockFirst_[block] = uint32_t(blockLists_.size());
      Candidates(distinct_.data(), distinct_.size(), r0 & ~63, g0 & ~63, b0 & ~63, 64, blockLists_);
      blockCount_[block] = uint32_t(blockLists_.size() - blockFirst_[block]);
    }
    cellFirst_[cell] = uint32_t(candidates_.size());
    Candidates(blockLists_.data() + blockFirst_[block], blockCount_[block], r0, g0, b0, 8, candidates_);
    std::sort(candidates_.begin() + cellFirst_[cell], candidates_.end());
    cellCount_[cell] = uint16_t(candidates_.size() - cellFirst_[cell]);
  }

  static constexpr uint32_t kBlocks = 4 * 4 * 4;

  std::vector<int32_t> r_, g_, b_;  // the palette, one array per channel
  std::vector<int32_t> dmin_;       // scratch for MakeCell
  std::vector<uint32_t> cellFirst_;
  std::vector<uint16_t> cellCount_;
  std::vector<uint32_t> candidates_;  // per cell: least distance << 8 | entry, ascending
  std::vector<uint8_t> distinct_;      // the entries not repeating an earlier one's colour
  std::vector<uint32_t> blockFirst_ = std::vector<uint32_t>(kBlocks, kNotMade);
  std::vector<uint32_t> blockCount_ = std::vector<uint32_t>(kBlocks);
  std::vector<uint32_t> blockLists_;  // per block of 8^3 cells, as candidates_, not sorted
  std::vector<uint32_t> cacheKey_ = std::vector<uint32_t>(1u << kCacheBits);  // colour + 1 of a recent search
  std::vector<uint8_t> cacheIndex_ = std::vector<uint8_t>(1u << kCacheBits);
};

// --- resampling -----------------------------------------------------------------------

// The taps of one axis: for each output position, `taps` source positions (clamped into
// the image, ascending) and their weights (summing to 1).
struct AxisTable {
  uint32_t taps = 0;
  uint32_t span = 1;  // most distinct source positions one output reaches
  std::vector<uint32_t> index;
  std::vector<float> weight;
};

AxisTable BuildAxis(uint32_t src, uint32_t dst, int filter) {
  AxisTable t;
  const double ratio = double(src) / double(dst);
  std::vector<int64_t> first(dst), last(dst);
  std::vector<double> w;

  if (filter == kit::kFilterNearest) {
    t.taps = 1;
    t.index.resize(dst);
    t.weight.assign(dst, 1.0f);
    for (uint32_t i = 0; i < dst; ++i)
      t.index[i] = uint32_t(std::min<uint64_t>(src - 1, uint64_t((i + 0.5) * ratio)));
    return t;
  }

  if (filter == kit::kFilterAreaAverage) {
    // Output i covers source [i * src, (i + 1) * src) in units of 1 / dst, where source
    // pixel j covers [j * dst, (j + 1) * dst): the overlaps are exact integers.
    for (uint32_t i = 0; i < dst; ++i) {
      first[i] = int64_t(uint64_t(i) * src / dst);
      last[i] = int64_t((uint64_t(i + 1) * src - 1) / dst);
      t.taps = std::max<uint32_t>(t.taps, uint32_t(last[i] - first[i] + 1));
    }
    t.index.resize(size_t(dst) * t.taps);
    t.weight.assign(size_t(dst) * t.taps, 0.0f);
    for (uint32_t i = 0; i < dst; ++i) {
      const uint64_t lo = uint64_t(i) * src, hi = lo + src;
      for (uint32_t k = 0; k < t.taps; ++k) {
        const int64_t j = std::min(first[i] + k, last[i]);
        t.index[size_t(i) * t.taps + k] = uint32_t(j);
        if (first[i] + k > last[i]) continue;
        const uint64_t a = std::max<uint64_t>(lo, uint64_t(j) * dst), b = std::min<uint64_t>(hi, uint64_t(j + 1) * dst);
        t.weight[size_t(i) * t.taps + k] = float(double(b - a) / double(src));
      }
      t.span = std::max<uint32_t>(t.span, uint32_t(last[i] - first[i] + 1));
    }
    return t;
  }

  // B-spline (radius 2) or tent (radius 1). Beyond a 2:1 reduction the kernel is stretched
  // by ratio - 1: the plain kernel at 2:1, nearly the full ratio for strong reductions,
  // where it then all but cancels the patterns that would fold onto the output grid.
  const bool bspline = filter == kit::kFilterBSpline;
  const double stretch = std::max(1.0, ratio - 1.0);
  const double radius = (bspline ? 2.0 : 1.0) * stretch;
  for (uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    first[i] = int64_t(std::floor(centre - radius)) + 1;
    last[i] = int64_t(std::floor(centre + radius));
    if (last[i] < first[i]) last[i] = first[i];
    t.taps = std::max<uint32_t>(t.taps, uint32_t(last[i] - first[i] + 1));
  }
  t.index.resize(size_t(dst) * t.taps);
  t.weight.assign(size_t(dst) * t.taps, 0.0f);
  w.resize(t.taps);
  const int64_t maxIndex = int64_t(src) - 1;
  for (uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    double sum = 0.0;
    for (uint32_t k = 0; k < t.taps; ++k) {
      const int64_t j = first[i] + k;
      w[k] = 0.0;
      if (j <= last[i]) {
        const double d = (double(j) - centre) / stretch;
        w[k] = bspline ? kit::CubicBSpline(d) : std::max(0.0, 1.0 - std::fabs(d));
      }
      sum += w[k];
    }
    if (sum <= 0.0) {  // cannot happen for these kernels; keep the nearest pixel
      w.assign(t.taps, 0.0);
      w[0] = sum = 1.0;
    }
    for (uint32_t k = 0; k < t.taps; ++k) {
      const int64_t j = std::clamp<int64_t>(std::min(first[i] + k, last[i]), 0, maxIndex);
      t.index[size_t(i) * t.taps + k] = uint32_t(j);
      t.weight[size_t(i) * t.taps + k] = float(w[k] / sum);
    }
    const int64_t lo = std::clamp<int64_t>(first[i], 0, maxIndex), hi = std::clamp<int64_t>(last[i], 0, maxIndex);
    t.span = std::max<uint32_t>(t.span, uint32_t(hi - lo + 1));
  }
  return t;
}

// Eight and four floats, the units of the resampler's inner loops: GCC and Clang lower
// them to the target's vector registers (two SSE registers for eight on plain x86-64).
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));

// v = eight samples from p as floats (through an out parameter: a returned vector of
// eight would change the calling convention with the target). The compilers turn a plain
// conversion of eight integers into eight scalar ones; SSE2 widens them in registers.
template <class T>
void Load8(Floats8& v, const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(&v, p, sizeof v);
  } else {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i words;
    if constexpr (sizeof(T) == 1)
      words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    else
      words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const Floats4 lo = Floats4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)));
    const Floats4 hi = Floats4(_mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)));
    v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#else
    for (int i = 0; i < 8; ++i) v[i] = float(p[i]);
#endif
  }
}

// One row of C interleaved channels -> one row of dstW * C floats. Three float channels
// go four at a time: the fourth lane reads the next pixel (or the row's padding float) and
// is overwritten by the next output pixel (or lands in the output's padding float).
template <int C, class T>
void HorizontalPass(const T* src, float* out, const AxisTable& t, uint32_t dstW) {
  const uint32_t taps = t.taps;
  const uint32_t* idx = t.index.data();
  const float* w = t.weight.data();
  if constexpr (C == 3 && std::is_same_v<T, float>) {
    for (uint32_t x = 0; x < dstW; ++x, idx += taps, w += taps) {
      Floats4 s = {};
      for (uint32_t k = 0; k < taps; ++k) {
        Floats4 p;
        std::memcpy(&p, src + size_t(idx[k]) * 3, sizeof p);
        s += w[k] * p;
      }
      std::memcpy(out + size_t(x) * 3, &s, sizeof s);
    }
    return;
  }
  for (uint32_t x = 0; x < dstW; ++x, idx += taps, w += taps) {
    float s[C] = {};
    for (uint32_t k = 0; k < taps; ++k) {
      const T* p = src + size_t(idx[k]) * C;
      for (int c = 0; c < C; ++c) s[c] += w[k] * float(p[c]);
    }
    for (int c = 0; c < C; ++c) out[size_t(x) * C + c] = s[c];
  }
}

// acc = (add ? acc : 0) + the sum of w[k] * rows[k] over `count` rows (1 to 4) of n
// samples: each pass reads and writes the sums once for up to four rows.
template <class T>
void AddRows(float* acc, const T* const* rows, const float* w, uint32_t count, size_t n, bool add) {
  const T* r0 = rows[0];
  const T* r1 = count > 1 ? rows[1] : r0;
  const T* r2 = count > 2 ? rows[2] : r0;
  const T* r3 = count > 3 ? rows[3] : r0;
  const float w0 = w[0], w1 = count > 1 ? w[1] : 0.0f, w2 = count > 2 ? w[2] : 0.0f, w3 = count > 3 ? w[3] : 0.0f;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 a, b, c, d, s;
    Load8(a, r0 + i);
    Load8(b, r1 + i);
    Load8(c, r2 + i);
    Load8(d, r3 + i);
    s = w0 * a + w1 * b + w2 * c + w3 * d;
    if (add) {
      Load8(a, acc + i);
      s += a;
    }
    std::memcpy(acc + i, &s, sizeof s);
  }
  for (; i < n; ++i)
    acc[i] = (add ? acc[i] : 0.0f) + w0 * float(r0[i]) + w1 * float(r1[i]) + w2 * float(r2[i]) + w3 * float(r3[i]);
}

// acc = the sum of w[k] * fetch(index[k]) over `taps` rows of n samples, rows of zero
// weight skipped. A row of a fetch that converts into one scratch row (stable false) is
// summed before the next fetch.
template <bool stable, class Fetch>
void SumRows(float* acc, Fetch& fetch, const uint32_t* index, const float* weight, uint32_t taps, size_t n) {
  using Row = decltype(fetch(0u));
  Row rows[4];
  float w[4];
  uint32_t held = 0;
  bool add = false;
  for (uint32_t k = 0; k < taps; ++k) {
    if (weight[k] == 0.0f) continue;
    rows[held] = fetch(index[k]);
    w[held++] = weight[k];
    if (held == 4 || !stable) {
      AddRows(acc, rows, w, held, n, add);
      add = true;
      held = 0;
    }
  }
  if (held)
    AddRows(acc, rows, w, held, n, add);
  else if (!add)
    std::fill(acc, acc + n, 0.0f);
}

void StoreRow(const float* acc, uint8_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Rounded, then clamped by the saturating packs (a sum below zero truncates to zero or
  // less, and the unsigned pack takes that to zero).
  const __m128 half = _mm_set1_ps(0.5f);
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(acc + i), half));
    const __m128i hi = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(acc + i + 4), half));
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
#endif
  for (; i < n; ++i) {
    const float s = acc[i] + 0.5f;
    out[i] = s <= 0.0f ? 0 : s >= 255.0f ? 255 : uint8_t(s);
  }
}

// The same for 16-bit samples (the B-spline may overshoot either end).
void StoreRow(const float* acc, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float s = acc[i] + 0.5f;
    out[i] = s <= 0.0f ? 0 : s >= 65535.0f ? 65535 : uint16_t(s);
  }
}

// Row y of an output plane of `Sample`s, rows `stride` bytes apart.
template <class Sample>
Sample* OutRow(uint8_t* dst, size_t stride, uint32_t y) {
  return reinterpret_cast<Sample*>(dst + size_t(y) * stride);
}

// Resamples a plane of C interleaved channels of 8 or 16 bits (Sample, the type of the
// source rows and of the output); fetch(y) gives source row y, a row that stays valid
// while other rows are fetched when `stable`.
// Shrinking height: each output row first sums its source rows (one float row of the
// source width), then filters that horizontally. Otherwise each source row is filtered
// horizontally once, into a ring holding the few rows an output row needs (the row
// windows only move down), and output rows sum those. Either way the wide, contiguous
// vertical sums carry most of the work and memory stays a few rows. False when the cancel
// flag is raised (polled between bands of output rows).
template <int C, class Sample = uint8_t, bool stable = true, class Fetch>
bool ResamplePlane(Fetch fetch, uint32_t srcW, uint32_t srcH, const AxisTable& h, const AxisTable& v, uint32_t dstW,
                   uint32_t dstH, uint8_t* dst, size_t dstStride, const std::atomic<bool>* cancel) {
  const size_t outLen = size_t(dstW) * C;
  // One float past each row for HorizontalPass's four-lane loads and stores.
  std::vector<float> acc(outLen + 1);
  if (dstH < srcH) {
    const size_t inLen = size_t(srcW) * C;
    std::vector<float> column(inLen + 1);
    for (uint32_t y = 0; y < dstH; ++y) {
      if (kit::CancelledAtRow(cancel, y)) return false;
      SumRows<stable>(column.data(), fetch, &v.index[size_t(y) * v.taps], &v.weight[size_t(y) * v.taps], v.taps,
                      inLen);
      HorizontalPass<C>(column.data(), acc.data(), h, dstW);
      StoreRow(acc.data(), OutRow<Sample>(dst, dstStride, y), outLen);
    }
    return true;
  }
  const uint32_t ring = v.span;
  std::vector<float> rows(size_t(ring) * (outLen + 1));
  std::vector<int64_t> held(ring, -1);
  auto filtered = [&](uint32_t r) -> const float* {
    const uint32_t slot = r % ring;
    float* row = rows.data() + size_t(slot) * (outLen + 1);
    if (held[slot] != r) {
      HorizontalPass<C>(fetch(r), row, h, dstW);
      held[slot] = r;
    }
    return row;
  };
  for (uint32_t y = 0; y < dstH; ++y) {
    if (kit::CancelledAtRow(cancel, y)) return false;
    SumRows<true>(acc.data(), filtered, &v.index[size_t(y) * v.taps], &v.weight[size_t(y) * v.taps], v.taps, outLen);
    StoreRow(acc.data(), OutRow<Sample>(dst, dstStride, y), outLen);
  }
  return true;
}

}  // namespace

// --- depth ----------------------------------------------------------------------------

bool CKitImage::DecreaseBpp(uint32_t bpp, bool errorDiffusion, const RGBQuad* palette, uint32_t colors) {
  if (!IsValid()) return Fail("Empty image");
  if ((bpp != 1 && bpp != 4 && bpp != 8) || !palette || colors == 0) return Fail("Invalid palette reduction");
  if (IsDeep() && !ReduceDepth()) return false;
  colors = std::min(colors, 1u << bpp);
  try {
    CKitImage out;
    out.maxPixelBytes_ = maxPixelBytes_;
    if (!out.Create(width_, height_, bpp, type_)) return Fail(out.GetLastError());
    out.palette_.assign(palette, palette + colors);
    NearestColour nearest(palette, colors);
    if (bpp_ == 24 && errorDiffusion) {
      // Floyd-Steinberg: what a pixel's colour misses of its own goes on to the pixels not
      // yet mapped, 7/16 to the right and 3/16, 5/16, 1/16 below. Two rows of errors (in
      // sixteenths, with a pixel of margin at each end) are all the memory it takes. A
      // pixel of the transparent colour takes its index exactly and passes nothing on.
      const size_t len = (size_t(width_) + 2) * 3;
      std::vector<int32_t> here(len), below(len);
      const int key = hasTransColor_ ? nearest.Find(transColor_.r, transColor_.g, transColor_.b) : -1;
      for (uint32_t y = 0; y < height_; ++y) {
        if (CancelledAtRow(y)) return false;
        std::fill(below.begin(), below.end(), 0);
        const uint8_t* src = GetRow(y);
        uint8_t* dst = out.GetRow(y);
        for (uint32_t x = 0; x < width_; ++x, src += 3) {
          uint8_t index;
          if (key >= 0 && src[0] == transColor_.b && src[1] == transColor_.g && src[2] == transColor_.r) {
            index = uint8_t(key);
          } else {
            int c[3];
            int32_t* e = &here[(size_t(x) + 1) * 3];
            for (int k = 0; k < 3; ++k) c[k] = std::clamp(src[k] + (e[k] >= 0 ? e[k] + 8 : e[k] - 8) / 16, 0, 255);
            index = nearest.Find(uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0]));
            const RGBQuad& p = palette[index];
            const int err[3] = {c[0] - p.b, c[1] - p.g, c[2] - p.r};
            int32_t* b = &below[size_t(x) * 3];
            for (int k = 0; k < 3; ++k) {
              e[3 + k] += 7 * err[k];
              b[k] += 3 * err[k];
              b[3 + k] += 5 * err[k];
              b[6 + k] += err[k];
            }
          }
          if (bpp == 8)
            dst[x] = index;
          else
            WriteSample(dst, bpp, x, index);
        }
        here.swap(below);
      }
    } else if (bpp_ == 24) {
      for (uint32_t y = 0; y < height_; ++y) {
        if (CancelledAtRow(y)) return false;
        const uint8_t* src = GetRow(y);
        uint8_t* dst = out.GetRow(y);
        for (uint32_t x = 0; x < width_; ++x, src += 3) {
          const uint8_t index = nearest.Find(src[2], src[1], src[0]);
          if (bpp == 8)
            dst[x] = index;
          else
            WriteSample(dst, bpp, x, index);
        }
      }
    } else {
      // A palette image: map its entries once.
      uint8_t lut[256];
      for (uint32_t i = 0; i < 256; ++i) {
        const RGBQuad c = GetPaletteColor(i);
        lut[i] = nearest.Find(c.r, c.g, c.b);
      }
      for (uint32_t y = 0; y < height_; ++y) {
        if (CancelledAtRow(y)) return false;
        const uint8_t* src = GetRow(y);
        uint8_t* dst = out.GetRow(y);
        for (uint32_t x = 0; x < width_; ++x) WriteSample(dst, bpp, x, lut[ReadSample(src, bpp_, x)]);
      }
    }
    // The transparent colour (a palette image's transparent entry) becomes the index
    // nearest to it.
    if (bpp_ <= 8 && transIndex_ >= 0) {
      const RGBQuad c = GetPaletteColor(uint32_t(transIndex_));
      out.transIndex_ = nearest.Find(c.r, c.g, c.b);
    } else if (hasTransColor_) {
      out.transIndex_ = nearest.Find(transColor_.r, transColor_.g, transColor_.b);
    }
    out.alpha_ = std::move(alpha_);
    out.frame_ = frame_;
    out.numFrames_ = numFrames_;
    out.jpegQuality_ = jpegQuality_;
    out.codecOption_ = codecOption_;
    out.cancel_ = cancel_;
    out.warning_ = std::move(warning_);
    *this = std::move(out);
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

// --- size -----------------------------------------------------------------------------

void CKitImage::TakePixels(kit::PixelBuffer pixels, kit::PixelBuffer alpha, uint32_t width, uint32_t height,
                           uint32_t bpp) {
  if (bpp_ <= 8 && bpp == 24) {
    if (transIndex_ >= 0) SetTransColor(GetPaletteColor(uint32_t(transIndex_)));
    transIndex_ = -1;
    palette_.clear();
  }
  pixels_ = std::move(pixels);
  if (!alpha.empty()) alpha_ = std::move(alpha);
  width_ = width;
  height_ = height;
  bpp_ = bpp;
  stride_ = uint32_t(StrideFor(width, bpp));
}

bool CKitImage::Resample(long newWidth, long newHeight, int mode) {
  if (!IsValid()) return Fail("Empty image");
  if (mode < kit::kFilterNearest || mode > kit::kFilterBSpline) return Fail("Unsupported resample mode");
  if (newWidth < 1 || newHeight < 1) return Fail("Invalid image size");
  if (uint64_t(newWidth) == width_ && uint64_t(newHeight) == height_) return true;
  if (uint64_t(newWidth) > kMaxDimension || uint64_t(newHeight) > kMaxDimension)
    return Fail("Image dimensions too large");
  return ResampleWith(uint32_t(newWidth), uint32_t(newHeight), mode, *this, true);
}

bool CKitImage::ResampleWith(uint32_t newWidth, uint32_t newHeight, int filter, CKitImage& target, bool keepGrey) {
  // A picture of grey levels alone is resampled as one plane of grey and stays grey: an
  // 8-bit image with the identity grey ramp, which every grey-capable encoder writes as
  // grey (a transparent index has no place in the ramp, so such a picture goes to 24 bits).
  const bool grey = keepGrey && bpp_ <= 8 && transIndex_ < 0 && IsGrayScale();
  // A deep picture keeps its layout: its channels (RGBA 64's alpha among them, not
  // premultiplied, as the alpha plane of 8 bits) go through the same kernel in 16 bits.
  const bool deep = IsDeep();
  const uint32_t outBpp = deep ? bpp_ : grey ? 8 : 24;
  const kit::Status st = kit::CheckImageSize(newWidth, newHeight, outBpp, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  try {
    const uint64_t stride = StrideFor(newWidth, outBpp);
    kit::PixelBuffer pixels = kit::ZeroedBuffer(size_t(stride * newHeight));
    kit::PixelBuffer alpha;
    const AxisTable h = BuildAxis(width_, newWidth, filter);
    const AxisTable v = BuildAxis(height_, newHeight, filter);
    bool done;
    if (deep) {
      auto fetch = [this](uint32_t y) -> const uint16_t* { return DeepRow(y); };
      const size_t ds = size_t(stride);
      if (bpp_ == 16)
        done = ResamplePlane<1, uint16_t>(fetch, width_, height_, h, v, newWidth, newHeight, pixels.data(), ds, cancel_);
      else if (bpp_ == 48)
        done = ResamplePlane<3, uint16_t>(fetch, width_, height_, h, v, newWidth, newHeight, pixels.data(), ds, cancel_);
      else
        done = ResamplePlane<4, uint16_t>(fetch, width_, height_, h, v, newWidth, newHeight, pixels.data(), ds, cancel_);
    } else if (grey) {
      uint8_t level[256];
      for (uint32_t i = 0; i < 256; ++i) level[i] = GetPaletteColor(i).r;
      std::vector<uint8_t> scratch(width_);
      auto fetch = [&](uint32_t y) -> const uint8_t* {
        const uint8_t* src = GetRow(y);
        for (uint32_t x = 0; x < width_; ++x) scratch[x] = level[ReadSample(src, bpp_, x)];
        return scratch.data();
      };
      done = ResamplePlane<1, uint8_t, false>(fetch, width_, height_, h, v, newWidth, newHeight, pixels.data(),
                                              size_t(stride),
                              cancel_);
    } else if (bpp_ == 24) {
      done = ResamplePlane<3>([this](uint32_t y) -> const uint8_t* { return GetRow(y); }, width_, height_, h, v,
                              newWidth, newHeight, pixels.data(), size_t(stride), cancel_);
    } else {
      uint8_t lut[256][3];
      for (uint32_t i = 0; i < 256; ++i) {
        const RGBQuad c = GetPaletteColor(i);
        lut[i][0] = c.b;
        lut[i][1] = c.g;
        lut[i][2] = c.r;
      }
      std::vector<uint8_t> scratch(size_t(width_) * 3);
      auto fetch = [&](uint32_t y) -> const uint8_t* {
        const uint8_t* src = GetRow(y);
        for (uint32_t x = 0; x < width_; ++x) std::memcpy(&scratch[size_t(x) * 3], lut[ReadSample(src, bpp_, x)], 3);
        return scratch.data();
      };
      done = ResamplePlane<3, uint8_t, false>(fetch, width_, height_, h, v, newWidth, newHeight, pixels.data(),
                                              size_t(stride),
                              cancel_);
    }
    if (done && !alpha_.empty()) {
      alpha.resize(size_t(newWidth) * newHeight);
      done = ResamplePlane<1>([this](uint32_t y) -> const uint8_t* { return AlphaRow(y); }, width_, height_, h, v,
                              newWidth, newHeight, alpha.data(), newWidth, cancel_);
    }
    if (!done) {
      lastStatus_ = kit::CancelledStatus();
      return false;
    }
    if (&target != this) target.CopyAttributes(*this);
    target.TakePixels(std::move(pixels), std::move(alpha), newWidth, newHeight, outBpp);
    if (grey) {
      target.palette_.resize(256);
      for (uint32_t i = 0; i < 256; ++i) target.palette_[i] = MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

bool CKitImage::Expand(long newWidth, long newHeight, RGBQuad canvas) {
  if (!IsValid()) return Fail("Empty image");
  if (newWidth < long(width_) || newHeight < long(height_)) return Fail("Canvas smaller than the image");
  if (uint64_t(newWidth) == width_ && uint64_t(newHeight) == height_) return true;
  if (uint64_t(newWidth) > kMaxDimension || uint64_t(newHeight) > kMaxDimension)
    return Fail("Image dimensions too large");
  const uint32_t nw = uint32_t(newWidth), nh = uint32_t(newHeight);
  if (IsDeep()) return ExpandDeep(nw, nh, canvas);

  // A palette image keeps its depth when the canvas colour has an entry (not the
  // transparent one) or a free slot.
  int fill = -1;
  bool append = false;
  if (bpp_ <= 8) {
    for (uint32_t i = 0; i < palette_.size() && fill < 0; ++i) {
      const RGBQuad& p = palette_[i];
      if (int(i) != transIndex_ && p.r == canvas.r && p.g == canvas.g && p.b == canvas.b) fill = int(i);
    }
    if (fill < 0 && palette_.size() < (size_t(1) << bpp_)) {
      fill = int(palette_.size());
      append = true;
    }
  }
  const uint32_t outBpp = (bpp_ <= 8 && fill >= 0) ? bpp_ : 24;
  const kit::Status st = kit::CheckImageSize(nw, nh, outBpp, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  const uint32_t left = (nw - width_) / 2, top = (nh - height_) / 2;
  try {
    const uint64_t stride = StrideFor(nw, outBpp);
    kit::PixelBuffer pixels = kit::ZeroedBuffer(size_t(stride * nh));
    kit::PixelBuffer alpha;
    if (outBpp == 24) {
      for (uint32_t x = 0; x < nw; ++x) {
        pixels[size_t(x) * 3] = canvas.b;
        pixels[size_t(x) * 3 + 1] = canvas.g;
        pixels[size_t(x) * 3 + 2] = canvas.r;
      }
      for (uint32_t y = 1; y < nh; ++y) std::memcpy(&pixels[size_t(y) * stride], pixels.data(), size_t(stride));
      for (uint32_t y = 0; y < height_; ++y) {
        if (CancelledAtRow(y)) return false;
        const uint8_t* src = GetRow(y);
        uint8_t* dst = &pixels[size_t(y + top) * stride + size_t(left) * 3];
        if (bpp_ == 24) {
          std::memcpy(dst, src, size_t(width_) * 3);
        } else {
          for (uint32_t x = 0; x < width_; ++x) {
            const RGBQuad c = GetPaletteColor(ReadSample(src, bpp_, x));
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
          }
        }
      }
    } else {
      for (uint32_t x = 0; x < nw; ++x) WriteSample(pixels.data(), outBpp, x, uint8_t(fill));
      for (uint32_t y = 1; y < nh; ++y) std::memcpy(&pixels[size_t(y) * stride], pixels.data(), size_t(stride));
      for (uint32_t y = 0; y < height_; ++y) {
        if (CancelledAtRow(y)) return false;
        const uint8_t* src = GetRow(y);
        uint8_t* dst = &pixels[size_t(y + top) * stride];
        if (bpp_ == 8)
          std::memcpy(dst + left, src, width_);
        else
          for (uint32_t x = 0; x < width_; ++x) WriteSample(dst, bpp_, x + left, uint8_t(ReadSample(src, bpp_, x)));
      }
    }
    if (!alpha_.empty()) {
      alpha.assign(size_t(nw) * nh, 255);
      for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(&alpha[size_t(y + top) * nw + left], AlphaRow(y), width_);
    }
    if (append) palette_.push_back(RGBQuad{canvas.b, canvas.g, canvas.r, 0});
    TakePixels(std::move(pixels), std::move(alpha), nw, nh, outBpp);
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

bool CKitImage::ExpandDeep(uint32_t nw, uint32_t nh, RGBQuad canvas) {
  // Grey 16 keeps its layout on a grey canvas; a coloured one makes it RGB 48, as the grey
  // ramp of 8 bits has no entry for it.
  const uint32_t from = kit::DeepChannels(bpp_);
  const bool greyCanvas = canvas.r == canvas.g && canvas.g == canvas.b;
  const uint32_t outBpp = from == 1 && !greyCanvas ? 48 : bpp_;
  const uint32_t to = kit::DeepChannels(outBpp);
  const kit::Status st = kit::CheckImageSize(nw, nh, outBpp, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  const uint32_t left = (nw - width_) / 2, top = (nh - height_) / 2;
  const uint16_t fill[4] = {kit::Sample8To16(canvas.r), kit::Sample8To16(canvas.g), kit::Sample8To16(canvas.b), 65535};
  try {
    const size_t stride = size_t(StrideFor(nw, outBpp));
    kit::PixelBuffer pixels = kit::ZeroedBuffer(stride * nh);
    uint16_t* first = reinterpret_cast<uint16_t*>(pixels.data());
    for (uint32_t x = 0; x < nw; ++x) std::memcpy(first + size_t(x) * to, fill, to * sizeof(uint16_t));
    for (uint32_t y = 1; y < nh; ++y) std::memcpy(&pixels[size_t(y) * stride], pixels.data(), stride);
    for (uint32_t y = 0; y < height_; ++y) {
      if (CancelledAtRow(y)) return false;
      const uint16_t* src = DeepRow(y);
      uint16_t* dst = reinterpret_cast<uint16_t*>(&pixels[size_t(y + top) * stride]) + size_t(left) * to;
      if (from == to) {
        std::memcpy(dst, src, size_t(width_) * to * sizeof(uint16_t));
      } else {
        for (uint32_t x = 0; x < width_; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
      }
    }
    TakePixels(std::move(pixels), {}, nw, nh, outBpp);
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

void CKitImage::ThumbnailFit(uint64_t w, uint64_t h, uint64_t W, uint64_t H, uint64_t& fw, uint64_t& fh) {
  fw = w;
  fh = h;
  if (w <= W && h <= H) return;
  fw = W;
  fh = H;
  if (w * H >= h * W)
    fh = std::max<uint64_t>(1, (2 * h * W + w) / (2 * w));
  else
    fw = std::max<uint64_t>(1, (2 * w * H + h) / (2 * h));
}

bool CKitImage::Thumbnail(long width, long height, RGBQuad canvas) { return Thumbnail(width, height, canvas, 0, 0); }

bool CKitImage::Thumbnail(long width, long height, RGBQuad canvas, uint32_t fullWidth, uint32_t fullHeight) {
  if (!IsValid()) return Fail("Empty image");
  if (width < 1 || height < 1) return Fail("Invalid thumbnail size");
  if (IsDeep() && !ReduceDepth()) return false;
  const kit::Status st = kit::CheckImageSize(uint64_t(width), uint64_t(height), 24, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  if (fullWidth == 0 || fullHeight == 0) {
    fullWidth = width_;
    fullHeight = height_;
  }
  // Both box sides are at most 2^20 now, and so are the full sides (the kit's limit), so
  // the products of ThumbnailFit fit 64 bits.
  if (fullWidth > kMaxDimension || fullHeight > kMaxDimension) return Fail("Image dimensions too large");
  uint64_t fw = 0, fh = 0;
  ThumbnailFit(fullWidth, fullHeight, uint64_t(width), uint64_t(height), fw, fh);
  // The steps work on a picture no larger than the box, so that a failure or a cancel
  // in any of them leaves this image as it was.
  CKitImage work;
  if (fw != width_ || fh != height_) {
    const int filter = (fw < width_ && fh < height_) ? kit::kFilterAreaAverage : kit::kFilterBilinear;
    if (!ResampleWith(uint32_t(fw), uint32_t(fh), filter, work)) return false;
  } else if (!work.Copy(*this) || (bpp_ != 24 && !work.IncreaseBpp(24))) {
    lastStatus_ = work.lastStatus_;
    return false;
  }
  if (!work.Expand(width, height, canvas)) {
    lastStatus_ = work.lastStatus_;
    return false;
  }
  Transfer(work);
  return true;
}

// --- flattening -----------------------------------------------------------------------

bool CKitImage::FlattenOnto(RGBQuad background) {
  if (!IsValid()) return Fail("Empty image");
  if (bpp_ == 64) return FlattenDeep(background);
  const int trans = bpp_ <= 8 && transIndex_ >= 0 && transIndex_ < (1 << bpp_) ? transIndex_ : -1;
  const bool key = bpp_ == 24 && hasTransColor_;
  if (alpha_.empty() && trans < 0 && !key) return true;
  const RGBQuad bg{background.b, background.g, background.r, 0};
  try {
    if (bpp_ <= 8) {
      // All-or-nothing transparency can stay in the palette: find the entry the
      // background takes, and the pixels that show it.
      const bool binary = std::all_of(alpha_.begin(), alpha_.end(), [](uint8_t a) { return a == 0 || a == 255; });
      int entry = trans;
      if (binary && entry < 0)
        for (uint32_t i = 0; i < palette_.size() && entry < 0; ++i)
          if (palette_[i].r == bg.r && palette_[i].g == bg.g && palette_[i].b == bg.b) entry = int(i);
      if (binary && entry < 0 && palette_.size() < (size_t(1) << bpp_)) entry = int(palette_.size());
      if (binary && entry < 0) {
        std::vector<bool> used(size_t(1) << bpp_);
        for (uint32_t y = 0; y < height_; ++y) {
          const uint8_t* row = GetRow(y);
          const uint8_t* a = AlphaRow(y);
          for (uint32_t x = 0; x < width_; ++x)
            if (a[x] != 0) used[ReadSample(row, bpp_, x)] = true;
        }
        for (size_t i = 0; i < used.size() && entry < 0; ++i)
          if (!used[i]) entry = int(i);
      }
      if (binary && entry >= 0) {
        kit::PixelBuffer pixels = pixels_;
        if (!alpha_.empty()) {
          for (uint32_t y = 0; y < height_; ++y) {
            if (CancelledAtRow(y)) return false;
            uint8_t* row = pixels.data() + size_t(y) * stride_;
            const uint8_t* a = AlphaRow(y);
            for (uint32_t x = 0; x < width_; ++x)
              if (a[x] == 0) WriteSample(row, bpp_, x, uint8_t(entry));
          }
        }
        pixels_ = std::move(pixels);
        SetPaletteColor(uint32_t(entry), bg);
        AlphaDelete();
        transIndex_ = -1;
        hasTransColor_ = false;
        return true;
      }
    }
    // Blend into 24 bits.
    const uint64_t stride = StrideFor(width_, 24);
    const kit::Status st = kit::CheckImageSize(width_, height_, 24, maxPixelBytes_);
    if (!st.ok()) return Fail(st.message);
    kit::PixelBuffer pixels(size_t(stride * height_));
    uint8_t lut[256][3] = {};
    for (uint32_t i = 0; i < 256 && bpp_ <= 8; ++i) {
      const RGBQuad c = GetPaletteColor(i);
      lut[i][0] = c.b;
      lut[i][1] = c.g;
      lut[i][2] = c.r;
    }
    const uint8_t back[3] = {bg.b, bg.g, bg.r};
    for (uint32_t y = 0; y < height_; ++y) {
      if (CancelledAtRow(y)) return false;
      const uint8_t* src = GetRow(y);
      const uint8_t* a = AlphaRow(y);
      uint8_t* dst = pixels.data() + size_t(y) * stride;
      std::memset(dst + size_t(width_) * 3, 0, size_t(stride) - size_t(width_) * 3);
      for (uint32_t x = 0; x < width_; ++x) {
        const uint8_t* c;
        uint32_t alpha = a ? a[x] : 255;
        if (bpp_ == 24) {
          c = src + size_t(x) * 3;
          if (key && c[0] == transColor_.b && c[1] == transColor_.g && c[2] == transColor_.r) alpha = 0;
        } else {
          const uint32_t index = ReadSample(src, bpp_, x);
          c = lut[index];
          if (int(index) == trans) alpha = 0;
        }
        for (int k = 0; k < 3; ++k) dst[3 * x + k] = uint8_t((c[k] * alpha + back[k] * (255 - alpha) + 127) / 255);
      }
    }
    transIndex_ = -1;
    hasTransColor_ = false;
    AlphaDelete();
    TakePixels(std::move(pixels), {}, width_, height_, 24);
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

bool CKitImage::FlattenDeep(RGBQuad background) {
  const kit::Status st = kit::CheckImageSize(width_, height_, 48, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  const uint32_t back[3] = {kit::Sample8To16(background.r), kit::Sample8To16(background.g),
                            kit::Sample8To16(background.b)};
  try {
    const size_t stride = size_t(StrideFor(width_, 48));
    kit::PixelBuffer pixels = kit::ZeroedBuffer(stride * height_);
    for (uint32_t y = 0; y < height_; ++y) {
      if (CancelledAtRow(y)) return false;
      const uint16_t* src = DeepRow(y);
      uint16_t* dst = reinterpret_cast<uint16_t*>(pixels.data() + size_t(y) * stride);
      for (uint32_t x = 0; x < width_; ++x, src += 4, dst += 3) {
        const uint32_t a = src[3];
        // At most 65535 * 65535 + 32767: still inside 32 bits.
        for (int k = 0; k < 3; ++k) dst[k] = uint16_t((src[k] * a + back[k] * (65535 - a) + 32767) / 65535);
      }
    }
    transIndex_ = -1;
    hasTransColor_ = false;
    TakePixels(std::move(pixels), {}, width_, height_, 48);
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  return true;
}

// --- orientation ----------------------------------------------------------------------

namespace kit {
namespace {

// Copies a plane of w x h pixels of `elem` bytes into its oriented form (orientation 2..8).
// Orientations that keep the axes copy or reverse whole rows; the transposing ones walk
// the target in square tiles so that source and target rows both stay in cache.
// False when the cancel flag is raised (polled between bands of target rows).
template <size_t elem>
bool OrientPlane(const uint8_t* src, size_t srcStride, uint32_t w, uint32_t h, int orientation, uint8_t* dst,
                 size_t dstStride, const std::atomic<bool>* cancel) {
  const bool transposed = orientation >= 5;
  // In target coordinates: does x run against the source axis it comes from, and y?
  const bool flipX = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool flipY = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  if (!transposed) {
    for (uint32_t y = 0; y < h; ++y) {
      if (CancelledAtRow(cancel, y)) return false;
      const uint8_t* s = src + size_t(flipY ? h - 1 - y : y) * srcStride;
      uint8_t* d = dst + size_t(y) * dstStride;
      if (!flipX) {
        std::memcpy(d, s, size_t(w) * elem);
      } else if constexpr (elem == 1) {
        std::reverse_copy(s, s + w, d);
      } else {
        for (uint32_t x = 0; x < w; ++x) std::memcpy(d + size_t(x) * elem, s + size_t(w - 1 - x) * elem, elem);
      }
    }
    return true;
  }
  // Target pixel (x, y) of a w' = h by h' = w picture comes from source column y (or
  // w - 1 - y) and source row x (or h - 1 - x).
  constexpr uint32_t kTile = 64;
  const uint32_t nw = h, nh = w;
  for (uint32_t ty = 0; ty < nh; ty += kTile) {
    if (Cancelled(cancel)) return false;
    const uint32_t yEnd = std::min(nh, ty + kTile);
    for (uint32_t tx = 0; tx < nw; tx += kTile) {
      const uint32_t xEnd = std::min(nw, tx + kTile);
      for (uint32_t y = ty; y < yEnd; ++y) {
        const size_t sx = flipY ? w - 1 - y : y;
        uint8_t* d = dst + size_t(y) * dstStride;
        for (uint32_t x = tx; x < xEnd; ++x) {
          const uint8_t* s = src + size_t(flipX ? h - 1 - x : x) * srcStride + sx * elem;
          std::memcpy(d + size_t(x) * elem, s, elem);
        }
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace kit

bool CKitImage::Orient(int exifOrientation) {
  if (exifOrientation < 1 || exifOrientation > 8) return Fail("Invalid orientation");
  if (!IsValid()) return Fail("Empty image");
  if (exifOrientation == 1) return true;
  const bool transposed = exifOrientation >= 5;
  const uint32_t nw = transposed ? height_ : width_, nh = transposed ? width_ : height_;
  const kit::Status st = kit::CheckImageSize(nw, nh, bpp_, maxPixelBytes_);
  if (!st.ok()) return Fail(st.message);
  kit::PixelBuffer pixels;
  kit::PixelBuffer alpha;
  try {
    pixels = kit::ZeroedBuffer(size_t(StrideFor(nw, bpp_)) * nh);
    if (!alpha_.empty()) alpha.resize(alpha_.size());
    const size_t stride = size_t(StrideFor(nw, bpp_));
    bool done;
    if (IsDeep()) {
      // Whole pixels of 2, 6 or 8 bytes.
      const auto orient = bpp_ == 16 ? kit::OrientPlane<2> : bpp_ == 48 ? kit::OrientPlane<6> : kit::OrientPlane<8>;
      done = orient(pixels_.data(), stride_, width_, height_, exifOrientation, pixels.data(), stride, cancel_);
    } else if (bpp_ == 8 || bpp_ == 24) {
      if (bpp_ == 8)
        done = kit::OrientPlane<1>(pixels_.data(), stride_, width_, height_, exifOrientation, pixels.data(), stride,
                                   cancel_);
      else
        done = kit::OrientPlane<3>(pixels_.data(), stride_, width_, height_, exifOrientation, pixels.data(), stride,
                                   cancel_);
    } else {
      // Packed indices are turned as bytes and packed again.
      kit::PixelBuffer from(size_t(width_) * height_), to(from.size());
      for (uint32_t y = 0; y < height_; ++y) kit::UnpackRow(GetRow(y), bpp_, width_, from.data() + size_t(y) * width_);
      done = kit::OrientPlane<1>(from.data(), width_, width_, height_, exifOrientation, to.data(), nw, cancel_);
      if (done)
        for (uint32_t y = 0; y < nh; ++y) kit::PackRow(to.data() + size_t(y) * nw, bpp_, nw, pixels.data() + y * stride);
    }
    if (done && !alpha.empty())
      done = kit::OrientPlane<1>(alpha_.data(), width_, width_, height_, exifOrientation, alpha.data(), nw, cancel_);
    if (!done) {
      lastStatus_ = kit::CancelledStatus();
      return false;
    }
  } catch (const std::bad_alloc&) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  TakePixels(std::move(pixels), std::move(alpha), nw, nh, bpp_);
  return true;
}
