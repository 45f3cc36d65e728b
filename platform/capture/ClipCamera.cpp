/*
 * Plays the video files of a folder as cameras. ClipCameraSystem lists the files and makes a
 * ClipCamera for a listed ID; the camera opens a ClipDecoder, and its capture thread pulls
 * pictures from it, places them on a grid of frame times, scales them into one output buffer and
 * passes that to the handler. While the thread runs, the decoder and the buffer are its own and
 * need no lock; only the stop flag is shared under the mutex. open() has to come before
 * startCapture(), and the clip repeats until capture stops.
 */
#include "platform/capture/ClipCamera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/thread/Thread.h"

namespace tollan {

namespace fs = std::filesystem;

namespace {

bool isVideoFileName(const fs::path& path) {
  static const std::array<const char*, 12> kExtensions = {".mp4",  ".m4v", ".mov", ".mkv",
                                                          ".webm", ".avi", ".mpg", ".mpeg",
                                                          ".ts",   ".ogv", ".flv", ".nut"};
  // The comparison is made in lower case, so "A.MP4" counts as a video; a name without an
  // extension gives an empty string and does not.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// One open clip: demuxer, decoder and scaler, read frame by frame in presentation order and
// rewound at the end.
class ClipDecoder {
 public:
  // Each of these calls accepts null, so a decoder whose open() failed halfway is released
  // correctly too.
  ~ClipDecoder() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  bool open(const std::string& path, std::string* error) {
    int r = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    if (r < 0) {
      *error = "Could not open the clip " + path + ": " + avErrorText(r);
      return false;
    }
    if ((r = avformat_find_stream_info(format_, nullptr)) < 0) {
      *error = "Could not read the clip " + path + ": " + avErrorText(r);
      return false;
    }
    const AVCodec* decoder = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) {
      *error = "The clip " + path + " has no video that can be decoded";
      return false;
    }
    codec_ = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar);
    codec_->thread_count = 1;
    if ((r = avcodec_open2(codec_, decoder, nullptr)) < 0) {
      *error = "Could not decode the clip " + path + ": " + avErrorText(r);
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    AVRational rate = format_->streams[stream_]->avg_frame_rate;
    // The duration is the inverse of the average rate: 30000/1001 gives about 0.0334 s, and an
    // unknown rate counts as 25 pictures a second.
    frameDuration_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 1.0 / 25.0;
    return true;
  }

  // The next frame in presentation order, rewinding once at the end of the clip; its time in
  // seconds from the start of the first pass goes to `time`.
  AVFrame* next(double* time) {
    // The second rewind is reached only when a whole pass has given no picture. Ending there
    // returns null, where a clip that cannot be decoded would otherwise go round for ever.
    for (int rewinds = 0; rewinds < 2;) {
      if (receive(time))
        return frame_;
      // At the end of the file eof_ is set while the decoder may still hold pictures. receive()
      // hands those out first, and the rewind follows when none are left.
      if (!eof_) {
        feed();
        continue;
      }
      // End of the clip: go round again, later by one clip length.
      loopOffset_ = lastTime_ + frameDuration_;
      // A drained decoder takes no more packets until it is flushed.
      avcodec_flush_buffers(codec_);
      av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);
      eof_ = false;
      firstOfPass_ = true;
      ++rewinds;
    }
    return nullptr;
  }

  bool shape(AVFrame* frame, AVPixelFormat format, int w, int h, uint8_t* dst) {
    // The scaler is reused while sizes and formats stay the same and replaced when they change, so
    // a clip may change its picture size midway.
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), w,
                                h, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_)
      return false;
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    // Rows are packed: a width of 640 gives strides of 1280 bytes for YUYV and 2560 for ARGB. The
    // caller's buffer has to hold h such rows.
    int strides[4] = {w * (format == AV_PIX_FMT_YUYV422 ? 2 : 4), 0, 0, 0};
    return sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes, strides) == h;
  }

  double frameDuration() const { return frameDuration_; }

 private:
  bool receive(double* time) {
    if (avcodec_receive_frame(codec_, frame_) != 0)
      return false;
    const AVStream* s = format_->streams[stream_];
    int64_t pts = frame_->best_effort_timestamp;
    double t;
    if (pts == AV_NOPTS_VALUE) {
      // A picture without a timestamp follows the one before it by one frame duration, or begins
      // the pass at 0.
      t = firstOfPass_ ? 0.0 : passTime_ + frameDuration_;
    } else {
      const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
      // Streams need not start at 0: with a start of 9000, a time base of 1/90000 and a pts of
      // 12600 the picture is at 3600 / 90000 = 0.04 s.
      t = double(pts - start) * av_q2d(s->time_base);
    }
    firstOfPass_ = false;
    passTime_ = t;
    // Time keeps rising over the passes. If the last picture of a 25 fps clip is at 1.96 s, the
    // next pass is offset by 2.0 s and its first picture comes at 2.0 s.
    lastTime_ = loopOffset_ + t;
    *time = lastTime_;
    return true;
  }

  void feed() {
    // Reads until one packet of the chosen stream has gone to the decoder, dropping those of other
    // streams such as sound. A read error counts as the end of the clip.
    for (;;) {
      int r = av_read_frame(format_, packet_);
      if (r < 0) {
        avcodec_send_packet(codec_, nullptr);  // drain what the decoder holds
        eof_ = true;
        return;
      }
      const bool ours = packet_->stream_index == stream_;
      if (ours)
        avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (ours)
        return;
    }
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  bool eof_ = false;
  bool firstOfPass_ = true;
  double frameDuration_ = 0.04;
  // All in seconds: loopOffset_ is what the earlier passes add, passTime_ counts within the
  // current pass, and lastTime_ is the sum of both.
  double loopOffset_ = 0;
  double passTime_ = 0;
  double lastTime_ = 0;
};

