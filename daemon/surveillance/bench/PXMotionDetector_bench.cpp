// Speed of the motion engine's per-frame work and of the face check, against baselines measured
// in the same run: a plain scalar version of each step compiled here (this file is built without
// auto-vectorisation, the library with it), a plain `__restrict` Horn-Schunck loop left to the
// compiler's vectoriser, OpenCV's DIS optical flow (ULTRAFAST), reading one camera frame from
// memory with the cache flushed (the floor under any frame), and the face check as it was (at
// full size, through the cascade's own multi-scale search, and the same face sizes as now through
// OpenCV's classifier instead of our own evaluator). The summary at the end gives the
// minimum and median of each case over the repetitions and each case as a ratio to its baseline.
// Run it on one core:
//   taskset -c 3 daemon_surveillance_bench --benchmark_repetitions=7
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "daemon/surveillance/bench/Baselines.h"
#include "platform/face/FaceDetector.h"
#include "platform/face/testing/DrawnFace.h"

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

// ---- Cold frames ------------------------------------------------------------------------------

// A camera frame arrives from the capture device by DMA, so it is not in any cache: each frame
// case flushes its frame before the timed part.
void flush(const std::vector<uint8_t>& frame) {
  for (size_t i = 0; i < frame.size(); i += 64)
    _mm_clflush(frame.data() + i);
  _mm_mfence();
}

template <typename F>
void timeCold(benchmark::State& state, const std::vector<uint8_t>& frame, F&& work) {
  flush(frame);
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

__attribute__((target("avx2"))) uint64_t readWide(const uint8_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (size_t i = 0; i + 128 <= n; i += 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 3));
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

// The floor: one frame read from memory once, with the widest loads, cache flushed.
void BM_ReadFrameCold(benchmark::State& state) {
  const auto& frames = stillFrames();
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ % kFrames];
    timeCold(state, f, [&] { benchmark::DoNotOptimize(readWide(f.data(), f.size())); });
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
    const auto& f = frames[i++ % cycle];
    auto frame = [&] {
      detector.capturerDidCaptureFrame(nullptr, f.data(), PXCaptureYUVS, kW, kH);
    };
    if (cycle == 2) {
      frame();
    } else {
      timeCold(state, f, frame);
    }
    clock.advance(seconds(0.05));
    open += detector.opticalFlowData()->flowFrameCount > 0;
  }
  setFrameCounters(state, allocations.load() - before, open);
}
// YUYV in, decision out, the frame cold.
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

// Two consecutive analysis frames of the moving scene, as ARGB and as grey.
struct FlowPair {
  std::vector<uint8_t> previousArgb, currentArgb, previousGrey, currentGrey;
  FlowPair() {
    ReferenceDetector ref;
    const auto& frames = movingFrames();
    ref.gate(frames[0].data());
    ref.gate(frames[1].data());
    previousArgb.assign(kSW * kSH * 4, 255);
    currentArgb = previousArgb;
    for (int i = 0; i < kSW * kSH; ++i)
      for (int k = 1; k < 4; ++k) {
        previousArgb[4 * i + k] = ref.previous[i];
        currentArgb[4 * i + k] = ref.current[i];
      }
    previousGrey = ref.previous;
    currentGrey = ref.current;
  }
};

void BM_OpticalFlow_Restrict(benchmark::State& state) {
  FlowPair pair;
  bench::RestrictHornSchunck flow(kSW, kSH);
  std::vector<uint8_t> out(kSW * kSH * 4);
  for (auto _ : state) {
    flow.render(pair.previousArgb.data(), pair.currentArgb.data(), 0.1f, 15, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_OpticalFlow_DISUltrafast(benchmark::State& state) {
  FlowPair pair;
  bench::DisUltrafast flow(kSW, kSH);
  for (auto _ : state) {
    flow.calc(pair.previousGrey.data(), pair.currentGrey.data());
    benchmark::ClobberMemory();
  }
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
    const auto& f = frames[i++ % kFrames];
    timeCold(state, f,
             [&] { detector.capturerDidCaptureFrame(nullptr, f.data(), PXCaptureYUVS, kW, kH); });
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

// ---- Face check on a camera still ---------------------------------------------------------------

// Stills as the unit takes them from a YUYV frame: a watched room without anybody, and a face.
ImageRef stillOf(const std::vector<uint8_t>& yuyv) {
  ArgbImage::Pixels pixels(yuyv.begin(), yuyv.end());
  return std::make_shared<const ArgbImage>(kW, kH, std::move(pixels), &PXConvert_YUVS_to_ARGB8888);
}
ImageRef roomStill() {
  return stillOf(sceneFrame(40, 3));
}
ImageRef faceStill() {
  return stillOf(testing::yuyvFromGrey(testing::drawnFaceGrey(kW, kH, 220)));
}

// Runs `check` once an iteration; a wrong answer fails the benchmark.
template <typename Check>
void countFaces(benchmark::State& state, bool face, Check check) {
  long found = 0;
  for (auto _ : state)
    found += check();
  if (found != (face ? state.iterations() : 0))
    state.SkipWithError("the face check gave the wrong answer");
}
void faceCheck(benchmark::State& state, const ImageRef& still, bool face) {
  FaceDetector detector;
  countFaces(state, face, [&] {
    detector.setImage(still);
    return detector.hasFaceWithMinimumSize(0.1f);
  });
}
void faceCheckReference(benchmark::State& state, const ImageRef& still, bool face) {
  bench::FullSizeFaceCheck detector;
  countFaces(state, face,
             [&] { return detector.hasFace(still->data(), still->width, still->height, 0.1f); });
}
void faceCheckMultiScale(benchmark::State& state, const ImageRef& still, bool face) {
  bench::MultiScaleFaceCheck detector;
  countFaces(state, face,
             [&] { return detector.hasFace(still->yuyv(), still->width, still->height, 0.1f); });
}
void faceCheckOpenCvLevels(benchmark::State& state, const ImageRef& still, bool face) {
  bench::OpenCvLevelsFaceCheck detector;
  countFaces(state, face,
             [&] { return detector.hasFace(still->yuyv(), still->width, still->height, 0.1f); });
}
void BM_FaceCheckRoom(benchmark::State& state) {
  faceCheck(state, roomStill(), false);
}
void BM_FaceCheckRoom_Reference(benchmark::State& state) {
  faceCheckReference(state, roomStill(), false);
}
void BM_FaceCheckRoom_MultiScale(benchmark::State& state) {
  faceCheckMultiScale(state, roomStill(), false);
}
void BM_FaceCheckRoom_OpenCvLevels(benchmark::State& state) {
  faceCheckOpenCvLevels(state, roomStill(), false);
}
void BM_FaceCheckFace_OpenCvLevels(benchmark::State& state) {
  faceCheckOpenCvLevels(state, faceStill(), true);
}
void BM_FaceCheckFace(benchmark::State& state) {
  faceCheck(state, faceStill(), true);
}
void BM_FaceCheckFace_Reference(benchmark::State& state) {
  faceCheckReference(state, faceStill(), true);
}
void BM_FaceCheckFace_MultiScale(benchmark::State& state) {
  faceCheckMultiScale(state, faceStill(), true);
}

BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFrameCold)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_GateClosed_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosed)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_GateClosedCached_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateClosedCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow_Restrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpticalFlow_DISUltrafast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateOpen_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateOpen)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_YUVSToARGB_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YUVSToARGB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FaceCheckRoom_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckRoom_MultiScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckRoom_OpenCvLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckRoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckFace_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckFace_MultiScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckFace_OpenCvLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceCheckFace)->Unit(benchmark::kMillisecond);

