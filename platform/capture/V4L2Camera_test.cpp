#include "platform/capture/V4L2Camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/image/Jpeg.h"

namespace tollan {
namespace {

namespace fs = std::filesystem;

// A driver in the test: capture nodes with the formats, sizes and row lengths a test gives them.
// Descriptors are eventfds that count ready buffers, so the camera's poll() works as on a device.
class FakeV4L2 : public V4L2Ops {
 public:
  struct Camera {
    std::string card = "Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV};
    int settledWidth = 0;  // 0: takes the size asked for
    int settledHeight = 0;
    size_t rowPadding = 0;
    bool busy = false;
    bool capture = true;
  };

  void add(const std::string& path, Camera camera) { cameras_[path] = camera; }

  int open(const std::string& path, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cameras_.find(path);
    if (it == cameras_.end()) {
      errno = ENOENT;
      return -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    State st;
    st.camera = &it->second;
    open_[fd] = std::move(st);
    return fd;
  }

  int close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
    return ::close(fd);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    State& s = open_.at(fd);
    const Camera& c = *s.camera;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::strncpy(reinterpret_cast<char*>(cap->card), c.card.c_str(), sizeof cap->card - 1);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), c.busInfo.c_str(),
                     sizeof cap->bus_info - 1);
        cap->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->device_caps =
            c.capture ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING : V4L2_CAP_META_CAPTURE;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->index >= c.formats.size())
          return errno = EINVAL, -1;
        d->pixelformat = c.formats[d->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
        if (std::find(c.formats.begin(), c.formats.end(), pix.pixelformat) == c.formats.end())
          pix.pixelformat = c.formats.front();
        if (c.settledWidth) {
          pix.width = uint32_t(c.settledWidth);
          pix.height = uint32_t(c.settledHeight);
        }
        const bool jpeg = pix.pixelformat == V4L2_PIX_FMT_MJPEG;
        const size_t bpp = pix.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 4;
        pix.bytesperline = jpeg ? 0 : uint32_t(pix.width * bpp + c.rowPadding);
        pix.sizeimage = jpeg ? pix.width * pix.height * 4 : pix.bytesperline * pix.height;
        s.format = pix;
        return 0;
      }
      case VIDIOC_S_PARM:
        return 0;
      case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (c.busy)
          return errno = EBUSY, -1;
        s.buffers.assign(req->count, std::vector<uint8_t>(s.format.sizeimage));
        s.queued.clear();
        s.done.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->length = uint32_t(s.buffers.at(b->index).size());
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF:
        s.queued.push_back(static_cast<v4l2_buffer*>(arg)->index);
        queuedChanged_.notify_all();
        return 0;
      case VIDIOC_DQBUF: {
        if (s.done.empty())
          return errno = EAGAIN, -1;
        *static_cast<v4l2_buffer*>(arg) = s.done.front();
        s.done.pop_front();
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
        return 0;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        s.streaming = request == VIDIOC_STREAMON;
        return 0;
    }
    return errno = ENOTTY, -1;
  }

  void* mmap(size_t, int fd, off_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.at(fd).buffers.at(size_t(offset / 4096)).data();
  }
  int munmap(void*, size_t) override { return 0; }

  // Fills the next buffer the camera has queued (waiting for one) with `fill`'s bytes and makes
  // it ready. `fill` gets the buffer and the negotiated format and answers the bytes used.
  bool produce(const std::function<size_t(uint8_t*, const v4l2_pix_format&)>& fill,
               int64_t timestampNs = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    State* s = nullptr;
    const bool ready = queuedChanged_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& [fd, st] : open_)
        if (st.streaming && !st.queued.empty())
          return s = &st, true;
      return false;
    });
    if (!ready)
      return false;
    const uint32_t index = s->queued.front();
    s->queued.pop_front();
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.bytesused = uint32_t(fill(s->buffers[index].data(), s->format));
    if (timestampNs) {
      b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
      b.timestamp.tv_sec = timestampNs / 1000000000LL;
      b.timestamp.tv_usec = (timestampNs % 1000000000LL) / 1000;
    }
    s->done.push_back(b);
    for (auto& [fd, st] : open_) {
      if (&st == s) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        break;
      }
    }
    return true;
  }

  // The mapped buffers of the streaming camera, to tell zero-copy frames from copies.
  bool isDriverMemory(const uint8_t* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [fd, st] : open_)
      for (auto& b : st.buffers)
        if (p >= b.data() && p < b.data() + b.size())
          return true;
    return false;
  }

 private:
  struct State {
    Camera* camera = nullptr;
    v4l2_pix_format format{};
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    std::deque<v4l2_buffer> done;
    bool streaming = false;
  };
  std::mutex mutex_;
  std::condition_variable queuedChanged_;
  std::map<std::string, Camera> cameras_;
  std::map<int, State> open_;
};

// What a frame handler saw: copies of the frames, and whether each came from driver memory.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<VideoFrame> frames;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<bool> zeroCopy;

  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= n; });
  }
};

