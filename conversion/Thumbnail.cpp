#include "conversion/Thumbnail.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kit/FileIo.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace conversion {

namespace {

// A reduced decode keeps at least three decoded pixels for each thumbnail pixel along the
// fitted sides. At 1/8 scale a decoded pixel is an 8 x 8 block's mean, and a thumbnail
// pixel's edge cuts blocks whose inside the average cannot see; the 1/4 and 1/2 scales'
// small inverse transforms ring at edges. Averaging three or more decoded pixels keeps both
// within a level of a full decode on photo-like pictures; at twice the fitted size the
// 1/4 scale was five levels off.
constexpr uint64_t kHintFactor = 3;

bool Fail(CKitImage& out, kit::Status status) {
  out.Destroy();
  out.SetLastStatus(std::move(status));
  return false;
}

}  // namespace

bool MakeThumbnail(const std::string& path, const ThumbnailRequest& request, CKitImage& out,
                   ImageFileInfo* facts) {
  const uint64_t limit = out.GetMaxPixelBytes();
  // One open gives the status and the bytes; a FIFO or device is refused before any read.
  kit::InputFile file;
  kit::FileStatus status;
  kit::Status st = file.Open(path, kit::MaxFileBytes(limit), &status);
  const std::span<const uint8_t> data = file.bytes();
  if (facts) {
    SetHeaderFacts({}, *facts);
    SetStatusFacts(status, *facts);
  }
  if (!st.ok()) return Fail(out, std::move(st));
  if (request.width < 1 || request.height < 1 || request.width > long(kMaxDimension) ||
      request.height > long(kMaxDimension))
    return Fail(out, kit::Status::Fail(kit::StatusCode::Failed, "Invalid thumbnail size"));

  const int type = ImageTypeFromPath(path);
  kit::ReadRequest read;
  read.maxPixelBytes = limit;
  read.cancel = request.cancel;
  CKitImage image;
  image.SetMaxPixelBytes(limit);
  kit::ImageInfo header;
  bool decoded = false, hinted = false;
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Codec* codec = nullptr;
  // The reader's header gives the facts and decides how small a decode is enough; the same
  // reader then decodes the first frame.
  if (kit::OpenImage(data, type, read, reader, &codec).ok()) {
    header = reader->Info();
    if (facts) SetHeaderFacts(header, *facts);
    uint64_t fitW = 0, fitH = 0;
    if (header.width > 0 && header.height > 0) {
      CKitImage::ThumbnailFit(header.width, header.height, uint64_t(request.width), uint64_t(request.height), fitW,
                              fitH);
      hinted = fitW < header.width && fitH < header.height;
      if (hinted)
        reader->SetSizeHint(uint32_t(std::min<uint64_t>(kHintFactor * fitW, header.width)),
                            uint32_t(std::min<uint64_t>(kHintFactor * fitH, header.height)));
    }
    decoded = kit::LoadFrame(*reader, *codec, 0, image).ok();
  }
  reader.reset();
  if (!decoded) {
    if (kit::Cancelled(request.cancel)) return Fail(out, kit::CancelledStatus());
    // What a load does: every decoder in turn, at full size, and the load's error.
    header = {};
    if (!image.Decode(data, type, read)) return Fail(out, file.Verify(image.GetLastStatus()));
  }
  if (st = file.Verify(); !st.ok()) return Fail(out, std::move(st));
  file.Close();

  image.SetCancelFlag(request.cancel);
  // A thumbnail shows what a viewer shows: see-through parts in the canvas colour, not the
  // colour a file happens to keep under them.
  bool ok = image.FlattenOnto(request.canvas);
  // A reduced decode is fitted by the full picture's size, so the thumbnail has exactly the
  // size a full decode gives it.
  const bool reduced = hinted && image.GetWidth() < header.width && image.GetHeight() < header.height;
  uint64_t boxW = uint64_t(request.width), boxH = uint64_t(request.height);
  if (request.fitOnly && image.IsValid())
    CKitImage::ThumbnailFit(reduced ? header.width : image.GetWidth(), reduced ? header.height : image.GetHeight(),
                            boxW, boxH, boxW, boxH);
  ok = ok && image.Thumbnail(long(boxW), long(boxH), request.canvas, reduced ? header.width : 0,
                             reduced ? header.height : 0);
  image.SetCancelFlag(nullptr);
  if (!ok) return Fail(out, image.GetLastStatus());
  out.Transfer(image);
  return true;
}

}  // namespace conversion
