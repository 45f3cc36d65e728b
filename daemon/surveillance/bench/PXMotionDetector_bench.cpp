// Speed of the motion engine's per-frame work, each case against a plain scalar version of the
// same step compiled here (this file is built without auto-vectorisation, the library with it).
// The summary at the end gives each case as a ratio to its baseline from the same run, and the
// detector cases count heap allocations per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "daemon/surveillance/PXConvert.h"
#include "daemon/surveillance/PXMotionDetector.h"
#include "daemon/surveillance/SNOpticalFlowFilter.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace tollan {
namespace {

constexpr int kW = 640, kH = 480, kSW = 128, kSH = 96;
constexpr int kFrames = 64;  // distinct frames in a cycle: 39 MB, more than the last-level cache

// ---- Scene ------------------------------------------------------------------------------------

uint32_t rng = 2463534242u;
uint32_t nextRandom() {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}

std::vector<uint8_t> sceneFrame(int blockX, int noise) {
  std::vector<uint8_t> f(kW * kH * 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int v = static_cast<int>(110 + 40 * std::sin(0.045 * x + 0.02 * y) +
                               30 * std::cos(0.035 * y - 0.015 * x));
      if (blockX >= 0 && x >= blockX && x < blockX + 200 && y >= 140 && y < 340)
        v = static_cast<int>(128 + 90 * std::sin(0.09 * (x - blockX)) * std::cos(0.07 * (y - 140)));
      v += static_cast<int>(nextRandom() % (2 * noise + 1)) - noise;
      f[2 * (y * kW + x)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      f[2 * (y * kW + x) + 1] = 128;
    }
  return f;
}

const std::vector<std::vector<uint8_t>>& stillFrames() {
  static const auto frames = [] {
    std::vector<std::vector<uint8_t>> v;
    for (int i = 0; i < kFrames; ++i)
      v.push_back(sceneFrame(-1, 3));
    return v;
  }();
  return frames;
}

const std::vector<std::vector<uint8_t>>& movingFrames() {
  static const auto frames = [] {
    std::vector<std::vector<uint8_t>> v;
    for (int i = 0; i < kFrames; ++i)
      v.push_back(sceneFrame(20 + 6 * i, 3));
    return v;
  }();
  return frames;
}

// ---- Scalar baseline of the same steps ---------------------------------------------------------

struct ReferenceDetector {
  std::vector<uint8_t> grey = std::vector<uint8_t>(kW * kH);
  std::vector<uint8_t> previous = std::vector<uint8_t>(kSW * kSH), current = previous,
                       integrated = previous;
  std::vector<uint8_t> currentImage = std::vector<uint8_t>(kSW * kSH * 4),
                       previousImage = currentImage, render = currentImage;
  std::vector<std::vector<uint8_t>> flowX = std::vector<std::vector<uint8_t>>(12, previous),
                                    flowY = flowX;
  std::vector<uint8_t> px = previous, nx = previous, py = previous, ny = previous;
  std::vector<float> e1 = std::vector<float>(kSW * kSH), e2 = e1, e3 = e1, u1 = e1, u2 = e1,
                     n1 = e1, n2 = e1;
  float samples[10] = {}, mean = 0, deviation = 0;
  int sampleIndex = 0, sampleCount = 0, slot = 0;
  float amount = 0;

  bool gate(const uint8_t* frame) {
    for (int i = 0; i < kW * kH; ++i)
      grey[i] = frame[2 * i];
    for (int oy = 0; oy < kSH; ++oy)
      for (int ox = 0; ox < kSW; ++ox) {
        int sum = 0;
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 5; ++x)
            sum += grey[(oy * 5 + y) * kW + ox * 5 + x];
        previous[oy * kSW + ox] = static_cast<uint8_t>((sum + 12) / 25);
      }
    previous.swap(current);
    float total = 0;
    for (int i = 0; i < kSW * kSH; ++i) {
      const int a = previous[i], b = current[i];
      const float acc =
          integrated[i] * 0.6f + std::abs(b - a) / (std::max(a, b) + 25.5f) * 255 * 0.4f;
      integrated[i] = acc > 15 ? static_cast<uint8_t>(acc) : 0;
      total += acc;
    }
    const float d = total / (kSW * kSH);
    const bool significant =
        sampleCount >= 10 && (deviation > 0.1 * mean || d > mean + 5 * deviation);
    float sum = 0;
    for (float s : samples)
      sum += s;
    mean = sum / 10;
    float sq = 0;
    for (float s : samples)
      sq += (mean - s) * (mean - s);
    deviation = std::sqrt(sq / 10);
    samples[sampleIndex] = d;
    sampleIndex = (sampleIndex + 1) % 10;
    ++sampleCount;
    return significant;
  }

  static float at(const std::vector<float>& p, int r, int c) {
    return (r < 0 || r >= kSH || c < 0 || c >= kSW) ? 0.0f : p[r * kSW + c];
  }

  void flow(const uint8_t* prevArgb, const uint8_t* curArgb, uint8_t* out) {
    auto b = [](const uint8_t* img, int r, int c) {
      return (r < 0 || r >= kSH || c < 0 || c >= kSW) ? 0.0f : img[(r * kSW + c) * 4 + 1] / 255.0f;
    };
    for (int r = 0; r < kSH; ++r)
      for (int c = 0; c < kSW; ++c) {
        float s1 = 0, s2 = 0, s3 = 0;
        for (const uint8_t* f : {prevArgb, curArgb}) {
          s1 += b(f, r - 1, c) - b(f, r, c) + b(f, r - 1, c + 1) - b(f, r, c + 1);
          s2 += b(f, r, c + 1) - b(f, r, c) + b(f, r - 1, c + 1) - b(f, r - 1, c);
        }
        for (int dr = 0; dr <= 1; ++dr)
          for (int dc = 0; dc <= 1; ++dc)
            s3 += b(curArgb, r - dr, c + dc) - b(prevArgb, r - dr, c + dc);
        e1[r * kSW + c] = 0.25f * s1;
        e2[r * kSW + c] = 0.25f * s2;
        e3[r * kSW + c] = 0.25f * s3;
      }
    std::fill(u1.begin(), u1.end(), 0.0f);
    std::fill(u2.begin(), u2.end(), 0.0f);
    for (int i = 0; i < 15; ++i) {
      for (int r = 0; r < kSH; ++r)
        for (int c = 0; c < kSW; ++c) {
          const float b1 =
              (at(u1, r, c - 1) + at(u1, r, c + 1) + at(u1, r - 1, c) + at(u1, r + 1, c)) / 6 +
              (at(u1, r - 1, c - 1) + at(u1, r - 1, c + 1) + at(u1, r + 1, c - 1) +
               at(u1, r + 1, c + 1)) /
                  12;
          const float b2 =
              (at(u2, r, c - 1) + at(u2, r, c + 1) + at(u2, r - 1, c) + at(u2, r + 1, c)) / 6 +
              (at(u2, r - 1, c - 1) + at(u2, r - 1, c + 1) + at(u2, r + 1, c - 1) +
               at(u2, r + 1, c + 1)) /
                  12;
          const int j = r * kSW + c;
          const float a =
              (e1[j] * b1 + e2[j] * b2 + e3[j]) / (0.01f + e1[j] * e1[j] + e2[j] * e2[j]);
          n1[j] = b1 - e1[j] * a;
          n2[j] = b2 - e2[j] * a;
        }
      u1.swap(n1);
      u2.swap(n2);
    }
    for (int j = 0; j < kSW * kSH; ++j) {
      out[4 * j] = 255;
      out[4 * j + 1] =
          static_cast<uint8_t>(std::clamp(std::floor(127.5f + 8 * u1[j]), 0.0f, 255.0f));
      out[4 * j + 2] =
          static_cast<uint8_t>(std::clamp(std::floor(127.5f + 8 * u2[j]), 0.0f, 255.0f));
      out[4 * j + 3] = 255;
    }
  }

  void trajectories() {
    std::fill(px.begin(), px.end(), 0);
    std::fill(nx.begin(), nx.end(), 0);
    std::fill(py.begin(), py.end(), 0);
    std::fill(ny.begin(), ny.end(), 0);
    int moving = 0;
    for (int y0 = 0; y0 < kSH; ++y0)
      for (int x0 = 0; x0 < kSW; ++x0) {
        int x = x0, y = y0, s = slot;
        const int i0 = y0 * kSW + x0;
        for (int step = 0; step < 12; ++step) {
          if (x < 0 || x >= kSW || y < 0 || y >= kSH)
            continue;
          const int a = flowX[s][y * kSW + x], b = flowY[s][y * kSW + x];
          if (step == 0 && a == 127 && b == 127)
            break;
          px[i0] += a > 127;
          nx[i0] += a < 127;
          py[i0] += b > 127;
          ny[i0] += b < 127;
          s = (s + 11) % 12;
          x -= (a - 127) >> 3;
          y -= (b - 127) >> 3;
        }
        moving += px[i0] > 9 || nx[i0] > 9 || py[i0] > 9 || ny[i0] > 9;
      }
    amount = static_cast<float>(moving) / (kSW * kSH);
  }

  void openFrame() {
    for (int i = 0; i < kSW * kSH; ++i) {
      currentImage[4 * i] = 255;
      currentImage[4 * i + 1] = currentImage[4 * i + 2] = currentImage[4 * i + 3] = current[i];
    }
    if (std::memcmp(currentImage.data(), previousImage.data(), currentImage.size()) != 0) {
      flow(previousImage.data(), currentImage.data(), render.data());
      for (int i = 0; i < kSW * kSH; ++i) {
        flowX[slot][i] = render[4 * i + 1];
        flowY[slot][i] = render[4 * i + 2];
      }
    }
    trajectories();
    slot = (slot + 1) % 12;
    currentImage.swap(previousImage);
  }
};

// ---- Cases -------------------------------------------------------------------------------------

void setFrameCounters(benchmark::State& state, long allocs, long open) {
  state.counters["allocs/frame"] = static_cast<double>(allocs) / state.iterations();
  state.counters["gateOpen"] = static_cast<double>(open) / state.iterations();
}

// The floor under a frame from memory: one scalar pass of 8-byte reads over 614 KB.
void BM_ReadFrame(benchmark::State& state) {
  const auto& frames = stillFrames();
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ % kFrames];
    uint64_t acc[4] = {};
    for (size_t k = 0; k + 32 <= f.size(); k += 32)
      for (int j = 0; j < 4; ++j) {
        uint64_t v;
        std::memcpy(&v, f.data() + k + 8 * j, 8);
        acc[j] ^= v;
      }
    benchmark::DoNotOptimize(acc[0] ^ acc[1] ^ acc[2] ^ acc[3]);
  }
}