class ClipCamera : public VideoCaptureDevice {
 public:
  ClipCamera(std::string uid, std::string path, ClipCameraSystem::Pacing pacing)
      : uid_(std::move(uid)), path_(std::move(path)), pacing_(pacing) {}
  ~ClipCamera() override { close(); }

  std::string uniqueID() const override { return uid_; }
  std::string localizedDisplayName() const override { return fs::path(path_).stem().string(); }
  bool isConnected() override {
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
  }
  bool isInUseByAnotherApplication() override { return false; }

  bool open(std::string* error) override {
    if (decoder_)
      return true;
    // The new decoder is kept only when it has opened, so a non-null decoder_ is ready for use and
    // a failed open() can be repeated.
    auto decoder = std::make_unique<ClipDecoder>();
    if (!decoder->open(path_, error))
      return false;
    decoder_ = std::move(decoder);
    return true;
  }

  void close() override {
    stopCapture();
    decoder_.reset();
  }

  bool startCapture(const VideoCaptureRequest& request,
                    FrameHandler handler,
                    std::string* error) override {
    stopCapture();
    if (!decoder_) {
      *error = "The clip is not open";
      return false;
    }
    // YUYV stores pixels in pairs, so the width has to be even; the check holds for ARGB as well.
    // A rate of zero would divide by zero below.
    if (request.width <= 0 || request.height <= 0 || request.width % 2 != 0 ||
        request.framesPerSecond <= 0) {
      *error = "Unsupported frame size or rate";
      return false;
    }
    const auto& formats = request.pixelFormats;
    const bool yuvs = std::find(formats.begin(), formats.end(), kPixelFormatYUVS) != formats.end();
    const bool argb = std::find(formats.begin(), formats.end(), kPixelFormatARGB) != formats.end();
    if (!yuvs && !argb) {
      *error = "No pixel format that a clip can deliver";
      return false;
    }
    // 'yuvs' where it is acceptable: it is what a camera gives, at half the bytes.
    format_ = yuvs ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_ARGB;
    pixelFormat_ = yuvs ? kPixelFormatYUVS : kPixelFormatARGB;
    w_ = request.width;
    h_ = request.height;
    // 20 frames a second give 50000000 ns; 30 give 33333333, rounded down.
    interval_ = 1000000000LL / request.framesPerSecond;
    out_.assign(size_t(w_) * size_t(h_) * (yuvs ? 2 : 4), 0);
    handler_ = std::move(handler);
    // The stopCapture() call above has set the flag, and the new thread would leave at once if it
    // stayed set.
    stop_ = false;
    thread_ = Thread("com.kelvane.capture.clip", [this] { run(); });
    return true;
  }

  void stopCapture() override {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
      // and its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
    // The thread calls handler_ without a lock, so it is cleared only after the join.
    handler_ = nullptr;
  }

