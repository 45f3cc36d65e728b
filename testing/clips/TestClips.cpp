/*
 * Draws synthetic scenes pixel by pixel and encodes them as MP4 files in a temporary folder.
 * ClipFolder::add calls writeClip, which asks renderFrame for each picture, converts it to YUV and
 * passes it through the encoder to the muxer. Pictures depend only on the spec and the frame
 * index; the one state kept between frames is a per-thread cache of background textures.
 */
#include "testing/clips/TestClips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>

namespace tollan::clips {

namespace {

// Unsigned arithmetic wraps by design. Each step is reversible, so different inputs never collide
// here; zero maps to zero.
uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Value noise: a lattice of random greys, smoothly interpolated; several octaves give a texture
// with edges at many scales, which optical flow can follow.
float valueNoise(uint32_t seed, float x, float y) {
  // floor, not truncation, keeps the fraction in 0..1 below zero too: -0.5 gives cell -1 and
  // fraction 0.5.
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const float fx = x - float(x0), fy = y - float(y0);
  auto at = [&](int i, int j) {
    return float(hash(seed ^ hash(uint32_t(i) * 73856093U ^ uint32_t(j) * 19349663U)) & 0xFF) /
           255.0f;
  };
  // Smoothstep has zero slope at both ends, so neighbouring cells join without creases; a fraction
  // of 0.25 becomes 0.156.
  const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * sx;
  const float bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * sx;
  return top + (bottom - top) * sy;
}

// The weights add up to 1, so the sum stays within 0..1. Cells are 40, 12 and 4 pixels wide, and
// the octaves use up `seed` to `seed + 2`.
float texture(uint32_t seed, float x, float y) {
  return 0.5f * valueNoise(seed, x / 40.0f, y / 40.0f) +
         0.3f * valueNoise(seed + 1, x / 12.0f, y / 12.0f) +
         0.2f * valueNoise(seed + 2, x / 4.0f, y / 4.0f);
}

// Clamps before narrowing; otherwise 260 would wrap round to 4.
uint8_t clamp8(float v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// The scene's texture does not change from frame to frame: computed once per seed and size.
const std::vector<float>& cachedTexture(uint32_t seed, int w, int h) {
  // One cache per thread needs no lock. Map nodes do not move on insertion, so renderFrame can
  // hold two of these references at once. Entries stay until the thread ends.
  thread_local std::map<std::tuple<uint32_t, int, int>, std::vector<float>> cache;
  std::vector<float>& values = cache[std::make_tuple(seed, w, h)];
  if (values.empty()) {
    values.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        values[size_t(y) * size_t(w) + size_t(x)] = texture(seed, float(x), float(y));
  }
  return values;
}

}  // namespace

std::vector<uint8_t> renderFrame(const ClipSpec& spec, int index) {
  const int w = spec.width, h = spec.height;
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  const double t = double(index) / spec.fps;
  // With the defaults, frame 80 (80 / 20 = 4.0 s) is the first one after the event.
  const bool after = t >= spec.eventTime;
  // The block: 120 x 120, entering from the left edge and crossing at 120 pixels a second.
  const int side = std::min(120, std::min(w, h) / 2);
  // With the defaults the block is just outside at frame 80 (-120), at -114 one frame later, fully
  // inside at frame 100 (0), and at 354 in the last frame, 159.
  const int blockX = int(std::lround(-side + (t - spec.eventTime) * 120.0));
  const int blockY = (h - side) / 2;
  // Seeding from the frame index makes the noise differ between frames, yet lets any frame be
  // rendered alone, in any order, with the same result.
  std::mt19937 noise(spec.seed * 7919U + uint32_t(index));
  std::normal_distribution<float> sensor(0.0f, 4.0f);
  const std::vector<float>& background = cachedTexture(spec.seed, w, h);
  // The offset of 9 keeps the block's three octave seeds apart from the background's.
  const std::vector<float>& blockTexture = cachedTexture(spec.seed + 9, side, side);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float g = 40.0f + 170.0f * background[size_t(y) * size_t(w) + size_t(x)];
      float r = g * 1.05f, b = g * 0.9f;
      if (spec.scene == Scene::kMovingBlock && after && x >= blockX && x < blockX + side &&
          y >= blockY && y < blockY + side) {
        // A darker, coarser checker texture that moves with the block.
        const int u = x - blockX, v = y - blockY;
        // Squares of 15 pixels: u = 20, v = 5 gives 1 + 0, odd, so dark (30 to 55); even sums are
        // bright (200 to 225).
        g = ((u / 15 + v / 15) % 2 ? 30.0f : 200.0f) +
            25.0f * blockTexture[size_t(v) * size_t(side) + size_t(u)];
        r = g * 0.7f;
        b = g * 1.2f;
      }
      if (spec.scene == Scene::kLightingStep && after) {
        // Gain plus offset: 100 becomes 145, while values above 188 saturate at 255 in clamp8.
        r = r * 1.25f + 20;
        g = g * 1.25f + 20;
        b = b * 1.25f + 20;
      }
      if (spec.scene == Scene::kStillWithNoise) {
        // One sample shared by the three channels, so the noise changes brightness rather than
        // adding coloured specks.
        const float n = sensor(noise);
        r += n;
        g += n;
        b += n;
      }
      uint8_t* p = rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
      p[0] = clamp8(r);
      p[1] = clamp8(g);
      p[2] = clamp8(b);
    }
  return rgb;
}

// Every failure breaks out of the do block to the one cleanup below, which works because the
// pointers start null and the free functions accept null. `error` must not be null; a failure can
// leave a partial file at `path`.
bool writeClip(const ClipSpec& spec, const std::string& path, std::string* error) {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  bool ok = false;
  auto fail = [&](const std::string& what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    *error = what + ": " + text;
  };
  // Sends one frame (or the end, with null) and writes what the encoder gives back.
  auto encode = [&](AVFrame* f, AVStream* stream) {
    // One frame may yield no packet or several, so packets are drained until the encoder wants
    // more input (EAGAIN) or is flushed (EOF).
    int r = avcodec_send_frame(codec, f);
    while (r >= 0) {
      r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return true;
      if (r < 0)
        return false;
      // The muxer may pick its own time base when it writes the header; with 1/10240, frame 1 at
      // 20 fps becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(format, packet) < 0)
        return false;
    }
    return r == AVERROR_EOF;
  };

  do {
    int r = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
    if (r < 0) {
      fail("Could not make the container", r);
      break;
    }
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) {
      *error = "No MPEG-4 encoder";
      break;
    }
    AVStream* stream = avformat_new_stream(format, nullptr);
    codec = avcodec_alloc_context3(encoder);
    codec->width = spec.width;
    codec->height = spec.height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per frame, so the frame index serves directly as the timestamp.
    codec->time_base = AVRational{1, spec.fps};
    codec->framerate = AVRational{spec.fps, 1};
    codec->gop_size = spec.fps;
    codec->max_b_frames = 0;
    codec->thread_count = 1;
    // A fixed, fine quantiser: the picture should be the scene, not the codec's blocks.
    codec->flags |= AV_CODEC_FLAG_QSCALE;
    codec->global_quality = FF_QP2LAMBDA * 2;
    // Must be set before avcodec_open2, which then puts the codec headers in extradata for the
    // container.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
      codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(codec, encoder, nullptr)) < 0) {
      fail("Could not open the encoder", r);
      break;
    }
    // Copied after opening, so that the extradata is included.
    avcodec_parameters_from_context(stream->codecpar, codec);
    stream->time_base = codec->time_base;
    stream->avg_frame_rate = codec->framerate;
    if ((r = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
      fail("Could not create " + path, r);
      break;
    }
    if ((r = avformat_write_header(format, nullptr)) < 0) {
      fail("Could not write the header", r);
      break;
    }
    frame = av_frame_alloc();
    frame->format = codec->pix_fmt;
    frame->width = spec.width;
    frame->height = spec.height;
    av_frame_get_buffer(frame, 0);
    packet = av_packet_alloc();
    sws = sws_getContext(spec.width, spec.height, AV_PIX_FMT_RGB24, spec.width, spec.height,
                         AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    const int count = int(std::lround(spec.seconds * spec.fps));
    bool written = true;
    for (int i = 0; i < count && written; ++i) {
      std::vector<uint8_t> rgb = renderFrame(spec, i);
      // The encoder may still hold a reference to the last picture's buffer; this gives the frame
      // a buffer of its own in that case.
      av_frame_make_writable(frame);
      const uint8_t* src[1] = {rgb.data()};
      const int stride[1] = {spec.width * 3};
      sws_scale(sws, src, stride, 0, spec.height, frame->data, frame->linesize);
      frame->pts = i;
      frame->quality = codec->global_quality;
      written = encode(frame, stream);
    }
    // The null frame flushes packets the encoder still holds, which has to happen before the
    // trailer.
    if (!written || !encode(nullptr, stream)) {
      *error = "Could not encode the clip";
      break;
    }
    if ((r = av_write_trailer(format)) < 0) {
      fail("Could not finish the file", r);
      break;
    }
    ok = true;
  } while (false);

  sws_freeContext(sws);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  // avformat_free_context does not close the file, so it is closed first.
  if (format && format->pb)
    avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

ClipFolder::ClipFolder() {
  std::string templ = (std::filesystem::temp_directory_path() / "tollan-clips-XXXXXX").string();
  // mkdtemp replaces the X's in place and needs a writable, terminated buffer. If it fails, path_
  // stays empty and add() answers "".
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()))
    path_ = buffer.data();
}

ClipFolder::~ClipFolder() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  if (!path_.empty())
    std::filesystem::remove_all(path_, ec);
}

std::string ClipFolder::add(const std::string& fileName, const ClipSpec& spec) {
  std::string error;
  if (path_.empty() || !writeClip(spec, path_ + "/" + fileName, &error))
    return "";
  return "clip:" + fileName;
}

}  // namespace tollan::clips
