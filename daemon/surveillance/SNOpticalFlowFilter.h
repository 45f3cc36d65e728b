// Dense optical flow between two consecutive frames (Horn-Schunck), as an image filter. The
// output is an 8-bit ARGB image whose red byte is 127 + 8 x U1 and green byte 127 + 8 x U2,
// saturated and rounded to nearest: U1 is the flow upward in the bitmap and U2 the flow to the
// right, in pixels per frame, so 127 means no motion. Blue and alpha are 255.
//
// The motion detector creates it by name and sets all four inputs before every render:
//   "inputImage"           SNImage, the current frame (grey, R = G = B)
//   "previousInputImage"   SNImage, the previous frame
//   "inputIterationCount"  number of iterations (no iteration when 0 or less)
//   "inputAlpha"           smoothness weight
// Everything outside the current frame's rectangle reads as 0, for the frames and for every
// intermediate plane. The working planes are kept between renders of the same size.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "daemon/surveillance/SNFilter.h"

namespace tollan {

class SNOpticalFlowFilter : public SNFilter {
 public:
  SNOpticalFlowFilter();
  ~SNOpticalFlowFilter() override;

  // Registers the filter under its class name, "SNOpticalFlowFilter", with display name that name
  // and the colour-adjustment category. Runs once per process; later calls return at once.
  static void initialize();
  static std::unique_ptr<SNFilter> create();

  bool setValue(std::string_view key, const SNFilterValue& value) override;

 protected:
  bool _renderOutputImage(uint8_t* destination, int width, int height, size_t bytesPerRow) override;

 private:
  void _preparePlanes(int width, int height);
  void _prepareRows(int iterations);

  std::optional<SNImage> inputImage_;
  std::optional<SNImage> previousInputImage_;
  std::optional<int> inputIterationCount_;
  std::optional<float> inputAlpha_;

  // Float planes of the frame's size; the brightness planes carry a border of zeros (one row
  // above and below, one column left, at least one right) so that the neighbours outside the
  // frame read 0 without a test per pixel.
  int planeWidth_ = 0;
  int planeHeight_ = 0;
  size_t stride_ = 0;
  std::vector<float> previousBrightness_, currentBrightness_;
  // The gradients divided by the square root of the iteration's denominator, row by row: N1,
  // N2 and N3 of a row one after the other, each `gradientPitch_` floats.
  std::vector<float> gradients_;
  size_t gradientPitch_ = 0;
  // The iterations run in passes of a few each. Within a pass every iteration but the pass's
  // last keeps a ring of four rows (each U1 then U2, a zero column on each side); the last writes
  // the whole flow into one of two planes, which the next pass reads. A zero row (both
  // components) stands for the rows outside the frame; the frame's last iteration writes its
  // row into `lastRow_`, which goes straight to the encoding.
  std::vector<float> rows_, planes_[2], zeroRow_, lastRow_;
  size_t rowStride_ = 0;
  int rowsForIterations_ = -1;
};

}  // namespace tollan