class V4L2CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("v4l2-test-" + std::to_string(getpid()));
    fs::create_directories(folder_ / "v4l/by-id");
    ops_ = std::make_shared<FakeV4L2>();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string addNode(const std::string& node,
                      FakeV4L2::Camera camera,
                      const std::string& byId = "") {
    std::ofstream(folder_ / node) << "";
    ops_->add((folder_ / node).string(), camera);
    if (!byId.empty())
      fs::create_symlink("../../" + node, folder_ / "v4l/by-id" / byId);
    return byId.empty() ? camera.busInfo : byId;
  }

  std::shared_ptr<VideoCaptureDevice> start(const std::string& uid,
                                            const VideoCaptureRequest& request,
                                            Received* received) {
    V4L2CameraSystem system(folder_.string(), ops_);
    auto camera = system.deviceWithUniqueID(uid);
    std::string error;
    if (!camera || !camera->open(&error))
      return nullptr;
    auto ops = ops_;
    bool ok = camera->startCapture(
        request,
        [received, ops](const VideoFrame& f) {
          std::lock_guard<std::mutex> lock(received->mutex);
          received->frames.push_back(f);
          received->bytes.emplace_back(f.data, f.data + f.bytesPerRow * size_t(f.height));
          received->zeroCopy.push_back(ops->isDriverMemory(f.data));
          received->cv.notify_all();
        },
        &error);
    EXPECT_TRUE(ok) << error;
    return ok ? camera : nullptr;
  }

  fs::path folder_;
  std::shared_ptr<FakeV4L2> ops_;
};

TEST_F(V4L2CameraTest, ListsCaptureNodesByTheirById_NameElseBusInfo) {
  FakeV4L2::Camera logitech;
  logitech.card = "HD Webcam C270";
  addNode("video0", logitech, "usb-046d_HD_Webcam_C270_ABC-video-index0");
  FakeV4L2::Camera metadata;
  metadata.capture = false;
  addNode("video1", metadata);
  FakeV4L2::Camera plain;
  plain.card = "Integrated";
  plain.busInfo = "platform:vivid-000";
  addNode("video2", plain);

  V4L2CameraSystem system(folder_.string(), ops_);
  auto nodes = system.nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].uniqueID, "usb-046d_HD_Webcam_C270_ABC-video-index0");
  EXPECT_EQ(nodes[0].displayName, "HD Webcam C270");
  EXPECT_EQ(nodes[1].uniqueID, "platform:vivid-000");
  EXPECT_FALSE(system.deviceWithUniqueID("video1"));
  EXPECT_FALSE(system.deviceWithUniqueID((folder_ / "video0").string()));
  auto camera = system.deviceWithUniqueID("platform:vivid-000");
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->isConnected());
  EXPECT_FALSE(camera->isInUseByAnotherApplication());
  fs::remove(folder_ / "video2");
  EXPECT_FALSE(camera->isConnected());
}

TEST_F(V4L2CameraTest, ACameraStreamingForAnotherProgramIsInUse) {
  FakeV4L2::Camera busy;
  busy.busy = true;
  const std::string uid = addNode("video0", busy);
  V4L2CameraSystem system(folder_.string(), ops_);
  auto camera = system.deviceWithUniqueID(uid);
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->isInUseByAnotherApplication());
  std::string error;
  ASSERT_TRUE(camera->open(&error));
  EXPECT_FALSE(camera->startCapture(
      {640, 480, 20, {kPixelFormatARGB, kPixelFormatYUVS}}, [](const VideoFrame&) {}, &error));
  EXPECT_EQ(error, "The camera is in use");
}

size_t fillYuyv(uint8_t* p, const v4l2_pix_format& f) {
  // Y is the column (mod 256), Cb the row, Cr 128; padding bytes are junk.
  std::memset(p, 0xEE, f.sizeimage);
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      p[y * f.bytesperline + x * 2] = uint8_t(x);
      p[y * f.bytesperline + x * 2 + 1] = x % 2 ? 128 : uint8_t(y);
    }
  return f.sizeimage;
}

struct NegotiationCase {
  const char* name;
  std::vector<uint32_t> cameraFormats;
  int settledW, settledH;
  size_t padding;
  uint32_t expectedFormat;
  bool expectZeroCopy;
};

class V4L2NegotiationTest : public V4L2CameraTest,
                            public ::testing::WithParamInterface<NegotiationCase> {};

