// The cost of a still from a captured frame: a 640 x 480 YUYV frame to the JPEG image and its
// 100 x 100 thumbnail, as the unit makes them for an alert, against one bare TurboJPEG
// compression of the same frame (already in ARGB) in the same run. Goal: ratio <= 1.3.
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
  const std::vector<uint8_t> frame = yuyvFrame();
  tollan::ImageRef argb = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
  double bare = 0, still = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    unsigned char* buffer = out.data();
    unsigned long size = out.size();
    tjCompress2(tj, argb->pixels.data(), kW, kW * 4, kH, TJPF_ARGB, &buffer, &size, TJSAMP_420, 65,
                TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
    auto t1 = std::chrono::steady_clock::now();
    tollan::ImageRef image = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
    SNData jpeg = SNSurveillanceUnit::dataFromImage(image, false);
    SNData thumb = SNSurveillanceUnit::dataFromImage(image, true);
    benchmark::DoNotOptimize(jpeg);
    benchmark::DoNotOptimize(thumb);
    auto t2 = std::chrono::steady_clock::now();
    bare += std::chrono::duration<double>(t1 - t0).count();
    still += std::chrono::duration<double>(t2 - t1).count();
  }
  tjDestroy(tj);
  const double n = double(state.iterations());
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["still_us"] = still / n * 1e6;
  state.counters["ratio"] = still / bare;
}
BENCHMARK(BM_StillAgainstBareCompression)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
namespace {
void BM_Convert(benchmark::State& state) {
  const std::vector<uint8_t> frame = yuyvFrame();
  for (auto _ : state)
    benchmark::DoNotOptimize(PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH));
}
BENCHMARK(BM_Convert);
void BM_Thumb(benchmark::State& state) {
  const std::vector<uint8_t> frame = yuyvFrame();
  auto img = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
  for (auto _ : state)
    benchmark::DoNotOptimize(tollan::aspectFillThumbnail(*img, 100));
}
BENCHMARK(BM_Thumb);
void BM_Full(benchmark::State& state) {
  const std::vector<uint8_t> frame = yuyvFrame();
  auto img = PXCapturerQT::imageFromFrame(frame.data(), PXCaptureYUVS, kW, kH);
  for (auto _ : state)
    benchmark::DoNotOptimize(SNSurveillanceUnit::dataFromImage(img, false));
}
BENCHMARK(BM_Full);
}  // namespace
