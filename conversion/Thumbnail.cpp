#include "conversion/Thumbnail.h"

#include <vector>

#include "kit/FileIo.h"
#include "kit/Probe.h"

namespace conversion {

bool MakeThumbnail(const std::string& path, const ThumbnailRequest& request, CKitImage& out,
                   ImageFileInfo* facts) {
  if (facts) ReadImageFileInfo(path, facts);
  std::vector<uint8_t> data;
  kit::Status st = kit::ReadWholeFile(path, data, kit::MaxFileBytes(out.GetMaxPixelBytes()));
  if (!st.ok()) {
    out.SetLastStatus(std::move(st));
    return false;
  }
  const int type = ImageTypeFromPath(path);
  kit::ReadRequest read;
  read.maxPixelBytes = out.GetMaxPixelBytes();
  read.cancel = request.cancel;
  // Twice the box is enough for the area-average shrink to look like a full decode's.
  read.minWidth = uint32_t(request.width > 0 ? request.width * 2 : 0);
  read.minHeight = uint32_t(request.height > 0 ? request.height * 2 : 0);
  if (!out.Decode(data, type, read)) return false;
  out.SetCancelFlag(request.cancel);
  const bool ok = out.Thumbnail(request.width, request.height, request.canvas);
  out.SetCancelFlag(nullptr);
  return ok;
}

}  // namespace conversion
