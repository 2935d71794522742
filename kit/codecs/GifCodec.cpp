// GIF codec over giflib 5: decoding with frame compositing, encoding of one frame or of an animation.
//
// Decoding reads the file record by record from memory. Frame k is the picture a browser
// shows at that frame: frames 0..k are drawn in order over a transparent canvas of the
// logical screen, each clipped to the screen, and the disposal of every earlier frame is
// applied before the next one is drawn (0 and 1 keep the picture, 2 clears the frame's
// rectangle to transparent, 3 puts back what was under the frame).
//
// Result depth: while every drawn frame uses the same colour table the canvas holds palette
// indices and the result is a 1, 4 or 8-bit palette image with that table, transparent
// pixels carrying the transparent index. Once frames with different tables meet, the
// canvas holds colours and the result is 24-bit, transparent pixels painted with a colour
// the picture does not use, which becomes the transparent colour.
//
// Opening the reader skips over the compressed data once to find the images and where each
// one's data ends (the frame count, and a frame index is checked before any pixel buffer
// is made). Reading then draws frames in order on a canvas the reader keeps, with the
// decoder the layout was read with, so frames read in increasing order cost one opening
// and one pass over the file in all; a frame at or before the one read last starts over
// from frame 0. Damaged data: a frame whose compressed data breaks off keeps the rows
// decoded before the break, and the next frame is found where the layout saw its data
// end; a picture that shows such a frame carries the warning "GIF data is damaged".
// Indices beyond the colour table show black. Each frame read carries its delay (the
// control extension's, in milliseconds), and Info().loopCount says how often the frames
// play: 0 for ever, 1 (once) for a file without a looping block, else the block's count of
// repeats plus the first play; the frame writer stores the same count back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"

namespace kit {
namespace {

// ---------------------------------------------------------------------------------------
// giflib plumbing

struct MemoryInput {
  Bytes data;
  size_t pos = 0;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buf, int size) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  if (size <= 0) return 0;
  const size_t n = std::min(size_t(size), in->data.size() - in->pos);
  if (n) std::memcpy(buf, in->data.data() + in->pos, n);
  in->pos += n;
  // Frames are read front to back: what lies behind is given back in steps of 8 MiB where
  // the file is mapped (a read from the start again maps it in anew).
  if ((in->pos >> 23) != ((in->pos - n) >> 23)) ReleaseConsumed(in->data, in->pos);
  return int(n);
}

struct DecoderCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifDecoder = std::unique_ptr<GifFileType, DecoderCloser>;

bool SniffGif(Bytes head) {
  return head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

Status OpenDecoder(MemoryInput& input, GifDecoder& gif) {
  // giflib looks at "GIF" only; other versions are not GIF as we know it.
  if (!SniffGif(input.data)) return Status::Fail(StatusCode::BadSignature, "Not a GIF file");
  int error = 0;
  gif.reset(DGifOpen(&input, ReadFromMemory, &error));
  if (!gif) {
    if (error == D_GIF_ERR_NOT_GIF_FILE) return Status::Fail(StatusCode::BadSignature, "Not a GIF file");
    if (error == D_GIF_ERR_READ_FAILED) return Status::Fail(StatusCode::Truncated, "GIF header is truncated");
    return Status::Fail(StatusCode::BadHeader, "Invalid GIF header");
  }
  return Status::Ok();
}

// Skips the compressed data of the current image.
bool SkipImageData(GifFileType* gif) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
  while (block)
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  return true;
}

struct FrameControl {
  int disposal = 0;
  int transparent = -1;
  uint32_t delayMs = 0;
};

// How often a file without a looping block plays its frames: once.
constexpr int kPlaysOnce = 1;

// The number of plays a NETSCAPE2.0 block's loop count stands for: it counts the repeats
// after the first play, 0 for ever.
int PlaysOf(int repeats) { return repeats == 0 ? 0 : repeats + 1; }

// Reads one extension record; a graphic control extension updates control, a NETSCAPE2.0
// looping block sets plays where it is given.
bool ReadExtension(GifFileType* gif, FrameControl& control, int* plays = nullptr) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    control.disposal = (block[1] >> 2) & 7;
    control.transparent = (block[1] & 1) ? block[4] : -1;
    control.delayMs = (uint32_t(block[2]) | uint32_t(block[3]) << 8) * 10;
  }
  const bool looping = code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 &&
                       (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
  bool first = true;
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    if (looping && first && plays && block && block[0] >= 3 && block[1] == 1)
      *plays = PlaysOf(int(block[2]) | int(block[3]) << 8);
    first = false;
  }
  return true;
}

struct Rect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // clipped to the screen, x1/y1 exclusive
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Rect ClipToScreen(const GifImageDesc& d, uint32_t sw, uint32_t sh) {
  Rect r;
  r.x0 = std::min<uint32_t>(uint32_t(d.Left), sw);
  r.y0 = std::min<uint32_t>(uint32_t(d.Top), sh);
  r.x1 = std::min<uint32_t>(uint32_t(d.Left) + uint32_t(d.Width), sw);
  r.y1 = std::min<uint32_t>(uint32_t(d.Top) + uint32_t(d.Height), sh);
  return r;
}

// Row of the image for the i-th row in file order.
uint32_t DeinterlacedRow(uint32_t i, uint32_t height) {
  static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const uint32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (i < rows) return kStart[pass] + i * kStep[pass];
    i -= rows;
  }
  return height;  // not reached for i < height
}

// ---------------------------------------------------------------------------------------
// Compositing

