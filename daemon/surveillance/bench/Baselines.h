// Baselines the motion engine's benchmark compares with, each built the way it would be used:
// a plain Horn-Schunck loop left to the compiler's vectoriser, OpenCV's DIS optical flow, and
// the face check as it was before it worked on a downscaled grey image and before it ran one
// cascade pass per face size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tollan::bench {

class RestrictHornSchunck {
 public:
  RestrictHornSchunck(int w, int h);
  // Frames and output are packed 8-bit ARGB of w x h; the output as the flow filter's.
  void render(const uint8_t* previousArgb,
              const uint8_t* currentArgb,
              float alpha,
              int iterations,
              uint8_t* out);

 private:
  int w_, h_;
  std::vector<float> p_, q_, e1_, e2_, e3_, den_, u1_, u2_, n1_, n2_;
};

// OpenCV's dense inverse search flow with its ULTRAFAST preset, on one thread.
class DisUltrafast {
 public:
  DisUltrafast(int w, int h);
  ~DisUltrafast();
  // Grey planes of w x h, packed.
  void calc(const uint8_t* previousGrey, const uint8_t* currentGrey);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cascade face check as the daemon ran it before: grey from the ARGB still at full size,
// area-scaled so the smallest face asked for is 1.5 cascade windows, scale step 1.1.
class FullSizeFaceCheck {
 public:
  FullSizeFaceCheck();
  ~FullSizeFaceCheck();
  bool hasFace(const uint8_t* argb, int w, int h, float relativeSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cascade face check through the cascade's own multi-scale search, as the daemon ran it
// before it scanned each face size by itself: the luma of the YUYV still area-scaled so that the
// smallest face asked for is 1.5 cascade windows, scale step 1.25.
class MultiScaleFaceCheck {
 public:
  MultiScaleFaceCheck();
  ~MultiScaleFaceCheck();
  bool hasFace(const uint8_t* yuyv, int w, int h, float relativeSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The face check as the daemon ran it before its own cascade evaluator: the same picture and
// face sizes (the YUYV luma halved, area-scaled so the smallest face fills 1.1 windows, a pass
// per size a step of 1.25 apart, windows grouped), each size through OpenCV's classifier.
class OpenCvLevelsFaceCheck {
 public:
  OpenCvLevelsFaceCheck();
  ~OpenCvLevelsFaceCheck();
  bool hasFace(const uint8_t* yuyv, int w, int h, float relativeSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tollan::bench
