// Pictures for tests of face detection: a drawn frontal face (oval, brows, eye sockets, nose
// bridge, mouth), softened like a camera picture, that OpenCV's frontal-face cascade finds. Used
// by the detector's own tests and by those of the surveillance controller, which hand it to a
// fake camera.
#pragma once

#include <cstdint>
#include <vector>

namespace tollan::testing {

// A grey picture (one byte per pixel, rows packed) of the given size with a face whose oval is
// `faceHeight` pixels high, centred at (cx, cy) (the picture's centre when negative). The cascade
// frames such a face in a square of about 1.05 times its height.
std::vector<uint8_t> drawnFaceGrey(int width,
                                   int height,
                                   double faceHeight,
                                   int cx = -1,
                                   int cy = -1);

// The grey picture as a camera's YUYV frame (luma from the picture, neutral chroma).
std::vector<uint8_t> yuyvFromGrey(const std::vector<uint8_t>& grey);

}  // namespace tollan::testing