// Whatever the camera settles on, frames come out at 640 x 480, packed, in a requested layout.
TEST_P(V4L2NegotiationTest, DeliversTheRequestedSizePacked) {
  const NegotiationCase& c = GetParam();
  FakeV4L2::Camera camera;
  camera.formats = c.cameraFormats;
  camera.settledWidth = c.settledW;
  camera.settledHeight = c.settledH;
  camera.rowPadding = c.padding;
  const std::string uid = addNode("video0", camera);
  Received received;
  auto device = start(uid, {640, 480, 20, {kPixelFormatARGB, kPixelFormatYUVS}}, &received);
  ASSERT_TRUE(device);

  const bool jpeg = c.cameraFormats.front() == V4L2_PIX_FMT_MJPEG;
  ASSERT_TRUE(ops_->produce(
      [&](uint8_t* p, const v4l2_pix_format& f) -> size_t {
        if (!jpeg)
          return fillYuyv(p, f);
        // Left half red, right half blue.
        ArgbImage image(int(f.width), int(f.height));
        for (int y = 0; y < image.height; ++y)
          for (int x = 0; x < image.width; ++x) {
            uint8_t* px = image.row(y) + x * 4;
            px[0] = 255, px[1] = x < image.width / 2 ? 220 : 10, px[2] = 10,
            px[3] = x < image.width / 2 ? 10 : 220;
          }
        JpegData data = encodeJpeg(image, 90);
        std::memcpy(p, data->data(), data->size());
        return data->size();
      },
      123456000));
  ASSERT_TRUE(received.waitFor(1));
  device->stopCapture();

  const VideoFrame& f = received.frames[0];
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 480);
  EXPECT_EQ(f.pixelFormat, c.expectedFormat);
  EXPECT_EQ(f.presentationTime, 123456000);
  EXPECT_EQ(f.duration, 50000000);
  EXPECT_EQ(received.zeroCopy[0], c.expectZeroCopy);
  const std::vector<uint8_t>& bytes = received.bytes[0];
  if (f.pixelFormat == kPixelFormatYUVS) {
    ASSERT_EQ(f.bytesPerRow, 1280u);
    const int camW = c.settledW ? c.settledW : 640;
    const int camH = c.settledH ? c.settledH : 480;
    for (int y : {0, 1, 239, 479})
      for (int x : {0, 1, 2, 320, 638, 639}) {
        const int sx = (2 * x + 1) * camW / 1280;
        const int sy = (2 * y + 1) * camH / 960;
        ASSERT_EQ(bytes[y * 1280 + x * 2], uint8_t(sx)) << x << "," << y;
        if (x % 2 == 0) {
          ASSERT_EQ(bytes[y * 1280 + x * 2 + 1], uint8_t(sy)) << x << "," << y;
        }
      }
  } else {
    ASSERT_EQ(f.bytesPerRow, 2560u);
    const uint8_t* left = bytes.data() + 240 * 2560 + 100 * 4;
    const uint8_t* right = bytes.data() + 240 * 2560 + 540 * 4;
    EXPECT_EQ(left[0], 255);
    EXPECT_NEAR(left[1], 220, 10);
    EXPECT_NEAR(right[3], 220, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats,
    V4L2NegotiationTest,
    ::testing::Values(
        NegotiationCase{"Yuyv",
                        {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG},
                        0,
                        0,
                        0,
                        kPixelFormatYUVS,
                        true},
        NegotiationCase{"MjpegOnly", {V4L2_PIX_FMT_MJPEG}, 0, 0, 0, kPixelFormatARGB, false},
        NegotiationCase{"MjpegSettles1280x720",
                        {V4L2_PIX_FMT_MJPEG},
                        1280,
                        720,
                        0,
                        kPixelFormatARGB,
                        false},
        NegotiationCase{"YuyvSettles1280x720",
                        {V4L2_PIX_FMT_YUYV},
                        1280,
                        720,
                        0,
                        kPixelFormatYUVS,
                        false},
        NegotiationCase{"PaddedRows", {V4L2_PIX_FMT_YUYV}, 0, 0, 128, kPixelFormatYUVS, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(V4L2CameraTest, YuyvCameraAskedForArgbOnlyIsConverted) {
  const std::string uid = addNode("video0", FakeV4L2::Camera{});
  Received received;
  auto device = start(uid, {640, 480, 20, {kPixelFormatARGB}}, &received);
  ASSERT_TRUE(device);
  ASSERT_TRUE(ops_->produce([](uint8_t* p, const v4l2_pix_format& f) {
    std::memset(p, 0, f.sizeimage);
    for (size_t i = 0; i < f.sizeimage; i += 2)
      p[i] = 235, p[i + 1] = 128;
    return size_t(f.sizeimage);
  }));
  ASSERT_TRUE(received.waitFor(1));
  device->stopCapture();
  EXPECT_EQ(received.frames[0].pixelFormat, kPixelFormatARGB);
  EXPECT_EQ(received.bytes[0][1000 * 4 + 1], 255);  // white
}

TEST_F(V4L2CameraTest, StopReturnsWhileTheCameraIsIdle) {
  const std::string uid = addNode("video0", FakeV4L2::Camera{});
  Received received;
  auto device = start(uid, {640, 480, 20, {kPixelFormatYUVS}}, &received);
  ASSERT_TRUE(device);
  device->stopCapture();
  device->close();
  EXPECT_TRUE(received.frames.empty());
}

}  // namespace
}  // namespace tollan
