// A library to preload (LD_PRELOAD) into a process that reads images: it counts the calls of
// each codec library's header-parse entry point and, when the process exits, writes a line
// "name count" for every entry point that was called to the file $PARSECOUNT_OUT names
// (appended), else to stderr. The real functions are found with dlsym(RTLD_NEXT).
//
// WebP's inline functions (WebPGetFeatures, WebPDemux, WebPAnimDecoderNew) call exported
// *Internal ones, which are the ones counted; the demuxer itself calls WebPGetFeatures once
// for every frame's bitstream.
//
// The build makes this library only without the sanitizers, whose runtimes must come first
// in a process.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include <avif/avif.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jxl/decode.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

enum { kJpeg, kPng, kTiff, kWebpFeatures, kWebpDemux, kWebpAnimation, kHeif, kAvif, kJxl, kGif, kEntryPoints };

static const char* const kNames[kEntryPoints] = {
    "jpeg_read_header",
    "png_read_info",
    "TIFFClientOpenExt",
    "WebPGetFeaturesInternal",
    "WebPDemuxInternal",
    "WebPAnimDecoderNewInternal",
    "heif_context_read_from_memory_without_copy",
    "avifDecoderParse",
    "JxlDecoderCreate",
    "DGifOpen",
};

static atomic_int counts[kEntryPoints];

// The next definition of name after this library's; a missing one ends the process, since
// counts without the call would mislead.
static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    fprintf(stderr, "ParseCount: %s not found\n", name);
    abort();
  }
  return f;
}

// Defines name with the library's own signature: counts the call and hands it on. The real
// function is looked up on the first call (the library may be loaded after this one).
#define COUNTED(entry, ret, name, params, args)             \
  typedef ret(*name##_fn) params;                           \
  ret name params {                                         \
    static _Atomic(name##_fn) real;                         \
    name##_fn f = atomic_load(&real);                       \
    if (!f) {                                               \
      f = (name##_fn)Next(#name);                           \
      atomic_store(&real, f);                               \
    }                                                       \
    atomic_fetch_add(&counts[entry], 1);                    \
    return f args;                                          \
  }

COUNTED(kJpeg, int, jpeg_read_header, (j_decompress_ptr cinfo, boolean requireImage), (cinfo, requireImage))
COUNTED(kPng, void, png_read_info, (png_structrp png, png_inforp info), (png, info))
COUNTED(kTiff, TIFF*, TIFFClientOpenExt,
        (const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read, TIFFReadWriteProc write,
         TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap,
         TIFFOpenOptions* options),
        (name, mode, handle, read, write, seek, close, size, map, unmap, options))
COUNTED(kWebpFeatures, VP8StatusCode, WebPGetFeaturesInternal,
        (const uint8_t* data, size_t size, WebPBitstreamFeatures* features, int version),
        (data, size, features, version))
COUNTED(kWebpDemux, WebPDemuxer*, WebPDemuxInternal,
        (const WebPData* data, int allowPartial, WebPDemuxState* state, int version),
        (data, allowPartial, state, version))
COUNTED(kWebpAnimation, WebPAnimDecoder*, WebPAnimDecoderNewInternal,
        (const WebPData* data, const WebPAnimDecoderOptions* options, int version), (data, options, version))
COUNTED(kHeif, struct heif_error, heif_context_read_from_memory_without_copy,
        (struct heif_context * context, const void* memory, size_t size, const struct heif_reading_options* options),
        (context, memory, size, options))
COUNTED(kAvif, avifResult, avifDecoderParse, (avifDecoder * decoder), (decoder))
COUNTED(kJxl, JxlDecoder*, JxlDecoderCreate, (const JxlMemoryManager* memoryManager), (memoryManager))
COUNTED(kGif, GifFileType*, DGifOpen, (void* user, InputFunc read, int* error), (user, read, error))

__attribute__((destructor)) static void Report(void) {
  const char* path = getenv("PARSECOUNT_OUT");
  FILE* out = path ? fopen(path, "a") : stderr;
  if (!out) return;
  for (int i = 0; i < kEntryPoints; ++i) {
    const int n = atomic_load(&counts[i]);
    if (n) fprintf(out, "%s %d\n", kNames[i], n);
  }
  if (out != stderr) fclose(out);
}