// After the usual table: the minimum and median of each case over the repetitions, each case
// as a ratio to its "_Reference" (scalar or former) baseline, and the goals as ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime() *
                                                     toMicroseconds(run.time_unit));
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper case over %s (us):  min  median\n", "the repetitions");
    for (auto& [name, all] : times_) {
      std::sort(all.begin(), all.end());
      std::printf("  %-30s %10.1f %10.1f\n", name.c_str() + 3, all.front(), median(name));
    }
    std::printf("\nratio to the baseline (median / median, min / min; lower is faster):\n");
    for (const auto& [name, all] : times_) {
      auto base = times_.find(name + "_Reference");
      if (base != times_.end())
        ratio(name.substr(3), name, base->first);
    }
    std::printf("\ngoals:\n");
    ratio("flow / restrict loop (<= 0.6)", "BM_OpticalFlow", "BM_OpticalFlow_Restrict");
    ratio("flow / DIS ULTRAFAST (< 1)", "BM_OpticalFlow", "BM_OpticalFlow_DISUltrafast");
    ratio("gate closed / cold read (<= 2.5)", "BM_GateClosed", "BM_ReadFrameCold");
    if (has("BM_GateOpen") && has("BM_GateClosed") && has("BM_OpticalFlow")) {
      const double medianSum = median("BM_GateClosed") + median("BM_OpticalFlow");
      const double minSum = times_["BM_GateClosed"].front() + times_["BM_OpticalFlow"].front();
      std::printf("  %-40s %8.1f / %8.1f = %.2f   min %.2f\n",
                  "gate open / (closed + flow) (<= 1.5)", median("BM_GateOpen"), medianSum,
                  median("BM_GateOpen") / medianSum, times_["BM_GateOpen"].front() / minSum);
    }
    ratio("face check, room (< 5 ms) / OpenCV levels", "BM_FaceCheckRoom",
          "BM_FaceCheckRoom_OpenCvLevels");
    ratio("face check, face (< 5 ms) / OpenCV levels", "BM_FaceCheckFace",
          "BM_FaceCheckFace_OpenCvLevels");
    ratio("face check, room / full size", "BM_FaceCheckRoom", "BM_FaceCheckRoom_Reference");
    ratio("face check, face / full size", "BM_FaceCheckFace", "BM_FaceCheckFace_Reference");
    ratio("face check, room / multi-scale search", "BM_FaceCheckRoom",
          "BM_FaceCheckRoom_MultiScale");
    ratio("face check, face / multi-scale search", "BM_FaceCheckFace",
          "BM_FaceCheckFace_MultiScale");
  }

 private:
  static double toMicroseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1e3;
      case benchmark::kSecond:
        return 1e6;
      default:
        return 1.0;
    }
  }
  bool has(const std::string& name) const { return times_.count(name) > 0; }
  double median(const std::string& name) {
    auto& all = times_[name];
    std::sort(all.begin(), all.end());
    const size_t n = all.size();
    return n % 2 ? all[n / 2] : 0.5 * (all[n / 2 - 1] + all[n / 2]);
  }
  void ratio(const std::string& label, const std::string& name, const std::string& base) {
    if (!has(name) || !has(base))
      return;
    const double m = median(name), b = median(base);
    std::printf("  %-40s %8.1f / %8.1f = %.2f   min %.2f\n", label.c_str(), m, b, m / b,
                times_[name].front() / times_[base].front());
  }

  std::map<std::string, std::vector<double>> times_;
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