using Palette = std::vector<GifColorType>;

bool SameTable(const Palette& a, const ColorMapObject* b) {
  if (int(a.size()) != b->ColorCount) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Red != b->Colors[i].Red || a[i].Green != b->Colors[i].Green || a[i].Blue != b->Colors[i].Blue)
      return false;
  return true;
}

// Cells of the index canvas: a palette index, or kClear for a transparent pixel.
constexpr uint16_t kClear = 0xFFFF;
// Cells of the colour canvas: 0xFFRRGGBB, or 0 for a transparent pixel.
constexpr uint32_t kOpaque = 0xFF000000u;

uint32_t ColourOf(const GifColorType* colours, int count, int index) {
  if (index >= count) return kOpaque;  // beyond the table: black
  const GifColorType& c = colours[index];
  return kOpaque | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
}

// The canvas holds 16 bits per pixel while indices suffice and 32 once colours are
// needed; it counts against the same limit as the image.
Status CheckCanvasSize(uint64_t width, uint64_t height, uint64_t cellBytes, uint64_t maxPixelBytes) {
  if (maxPixelBytes == 0) maxPixelBytes = MemoryLimit();
  if (width * height * cellBytes > maxPixelBytes)
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(width * height * cellBytes, maxPixelBytes));
  return Status::Ok();
}

class Canvas {
 public:
  Canvas(uint32_t width, uint32_t height, uint64_t maxPixelBytes)
      : width_(width), height_(height), maxPixelBytes_(maxPixelBytes) {}

  void Start() { indices_.assign(size_t(width_) * height_, kClear); }

  // Draws one frame: its disposal is remembered for the next call of Dispose.
  Status BeginFrame(const Rect& rect, const ColorMapObject* table, int disposal, bool keepPrevious) {
    if (!table || table->ColorCount <= 0 || !table->Colors)
      return Status::Fail(StatusCode::Corrupt, "GIF image has no colour table");
    // A frame that shows nothing cannot bring a second table into the picture.
    if (!colourMode_ && !rect.empty()) {
      if (!haveTable_) {
        table_.assign(table->Colors, table->Colors + table->ColorCount);
        haveTable_ = true;
      } else if (!SameTable(table_, table)) {
        Status st = SwitchToColours();
        if (!st.ok()) return st;
      }
    }
    frameTable_ = table;
    rect_ = rect;
    disposal_ = disposal;
    savedIndices_.clear();
    savedColours_.clear();
    if (disposal == 3 && keepPrevious && !rect.empty()) {
      if (colourMode_)
        SaveRect(colours_, savedColours_);
      else
        SaveRect(indices_, savedIndices_);
    }
    return Status::Ok();
  }

  // Paints one decoded row (row index within the frame) of the current frame.
  void PaintRow(const GifImageDesc& d, uint32_t row, const GifByteType* line, int transparent) {
    const uint32_t y = uint32_t(d.Top) + row;
    if (rect_.empty() || y < rect_.y0 || y >= rect_.y1) return;
    const uint32_t count = rect_.x1 - rect_.x0;
    const GifByteType* src = line + (rect_.x0 - uint32_t(d.Left));
    if (colourMode_) {
      uint32_t* dst = colours_.data() + size_t(y) * width_ + rect_.x0;
      for (uint32_t x = 0; x < count; ++x)
        if (int(src[x]) != transparent) dst[x] = ColourOf(frameTable_->Colors, frameTable_->ColorCount, src[x]);
    } else {
      uint16_t* dst = indices_.data() + size_t(y) * width_ + rect_.x0;
      for (uint32_t x = 0; x < count; ++x)
        if (int(src[x]) != transparent) dst[x] = src[x];
    }
  }

  // Applies the disposal of the frame drawn last, before the next frame is drawn.
  void Dispose() {
    if (rect_.empty()) return;
    if (disposal_ == 2) {
      if (colourMode_)
        FillRect(colours_, uint32_t(0));
      else
        FillRect(indices_, kClear);
    } else if (disposal_ == 3) {
      if (colourMode_)
        RestoreRect(colours_, savedColours_);
      else
        RestoreRect(indices_, savedIndices_);
    }
  }

  // Makes the image of the picture drawn so far; the canvas stays as it is, so that later
  // frames are drawn exactly as if it had not been asked.
  Status Finish(int transparentHint, CKitImage& image) const {
    if (colourMode_) return FinishColours(image);
    Status st = FinishIndexed(transparentHint, image);
    if (st.code != StatusCode::Unsupported) return st;
    // Every index is taken and some pixels are transparent: only colours can say it.
    Canvas colours(*this);
    st = colours.SwitchToColours();
    if (!st.ok()) return st;
    return colours.FinishColours(image);
  }

 private:
  template <typename T>
  void SaveRect(const BudgetVector<T>& cells, BudgetVector<T>& saved) const {
    saved.clear();
    for (uint32_t y = rect_.y0; y < rect_.y1; ++y) {
      const T* row = cells.data() + size_t(y) * width_;
      saved.insert(saved.end(), row + rect_.x0, row + rect_.x1);
    }
  }
  template <typename T>
  void RestoreRect(BudgetVector<T>& cells, const BudgetVector<T>& saved) const {
    const size_t w = rect_.x1 - rect_.x0;
    if (saved.size() != w * (rect_.y1 - rect_.y0)) return;
    for (uint32_t y = rect_.y0; y < rect_.y1; ++y)
      std::copy_n(saved.data() + (y - rect_.y0) * w, w, cells.data() + size_t(y) * width_ + rect_.x0);
  }
  template <typename T>
  void FillRect(BudgetVector<T>& cells, T value) const {
    for (uint32_t y = rect_.y0; y < rect_.y1; ++y)
      std::fill_n(cells.data() + size_t(y) * width_ + rect_.x0, rect_.x1 - rect_.x0, value);
  }