void BM_GateClosed_Reference(benchmark::State& state) {
  ReferenceDetector ref;
  const auto& frames = stillFrames();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref.gate(frames[i++ % kFrames].data()));
  }
}

// Two frames that stay in the cache: the compute part of the closed gate alone.
void BM_GateClosedCached_Reference(benchmark::State& state) {
  ReferenceDetector ref;
  const auto& frames = stillFrames();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref.gate(frames[i++ % 2].data()));
  }
}

void gateClosed(benchmark::State& state, size_t cycle) {
  VirtualClock clock;
  PXMotionDetector detector(0.5f, clock);
  detector.setWidth(kSW, kSH);
  const auto& frames = stillFrames();
  // Past the warm-up and the opening at frame 70.
  for (int n = 0; n < 200; ++n) {
    detector.capturerDidCaptureFrame(nullptr, const_cast<uint8_t*>(frames[n % kFrames].data()),
                                     PXCaptureYUVS, kW, kH);
    clock.advance(seconds(0.05));
  }
  size_t i = 0;
  long open = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    detector.capturerDidCaptureFrame(nullptr, const_cast<uint8_t*>(frames[i++ % cycle].data()),
                                     PXCaptureYUVS, kW, kH);
    clock.advance(seconds(0.05));
    open += detector.opticalFlowData()->flowFrameCount > 0;
  }
  setFrameCounters(state, allocations.load() - before, open);
}
void BM_GateClosed(benchmark::State& state) {
  gateClosed(state, kFrames);
}
void BM_GateClosedCached(benchmark::State& state) {
  gateClosed(state, 2);
}

