/*
 * Builds YUYV frames and float sound by arithmetic alone, so equal arguments give equal material,
 * and decodes a finished movie held in memory. The probe feeds libavformat through MemorySource,
 * copies container facts into a MovieProbe, then runs packets through openDecoder and takeFrames,
 * which append luma means and sound samples to it. A movie that cannot be opened comes back with
 * `opened` false and the other fields at their defaults; a stream without a usable decoder keeps
 * its facts but adds no decoded data.
 */
#include "platform/media/MovieTestSupport.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tollan::testing {

std::vector<uint8_t> makeFlatYuyv(int width, int height, uint8_t y, uint8_t cb, uint8_t cr) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
  // One step covers a pixel pair in four bytes. With an odd pixel count the last two bytes stay
  // zero, since i + 3 would reach the end.
  for (size_t i = 0; i + 3 < frame.size(); i += 4) {
    frame[i] = y;
    frame[i + 1] = cb;
    frame[i + 2] = y;
    frame[i + 3] = cr;
  }
  return frame;
}

std::vector<uint8_t> makeSceneYuyv(int width, int height, int index) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
  // Seeded from the index alone, so a frame number gives the same noise on every run.
  uint32_t noise = 0x9e3779b9u ^ static_cast<uint32_t>(index) * 2654435761u;
  // The block moves 7 pixels a frame and wraps so that it stays inside the picture: at width 640
  // there are 544 positions, and index 78 gives 546 % 544 = 2. Up to width 96 it stays at column
  // 0.
  int blockX = (index * 7) % (width > 96 ? width - 96 : 1);
  int blockY = height / 3;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = frame.data() + static_cast<size_t>(row) * width * 2;
    for (int col = 0; col < width; col += 2) {
      bool inBlock = col >= blockX && col < blockX + 96 && row >= blockY && row < blockY + 96;
      int base = inBlock ? 200 : 60 + (row * 100) / height + (col * 30) / width;
      uint8_t y[2];
      for (int k = 0; k < 2; ++k) {
        noise = noise * 1664525u + 1013904223u;
        int v = base + static_cast<int>((noise >> 28) & 7) - 3;
        y[k] = static_cast<uint8_t>(v < 16 ? 16 : (v > 235 ? 235 : v));
      }
      line[col * 2] = y[0];
      line[col * 2 + 1] = inBlock ? 90 : 128;
      line[col * 2 + 2] = y[1];
      line[col * 2 + 3] = inBlock ? 170 : 132;
    }
  }
  return frame;
}

std::vector<float> makeTone(int64_t frames,
                            int sampleRate,
                            double frequency,
                            int channels,
                            float amplitude) {
  std::vector<float> samples(static_cast<size_t>(frames) * channels);
  for (int64_t i = 0; i < frames; ++i) {
    // The phase comes from the frame index, not from a running sum, so rounding does not build up
    // over a long tone.
    float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / sampleRate));
    for (int c = 0; c < channels; ++c)
      samples[static_cast<size_t>(i) * channels + c] = v;
  }
  return samples;
}

namespace {

// Lets libavformat read a vector through its custom I/O callbacks. It borrows the vector, which
// must outlive the AVIOContext, and `at` is the position both callbacks share.
struct MemorySource {
  const std::vector<uint8_t>* bytes;
  int64_t at = 0;

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* s = static_cast<MemorySource*>(opaque);
    int64_t left = static_cast<int64_t>(s->bytes->size()) - s->at;
    if (left <= 0)
      return AVERROR_EOF;
    int n = static_cast<int>(std::min<int64_t>(left, size));
    std::memcpy(buf, s->bytes->data() + s->at, static_cast<size_t>(n));
    s->at += n;
    return n;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<MemorySource*>(opaque);
    int64_t size = static_cast<int64_t>(s->bytes->size());
    // A size query, which must leave the position alone. AVSEEK_FORCE is a flag added to whence
    // and is cleared so that the comparisons below match.
    if (whence & AVSEEK_SIZE)
      return size;
    whence &= ~AVSEEK_FORCE;
    int64_t to =
        whence == SEEK_SET ? offset : (whence == SEEK_CUR ? s->at + offset : size + offset);
    if (to < 0 || to > size)
      return AVERROR(EINVAL);
    s->at = to;
    return to;
  }
};

