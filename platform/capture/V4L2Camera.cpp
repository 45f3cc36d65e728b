#include "platform/capture/V4L2Camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "platform/capture/FrameShaping.h"
#include "platform/image/Jpeg.h"
#include "platform/thread/Thread.h"

namespace tollan {

namespace fs = std::filesystem;
using namespace capture_internal;

int V4L2Ops::open(const std::string& path, int flags) {
  return ::open(path.c_str(), flags);
}
int V4L2Ops::close(int fd) {
  return ::close(fd);
}
int V4L2Ops::ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}
void* V4L2Ops::mmap(size_t length, int fd, off_t offset) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}
int V4L2Ops::munmap(void* address, size_t length) {
  return ::munmap(address, length);
}

std::shared_ptr<V4L2Ops> V4L2Ops::kernel() {
  static auto ops = std::make_shared<V4L2Ops>();
  return ops;
}

namespace {

std::string cString(const uint8_t* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes),
                     strnlen(reinterpret_cast<const char*>(bytes), size));
}

std::string errnoText(int e) {
  return std::system_category().message(e);
}

bool streamsVideo(const v4l2_capability& cap) {
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

}  // namespace

V4L2CameraSystem::V4L2CameraSystem(std::string deviceFolder, std::shared_ptr<V4L2Ops> ops)
    : folder_(std::move(deviceFolder)), ops_(std::move(ops)) {}

std::vector<V4L2Node> V4L2CameraSystem::nodes() {
  std::error_code ec;
  // by-id names are tied to the camera (vendor, model, serial), not to the order of plugging in.
  std::map<std::string, std::string> byIdOfPath;
  for (const auto& entry : fs::directory_iterator(fs::path(folder_) / "v4l/by-id", ec)) {
    fs::path target = fs::canonical(entry.path(), ec);
    if (ec)
      continue;
    auto name = entry.path().filename().string();
    auto& known = byIdOfPath[target.string()];
    if (known.empty() || name < known)
      known = name;
  }
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(fs::path(folder_), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0 && name.size() > 5 &&
        std::all_of(name.begin() + 5, name.end(), ::isdigit)) {
      paths.push_back(fs::canonical(entry.path(), ec).string());
    }
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });

  std::vector<V4L2Node> found;
  for (const std::string& path : paths) {
    // Read-only is enough to ask what a node is; closing a node opened for writing would tell
    // every watcher of the folder that it changed.
    int fd = ops_->open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    v4l2_capability cap{};
    const bool ok = ops_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && streamsVideo(cap);
    ops_->close(fd);
    if (!ok)
      continue;
    V4L2Node node;
    node.path = path;
    node.displayName = cString(cap.card, sizeof cap.card);
    auto byId = byIdOfPath.find(path);
    node.uniqueID =
        byId != byIdOfPath.end() ? byId->second : cString(cap.bus_info, sizeof cap.bus_info);
    if (node.uniqueID.empty())
      node.uniqueID = fs::path(path).filename().string();
    // One camera may offer two capture nodes with the same bus information.
    for (const V4L2Node& other : found)
      if (other.uniqueID == node.uniqueID)
        node.uniqueID.append(":").append(fs::path(path).filename().string());
    found.push_back(std::move(node));
  }
  return found;
}

class V4L2Camera : public VideoCaptureDevice {
 public:
  V4L2Camera(V4L2CameraSystem system, V4L2Node node)
      : system_(std::move(system)), node_(std::move(node)), ops_(system_.ops_) {}
  ~V4L2Camera() override {
    stopCapture();
    close();
  }

  std::string uniqueID() const override { return node_.uniqueID; }
  std::string localizedDisplayName() const override { return node_.displayName; }

  bool isConnected() override { return currentPath().has_value(); }