  uint32_t IndexToColour(uint16_t cell) const {
    return cell == kClear ? 0 : ColourOf(table_.data(), int(table_.size()), cell);
  }

  Status SwitchToColours() {
    Status st = CheckCanvasSize(width_, height_, sizeof(uint32_t), maxPixelBytes_);
    if (!st.ok()) return st;
    colours_.resize(indices_.size());
    std::transform(indices_.begin(), indices_.end(), colours_.begin(), [&](uint16_t c) { return IndexToColour(c); });
    savedColours_.resize(savedIndices_.size());
    std::transform(savedIndices_.begin(), savedIndices_.end(), savedColours_.begin(),
                   [&](uint16_t c) { return IndexToColour(c); });
    indices_ = {};
    savedIndices_ = {};
    colourMode_ = true;
    return Status::Ok();
  }

  Status FinishIndexed(int hint, CKitImage& image) const {
    std::array<bool, 256> used{};
    bool anyClear = false;
    for (uint16_t c : indices_) {
      if (c == kClear)
        anyClear = true;
      else
        used[c] = true;
    }
    int maxUsed = -1;
    for (int i = 255; i >= 0 && maxUsed < 0; --i)
      if (used[i]) maxUsed = i;
    const int tableSize = int(table_.size());
    int trans = -1;
    if (hint >= 0 && hint < 256 && !used[hint] && (anyClear || hint < tableSize)) trans = hint;
    if (anyClear && trans < 0) {
      for (int i = 0; i < 256 && trans < 0; ++i)
        if (!used[i]) trans = i;
      if (trans < 0) return Status::Fail(StatusCode::Unsupported, "");
    }
    const int needed = std::max({tableSize, maxUsed + 1, trans + 1});
    const uint32_t bpp = needed <= 2 ? 1 : needed <= 16 ? 4 : 8;
    Status st = CheckImageSize(width_, height_, bpp, maxPixelBytes_);
    if (!st.ok()) return st;
    if (!image.Create(width_, height_, bpp, kTypeGif))
      return image.GetLastStatus();
    std::vector<RGBQuad> pal(size_t(1) << bpp);
    for (size_t i = 0; i < table_.size() && i < pal.size(); ++i)
      pal[i] = MakeRGB(table_[i].Red, table_[i].Green, table_[i].Blue);
    image.SetPalette(pal);
    image.SetTransIndex(trans);
    std::vector<uint8_t> row(width_);
    for (uint32_t y = 0; y < height_; ++y) {
      const uint16_t* src = indices_.data() + size_t(y) * width_;
      for (uint32_t x = 0; x < width_; ++x) row[x] = src[x] == kClear ? uint8_t(trans) : uint8_t(src[x]);
      PackRow(row.data(), bpp, width_, image.GetRow(y));
    }
    return Status::Ok();
  }

  Status FinishColours(CKitImage& image) const {
    Status st = CheckImageSize(width_, height_, 24, maxPixelBytes_);
    if (!st.ok()) return st;
    if (!image.Create(width_, height_, 24, kTypeGif))
      return image.GetLastStatus();
    const bool anyClear = std::find(colours_.begin(), colours_.end(), 0u) != colours_.end();
    uint32_t key = 0;
    bool useAlpha = false;
    if (anyClear) {
      // A colour no pixel has stands for transparent: one bit per possible colour.
      std::vector<uint64_t> taken(size_t(1) << 18);
      for (uint32_t c : colours_)
        if (c) taken[(c & 0xFFFFFF) >> 6] |= uint64_t(1) << (c & 63);
      // Magenta first: unlikely in pictures and easy to spot when shown opaque.
      bool found = false;
      for (uint32_t n = 0; n < (1u << 24) && !found; ++n) {
        const uint32_t c = (0xFF00FFu + n) & 0xFFFFFF;
        if (!(taken[c >> 6] >> (c & 63) & 1)) {
          key = c;
          found = true;
        }
      }
      if (found) {
        image.SetTransColor(MakeRGB(uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)));
      } else {
        useAlpha = image.AlphaCreate();  // every colour is in use
      }
    }
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t* src = colours_.data() + size_t(y) * width_;
      uint8_t* dst = image.GetRow(y);
      uint8_t* alpha = useAlpha ? image.AlphaRow(y) : nullptr;
      for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t c = src[x] == 0 && !useAlpha ? key : src[x];
        dst[3 * x] = uint8_t(c);
        dst[3 * x + 1] = uint8_t(c >> 8);
        dst[3 * x + 2] = uint8_t(c >> 16);
        if (alpha) alpha[x] = src[x] == 0 ? 0 : 255;
      }
    }
    return Status::Ok();
  }

  uint32_t width_, height_;
  uint64_t maxPixelBytes_;
  bool colourMode_ = false;
  bool haveTable_ = false;
  Palette table_;  // the one table of the index canvas
  // Frame-sized: charged to the memory budget.
  BudgetVector<uint16_t> indices_, savedIndices_;
  BudgetVector<uint32_t> colours_, savedColours_;
  const ColorMapObject* frameTable_ = nullptr;
  Rect rect_;
  int disposal_ = 0;
};