// The caller owns the result. Null covers both a missing decoder and a failed set-up, and the
// probe then skips decoding that stream.
AVCodecContext* openDecoder(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx || avcodec_parameters_to_context(ctx, stream->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

// Empties the decoder after a packet: one packet may yield no frame or several, so it loops until
// the decoder wants more input or has ended.
void takeFrames(AVCodecContext* ctx, AVFrame* frame, MovieProbe* probe, bool video) {
  while (avcodec_receive_frame(ctx, frame) == 0) {
    if (video) {
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        // Rows may be padded, so the step is linesize, not width.
        const uint8_t* row = frame->data[0] + y * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x)
          sum += row[x];
      }
      probe->frameLuma.push_back(sum / (static_cast<double>(frame->width) * frame->height));
    } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
      const float* l = reinterpret_cast<const float*>(frame->data[0]);
      const float* r = reinterpret_cast<const float*>(
          frame->ch_layout.nb_channels > 1 ? frame->data[1] : frame->data[0]);
      probe->left.insert(probe->left.end(), l, l + frame->nb_samples);
      probe->right.insert(probe->right.end(), r, r + frame->nb_samples);
    }
    av_frame_unref(frame);
  }
}

}  // namespace

MovieProbe probeMovie(const std::vector<uint8_t>& bytes) {
  MovieProbe probe;
  MemorySource source{&bytes};
  constexpr int kBuffer = 32 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &source, &MemorySource::read, nullptr,
                                       &MemorySource::seek);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    // With custom I/O, closing the input leaves io to this function. The buffer is freed through
    // io because libavformat may have replaced the one allocated above.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return probe;
  }
  probe.opened = true;
  if (const AVDictionaryEntry* e = av_dict_get(format->metadata, "major_brand", nullptr, 0))
    probe.majorBrand = e->value;
  probe.duration = format->duration > 0 ? format->duration / double(AV_TIME_BASE) : 0.0;

  int videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVCodecContext* videoCtx = nullptr;
  AVCodecContext* audioCtx = nullptr;
  if (videoIndex >= 0) {
    AVStream* s = format->streams[videoIndex];
    probe.hasVideo = true;
    probe.videoCodec = avcodec_get_name(s->codecpar->codec_id);
    probe.width = s->codecpar->width;
    probe.height = s->codecpar->height;
    probe.frameRate = av_q2d(s->avg_frame_rate);
    probe.videoDuration = s->duration > 0 ? s->duration * av_q2d(s->time_base) : 0.0;
    videoCtx = openDecoder(s);
  }
  if (audioIndex >= 0) {
    AVStream* s = format->streams[audioIndex];
    probe.hasAudio = true;
    probe.audioCodec = avcodec_get_name(s->codecpar->codec_id);
    probe.channels = s->codecpar->ch_layout.nb_channels;
    probe.sampleRate = s->codecpar->sample_rate;
    probe.audioDuration = s->duration > 0 ? s->duration * av_q2d(s->time_base) : 0.0;
    audioCtx = openDecoder(s);
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == videoIndex && videoCtx) {
      avcodec_send_packet(videoCtx, packet);
      takeFrames(videoCtx, frame, &probe, true);
    } else if (packet->stream_index == audioIndex && audioCtx) {
      avcodec_send_packet(audioCtx, packet);
      takeFrames(audioCtx, frame, &probe, false);
    }
    av_packet_unref(packet);
  }
  // A null packet starts draining: decoders may hold back pictures for reordering, and without
  // this the last ones would be missing from frameLuma.
  if (videoCtx) {
    avcodec_send_packet(videoCtx, nullptr);
    takeFrames(videoCtx, frame, &probe, true);
  }
  if (audioCtx) {
    avcodec_send_packet(audioCtx, nullptr);
    takeFrames(audioCtx, frame, &probe, false);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&videoCtx);
  avcodec_free_context(&audioCtx);
  avformat_close_input(&format);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return probe;
}

MovieProbe probeMovieFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives an empty vector, which the probe reports as not opened. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return probeMovie(bytes);
}

// Expects one channel, such as the probe's `left`: the index is divided by the rate, so sample
// 4800 at 48000 is 0.1 s.
double soundOnset(const std::vector<float>& samples, int sampleRate, float threshold) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > threshold)
      return static_cast<double>(i) / sampleRate;
  }
  return -1.0;
}

}  // namespace tollan::testing
