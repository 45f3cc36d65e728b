// Whole-frame conversions between the pixel layouts of the camera pipeline: the camera's YUVS and
// ARGB frames, the RGBA and grey layouts that capture observers may ask for, and the grey image
// of the motion detector. The capturer, the movie recorder and the motion detector call them on
// every frame, so they are plain loops without allocation or state, safe on any thread.
//
// Every function takes (source, destination, width, height) with packed rows; the caller sizes
// the destination for its layout (4 bytes per pixel for ARGB/RGBA, 1 for grey).
//
//   std::vector<uint8_t> grey(w * h);
//   PXConvert_YUVS_to_8(frame, grey.data(), w, h);
#pragma once

#include <cstdint>

namespace tollan {

// grey = (11 R + 16 G + 5 B) >> 5; alpha is ignored.
void PXConvert_ARGB8888_to_8(const uint8_t* src, uint8_t* dst, int width, int height);

// grey = Y: source bytes 0, 2, 4, ...
void PXConvert_YUVS_to_8(const uint8_t* src, uint8_t* dst, int width, int height);

// ITU-R BT.601 video range in integers, each pixel of a pair with its own luma and the pair's
// chroma. A trailing pixel of an odd pixel count is only half a pair (Y, Cb); it is converted
// from its luma with neutral chroma, and nothing is read or written past either buffer.
void PXConvert_YUVS_to_ARGB8888(const uint8_t* src, uint8_t* dst, int width, int height);

// Destination (R, G, B, A) = source bytes (1, 2, 3, 0). Answers 0, the vision library's "no
// error", which callers have always been free to ignore.
int PXConvert_ARGB8888_to_RGBA8888(const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace tollan