// The images of a file as found by skipping over their data.
struct Layout {
  std::vector<size_t> ends;  // input position after each image's data
  int frames = 0;            // images found (the last may end early: no entry in ends)
  bool more = false;         // another image follows the kMaxFrames found: the rest is not read
  int firstTableSize = 0;    // colour table size of the first image
  bool anyTransparent = false;  // some image has a transparent index
  int plays = kPlaysOnce;       // from the looping block, where there is one
};

void ReadLayout(GifFileType* gif, const MemoryInput& input, Layout& layout) {
  FrameControl control;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) return;
    if (type == EXTENSION_RECORD_TYPE) {
      if (!ReadExtension(gif, control, &layout.plays)) return;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return;
    // Counting the images past the cap would mean skipping through all their data.
    if (layout.frames >= kMaxFrames) {
      layout.more = true;
      return;
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return;
    if (layout.frames++ == 0) {
      const ColorMapObject* table = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      layout.firstTableSize = table ? table->ColorCount : 0;
    }
    if (control.transparent >= 0) layout.anyTransparent = true;
    control = FrameControl{};
    if (!SkipImageData(gif)) return;
    layout.ends.push_back(input.pos);
  }
}

uint32_t BppForTable(int colours) { return colours <= 2 ? 1 : colours <= 16 ? 4 : 8; }

class GifReader final : public ImageReader {
 public:
  GifReader(Bytes data, const ReadRequest& request) : data_(data), request_(request), input_{data} {}

  // Reads the layout; fails when the file holds no image. The decoder stays open for the
  // first drawing pass, which starts again after the screen descriptor.
  Status Open() {
    Status st = OpenDecoder(input_, gif_);
    if (!st.ok()) return st;
    start_ = input_.pos;
    ReadLayout(gif_.get(), input_, layout_);
    if (layout_.frames == 0) return Status::Fail(StatusCode::Corrupt, "GIF file has no image");
    fresh_ = true;
    info_.width = uint32_t(gif_->SWidth);
    info_.height = uint32_t(gif_->SHeight);
    info_.bpp = BppForTable(layout_.firstTableSize);
    info_.frames = layout_.frames;
    info_.moreFrames = layout_.more;
    info_.alpha = layout_.anyTransparent;
    info_.loopCount = layout_.plays;
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status ReadFrame(int k, CKitImage& image) override {
    try {
      return ReadFrameOrThrow(k, image);
    } catch (const std::bad_alloc&) {
      // The canvas buffers are charged to the memory budget; a refused charge lands here.
      Reset();
      return AllocationFailureStatus();
    }
  }

 private:
  Status ReadFrameOrThrow(int k, CKitImage& image) {
    if (k >= kMaxFrames) return FrameBeyondCap(k);
    if (k < 0 || k >= layout_.frames) return Status::Fail(StatusCode::BadFrame, "GIF frame index outside the file");
    const uint32_t sw = info_.width, sh = info_.height;
    Status st = CheckImageSize(sw, sh, 8, request_.maxPixelBytes);
    if (!st.ok()) return st;
    st = CheckCanvasSize(sw, sh, sizeof(uint16_t), request_.maxPixelBytes);
    if (!st.ok()) return st;
    if (k <= last_ || !canvas_) {
      st = StartOver();
      if (!st.ok()) return st;
    }
    st = DrawFrames(k);
    if (!st.ok()) {
      // The canvas holds a partial picture: the next read starts over.
      Reset();
      return st;
    }
    st = canvas_->Finish(hint_, image);
    if (!st.ok()) return st;
    if (damaged_) image.SetWarning("GIF data is damaged");
    image.SetFrameDelay(delayMs_);
    image.SetNumFrames(layout_.frames);
    image.SetType(kTypeGif);
    return Status::Ok();
  }

  // The decoder open left is used once; giflib keeps a record of every image it has read,
  // so each later pass takes a new one rather than letting that record grow.
  Status StartOver() {
    if (fresh_) {
      fresh_ = false;
      canvas_.reset();
      last_ = -1;
      hint_ = -1;
      damaged_ = false;
    } else {
      Reset();
      input_ = MemoryInput{data_};
      Status st = OpenDecoder(input_, gif_);
      if (!st.ok()) return st;
    }
    canvas_ = std::make_unique<Canvas>(info_.width, info_.height, request_.maxPixelBytes);
    canvas_->Start();
    return Status::Ok();
  }

  void Reset() {
    canvas_.reset();
    gif_.reset();
    fresh_ = false;
    last_ = -1;
    hint_ = -1;
    damaged_ = false;
  }

  // Composites images last_ + 1 .. want onto the canvas. A frame whose compressed data
  // breaks off keeps the rows decoded so far; reading goes on after it where the layout
  // says its data ends. hint_ keeps the transparent index of the last drawn frame that has
  // one.
  Status DrawFrames(int want) {
    GifFileType* gif = gif_.get();
    const uint32_t sw = info_.width, sh = info_.height;
    std::vector<GifByteType> line;
    for (int index = last_ + 1; index <= want; ++index) {
      // Resynchronise on the next record, also after damaged data (giflib keeps nothing
      // buffered between images): the first after the screen descriptor, every other
      // where the layout saw the data of the one before end.
      if (index == 0) {
        input_.pos = start_;
      } else {
        if (size_t(index - 1) >= layout_.ends.size()) return Damaged();
        input_.pos = layout_.ends[size_t(index - 1)];
      }
      FrameControl control;
      for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Damaged();
        if (type != EXTENSION_RECORD_TYPE) {
          if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) return Damaged();
          break;
        }
        if (!ReadExtension(gif, control)) return Damaged();
      }
      const GifImageDesc& d = gif->Image;
      if (index > 0) canvas_->Dispose();
      // Disposal 3 keeps what lies under the frame for the frame after it.
      Status st = canvas_->BeginFrame(ClipToScreen(d, sw, sh), d.ColorMap ? d.ColorMap : gif->SColorMap,
                                      control.disposal, index + 1 < layout_.frames);
      if (!st.ok()) return st;
      if (control.transparent >= 0) hint_ = control.transparent;
      delayMs_ = control.delayMs;
      const uint32_t fw = uint32_t(d.Width), fh = uint32_t(d.Height);
      if (fw > 0 && fh > 0) {
        line.resize(fw);
        for (uint32_t i = 0; i < fh; ++i) {
          if ((i & 15) == 0 && Cancelled(request_)) return CancelledStatus();
          if (DGifGetLine(gif, line.data(), int(fw)) == GIF_ERROR) {
            damaged_ = true;
            break;
          }
          canvas_->PaintRow(d, d.Interlace ? DeinterlacedRow(i, fh) : i, line.data(), control.transparent);
        }
      }
      last_ = index;
    }
    return Status::Ok();
  }

  static Status Damaged() { return Status::Fail(StatusCode::Corrupt, "GIF data is damaged"); }

  Bytes data_;
  ReadRequest request_;
  Layout layout_;
  ImageInfo info_;
  // Drawing state between reads: the decoder stands after the data of frame last_.
  MemoryInput input_;
  GifDecoder gif_;
  size_t start_ = 0;    // where the first record after the screen descriptor starts
  bool fresh_ = false;  // gif_ is the decoder open used for the layout, not drawn with yet
  std::unique_ptr<Canvas> canvas_;
  int last_ = -1;
  int hint_ = -1;
  uint32_t delayMs_ = 0;  // of the frame drawn last
  bool damaged_ = false;  // a frame drawn so far broke off
};

