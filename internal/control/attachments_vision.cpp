// Scaling stored images down for a vision model: decode (PNG, JPEG, WebP, the first frame of a
// GIF), resample with a Catmull-Rom kernel, encode as PNG or JPEG. Every failure leaves the
// input as it was; nothing is decoded before the header shows it needs scaling and fits.
#include <cstdio>
#include <cstdlib>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/attachment/attachment.h"
#include "internal/control/attachments.h"

namespace vusk::control {
namespace {

// Rows run from top to bottom without padding, so pixel (x, y) starts at (y * w + x) * 4, in the
// order red, green, blue, alpha. The decoders, Scale and the encoders all index by this rule.
struct Rgba {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // w*h*4
};

std::optional<Rgba> DecodePng(std::string_view in) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, in.data(), in.size())) return std::nullopt;
  // The format is set between the two calls: the first fills in the dimensions, the second
  // converts whatever the file holds to 8-bit RGBA. PNG_IMAGE_SIZE depends on this format, so the
  // buffer must be sized afterwards.
  img.format = PNG_FORMAT_RGBA;
  Rgba out{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

struct JpegErr {
  // This must stay the first member: libjpeg hands back a pointer to `mgr`, and JpegFail casts it
  // to the whole struct to reach `jump`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// turns a broken image into a plain false instead.
void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErr*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

// No object with a destructor lives in the frames between setjmp and longjmp.
bool DecodeJpegInto(std::string_view in, Rgba* out) {
  jpeg_decompress_struct info{};
  JpegErr err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  // The jump target has to be set before jpeg_create_decompress, which can already report an
  // error. `info` starts zeroed, so destroying it is valid even if creation failed early.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(in.data()), static_cast<unsigned long>(in.size()));
  jpeg_read_header(&info, TRUE);
  // This must be chosen after the header is read, which sets a default, and before decompression
  // starts. Alpha is filled with 255; a conversion libjpeg cannot do ends in the error path.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->w = static_cast<int>(info.output_width);
  out->h = static_cast<int>(info.output_height);
  out->px.resize(static_cast<size_t>(out->w) * static_cast<size_t>(out->h) * 4);
  while (info.output_scanline < info.output_height) {
    // libjpeg advances output_scanline itself, so the row address is worked out anew on each pass.
    unsigned char* row = out->px.data() + static_cast<size_t>(info.output_scanline) * out->w * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Rgba> DecodeWebp(std::string_view in) {
  int w = 0, h = 0;
  uint8_t* data = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &w, &h);
  if (!data) return std::nullopt;
  Rgba out{w, h, std::vector<unsigned char>(data, data + static_cast<size_t>(w) * h * 4)};
  // The buffer belongs to libwebp and must go back through WebPFree once the pixels are copied.
  WebPFree(data);
  return out;
}

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};
int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // `at` never passes the end, so the subtraction cannot wrap. At the end of the data a short
  // count goes back, which giflib treats as a failed read.
  const size_t take = std::min(static_cast<size_t>(n), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

std::optional<Rgba> DecodeGifFirstFrame(std::string_view in) {
  GifSource src{in};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &err);
  if (!gif) return std::nullopt;
  std::optional<Rgba> out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0 && gif->SWidth > 0 && gif->SHeight > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own colour table takes precedence over the global one. With neither, the loop
    // below does not run and the canvas stays transparent.
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    GraphicsControlBlock gcb{};
    // Not every frame has a graphics control block. This preset matches no colour index, so such a
    // frame has no transparent pixels.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, 0, &gcb);
    // The canvas has the size of the whole GIF and starts as transparent black. The frame may
    // cover only part of it, and skipped pixels keep that value.
    Rgba img{gif->SWidth, gif->SHeight, std::vector<unsigned char>(static_cast<size_t>(gif->SWidth) * gif->SHeight * 4, 0)};
    const auto& d = frame.ImageDesc;
    for (int y = 0; map && y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int tx = d.Left + x, ty = d.Top + y;
        if (tx < 0 || ty < 0 || tx >= img.w || ty >= img.h) continue;
        const int idx = frame.RasterBits[static_cast<size_t>(y) * d.Width + x];
        if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
        unsigned char* p = &img.px[(static_cast<size_t>(ty) * img.w + tx) * 4];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
    }
    out = std::move(img);
  }
  DGifCloseFile(gif, &err);
  return out;
}

std::optional<Rgba> Decode(std::string_view in, std::string_view mime) {
  if (mime == "image/png") return DecodePng(in);
  if (mime == "image/webp") return DecodeWebp(in);
  if (mime == "image/gif") return DecodeGifFirstFrame(in);
  Rgba out;
  if (mime == "image/jpeg" && DecodeJpegInto(in, &out)) return out;
  return std::nullopt;
}

// The kernel is 1 at 0 and 0 at 1 and 2. Between 1 and 2 it is negative, for example -0.0625 at
// 1.5, which sharpens edges but can push sums outside 0 to 255.
double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Weights of one output coordinate over the source axis (support widened when shrinking).
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};
// For 4000 to 1568 pixels the scale is about 2.55 and the support 5.10. Output 0 is centred at
// 1.28, its window -4 to 7 is cut to 0 to 7, and seven source pixels contribute. Stretching the
// kernel this way lets every source pixel count when shrinking.
Taps MakeTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double support = 2 * std::max(scale, 1.0);
  const double stretch = std::max(scale, 1.0);
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, src);
    std::vector<double> w;
    double sum = 0;
    for (int s = lo; s < hi; ++s) {
      double v = CatmullRom((s + 0.5 - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (sum != 0) {
      // Sampled weights rarely add up to exactly 1, least of all where the window is cut at an
      // edge. Dividing by the sum keeps a flat colour flat.
      for (double& v : w) v /= sum;
    }
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

// Rounding comes before the limits, so 258.7 becomes 255 and -3.2 becomes 0 instead of wrapping
// around.
unsigned char Clamp(double v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)); }

Rgba Scale(const Rgba& src, int w, int h) {
  const Taps tx = MakeTaps(src.w, w), ty = MakeTaps(src.h, h);
  // Columns are reduced first, then rows. The intermediate stays in doubles so that overshoot is
  // not cut off between the passes; for 4000x3000 it holds 1568 * 3000 * 4 values.
  std::vector<double> mid(static_cast<size_t>(w) * src.h * 4);
  for (int y = 0; y < src.h; ++y) {
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < tx.weights[x].size(); ++k) {
        const unsigned char* p = &src.px[(static_cast<size_t>(y) * src.w + tx.first[x] + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * tx.weights[x][k];
      }
      std::copy(acc, acc + 4, &mid[(static_cast<size_t>(y) * w + x) * 4]);
    }
  }
  Rgba out{w, h, std::vector<unsigned char>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < ty.weights[y].size(); ++k) {
        const double* p = &mid[((ty.first[y] + k) * static_cast<size_t>(w) + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * ty.weights[y][k];
      }
      for (int c = 0; c < 4; ++c) out.px[(static_cast<size_t>(y) * w + x) * 4 + c] = Clamp(acc[c]);
    }
  }
  return out;
}

std::optional<std::string> EncodePng(const Rgba& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.w);
  pi.height = static_cast<png_uint_32>(img.h);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call only reports the size needed; the second one writes and sets `size`
  // to the bytes used.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.px.data(), 0, nullptr)) return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.px.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

bool EncodeJpegInto(const Rgba& img, unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct info{};
  JpegErr err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // libjpeg allocates the output with malloc and stores it through `buf`, so the caller owns it
  // and releases it with std::free.
  jpeg_mem_dest(&info, buf, size);
  info.image_width = static_cast<JDIMENSION>(img.w);
  info.image_height = static_cast<JDIMENSION>(img.h);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // that is set after. The alpha byte of the input is ignored.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<unsigned char*>(img.px.data() + static_cast<size_t>(info.next_scanline) * img.w * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

std::optional<std::string> EncodeJpeg(const Rgba& img) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = EncodeJpegInto(img, &buf, &size);
  std::optional<std::string> out;
  if (ok && buf) out = std::string(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace

std::pair<std::string, std::string> CompressForVision(std::string bytes, std::string mime) {
  const bool known = mime == "image/gif" || mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
  if (!known) return {std::move(bytes), std::move(mime)};
  auto size = attachment::DecodeImageSize(bytes, mime);
  // The limits are tested on the header before any pixel memory is allocated. 1568x1568 is
  // returned as it is; a 9000x9000 image has 81000000 pixels and is left alone too.
  if (!size.ok() || size->width <= 0 || size->height <= 0 || size->width * size->height > kMaxDecodePixels ||
      (size->width <= kMaxVisionDim && size->height <= kMaxVisionDim)) {
    return {std::move(bytes), std::move(mime)};
  }
  // Decode only views `bytes`, so they are still whole for the fallback returns below.
  auto img = Decode(bytes, mime);
  if (!img || img->w <= 0 || img->h <= 0) return {std::move(bytes), std::move(mime)};
  int64_t w = kMaxVisionDim, h = kMaxVisionDim;
  if (img->w < img->h) {
    // Integer division rounds down, and the minimum of 1 protects very thin images: 2x10000 would
    // otherwise get the width 2 * 1568 / 10000 = 0.
    w = std::max<int64_t>(1, int64_t{img->w} * kMaxVisionDim / img->h);
  } else {
    h = std::max<int64_t>(1, int64_t{img->h} * kMaxVisionDim / img->w);
  }
  Rgba scaled = Scale(*img, static_cast<int>(w), static_cast<int>(h));
  const bool png = mime == "image/png" || mime == "image/gif";
  auto encoded = png ? EncodePng(scaled) : EncodeJpeg(scaled);
  if (!encoded) return {std::move(bytes), std::move(mime)};
  return {std::move(*encoded), png ? "image/png" : "image/jpeg"};
}

}  // namespace vusk::control