void BM_OpticalFlow_Reference(benchmark::State& state) {
  ReferenceDetector ref;
  const auto& frames = movingFrames();
  PXMotionDetector detector(0.5f);
  detector.setWidth(kSW, kSH);
  std::vector<uint8_t> a(kSW * kSH * 4), b(a.size()), out(a.size());
  ref.gate(frames[0].data());
  ref.gate(frames[1].data());
  for (int i = 0; i < kSW * kSH; ++i) {
    a[4 * i + 1] = ref.previous[i];
    b[4 * i + 1] = ref.current[i];
  }
  for (auto _ : state) {
    ref.flow(a.data(), b.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_OpticalFlow(benchmark::State& state) {
  ReferenceDetector ref;
  const auto& frames = movingFrames();
  std::vector<uint8_t> a(kSW * kSH * 4), b(a.size()), out(a.size());
  ref.gate(frames[0].data());
  ref.gate(frames[1].data());
  for (int i = 0; i < kSW * kSH; ++i) {
    a[4 * i + 1] = ref.previous[i];
    b[4 * i + 1] = ref.current[i];
  }
  SNOpticalFlowFilter::initialize();
  auto filter = SNFilter::filterWithName("SNOpticalFlowFilter");
  auto render = [&] {
    filter->setValue("previousInputImage", SNImage{a.data(), kSW, kSH, kSW * 4});
    filter->setValue("inputImage", SNImage{b.data(), kSW, kSH, kSW * 4});
    filter->setValue("inputAlpha", 0.1f);
    filter->setValue("inputIterationCount", 15);
    filter->outputImage().render(out.data(), kSW, kSH, kSW * 4);
  };
  render();  // the first render of a size makes the planes
  const long before = allocations.load();
  for (auto _ : state) {
    render();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/frame"] =
      static_cast<double>(allocations.load() - before) / state.iterations();
}

void BM_GateOpen_Reference(benchmark::State& state) {
  ReferenceDetector ref;
  const auto& frames = movingFrames();
  size_t i = 0;
  for (auto _ : state) {
    ref.gate(frames[i++ % kFrames].data());
    ref.openFrame();
    benchmark::DoNotOptimize(ref.amount);
  }
}

void BM_GateOpen(benchmark::State& state) {
  VirtualClock clock;
  PXMotionDetector detector(0.5f, clock);
  detector.setWidth(kSW, kSH);
  const auto& frames = movingFrames();
  for (int n = 0; n < 100; ++n) {
    detector.capturerDidCaptureFrame(nullptr, const_cast<uint8_t*>(frames[n % kFrames].data()),
                                     PXCaptureYUVS, kW, kH);
    clock.advance(seconds(0.05));
  }
  size_t i = 100;
  long open = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    detector.capturerDidCaptureFrame(nullptr, const_cast<uint8_t*>(frames[i++ % kFrames].data()),
                                     PXCaptureYUVS, kW, kH);
    // Keep the gate open whatever the scene does: the case measures the open path.
    clock.advance(seconds(0.0));
    open += detector.opticalFlowData()->flowFrameCount > 0;
  }
  setFrameCounters(state, allocations.load() - before, open);
  state.counters["motion"] = detector.motionAmount();
}

void BM_YUVSToARGB_Reference(benchmark::State& state) {
  const auto& frames = stillFrames();
  std::vector<uint8_t> out(kW * kH * 4);
  for (auto _ : state) {
    const uint8_t* s = frames[0].data();
    for (int p = 0; p < kW * kH / 2; ++p)
      for (int k = 0; k < 2; ++k) {
        const int y = s[4 * p + 2 * k], cb = s[4 * p + 1] - 128, cr = s[4 * p + 3] - 128;
        uint8_t* d = &out[(2 * p + k) * 4];
        d[0] = 255;
        d[1] = static_cast<uint8_t>(std::clamp((298 * y + 409 * cr - 4640) >> 8, 0, 255));
        d[2] =
            static_cast<uint8_t>(std::clamp((298 * y - 100 * cb - 208 * cr - 4640) >> 8, 0, 255));
        d[3] = static_cast<uint8_t>(std::clamp((298 * y + 516 * cb - 4640) >> 8, 0, 255));
      }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_YUVSToARGB(benchmark::State& state) {
  const auto& frames = stillFrames();
  std::vector<uint8_t> out(kW * kH * 4);
  for (auto _ : state) {
    PXConvert_YUVS_to_ARGB8888(frames[0].data(), out.data(), kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosed_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosedCached_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosedCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateOpen_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YUVSToARGB_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YUVSToARGB)->Unit(benchmark::kMicrosecond);

// Prints each case as a ratio to its "_Reference" baseline after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the scalar baseline of the same step (lower is faster):\n");
    for (const auto& [name, time] : times_) {
      auto base = times_.find(name + "_Reference");
      if (base != times_.end())
        std::printf("  %-18s %9.1f us  vs %9.1f us  = %.3f\n", name.c_str() + 3, time, base->second,
                    time / base->second);
    }
    auto read = times_.find("BM_ReadFrame");
    auto closed = times_.find("BM_GateClosed");
    if (read != times_.end() && closed != times_.end())
      std::printf("  GateClosed / ReadFrame = %.2f (reading the frame from memory: %.1f us)\n",
                  closed->second / read->second, read->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace tollan

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tollan::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