// ---------------------------------------------------------------------------------------
// Encoding

// The encoder's output function: a failed write of the sink stops the encoder.
int WriteToSink(GifFileType* gif, const GifByteType* buf, int size) {
  auto* sink = static_cast<ByteSink*>(gif->UserData);
  return size <= 0 || sink->Write(buf, size_t(size)) ? size : 0;
}

// Index rows for the encoder and the table they refer to.
struct IndexedPicture {
  std::vector<uint8_t> pixels;  // width * height indices
  std::vector<RGBQuad> palette;
  int transparent = -1;
};

// A GIF keeps transparency as its one transparent index. Pixels of the image's transparent
// index, or with alpha below one half, take it. Without a transparent index (or when
// visible pixels would have to share it) the first index no visible pixel uses serves,
// which is past the palette when every entry is in use; when all 256 are in use, the
// least used entry gives way and its pixels take the nearest other colour.
IndexedPicture FromPaletteImage(const CKitImage& image) {
  IndexedPicture p;
  const uint32_t w = image.GetWidth(), h = image.GetHeight(), bpp = image.GetBpp();
  p.pixels.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) UnpackRow(image.GetRow(y), bpp, w, p.pixels.data() + size_t(y) * w);
  p.palette = image.GetPalette();
  const int trans = image.GetTransIndex();
  if (trans >= 0 && trans < (1 << bpp)) p.transparent = trans;
  if (!image.AlphaIsValid()) return p;

  // Visible pixels per index; hidden ones are marked to take the transparent index.
  std::array<uint64_t, 256> uses{};
  std::vector<bool> hidden(p.pixels.size());
  bool anyHidden = false;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* alpha = image.AlphaRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      if (alpha[x] < 128 || p.pixels[i] == p.transparent) {
        hidden[i] = anyHidden = true;
      } else {
        ++uses[p.pixels[i]];
      }
    }
  }
  if (!anyHidden) return p;
  if (p.transparent < 0) {
    const auto least = std::min_element(uses.begin(), uses.end());
    p.transparent = int(least - uses.begin());
    if (*least > 0) {
      // Every index is in use: the least used one moves to its nearest other colour.
      std::vector<RGBQuad> pal = p.palette;
      pal.resize(256);
      const RGBQuad gone = pal[size_t(p.transparent)];
      uint8_t nearest = 0;
      int best = INT32_MAX;
      for (int i = 0; i < 256; ++i) {
        const int dr = pal[size_t(i)].r - gone.r, dg = pal[size_t(i)].g - gone.g, db = pal[size_t(i)].b - gone.b;
        const int d = dr * dr + dg * dg + db * db;
        if (i != p.transparent && d < best) {
          best = d;
          nearest = uint8_t(i);
        }
      }
      for (size_t i = 0; i < p.pixels.size(); ++i)
        if (!hidden[i] && p.pixels[i] == p.transparent) p.pixels[i] = nearest;
    }
  }
  for (size_t i = 0; i < p.pixels.size(); ++i)
    if (hidden[i]) p.pixels[i] = uint8_t(p.transparent);
  return p;
}

