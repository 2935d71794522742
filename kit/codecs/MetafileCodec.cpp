// Metafile codec (type 10): Windows Metafiles, with or without the placeable header, and
// Enhanced Metafiles, drawn by MetafilePlayer onto a white 24-bit canvas.
//
// The pieces: MetafileRecords walks the records and reads their parameters within them,
// MetafileWmf and MetafileEmf read each format's header and interpret its records,
// MetafileLayout sizes the picture (the rules are in its header) and maps the records'
// coordinates onto it, MetafilePlayer draws.
//
// Records are read with bounds checks against their own size; the record structures,
// identifiers and per-record consistency checks come from libUEMF. A record the checks
// reject is skipped; a record that runs past the end of the data ends playback, keeping
// what was drawn. A file whose records end short of the end-of-file record, or short of
// the size its header declares, is drawn as far as it goes and says so ("WMF data ends
// early", "EMF data ends early"); a header cut short is refused. Unknown records are skipped. Limits: kMaxRecords records, 65535 object
// slots, 64 clip operations, 1024 saved contexts, 64 MiB per embedded bitmap; the player's
// work budget (segments, covered canvas area, bitmap pixels) stops hostile files early.
//
// Saving is refused ("Save WMF not supported").
#include <optional>

#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/MetafileLayout.h"
#include "kit/codecs/MetafilePlayer.h"
#include "kit/codecs/SingleImage.h"

namespace kit {

namespace {

using metafile::Layout;
using metafile::Player;

bool SniffMetafile(Bytes head) {
  std::optional<metafile::PlaceableHeader> placeable;
  metafile::WmfHeader wmf;
  return metafile::IsEmf(head) || metafile::ReadWmfHeaders(head, placeable, wmf).ok();
}

Status ProbeMetafile(Bytes data, ImageInfo& info) {
  Layout lay;
  Status st = metafile::ComputeLayout(data, lay, 0);
  if (!st.ok()) return st;
  info.width = lay.width;
  info.height = lay.height;
  info.bpp = 24;
  info.frames = 0;
  return Status::Ok();
}

Status DecodeMetafile(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "Frame index outside the file");
  Layout lay;
  Status st = metafile::ComputeLayout(data, lay, request.maxPixelBytes);
  if (!st.ok()) return st;
  st = CheckImageSize(lay.width, lay.height, 24, request.maxPixelBytes);
  if (!st.ok()) return st;
  // The drawing surface takes four bytes per pixel besides the image.
  const uint64_t limit = request.maxPixelBytes ? request.maxPixelBytes : MemoryLimit();
  if (uint64_t(lay.width) * lay.height * 4 > limit)
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(uint64_t(lay.width) * lay.height * 4, limit));
  Player player(lay.width, lay.height, false);
  if (!player.ok()) return Status::Fail(StatusCode::TooLarge, "Image exceeds the memory limit");
  if (!lay.emf) metafile::CentreStrayWmfDrawing(data, lay, request.maxPixelBytes);
  const bool whole = metafile::Play(data, lay, player, request.maxPixelBytes);
  st = player.Finish(image);
  if (!st.ok()) return st;
  image.SetNumFrames(0);
  if (!whole) image.SetWarning(lay.emf ? "EMF data ends early" : "WMF data ends early");
  return Status::Ok();
}

}  // namespace

// `extern` is required: a const object at namespace scope otherwise has internal linkage and could
// not be reached from other source files.
extern const Codec kMetafileCodec{kTypeWmf, "WMF", "wmf emf", 0, SniffMetafile, OpenWith<ProbeMetafile, DecodeMetafile>,
                                  nullptr, {0, 0, 0, "Save WMF not supported"}};

}  // namespace kit