  bool isInUseByAnotherApplication() override {
    if (fd_ >= 0)
      return false;  // ours
    auto path = currentPath();
    if (!path)
      return false;
    int fd = ops_->open(*path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return errno == EBUSY;
    // Freeing the buffers of a queue that another program streams from is refused with EBUSY.
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    req.count = 0;
    const bool busy = ops_->ioctl(fd, VIDIOC_REQBUFS, &req) != 0 && errno == EBUSY;
    ops_->close(fd);
    return busy;
  }

  bool open(std::string* error) override {
    if (fd_ >= 0)
      return true;
    auto path = currentPath();
    if (!path) {
      *error = "The camera " + node_.uniqueID + " is not connected";
      return false;
    }
    fd_ = ops_->open(*path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "Could not open " + *path + ": " + errnoText(errno);
      return false;
    }
    return true;
  }

  void close() override {
    stopCapture();
    if (fd_ >= 0)
      ops_->close(fd_);
    fd_ = -1;
  }

  bool startCapture(const VideoCaptureRequest& request,
                    FrameHandler handler,
                    std::string* error) override;
  void stopCapture() override;

 private:
  enum class Source { Yuyv, Argb, Xrgb, Mjpeg };
  struct Buffer {
    void* start = nullptr;
    size_t length = 0;
  };

  std::optional<std::string> currentPath() {
    for (const V4L2Node& n : system_.nodes())
      if (n.uniqueID == node_.uniqueID)
        return n.path;
    return std::nullopt;
  }

  bool fail(std::string* error, const std::string& what) {
    *error = what;
    releaseBuffers();
    return false;
  }
  void releaseBuffers();
  void run();
  void deliver(const v4l2_buffer& buf);

  V4L2CameraSystem system_;
  V4L2Node node_;
  std::shared_ptr<V4L2Ops> ops_;
  int fd_ = -1;
  int stopFd_ = -1;
  bool streaming_ = false;
  std::vector<Buffer> buffers_;
  Thread thread_;
  FrameHandler handler_;

  // Negotiated format.
  Source source_ = Source::Yuyv;
  uint32_t deliveredFormat_ = 0;
  int camW_ = 0, camH_ = 0;
  size_t camStride_ = 0;
  int w_ = 0, h_ = 0;
  bool zeroCopy_ = false;
  std::vector<uint8_t> out_;      // delivered frame when the camera's memory cannot be passed
  std::vector<uint8_t> decoded_;  // MJPEG decoded at the camera's size
  std::unique_ptr<FramePacer> pacer_;
};

bool V4L2Camera::startCapture(const VideoCaptureRequest& request,
                              FrameHandler handler,
                              std::string* error) {
  stopCapture();
  if (fd_ < 0)
    return fail(error, "The camera is not open");
  if (request.width <= 0 || request.height <= 0 || request.width % 2 != 0 ||
      request.framesPerSecond <= 0) {
    return fail(error, "Unsupported frame size or rate");
  }
  auto accepts = [&](uint32_t f) {
    return std::find(request.pixelFormats.begin(), request.pixelFormats.end(), f) !=
           request.pixelFormats.end();
  };

  std::vector<uint32_t> offered;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops_->ioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0)
      break;
    offered.push_back(desc.pixelformat);
  }
  auto offers = [&](uint32_t f) {
    return std::find(offered.begin(), offered.end(), f) != offered.end();
  };

  // The camera's own layout where it is one we deliver, so frames can go out of its memory
  // without a copy; MJPEG (many cameras offer large sizes only that way) is decoded to ARGB.
  uint32_t v4l2Format = 0;
  if (accepts(kPixelFormatYUVS) && offers(V4L2_PIX_FMT_YUYV)) {
    v4l2Format = V4L2_PIX_FMT_YUYV, source_ = Source::Yuyv, deliveredFormat_ = kPixelFormatYUVS;
  } else if (accepts(kPixelFormatARGB) && offers(V4L2_PIX_FMT_ARGB32)) {
    v4l2Format = V4L2_PIX_FMT_ARGB32, source_ = Source::Argb, deliveredFormat_ = kPixelFormatARGB;
  } else if (accepts(kPixelFormatARGB) && offers(V4L2_PIX_FMT_XRGB32)) {
    v4l2Format = V4L2_PIX_FMT_XRGB32, source_ = Source::Xrgb, deliveredFormat_ = kPixelFormatARGB;
  } else if (accepts(kPixelFormatARGB) &&
             (offers(V4L2_PIX_FMT_MJPEG) || offers(V4L2_PIX_FMT_JPEG))) {
    v4l2Format = offers(V4L2_PIX_FMT_MJPEG) ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_JPEG;
    source_ = Source::Mjpeg, deliveredFormat_ = kPixelFormatARGB;
  } else if (accepts(kPixelFormatARGB) && offers(V4L2_PIX_FMT_YUYV)) {
    v4l2Format = V4L2_PIX_FMT_YUYV, source_ = Source::Yuyv, deliveredFormat_ = kPixelFormatARGB;
  } else {
    return fail(error, "The camera offers no pixel format that can be delivered");
  }

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = uint32_t(request.width);
  fmt.fmt.pix.height = uint32_t(request.height);
  fmt.fmt.pix.pixelformat = v4l2Format;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (ops_->ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0)
    return fail(error, "Could not set the frame format: " + errnoText(errno));
  // The driver settles on the nearest size it has and on its own row length.
  if (fmt.fmt.pix.pixelformat != v4l2Format)
    return fail(error, "The camera did not take the frame format");
  camW_ = int(fmt.fmt.pix.width);
  camH_ = int(fmt.fmt.pix.height);
  const size_t camBpp = source_ == Source::Yuyv ? 2 : 4;
  camStride_ = source_ == Source::Mjpeg
                   ? size_t(camW_) * 4
                   : std::max<size_t>(fmt.fmt.pix.bytesperline, size_t(camW_) * camBpp);
  if (camW_ <= 0 || camH_ <= 0 || (source_ == Source::Yuyv && camW_ % 2 != 0))
    return fail(error, "The camera settled on an unusable frame size");
  w_ = request.width;
  h_ = request.height;

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = uint32_t(request.framesPerSecond);
  ops_->ioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera that keeps its own rate is paced below

  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (ops_->ioctl(fd_, VIDIOC_REQBUFS, &req) != 0) {
    return fail(error, errno == EBUSY ? "The camera is in use"
                                      : "Could not get frame buffers: " + errnoText(errno));
  }
  if (req.count < 2)
    return fail(error, "The camera gave too few frame buffers");
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (ops_->ioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0)
      return fail(error, "Could not query a frame buffer: " + errnoText(errno));
    void* start = ops_->mmap(buf.length, fd_, off_t(buf.m.offset));
    if (start == MAP_FAILED)
      return fail(error, "Could not map a frame buffer: " + errnoText(errno));
    buffers_.push_back({start, buf.length});
    if (ops_->ioctl(fd_, VIDIOC_QBUF, &buf) != 0)
      return fail(error, "Could not queue a frame buffer: " + errnoText(errno));
  }

  const bool sameSize = camW_ == w_ && camH_ == h_;
  const size_t outBpp = deliveredFormat_ == kPixelFormatYUVS ? 2 : 4;
  zeroCopy_ = sameSize && camStride_ == size_t(w_) * outBpp &&
              ((source_ == Source::Yuyv && deliveredFormat_ == kPixelFormatYUVS) ||
               source_ == Source::Argb);
  out_.assign(zeroCopy_ ? 0 : size_t(w_) * size_t(h_) * outBpp, 0);
  decoded_.assign(source_ == Source::Mjpeg && !sameSize ? size_t(camW_) * size_t(camH_) * 4 : 0, 0);
  pacer_ = std::make_unique<FramePacer>(request.framesPerSecond);

  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ops_->ioctl(fd_, VIDIOC_STREAMON, &type) != 0)
    return fail(error, "Could not start streaming: " + errnoText(errno));
  streaming_ = true;
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handler_ = std::move(handler);
  thread_ = Thread("com.kelvane.capture.video", [this] { run(); });
  return true;
}