 private:
  // Each decoded picture goes out once, as a camera's frames do: at the clip's own rate, and at
  // most at the requested one, in which case the pictures between two frame times are skipped
  // and the newest that has begun is sent. Frame times are whole request intervals from the
  // start, so a slower clip gives frames several intervals apart, each lasting until the next.
  void run() {
    // Two readings of the start: one on the capture clock for the timestamps, one on the steady
    // clock for waiting.
    const int64_t start = captureClockNow();
    const auto realStart = std::chrono::steady_clock::now();
    struct FrameRef {
      AVFrame* frame = av_frame_alloc();
      ~FrameRef() { av_frame_free(&frame); }
    } held;
    if (!held.frame)
      return;
    double pendingTime = 0;
    AVFrame* pending = decoder_->next(&pendingTime);
    const double clipStart = pending ? pendingTime : 0;
    const double interval = double(interval_) / 1e9;
    // The first frame time at which a picture of clip time `t` is showing.
    auto slotOf = [&](double t) { return int64_t(std::ceil((t - clipStart) / interval - 1e-6)); };
    bool delivered = false;
    for (int64_t n = 0; pending;) {
      // n counts request intervals from the start. slotOf() rounds up, less a tiny margin, so a
      // picture at 0.1 s with intervals of 0.05 s lands in slot 2 even if the division comes out
      // slightly above 2.
      n = std::max(n, slotOf(pendingTime));
      if (pacing_ == ClipCameraSystem::Pacing::kRealTime) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The deadline is counted from the start and not from the last frame, so delays in the
        // handler do not add up; a late thread sends without waiting until it has caught up.
        wake_.wait_until(lock, realStart + std::chrono::nanoseconds(n * interval_),
                         [this] { return stop_; });
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
          return;
      }
      // The newest picture that has begun by this frame time.
      double heldTime = pendingTime;
      // A 30 fps clip at 20 requested frames has pictures at 0, 0.033, 0.067 and 0.1 s in slots 0,
      // 1, 2 and 2, so the third is passed over for the fourth.
      while (pending && slotOf(pendingTime) <= n) {
        av_frame_unref(held.frame);
        // next() reuses the decoder's frame, so the picture is moved out before the following one
        // is read.
        av_frame_move_ref(held.frame, pending);
        heldTime = pendingTime;
        pending = decoder_->next(&pendingTime);
      }
      (void)heldTime;
      if (!decoder_->shape(held.frame, format_, w_, h_, out_.data())) {
        if (!delivered && !pending)
          return;  // nothing decodable: the camera stays dark
        ++n;
        continue;
      }
      // Shown until the next picture's frame time (one interval when the clip ends here).
      const int64_t next = pending ? std::max(n + 1, slotOf(pendingTime)) : n + 1;
      VideoFrame frame;
      frame.data = out_.data();
      frame.width = w_;
      frame.height = h_;
      frame.bytesPerRow = size_t(w_) * (pixelFormat_ == kPixelFormatYUVS ? 2 : 4);
      frame.pixelFormat = pixelFormat_;
      // The stamp is the planned frame time, not the moment of delivery: slot 3 at 50 ms is start
      // + 150 ms, also without real-time pacing.
      frame.presentationTime = start + n * interval_;
      frame.duration = (next - n) * interval_;
      handler_(frame);
      delivered = true;
      n = next;
    }
  }

  std::string uid_;
  std::string path_;
  ClipCameraSystem::Pacing pacing_;
  std::unique_ptr<ClipDecoder> decoder_;
  AVPixelFormat format_ = AV_PIX_FMT_YUYV422;
  uint32_t pixelFormat_ = kPixelFormatYUVS;
  int w_ = 0, h_ = 0;
  int64_t interval_ = 0;
  std::vector<uint8_t> out_;
  FrameHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  Thread thread_;
};

}  // namespace

ClipCameraSystem::ClipCameraSystem(std::string folder, Pacing pacing)
    : folder_(std::move(folder)), pacing_(pacing) {}

std::vector<CaptureDeviceInfo> ClipCameraSystem::devices() const {
  std::vector<CaptureDeviceInfo> found;
  std::error_code ec;
  // With the error code given, a folder that is missing or unreadable yields an empty list and no
  // exception.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (!entry.is_regular_file(ec) || !isVideoFileName(entry.path()))
      continue;
    found.push_back(
        {kUniqueIDPrefix + entry.path().filename().string(), entry.path().stem().string()});
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.uniqueID < b.uniqueID; });
  return found;
}

// The path is made from the ID without its first five characters, so substr(5) has to match the
// length of the prefix that devices() puts on.
std::shared_ptr<VideoCaptureDevice> ClipCameraSystem::deviceWithUniqueID(
    const std::string& uid) const {
  // Only a name of the listing: an ID like "clip:../x" names no listed file.
  for (const CaptureDeviceInfo& info : devices())
    if (info.uniqueID == uid)
      return std::make_shared<ClipCamera>(uid, (fs::path(folder_) / uid.substr(5)).string(),
                                          pacing_);
  return nullptr;
}

}  // namespace tollan