// True-colour pictures are mapped onto a fixed 6x7x6 colour cube (252 colours, green gets
// the extra level): fast, predictable, and every pixel lands on its nearest cube colour
// because the cube is separable. Callers wanting a better palette quantize first. Pixels
// of the transparent colour, or with alpha below one half, take index 252.
IndexedPicture FromTrueColour(const CKitImage& image) {
  constexpr int kLevelsRB = 6, kLevelsG = 7, kTransparent = kLevelsRB * kLevelsG * kLevelsRB;
  IndexedPicture p;
  for (int r = 0; r < kLevelsRB; ++r)
    for (int g = 0; g < kLevelsG; ++g)
      for (int b = 0; b < kLevelsRB; ++b)
        p.palette.push_back(MakeRGB(uint8_t(r * 255 / (kLevelsRB - 1)), uint8_t(g * 255 / (kLevelsG - 1)),
                                    uint8_t(b * 255 / (kLevelsRB - 1))));
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool hasKey = image.HasTransColor();
  const RGBQuad key = image.GetTransColor();
  bool anyTransparent = false;
  p.pixels.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = image.GetRow(y);
    const uint8_t* alpha = image.AlphaRow(y);
    uint8_t* dst = p.pixels.data() + size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
      if ((hasKey && b == key.b && g == key.g && r == key.r) || (alpha && alpha[x] < 128)) {
        dst[x] = uint8_t(kTransparent);
        anyTransparent = true;
        continue;
      }
      const int ri = (r * (kLevelsRB - 1) + 127) / 255, gi = (g * (kLevelsG - 1) + 127) / 255,
                bi = (b * (kLevelsRB - 1) + 127) / 255;
      dst[x] = uint8_t((ri * kLevelsG + gi) * kLevelsRB + bi);
    }
  }
  if (anyTransparent || hasKey) {
    p.palette.push_back(hasKey ? RGBQuad{key.b, key.g, key.r, 0} : RGBQuad{});
    p.transparent = kTransparent;
  }
  return p;
}

// The colour table: the smallest power of two (at least 2) that covers the palette and
// every index in use; missing entries are black.
std::vector<GifColorType> ColourTable(const IndexedPicture& p, int& bits) {
  int needed = std::max<int>(int(p.palette.size()), p.transparent + 1);
  needed = std::max(needed, int(*std::max_element(p.pixels.begin(), p.pixels.end())) + 1);
  bits = 1;
  while ((1 << bits) < needed) ++bits;
  std::vector<GifColorType> colours(size_t(1) << bits, GifColorType{0, 0, 0});
  for (size_t i = 0; i < p.palette.size() && i < colours.size(); ++i)
    colours[i] = GifColorType{p.palette[i].r, p.palette[i].g, p.palette[i].b};
  return colours;
}

Status PutControl(GifFileType* gif, int disposal, uint32_t delayMs, int transparent) {
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = disposal;
  gcb.UserInputFlag = false;
  gcb.DelayTime = int(std::min<uint32_t>((delayMs + 5) / 10, 0xFFFF));
  gcb.TransparentColor = transparent;
  GifByteType ext[4];
  const size_t len = EGifGCBToExtension(&gcb, ext);
  return EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(len), ext) != GIF_ERROR
             ? Status::Ok()
             : Status::Fail(StatusCode::IoError, "GIF encoder failed");
}

struct EncoderCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};

// LZW-compresses the rows of a rectangle of indices (rows `stride` apart) and hands the
// data blocks to giflib after its image descriptor, which has written the minimum code
// size. The code stream is the one giflib's own line writer makes (a clear code first,
// codes widening once the next free code needs another bit, a clear code instead of code
// 4095, the last code, the end code), so the files are the same byte for byte; only the
// dictionary differs: open addressing over 16384 slots, each holding prefix code, pixel
// and the code they make, with no call per pixel.
class LzwWriter {
 public:
  explicit LzwWriter(int minCodeSize) : minBits_(minCodeSize) {}

  bool Write(GifFileType* gif, const uint8_t* pixels, uint32_t w, uint32_t h, size_t stride) {
    gif_ = gif;
    const uint32_t clear = 1u << minBits_, end = clear + 1;
    Reset();
    Put(clear);
    if (w == 0 || h == 0) return Finish(end);
    uint32_t code = pixels[0];
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = pixels + size_t(y) * stride;
      for (uint32_t x = y == 0 ? 1 : 0; x < w; ++x) {
        const uint32_t pixel = row[x];
        const uint32_t key = code << 8 | pixel;
        uint32_t slot = (key * 2654435761u) >> (32 - kSlotBits);
        uint32_t entry;
        while ((entry = table_[slot]) != 0 && entry >> 12 != key + 1) slot = (slot + 1) & (kSlots - 1);
        if (entry) {
          code = entry & 0xFFF;
          continue;
        }
        Put(code);
        code = pixel;
        if (next_ >= 4095) {
          Put(clear);
          Reset();
        } else {
          table_[slot] = (key + 1) << 12 | next_++;
        }
        if (!ok_) return false;
      }
    }
    Put(code);
    return Finish(end);
  }

 private:
  static constexpr uint32_t kSlotBits = 14, kSlots = 1u << kSlotBits;

  void Reset() {
    std::fill(std::begin(table_), std::end(table_), 0u);
    next_ = (1u << minBits_) + 2;
    bits_ = uint32_t(minBits_) + 1;
  }
  // Appends one code at the current width; the width grows once the next free code no
  // longer fits in it.
  void Put(uint32_t code) {
    acc_ |= uint64_t(code) << accBits_;
    accBits_ += bits_;
    while (accBits_ >= 8) {
      Byte(uint8_t(acc_));
      acc_ >>= 8;
      accBits_ -= 8;
    }
    if (next_ >= (1u << bits_) && bits_ < 12) ++bits_;
  }
  void Byte(uint8_t b) {
    block_[1 + blockLen_++] = b;
    if (blockLen_ == 255) Flush();
  }
  void Flush() {
    if (blockLen_ == 0) return;
    block_[0] = uint8_t(blockLen_);
    ok_ = ok_ && EGifPutCodeNext(gif_, block_) != GIF_ERROR;
    blockLen_ = 0;
  }
  bool Finish(uint32_t end) {
    Put(end);
    if (accBits_ > 0) Byte(uint8_t(acc_));
    Flush();
    return ok_ && EGifPutCodeNext(gif_, nullptr) != GIF_ERROR;
  }

  GifFileType* gif_ = nullptr;
  int minBits_;
  uint32_t table_[kSlots];
  uint32_t next_ = 0, bits_ = 0;
  uint64_t acc_ = 0;
  uint32_t accBits_ = 0;
  uint8_t block_[256];
  uint32_t blockLen_ = 0;
  bool ok_ = true;
};

