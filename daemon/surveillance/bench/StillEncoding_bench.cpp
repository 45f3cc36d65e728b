// The cost of a still from a captured frame: a 640 x 480 YUYV frame to the JPEG image and its
// 100 x 100 thumbnail, as the unit makes them for an alert, against one bare TurboJPEG
// compression of the same frame (already in ARGB) in the same run. Goal: ratio <= 1.3.
// The still's parts are counted too: taking the frame as an image, its JPEG, its thumbnail.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "daemon/surveillance/PXCapturerQT.h"
#include "daemon/surveillance/SNSurveillanceUnit.h"

namespace {

constexpr int kW = 640, kH = 480;

// A textured frame: smooth gradients with fine detail, as a camera sees a room.
std::vector<uint8_t> yuyvFrame() {
  std::vector<uint8_t> frame(size_t(kW) * kH * 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = frame.data() + (size_t(y) * kW + x) * 2;
      p[0] = uint8_t(60 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + ((x * 7 + y * 13) % 23));
      p[1] = uint8_t(x % 2 ? 128 + 20 * std::sin(y * 0.02) : 128 + 20 * std::cos(x * 0.03));
    }
  return frame;
}

void BM_StillAgainstBareCompression(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint8_t> frame = yuyvFrame();
  // The baseline compresses the same picture as ARGB, the codec's own colour conversion included.
  tollan::ImageRef argb = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
  std::vector<uint8_t> argbPixels(argb->data(), argb->data() + argb->size());
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
  double bare = 0, image = 0, jpeg = 0, thumbnail = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    unsigned char* buffer = out.data();
    unsigned long size = out.size();
    tjCompress2(tj, argbPixels.data(), kW, kW * 4, kH, TJPF_ARGB, &buffer, &size, TJSAMP_420, 65,
                TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
    auto t1 = Clock::now();
    tollan::ImageRef still = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
    auto t2 = Clock::now();
    SNData data = SNSurveillanceUnit::dataFromImage(still, false);
    auto t3 = Clock::now();
    SNData thumb = SNSurveillanceUnit::dataFromImage(still, true);
    auto t4 = Clock::now();
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(thumb);
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    bare += seconds(t1 - t0);
    image += seconds(t2 - t1);
    jpeg += seconds(t3 - t2);
    thumbnail += seconds(t4 - t3);
  }
  tjDestroy(tj);
  const double n = double(state.iterations());
  const double still = image + jpeg + thumbnail;
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["image_us"] = image / n * 1e6;
  state.counters["jpeg_us"] = jpeg / n * 1e6;
  state.counters["thumb_us"] = thumbnail / n * 1e6;
  state.counters["still_us"] = still / n * 1e6;
  state.counters["ratio"] = still / bare;
}
BENCHMARK(BM_StillAgainstBareCompression)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
