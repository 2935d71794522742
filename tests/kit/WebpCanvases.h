// The canvases of libwebp's own animation decoder, the reference the kit's WebP frames are
// held to.
#pragma once

#include <webp/demux.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace codectest {

// Every frame's canvas (blue, green, red, alpha; not premultiplied), in order; none when
// the decoder refuses the file.
inline std::vector<std::vector<uint8_t>> WebpAnimationCanvases(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> canvases;
  WebPAnimDecoderOptions options;
  EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
  options.color_mode = MODE_BGRA;
  const WebPData data{file.data(), file.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                        WebPAnimDecoderDelete);
  EXPECT_TRUE(decoder);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return canvases;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  while (WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
    canvases.emplace_back(canvas, canvas + size_t(info.canvas_width) * info.canvas_height * 4);
  return canvases;
}

}  // namespace codectest
