/*
 * Re-encodes a movie's JPEG pictures and optional sound into an MP4 written through a descriptor.
 * exportMovie checks the settings, then an Export opens the output, the encoders and the header,
 * in that order, and loops, serving whichever of picture or sound is behind. Pictures go through
 * PictureSource into one reused frame; sound goes through the resampler and a FIFO that cuts it
 * into encoder-sized pieces. Both end in encode, which feeds the muxer, whose bytes leave through
 * FdSink. A failing step records a Failure and returns false, and the first one recorded is what
 * the caller sees.
 */
#include "platform/media/MovieExport.h"

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tollan {

namespace {

std::string ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

void quietFfmpeg() {
  // The encoders' banners would otherwise go to the daemon's standard error on every export.
  static std::once_flag once;
  // The log level is global to the process, so this also quiets other FFmpeg users in it. Running
  // once means a level set elsewhere after the first export is not overwritten by the next.
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The muxer's output, straight onto the caller's descriptor.
struct FdSink {
  // Borrowed from the caller: nothing here closes it, on success or on failure.
  int fd = -1;
  int error = 0;  // first errno of a failed write or seek

  // The muxer's write callback. It answers either the full size or an error, so a short write by
  // the kernel never reaches FFmpeg.
  static int write(void* opaque, uint8_t* data, int size) {
    auto* sink = static_cast<FdSink*>(opaque);
    int done = 0;
    while (done < size) {
      ssize_t n = ::write(sink->fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR)
        continue;
      // A write of zero bytes sets no errno and would spin this loop for ever, so it is turned
      // into EIO.
      if (n <= 0) {
        if (sink->error == 0)
          sink->error = n < 0 ? errno : EIO;
        return AVERROR(sink->error);
      }
      done += static_cast<int>(n);
    }
    return size;
  }

  // The muxer's seek callback. MP4 needs it because sizes written early in the file are filled in
  // once the data after them is known.
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* sink = static_cast<FdSink*>(opaque);
    // With AVSEEK_SIZE FFmpeg is asking for the file's size, not for a move, so the position must
    // stay where it is.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(sink->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is an FFmpeg flag that lseek does not know; left in, it would make whence
    // invalid.
    whence &= ~AVSEEK_FORCE;
    off_t at = ::lseek(sink->fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
      if (sink->error == 0)
        sink->error = errno;
      return AVERROR(errno);
    }
    return static_cast<int64_t>(at);
  }
};

// Maps TurboJPEG's subsampling to the planar format with the same plane sizes, so decoded planes
// can go to the scaler without repacking. A layout not listed gives AV_PIX_FMT_NONE, which convert
// refuses.
AVPixelFormat pixelFormatOf(int subsampling) {
  switch (subsampling) {
    case TJSAMP_444:
      return AV_PIX_FMT_YUV444P;
    case TJSAMP_422:
      return AV_PIX_FMT_YUV422P;
    case TJSAMP_420:
      return AV_PIX_FMT_YUV420P;
    case TJSAMP_GRAY:
      return AV_PIX_FMT_GRAY8;
    case TJSAMP_440:
      return AV_PIX_FMT_YUV440P;
    case TJSAMP_411:
      return AV_PIX_FMT_YUV411P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

// Turns the movie's JPEG pictures into encoder frames of the output size: decoded to their own
// YCbCr planes (no RGB step) and scaled and moved from JPEG's full range to video range.
class PictureSource {
 public:
  // Allocation failures are not reported here; convert tests both pointers and answers false for
  // each picture instead.
  PictureSource(int width, int height) : width_(width), height_(height) {
    decompressor_ = tjInitDecompress();
    decoded_ = av_frame_alloc();
  }
  ~PictureSource() {
    if (decompressor_)
      tjDestroy(decompressor_);
    av_frame_free(&decoded_);
    sws_freeContext(scaler_);
  }
  PictureSource(const PictureSource&) = delete;
  PictureSource& operator=(const PictureSource&) = delete;

  // Fills `out` (yuv420p of the output size) from the JPEG; false if it does not decode, in which
  // case `out` keeps what it held.
  bool convert(const MovieImage& image, AVFrame* out) {
    if (!decompressor_ || !decoded_ || !image.jpeg || image.jpeg->empty())
      return false;
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    const unsigned char* data = image.jpeg->data();
    unsigned long size = image.jpeg->size();
    if (tjDecompressHeader3(decompressor_, data, size, &w, &h, &subsampling, &colorspace) != 0)
      return false;
    AVPixelFormat format = pixelFormatOf(subsampling);
    // The planes are used as YCbCr or grey without any colour conversion, so JPEGs that store
    // CMYK, YCCK or RGB samples cannot take this route.
    if (format == AV_PIX_FMT_NONE || colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ||
        colorspace == TJCS_RGB) {
      return false;
    }
    // Any difference in size or subsampling needs the scaler. A 640x480 4:2:0 picture going to
    // 640x480 skips it, while a 4:2:2 one of the same size does not.
    if (format == AV_PIX_FMT_YUV420P && w == width_ && h == height_)
      return decodeInPlace(data, size, out);
    // The intermediate frame is kept between pictures and reallocated only when the size or layout
    // changes, so a run of alike pictures costs one allocation.
    if (decoded_->width != w || decoded_->height != h || decoded_->format != format) {
      av_frame_unref(decoded_);
      decoded_->width = w;
      decoded_->height = h;
      decoded_->format = format;
      if (av_frame_get_buffer(decoded_, 32) < 0)
        return false;
    }
    // A grey picture has just the first plane; the other two pointers are then null.
    unsigned char* planes[3] = {decoded_->data[0], decoded_->data[1], decoded_->data[2]};
    int strides[3] = {decoded_->linesize[0], decoded_->linesize[1], decoded_->linesize[2]};
    // A non-zero result can be a mere warning, for example about a JPEG cut short, after which the
    // planes still hold a usable picture. Only a fatal error rejects it.
    if (tjDecompressToYUVPlanes(decompressor_, data, size, planes, w, strides, h, 0) != 0 &&
        tjGetErrorCode(decompressor_) == TJERR_FATAL) {
      return false;
    }
    // Hands back the context passed in while the sizes and formats stay the same; otherwise it
    // frees that one and builds another, so the old pointer must not be used after this call.
    SwsContext* scaler =
        sws_getCachedContext(scaler_, w, h, format, width_, height_, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
      return false;
    if (scaler != scaler_) {
      const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
      // The same BT.601 matrix on both sides leaves the colours alone. The 1 and the first 0 are
      // the ranges, full for the source and video for the output; brightness 0 and 1 << 16 for
      // contrast and saturation are neutral.
      sws_setColorspaceDetails(scaler, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
      scaler_ = scaler;
    }
    sws_scale(scaler_, decoded_->data, decoded_->linesize, 0, h, out->data, out->linesize);
    return true;
  }

 private:
  // The common case, a 4:2:0 picture of the output size: decoded straight into the encoder's
  // frame and moved to video range there, without the scaler.
  bool decodeInPlace(const unsigned char* data, unsigned long size, AVFrame* out) {
    // Writes straight into the caller's frame, so that frame must already be writable; run sees to
    // this before it calls convert.
    unsigned char* planes[3] = {out->data[0], out->data[1], out->data[2]};
    int strides[3] = {out->linesize[0], out->linesize[1], out->linesize[2]};
    if (tjDecompressToYUVPlanes(decompressor_, data, size, planes, width_, strides, height_,
                                TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(decompressor_) == TJERR_FATAL) {
      return false;
    }
    // JPEG's full-range YCbCr to the encoders' video range: 16 + v x 219 / 255 for luma and
    // 16 + v x 224 / 255 for chroma, rounded, in a form the compiler vectorises.
    for (int plane = 0; plane < 3; ++plane) {
      // 16.16 fixed-point factors, where 32768 adds the rounding half. Luma 255 gives 255 x 56283
      // + 32768, which shifts down to 219, so 235; chroma 128 gives 112 and stays at the neutral
      // 128. The largest product is under 2^24, so 32 bits are ample.
      const uint32_t scale = plane == 0 ? 56283 : 57569;
      int w = plane == 0 ? width_ : (width_ + 1) / 2;
      int h = plane == 0 ? height_ : (height_ + 1) / 2;
      for (int y = 0; y < h; ++y) {
        // Rows are linesize bytes apart, which may be more than the width because of alignment
        // padding, so each row start is computed from the stride.
        uint8_t* row = out->data[plane] + static_cast<ptrdiff_t>(y) * out->linesize[plane];
        for (int x = 0; x < w; ++x)
          row[x] = static_cast<uint8_t>(16 + ((row[x] * scale + 32768) >> 16));
      }
    }
    return true;
  }

  int width_;
  int height_;
  tjhandle decompressor_ = nullptr;
  // Holds a picture at its own size and subsampling on its way to the scaler; the in-place path
  // leaves it untouched.
  AVFrame* decoded_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

// Black in video range is luma 16 with chroma 128; plain zeros would come out green. The halved
// chroma sizes count on even dimensions, which exportMovie enforces.
void fillBlack(AVFrame* frame) {
  for (int y = 0; y < frame->height; ++y)
    std::memset(frame->data[0] + y * frame->linesize[0], 16, frame->width);
  for (int y = 0; y < frame->height / 2; ++y) {
    std::memset(frame->data[1] + y * frame->linesize[1], 128, frame->width / 2);
    std::memset(frame->data[2] + y * frame->linesize[2], 128, frame->width / 2);
  }
}

struct Failure {
  int code = MovieExportErrorNone;
  std::string text;
  // Keeps the first failure, since later ones tend to be its consequences. It answers false every
  // time so that a failing step can record and leave in one return statement.
  bool set(int c, std::string t) {
    if (code == MovieExportErrorNone) {
      code = c;
      text = std::move(t);
    }
    return false;
  }
};

// Everything one export owns, freed in one place whatever step failed.
struct Export {
  // Held by reference, like the settings below, so both must outlive the export.
  const Movie& movie;
  const MovieExportSettings& settings;
  FdSink sink;
  Failure failure;

  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* sound = nullptr;
  AVPacket* packet = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;

  Export(const Movie& m, const MovieExportSettings& s) : movie(m), settings(s) {}
  ~Export() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    av_frame_free(&picture);
    av_frame_free(&sound);
    av_packet_free(&packet);
    swr_free(&resampler);
    if (fifo)
      av_audio_fifo_free(fifo);
    // The muxer context goes before the I/O context it points to. Freeing it does not close pb, so
    // io is released separately.
    avformat_free_context(format);
    if (io) {
      // Freed through io rather than through the pointer first allocated, because FFmpeg may have
      // replaced the buffer in the meantime.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Must come first: openVideo and openAudio read the container's flags and add their streams to
  // `format`, and encode needs the packet allocated here.
  bool openOutput(int fd) {
    sink.fd = fd;
    if (avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr) < 0 || !format)
      return failure.set(MovieExportErrorWriteFailed, "The MPEG-4 muxer is not available");
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer)
      return failure.set(MovieExportErrorWriteFailed, "Out of memory");
    io = avio_alloc_context(buffer, kBufferSize, 1, &sink, nullptr, &FdSink::write, &FdSink::seek);
    if (!io) {
      // The buffer belongs to the I/O context only once that exists, so on this path it has to be
      // freed by hand.
      av_free(buffer);
      return failure.set(MovieExportErrorWriteFailed, "Out of memory");
    }
    format->pb = io;
    // Tells libavformat that pb is supplied by the caller and is not its to close.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    packet = av_packet_alloc();
    return packet != nullptr || failure.set(MovieExportErrorWriteFailed, "Out of memory");
  }

  bool openVideo() {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.videoEncoder.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
      return failure.set(MovieExportErrorEncoderMissing,
                         "No video encoder named " + settings.videoEncoder);
    }
    video = avcodec_alloc_context3(codec);
    if (!video)
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    video->width = settings.width;
    video->height = settings.height;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per output frame, so run can use the frame number itself as the timestamp.
    video->time_base = AVRational{1, settings.frameRate};
    video->framerate = AVRational{settings.frameRate, 1};
    video->gop_size = settings.keyFrameInterval;
    // The setting is in bytes and the encoder wants bits: 32000 bytes a second become 256000 bits.
    video->bit_rate = static_cast<int64_t>(settings.videoBytesPerSecond) * 8;
    // These tags only describe the samples. They have to agree with what PictureSource produces,
    // BT.601 in video range, or players would show the wrong contrast or colours.
    video->color_range = AVCOL_RANGE_MPEG;
    video->colorspace = AVCOL_SPC_SMPTE170M;
    video->color_primaries = AVCOL_PRI_SMPTE170M;
    video->color_trc = AVCOL_TRC_SMPTE170M;
    video->sample_aspect_ratio = AVRational{1, 1};
    video->thread_count = settings.videoThreads;
    // MP4 keeps codec headers in its sample description rather than in the packets. The flag acts
    // when the encoder is opened, so it has to be set before avcodec_open2.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
      video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    // Set only where the encoder has a private option of this name, so the same settings work for
    // encoders without presets.
    if (!settings.videoPreset.empty() && av_opt_find(video->priv_data, "preset", nullptr, 0, 0))
      av_dict_set(&options, "preset", settings.videoPreset.c_str(), 0);
    int rc = avcodec_open2(video, codec, &options);
    av_dict_free(&options);
    if (rc < 0) {
      return failure.set(
          MovieExportErrorEncoderFailed,
          "Could not open the video encoder " + settings.videoEncoder + ": " + ffmpegError(rc));
    }
    videoStream = avformat_new_stream(format, nullptr);
    if (!videoStream || avcodec_parameters_from_context(videoStream->codecpar, video) < 0)
      return failure.set(MovieExportErrorWriteFailed, "Could not add the video stream");
    videoStream->time_base = video->time_base;
    videoStream->avg_frame_rate = video->framerate;
    picture = av_frame_alloc();
    if (!picture)
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    picture->format = video->pix_fmt;
    picture->width = video->width;
    picture->height = video->height;
    if (av_frame_get_buffer(picture, 32) < 0)
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    // Gives the frame defined contents in case the first image does not decode, as there is no
    // earlier picture to repeat then.
    fillBlack(picture);
    return true;
  }

  bool openAudio() {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.audioEncoder.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
      return failure.set(MovieExportErrorEncoderMissing,
                         "No sound encoder named " + settings.audioEncoder);
    }
    audio = avcodec_alloc_context3(codec);
    if (!audio)
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    // Planar float is also what the resampler delivers and the FIFO stores; changing it here means
    // changing it there, in pumpSound's buffers and in the sound frame.
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = settings.audioSampleRate;
    av_channel_layout_default(&audio->ch_layout, settings.audioChannels);
    audio->bit_rate = settings.audioBitRate;
    audio->profile = FF_PROFILE_AAC_LOW;
    audio->time_base = AVRational{1, settings.audioSampleRate};
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
      audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(audio, codec, nullptr);
    if (rc < 0) {
      return failure.set(
          MovieExportErrorEncoderFailed,
          "Could not open the sound encoder " + settings.audioEncoder + ": " + ffmpegError(rc));
    }
    audioStream = avformat_new_stream(format, nullptr);
    if (!audioStream || avcodec_parameters_from_context(audioStream->codecpar, audio) < 0)
      return failure.set(MovieExportErrorWriteFailed, "Could not add the sound stream");
    audioStream->time_base = audio->time_base;

    // The resampler takes the movie's interleaved stereo floats and changes rate, layout and
    // channel count in one step.
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    rc = swr_alloc_set_opts2(&resampler, &audio->ch_layout, AV_SAMPLE_FMT_FLTP, audio->sample_rate,
                             &stereo, AV_SAMPLE_FMT_FLT, movie.soundSampleRate(), 0, nullptr);
    if (rc < 0 || swr_init(resampler) < 0)
      return failure.set(MovieExportErrorEncoderFailed, "Could not set up the sound resampler");
    // 4096 is just the starting capacity; the FIFO grows when more is written.
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio->ch_layout.nb_channels, 4096);
    sound = av_frame_alloc();
    if (!fifo || !sound)
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    return true;
  }

  // Has to follow openVideo and openAudio, because the header fixes the set of streams. It may
  // also change their time bases, which is why encode rescales.
  bool writeHeader() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "brand", settings.brand.c_str(), 0);
    if (settings.streamingHints) {
      av_dict_set(&options, "movflags", "rtphint", 0);
      format->packet_size = static_cast<unsigned>(settings.hintPacketSize);
      // max_delay is in microseconds, so a setting of 100 ms becomes 100000.
      format->max_delay = settings.hintPacketDurationMs * 1000;
    }
    int rc = avformat_write_header(format, &options);
    av_dict_free(&options);
    if (rc < 0)
      return failure.set(MovieExportErrorWriteFailed, writeError("Could not start the file", rc));
    return true;
  }

  std::string writeError(const std::string& what, int rc) {
    // Prefers the errno kept by FdSink, which names the real cause, such as a full disk, where
    // FFmpeg's code may only report the follow-up.
    if (sink.error != 0)
      return what + ": " + std::strerror(sink.error);
    return what + ": " + ffmpegError(rc);
  }

  // Sends one frame (or the end, with null) and writes every packet that comes out.
  bool encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
    int rc = avcodec_send_frame(codec, frame);
    if (rc < 0 && rc != AVERROR_EOF) {
      return failure.set(MovieExportErrorEncoderFailed,
                         std::string("Encoding failed: ") + ffmpegError(rc));
    }
    for (;;) {
      rc = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more input before it gives a packet; EOF means it is fully
      // drained after a null frame. Both are the normal end of this loop.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
        return true;
      if (rc < 0) {
        return failure.set(MovieExportErrorEncoderFailed,
                           std::string("Encoding failed: ") + ffmpegError(rc));
      }
      // From encoder ticks to the stream's: if the muxer chose 1/15360, frame 30 at 15 frames a
      // second becomes 30 x 1024 = 30720.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves the packet blank, so the single packet can be
      // received into again.
      rc = av_interleaved_write_frame(format, packet);
      if (rc < 0)
        return failure.set(MovieExportErrorWriteFailed, writeError("Writing failed", rc));
    }
  }

  bool run(int fd) {
    const std::vector<MovieImage>& images = movie.images();
    if (images.empty())
      return failure.set(MovieExportErrorNoPicture, "The movie has no picture");
    bool withSound = movie.soundTrackFrames() > 0 && movie.soundSampleRate() > 0;
    if (!openOutput(fd) || !openVideo() || (withSound && !openAudio()) || !writeHeader())
      return false;

    // The picture at output frame k is the last image that began at or before k / rate. Only
    // whole output frames of recorded picture are written, so the movie never runs past it.
    const int64_t rate = settings.frameRate;
    const int64_t pictureUnits = movie.pictureDuration();
    // The division drops a partial last frame: with 600 units a second, 1799 units at 15 frames a
    // second give 44 frames, not 45. The next line still grants a very short movie one frame.
    int64_t frameCount = pictureUnits * rate / Movie::kTimeScale;
    frameCount = std::max<int64_t>(frameCount, 1);
    PictureSource source(settings.width, settings.height);
    size_t next = 0;
    size_t shown = images.size();  // index of the image in `picture`; none yet
    int64_t frame = 0;

    const int64_t soundFrames = withSound ? movie.soundTrackFrames() : 0;
    int64_t soundRead = 0;
    int64_t soundOut = 0;
    bool soundFlushed = !withSound;
    std::vector<float> chunk;

    while (frame < frameCount || !soundFlushed) {
      // Picture and sound alternate by time so the file comes out interleaved.
      bool pictureTurn =
          frame < frameCount && (soundFlushed || frame * audio->sample_rate <= soundOut * rate);
      if (pictureTurn) {
        // `next` only moves forward, which relies on the images being in time order. Several may
        // be passed in one step when the movie has more pictures than the output has frames.
        while (next < images.size() && images[next].time * rate <= frame * Movie::kTimeScale)
          ++next;
        // If the first image begins after time zero, it is shown from the start anyway.
        size_t index = next == 0 ? 0 : next - 1;
        if (index != shown) {
          // The encoder may still hold a reference to the last frame's buffer. This gives a
          // private copy when needed, and as the copy keeps the pixels, a failed convert still has
          // the last picture to repeat.
          if (av_frame_make_writable(picture) < 0)
            return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
          source.convert(images[index], picture);  // an unreadable image repeats the last one
          shown = index;
        }
        picture->pts = frame;
        if (!encode(video, videoStream, picture))
          return false;
        ++frame;
        continue;
      }
      if (!pumpSound(soundFrames, &soundRead, &soundOut, &chunk, &soundFlushed))
        return false;
    }
    // The sound encoder was drained by pumpSound; the video encoder's delayed frames must come out
    // here, before the trailer closes the file.
    if (!encode(video, videoStream, nullptr))
      return false;
    int rc = av_write_trailer(format);
    avio_flush(io);
    // Buffered bytes may fail as late as the flush, which returns nothing, so the I/O context and
    // the sink are asked as well as the trailer's result.
    if (rc < 0 || io->error < 0 || sink.error != 0) {
      return failure.set(MovieExportErrorWriteFailed,
                         writeError("Could not finish the file", rc < 0 ? rc : io->error));
    }
    return true;
  }

  // Moves one encoder frame of sound (or the end of the sound) through the resampler and encoder.
  bool pumpSound(int64_t soundFrames,
                 int64_t* read,
                 int64_t* out,
                 std::vector<float>* chunk,
                 bool* flushed) {
    // An encoder that takes frames of any length reports 0 here, and 1024 is used for it.
    const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
    // `*read` doubles as a state: below soundFrames there is input left, equal to it the resampler
    // still has to be drained, and one past it that is done. Hence the <= here and the + 1 below.
    while (av_audio_fifo_size(fifo) < frameSize && *read <= soundFrames) {
      constexpr int64_t kChunk = 4096;
      int64_t n = std::min<int64_t>(kChunk, soundFrames - *read);
      uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
      // An upper bound that counts samples the resampler has held back, so the converted block
      // fits.
      int outCapacity = swr_get_out_samples(resampler, static_cast<int>(n));
      if (outCapacity <= 0)
        outCapacity = frameSize;
      std::vector<float> left(static_cast<size_t>(outCapacity)), right(left.size());
      planes[0] = reinterpret_cast<uint8_t*>(left.data());
      planes[1] = reinterpret_cast<uint8_t*>(right.data());
      int produced;
      if (n > 0) {
        chunk->resize(static_cast<size_t>(n) * Movie::kSoundChannels);
        movie.readSoundTrack(*read, n, chunk->data());
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(chunk->data())};
        produced = swr_convert(resampler, planes, outCapacity, in, static_cast<int>(n));
        *read += n;
      } else {
        produced = swr_convert(resampler, planes, outCapacity, nullptr, 0);  // drain
        *read = soundFrames + 1;
      }
      if (produced < 0)
        return failure.set(MovieExportErrorEncoderFailed, "Resampling failed");
      if (produced > 0 &&
          av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes), produced) < produced) {
        return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
      }
    }
    // Less than a full frame is taken only at the end of the sound, since the loop above otherwise
    // goes on until the FIFO holds enough.
    int take = std::min(frameSize, av_audio_fifo_size(fifo));
    // Nothing left in the FIFO or the resampler: the null frame drains the encoder, and the flag
    // keeps run from calling again.
    if (take == 0) {
      *flushed = true;
      return encode(audio, audioStream, nullptr);
    }
    // A fresh buffer each time, as the encoder may still refer to the previous one. The unref also
    // resets the frame's fields, so all of them are set again below.
    av_frame_unref(sound);
    sound->nb_samples = take;
    sound->format = AV_SAMPLE_FMT_FLTP;
    sound->sample_rate = audio->sample_rate;
    if (av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout) < 0 ||
        av_frame_get_buffer(sound, 0) < 0) {
      return failure.set(MovieExportErrorEncoderFailed, "Out of memory");
    }
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), take);
    // The encoder's time base is one sample, so the timestamp is the count of samples sent so far,
    // which run also uses as the sound's clock.
    sound->pts = *out;
    *out += take;
    return encode(audio, audioStream, sound);
  }
};

}  // namespace

int exportMovie(const Movie& movie,
                const MovieExportSettings& settings,
                int fd,
                std::string* description) {
  quietFfmpeg();
  Export job(movie, settings);
  // Width and height must be even because 4:2:0 chroma planes are half as large each way. The
  // rates become denominators of time bases, so zero has to be stopped before run.
  if (settings.width <= 0 || settings.height <= 0 || (settings.width % 2) != 0 ||
      (settings.height % 2) != 0 || settings.frameRate <= 0 || settings.audioSampleRate <= 0 ||
      settings.audioChannels <= 0) {
    job.failure.set(MovieExportErrorEncoderFailed, "Unusable export settings");
  } else {
    job.run(fd);
  }
  // On success the text is empty, so a string the caller reuses is cleared as well.
  if (description)
    *description = job.failure.text;
  return job.failure.code;
}

}  // namespace tollan