void V4L2Camera::run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
      return;
    if (fds[1].revents)
      return;
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
      continue;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (ops_->ioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return;  // unplugged or broken: the camera delivers nothing more
    }
    if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR))
      deliver(buf);
    // The buffer goes back to the driver only now: the frame was the camera's own memory while
    // the handler ran.
    ops_->ioctl(fd_, VIDIOC_QBUF, &buf);
  }
}

void V4L2Camera::deliver(const v4l2_buffer& buf) {
  int64_t timestamp = captureClockNow();
  if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
      (buf.timestamp.tv_sec || buf.timestamp.tv_usec)) {
    timestamp =
        int64_t(buf.timestamp.tv_sec) * 1000000000LL + int64_t(buf.timestamp.tv_usec) * 1000;
  }
  if (!pacer_->admit(timestamp))
    return;
  const uint8_t* cam = static_cast<const uint8_t*>(buffers_[buf.index].start);
  const size_t camBytes = std::min<size_t>(
      buf.bytesused ? buf.bytesused : buffers_[buf.index].length, buffers_[buf.index].length);
  VideoFrame frame;
  frame.width = w_;
  frame.height = h_;
  frame.pixelFormat = deliveredFormat_;
  frame.bytesPerRow = size_t(w_) * (deliveredFormat_ == kPixelFormatYUVS ? 2 : 4);
  frame.presentationTime = timestamp;
  frame.duration = pacer_->interval();

  if (source_ != Source::Mjpeg &&
      camBytes < camStride_ * size_t(camH_ - 1) + size_t(camW_) * (source_ == Source::Yuyv ? 2 : 4))
    return;  // a short buffer would be read past its end
  if (zeroCopy_) {
    frame.data = cam;
  } else {
    switch (source_) {
      case Source::Yuyv:
        if (deliveredFormat_ == kPixelFormatYUVS)
          shapeYuyv(cam, camW_, camH_, camStride_, out_.data(), w_, h_);
        else
          yuyvToArgb(cam, camW_, camH_, camStride_, out_.data(), w_, h_);
        break;
      case Source::Argb:
      case Source::Xrgb:
        shapeArgb(cam, camW_, camH_, camStride_, out_.data(), w_, h_, source_ == Source::Xrgb);
        break;
      case Source::Mjpeg: {
        int jw = 0, jh = 0;
        if (!jpegSize(cam, camBytes, &jw, &jh) || jw != camW_ || jh != camH_)
          return;  // a damaged frame
        uint8_t* target = decoded_.empty() ? out_.data() : decoded_.data();
        if (!decodeJpegInto(cam, camBytes, target, camW_, camH_))
          return;
        if (!decoded_.empty())
          shapeArgb(decoded_.data(), camW_, camH_, size_t(camW_) * 4, out_.data(), w_, h_, false);
        break;
      }
    }
    frame.data = out_.data();
  }
  handler_(frame);
}

void V4L2Camera::stopCapture() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0)
    ::close(stopFd_);
  stopFd_ = -1;
  releaseBuffers();
  handler_ = nullptr;
}

void V4L2Camera::releaseBuffers() {
  if (fd_ < 0)
    return;
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ops_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  if (buffers_.empty())
    return;
  for (const Buffer& b : buffers_)
    ops_->munmap(b.start, b.length);
  buffers_.clear();
  v4l2_requestbuffers req{};
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  req.count = 0;
  ops_->ioctl(fd_, VIDIOC_REQBUFS, &req);
}

std::shared_ptr<VideoCaptureDevice> V4L2CameraSystem::deviceWithUniqueID(const std::string& uid) {
  for (V4L2Node& n : nodes())
    if (n.uniqueID == uid)
      return std::make_shared<V4L2Camera>(*this, std::move(n));
  return nullptr;
}

}  // namespace tollan
