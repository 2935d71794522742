#include "conversion/RunSetup.h"

#include <memory>

#include "watermark/WatermarkRenderer.h"

namespace conversion {

RunSettings MakeRunSettings(const ConversionSettings& s, const WatermarkSettings* watermark,
                            const RunOptions& options, std::string* markError) {
  RunSettings rs;
  rs.kind = s.mode == ConvertDlgMode::ExtractFrames ? RunKind::Extract
            : s.resize                              ? RunKind::Resize
                                                    : RunKind::Plain;
  const TargetFormat& target = TargetFormatAt(s.formatIndex);
  rs.targetType = target.type;
  rs.width = s.width;
  rs.height = s.height;
  rs.useBackColor = s.useBackColor;
  rs.backColor = s.backColor;
  rs.keepByWidth = s.keepByWidth;
  NamingRecord naming = NamingOf(s);
  naming.extension = std::string(target.extension);
  rs.outputPath = [naming](const std::string& source, int number) { return MakeOutputPath(naming, source, number); };
  rs.jobs = options.jobs;
  rs.quality = options.quality;
  rs.compression = options.compression;
  rs.frame = options.frame;
  rs.fastJpegShrink = options.fastJpegShrink;
  if (watermark) {
    auto prepared = std::make_shared<const watermark::PreparedWatermark>(*watermark);
    if (markError) *markError = prepared->MarkError();
    rs.stamp = [prepared](CKitImage& image) { prepared->Stamp(image); };
  }
  return rs;
}

}  // namespace conversion