// Writes the pixels of the image just described: the code size giflib wrote for its
// colour table (at least 2) is the one the stream starts from.
bool PutPixels(GifFileType* gif, const uint8_t* pixels, uint32_t w, uint32_t h, size_t stride) {
  const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
  const int bits = std::max(2, map ? map->BitsPerPixel : 8);
  auto writer = std::make_unique<LzwWriter>(bits);
  return writer->Write(gif, pixels, w, h, stride);
}

Status EncodeGif(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight(), bpp = image.GetBpp();
  if (!image.IsValid()) return Status::Fail(StatusCode::Refused, "Empty image");
  if (w > 0xFFFF || h > 0xFFFF) return Status::Fail(StatusCode::Refused, "Image too large for GIF");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)
    return Status::Fail(StatusCode::Refused, "Unsupported bit depth for GIF");
  IndexedPicture p = bpp == 24 ? FromTrueColour(image) : FromPaletteImage(image);
  int bits = 1;
  std::vector<GifColorType> colours = ColourTable(p, bits);

  int error = 0;
  std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(&out, WriteToSink, &error));
  if (!gif) return Status::Fail(StatusCode::IoError, "GIF encoder failed");
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
      GifMakeMapObject(int(colours.size()), colours.data()), GifFreeMapObject);
  if (!map) return Status::Fail(StatusCode::IoError, "GIF encoder failed");
  const bool withControl = p.transparent >= 0;
  EGifSetGifVersion(gif.get(), withControl);
  bool ok = EGifPutScreenDesc(gif.get(), int(w), int(h), bits, 0, map.get()) != GIF_ERROR;
  if (ok && withControl) ok = PutControl(gif.get(), DISPOSAL_UNSPECIFIED, 0, p.transparent).ok();
  ok = ok && EGifPutImageDesc(gif.get(), 0, 0, int(w), int(h), false, nullptr) != GIF_ERROR;
  ok = ok && PutPixels(gif.get(), p.pixels.data(), w, h, w);
  GifFileType* raw = gif.release();
  if (EGifCloseFile(raw, &error) == GIF_ERROR) ok = false;
  if (!ok) return out.ok() ? Status::Fail(StatusCode::IoError, "GIF encoder failed") : out.status();
  return Status::Ok();
}

// Frames of an animation, each written once the next one is known (or at Finish). The
// screen descriptor takes the first frame's colour table as the global one; a later frame
// with the same table uses it, any other carries its own table. After the first, a frame
// stores only the rectangle where it differs from the picture shown before it, and the
// frame before is left in place (disposal 1), so each picture a reader composes is the frame
// as added. Where a frame turns pixels of the one before transparent, the one before is
// cleared instead (disposal 2), its rectangle grown to cover those pixels first. A file
// that plays once has no looping block; otherwise the block gives the plays after the
// first (0 for ever). Two frames are held as index rows, charged to the memory budget.
class GifFrameWriter final : public GuardedFrameWriter {
 public:
  GifFrameWriter(ByteSink& out, const AnimationInfo& info) : GuardedFrameWriter(out, "GIF file"), out_(out), info_(info) {}

