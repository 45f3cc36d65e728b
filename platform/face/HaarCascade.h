// Our own evaluator of a boosted Haar cascade in OpenCV's XML form (stumps over upright
// rectangle features, as in Debian's frontal-face cascade), for the face detector's one question
// per still. It scans every window of the cascade's size at even positions of one grey picture
// and gives the windows that pass all stages; the face detector scales the picture per face size
// and groups the windows.
//
//   std::string why;
//   auto cascade = HaarCascade::load(kFrontalFaceCascadePath, &why);   // null: not this kind
//   cascade->scan(grey, width, height, stride, windows);
//
// Each window is judged on its own contrast, as the cascade was trained: its feature sums are
// weighed against the thresholds scaled by the deviation of its inner pixels. Eight neighbouring
// windows go through the stages together, until none of them is left, where the processor has
// AVX2; otherwise every window goes alone; both give the same windows.
//
// Not thread-safe: a cascade keeps its scratch pictures, for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tollan {

// True when the eight-window form runs: the processor has AVX2 and tests have not turned it off.
bool HaarWideVectorsEnabled();
// Turns the eight-window form off (false) or back on where the processor has it (true). For tests.
void HaarSetWideVectorsEnabledForTesting(bool enabled);

class HaarCascade {
 public:
  struct Window {
    int x, y;
    bool operator==(const Window&) const = default;
  };

  // Null when the file cannot be read or holds a cascade of another kind (LBP features, tilted
  // features, deeper trees than stumps, the old form); `why` then says which.
  static std::unique_ptr<HaarCascade> load(const std::string& path, std::string* why);
  ~HaarCascade();
  HaarCascade(const HaarCascade&) = delete;
  HaarCascade& operator=(const HaarCascade&) = delete;

  int windowWidth() const { return windowWidth_; }
  int windowHeight() const { return windowHeight_; }

  // Replaces `windows` with the top-left corners of the windows of `grey` (one byte a pixel,
  // rows `stride` bytes apart) that pass the cascade, row by row from the top.
  void scan(const uint8_t* grey,
            int width,
            int height,
            size_t stride,
            std::vector<Window>& windows);

  // The cascade as the scan reads it; defined beside the scan.
  struct Model;

 private:
  HaarCascade();

  void layOut(int width);
  void integrate(const uint8_t* grey, int width, int height, size_t stride);

  std::unique_ptr<Model> model_;
  int windowWidth_ = 0, windowHeight_ = 0;
  // Integral pictures of the pixels and of their squares, each row split into its even and its
  // odd columns, so that the same corner of eight windows two pixels apart lies in eight
  // consecutive entries. The squares wrap around 32 bits; every sum over a window is still exact.
  int laidOutWidth_ = -1;
  size_t half_ = 0, rowStride_ = 0;
  std::vector<uint32_t> sums_;
  std::vector<uint32_t> squares_;
  std::vector<float> norms_;
};

}  // namespace tollan