  Status Open() {
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::Refused, "Empty image");
    if (info_.width > 0xFFFF || info_.height > 0xFFFF) return Status::Fail(StatusCode::Refused, "Image too large for GIF");
    // The frame held and the one being added, with the unpacking of the latter.
    Status st = ChargeWorkingMemory(uint64_t(info_.width) * info_.height * 3, charge_);
    if (!st.ok()) return st;
    int error = 0;
    gif_.reset(EGifOpen(&out_, WriteToSink, &error));
    if (!gif_) return Status::Fail(StatusCode::IoError, "GIF encoder failed");
    EGifSetGifVersion(gif_.get(), true);
    return Status::Ok();
  }

 private:
  Status End() override {
    if (!held_) return Status::Fail(StatusCode::Refused, "GIF file has no frame");
    Status st = Put(*held_, DISPOSE_DO_NOT);
    if (!st.ok()) return st;
    held_.reset();
    int error = 0;
    if (EGifCloseFile(gif_.release(), &error) == GIF_ERROR) return Failed();
    return Status::Ok();
  }

  using MapPtr = std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)>;

  struct Frame {
    IndexedPicture p;
    std::vector<GifColorType> colours;  // its colour table
    int bits = 1;
    uint32_t delayMs = 0;
    Rect rect;  // what is stored
    bool same = false;  // the picture before again: rect is one pixel standing for nothing

    // 0 for a transparent pixel, else 0xFFRRGGBB.
    uint32_t Shown(size_t i) const {
      const int v = p.pixels[i];
      return v == p.transparent ? 0 : ColourOf(colours.data(), int(colours.size()), v);
    }
  };

  static Status Failed() { return Status::Fail(StatusCode::IoError, "GIF encoder failed"); }

  Status Add(const CKitImage& image, uint32_t delayMs) override {
    const uint32_t w = info_.width, h = info_.height, bpp = image.GetBpp();
    if (!image.IsValid()) return Status::Fail(StatusCode::Refused, "Empty image");
    if (bpp != 1 && bpp != 4 && bpp != 8) return Status::Fail(StatusCode::Refused, "Unsupported bit depth for GIF");
    if (image.GetWidth() != w || image.GetHeight() != h)
      return Status::Fail(StatusCode::Refused, "GIF frame is not the size of the animation");
    auto next = std::make_unique<Frame>();
    next->p = FromPaletteImage(image);
    next->colours = ColourTable(next->p, next->bits);
    next->delayMs = delayMs;
    if (!held_) {
      next->rect = Rect{0, 0, w, h};
      held_ = std::move(next);
      return Status::Ok();
    }
    const Frame& prev = *held_;
    // Pixels the new frame makes transparent over visible ones of the frame before.
    Rect cleared = Bounds([&](size_t i) { return next->Shown(i) == 0 && prev.Shown(i) != 0; });
    const bool clear = !cleared.empty();
    if (clear) held_->rect = held_->same ? cleared : Union(held_->rect, cleared);
    Status st = Put(*held_, clear ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT);
    if (!st.ok()) return st;
    const Rect under = held_->rect;
    const auto below = [&](size_t i) {
      const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
      return clear && x >= under.x0 && x < under.x1 && y >= under.y0 && y < under.y1 ? 0u : prev.Shown(i);
    };
    next->rect = Bounds([&](size_t i) { return next->Shown(i) != below(i); });
    next->same = next->rect.empty();
    if (next->same) next->rect = Rect{0, 0, 1, 1};  // GIF stores no empty image
    held_ = std::move(next);
    return Status::Ok();
  }

  // The smallest rectangle holding every pixel i where pick(i).
  template <typename Pick>
  Rect Bounds(Pick pick) const {
    const uint32_t w = info_.width, h = info_.height;
    Rect r{w, h, 0, 0};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (pick(size_t(y) * w + x)) {
          r.x0 = std::min(r.x0, x), r.y0 = std::min(r.y0, y);
          r.x1 = std::max(r.x1, x + 1), r.y1 = std::max(r.y1, y + 1);
        }
    return r;
  }
  static Rect Union(const Rect& a, const Rect& b) {
    return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
  }

  Status Put(const Frame& f, int disposal) {
    GifFileType* gif = gif_.get();
    MapPtr map(GifMakeMapObject(int(f.colours.size()), f.colours.data()), GifFreeMapObject);
    if (!map) return Failed();
    if (frames_ == 0) {
      if (EGifPutScreenDesc(gif, int(info_.width), int(info_.height), f.bits, 0, map.get()) == GIF_ERROR)
        return Failed();
      global_ = f.colours;
      if (info_.loopCount != kPlaysOnce) {
        const int repeats = info_.loopCount <= 0 ? 0 : std::min(info_.loopCount - 1, 0xFFFF);
        const GifByteType loop[3] = {1, GifByteType(repeats & 0xFF), GifByteType(repeats >> 8)};
        if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
          return Failed();
      }
    }
    const bool sameTable = f.colours.size() == global_.size() &&
                           std::equal(f.colours.begin(), f.colours.end(), global_.begin(), [](GifColorType a, GifColorType b) {
                             return a.Red == b.Red && a.Green == b.Green && a.Blue == b.Blue;
                           });
    Status st = PutControl(gif, disposal, f.delayMs, f.p.transparent);
    if (!st.ok()) return st;
    const Rect& r = f.rect;
    const uint32_t rw = r.x1 - r.x0;
    // giflib keeps a copy of the last local table and loses it when a frame without one
    // follows: the copy is freed here, before each frame.
    GifFreeMapObject(gif->Image.ColorMap);
    gif->Image.ColorMap = nullptr;
    if (EGifPutImageDesc(gif, int(r.x0), int(r.y0), int(rw), int(r.y1 - r.y0), false, sameTable ? nullptr : map.get()) ==
        GIF_ERROR)
      return Failed();
    if (!PutPixels(gif, f.p.pixels.data() + size_t(r.y0) * info_.width + r.x0, rw, r.y1 - r.y0, info_.width))
      return Failed();
    ++frames_;
    return Status::Ok();
  }

  ByteSink& out_;
  AnimationInfo info_;
  BudgetCharge charge_;
  std::unique_ptr<GifFileType, EncoderCloser> gif_;
  std::unique_ptr<Frame> held_;  // added, not written yet
  std::vector<GifColorType> global_;
  int frames_ = 0;
};

Status OpenGifWriter(ByteSink& out, const EncodeOptions& /*options*/, const AnimationInfo& info,
                     std::unique_ptr<FrameWriter>& writer) {
  return OpenWriterOf<GifFrameWriter>(writer, out, info);
}

}  // namespace

extern const Codec kGifCodec = {kTypeGif, "GIF", "gif", kMultiFrame | kFitsBeforeResize | kFramesListed | kEncodesFrames, SniffGif, OpenReader<GifReader>, EncodeGif,
                                {kLayoutPal1 | kLayoutPal4 | kLayoutPal8 | kLayoutTransparency, 0xFFFF, 0xFFFF, "Unsupported bit depth for GIF"}, OpenGifWriter};

}  // namespace kit
