/*
 * Checks the detector's yes-or-no answer on drawn pictures, where the face height is known and the
 * expected result follows from it. Stills are built as ARGB images, as YUYV frames held by an
 * ArgbImage or as JPEG bytes, then set on a detector that is asked about one minimum size. Apart
 * from the test of a missing file, the tests load cascades from the installed OpenCV data and fail
 * where those files are absent.
 */
#include "platform/face/FaceDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/face/HaarCascade.h"
#include "platform/face/testing/CascadeForms.h"
#include "platform/face/testing/DrawnFace.h"
#include "platform/image/Jpeg.h"

namespace {

using tollan::ArgbImage;
using tollan::FaceDetector;
using tollan::ImageRef;

// The drawn face of the test pictures as an ARGB still.
ImageRef drawnFace(int width, int height, double faceHeight, int cx = -1, int cy = -1) {
  const std::vector<uint8_t> grey =
      tollan::testing::drawnFaceGrey(width, height, faceHeight, cx, cy);
  auto image = std::make_shared<ArgbImage>(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* p = image->row(y);
    const uint8_t* g = grey.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x, p += 4) {
      // Equal channels keep the drawn grey exact: the detector's weights 11, 16 and 5 add up to
      // 32, so its division by 32 gives g[x] back.
      p[0] = 255;
      p[1] = g[x];
      p[2] = g[x];
      p[3] = g[x];
    }
  }
  return image;
}

// A textured scene without a face: the kind of still a watched room gives.
ImageRef texturedRoom(int width, int height) {
  auto image = std::make_shared<ArgbImage>(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* p = image->row(y);
    for (int x = 0; x < width; ++x, p += 4) {
      // Blocks of 40 x 30 alternate between 0 and 90 and a fine pattern adds up to 49, so v is at
      // most 139 and no channel wraps. By the detector's weights the picture runs from grey 59 to
      // 120, which gives the scan real edges to turn down.
      const uint8_t v = uint8_t(((x / 40 + y / 30) % 2) * 90 + ((x * 7 + y * 13) % 50));
      p[0] = 255;
      p[1] = v;
      p[2] = uint8_t(v / 2 + 40);
      p[3] = uint8_t(255 - v);
    }
  }
  return image;
}

class FaceDetectorTest : public tollan::testing::BothCascadeForms {};

TEST_P(FaceDetectorTest, LoadsDebiansFrontalFaceCascade) {
  FaceDetector detector;
  EXPECT_TRUE(detector.isLoaded()) << detector.error();
}

TEST_P(FaceDetectorTest, AnswersWhetherAFaceOfAtLeastTheRelativeSizeIsThere) {
  FaceDetector detector;
  // Stop here on failure: an unloaded detector answers false to everything, so the cases that
  // expect no face would pass without testing anything.
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  struct {
    const char* what;
    ImageRef image;
    float relativeSize;
    bool face;
  } cases[] = {
      // A face about half the still's height.
      {"large face, small minimum", drawnFace(640, 480, 220), 0.1f, true},
      {"large face, minimum just below it", drawnFace(640, 480, 220), 0.4f, true},
      {"large face, minimum above it", drawnFace(640, 480, 220), 0.6f, false},
      // A face of about an eighth of the shorter side, found on the scaled-down scan.
      {"small face in a large still", drawnFace(2400, 1800, 220, 600, 500), 0.1f, true},
      {"the same face, minimum 0.2", drawnFace(2400, 1800, 220, 600, 500), 0.2f, false},
      {"a room without anybody", texturedRoom(640, 480), 0.1f, false},
      {"a plain grey still", drawnFace(640, 480, 0.5), 0.1f, false},
  };
  // One detector takes all the cases, so its kept pictures change size between them and candidates
  // from one case must not leak into the next.
  for (const auto& c : cases) {
    detector.setImage(c.image);
    EXPECT_EQ(detector.hasFaceWithMinimumSize(c.relativeSize), c.face) << c.what;
  }
}

// The size rule at its edge: a face whose frame is just the minimum counts, one of 0.8 of it does
// not, for camera stills of several sizes, minimums, and places of the face in the picture.
TEST_P(FaceDetectorTest, CountsFacesFromTheMinimumSizeUp) {
  FaceDetector detector;
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  // With the cascade's 24-pixel window, the 320 x 240 still needs a 291 x 219 scan and is read at
  // full size; the other three are halved first.
  struct {
    int width, height;
    float relativeSize;
  } stills[] = {{640, 480, 0.1f}, {1280, 720, 0.1f}, {320, 240, 0.1f}, {640, 480, 0.3f}};
  // Sizes between 0.8 and 1.0 are left out because the detector may answer either way there. For a
  // minimum of 48 the smallest window is 52.8, which takes faces down to about 42: one of 48
  // passes, one of 38.4 does not.
  const struct {
    double ofMinimum;
    bool face;
  } sizes[] = {{1.0, true}, {0.8, false}};
  for (const auto& still : stills) {
    const double minimum = still.relativeSize * std::min(still.width, still.height);
    for (const auto& size : sizes) {
      // The cascade frames the drawn face in a square of about 1.05 times its height.
      const double faceHeight = size.ofMinimum * minimum / 1.05;
      const int margin = int(faceHeight);
      const int places[][2] = {
          {-1, -1}, {margin, margin}, {still.width - margin, still.height * 2 / 3}};
      for (const auto& place : places) {
        const std::vector<uint8_t> yuyv =
            tollan::testing::yuyvFromGrey(tollan::testing::drawnFaceGrey(
                still.width, still.height, faceHeight, place[0], place[1]));
        // The converter writes nothing, so the answer has to come from the luma.
        detector.setImage(std::make_shared<const ArgbImage>(
            still.width, still.height, ArgbImage::Pixels(yuyv.begin(), yuyv.end()),
            [](const uint8_t*, uint8_t*, int, int) {}));
        EXPECT_EQ(detector.hasFaceWithMinimumSize(still.relativeSize), size.face)
            << still.width << " x " << still.height << ", minimum " << still.relativeSize
            << ", face of " << size.ofMinimum << " of the minimum at (" << place[0] << ", "
            << place[1] << ")";
      }
    }
  }
}

TEST_P(FaceDetectorTest, AnswersAboutTheImageLastSet) {
  FaceDetector detector;
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f)) << "no image yet";
  detector.setImage(drawnFace(640, 480, 220));
  EXPECT_TRUE(detector.hasFaceWithMinimumSize(0.1f));
  // Asked straight after a yes, so a face kept from the previous still would show here.
  detector.setImage(texturedRoom(640, 480));
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f));
  detector.setImage(nullptr);
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f));
}

TEST_P(FaceDetectorTest, TakesJpegStills) {
  FaceDetector detector;
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  auto jpeg = tollan::encodeJpeg(*drawnFace(640, 480, 220), 65);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(detector.setImageData(jpeg->data(), jpeg->size()));
  EXPECT_TRUE(detector.hasFaceWithMinimumSize(0.1f));

  // The still with the face is set at this point; if the failed decode kept it, the next question
  // would be answered yes.
  const uint8_t notJpeg[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_FALSE(detector.setImageData(notJpeg, sizeof notJpeg));
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f)) << "a failed decode leaves no image";
  EXPECT_FALSE(detector.setImageData(nullptr, 0));
}

// Stills from a YUYV camera are scanned on their luma; the ARGB pixels are never made.
TEST_P(FaceDetectorTest, TakesStillsHeldAsCameraFrames) {
  FaceDetector detector;
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  // Static, so the converter can set it without a capture. Both runs of this test share it, and
  // once set it stays set.
  static bool converted = false;
  auto held = [](const std::vector<uint8_t>& grey, int w, int h) {
    const std::vector<uint8_t> yuyv = tollan::testing::yuyvFromGrey(grey);
    return std::make_shared<const ArgbImage>(
        w, h, ArgbImage::Pixels(yuyv.begin(), yuyv.end()),
        [](const uint8_t*, uint8_t*, int, int) { converted = true; });
  };
  struct {
    const char* what;
    ImageRef image;
    float relativeSize;
    bool face;
  } cases[] = {
      {"a face", held(tollan::testing::drawnFaceGrey(640, 480, 220), 640, 480), 0.1f, true},
      {"a face, minimum above it", held(tollan::testing::drawnFaceGrey(640, 480, 220), 640, 480),
       0.6f, false},
      {"a plain picture", held(tollan::testing::drawnFaceGrey(640, 480, 0.5), 640, 480), 0.1f,
       false},
  };
  for (const auto& c : cases) {
    detector.setImage(c.image);
    EXPECT_EQ(detector.hasFaceWithMinimumSize(c.relativeSize), c.face) << c.what;
  }
  EXPECT_FALSE(converted);
}

// A cascade that our evaluator does not take (trees instead of stumps) runs through OpenCV's
// classifier and answers the same question.
TEST_P(FaceDetectorTest, RunsCascadesOfOtherKinds) {
  // Only the scan of each size differs here: OpenCV gets the window as both smallest and largest
  // size, while scaling and grouping are shared with our evaluator.
  FaceDetector detector("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml");
  ASSERT_TRUE(detector.isLoaded()) << detector.error();
  detector.setImage(drawnFace(640, 480, 220));
  EXPECT_TRUE(detector.hasFaceWithMinimumSize(0.1f));
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.6f));
  detector.setImage(texturedRoom(640, 480));
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f));
}

// The constructor tries the file before any loader and drops its state on failure, so the question
// returns false before the image is looked at.
TEST_P(FaceDetectorTest, AMissingCascadeFindsNoFace) {
  FaceDetector detector("/nonexistent/cascade.xml");
  EXPECT_FALSE(detector.isLoaded());
  EXPECT_NE(detector.error().find("/nonexistent/cascade.xml"), std::string::npos);
  detector.setImage(drawnFace(640, 480, 220));
  EXPECT_FALSE(detector.hasFaceWithMinimumSize(0.1f));
}

}  // namespace

// Runs each test once with false and once with true; the last argument turns the flag into the
// suffix Plain or Wide in the test's name.
INSTANTIATE_TEST_SUITE_P(Paths,
                         FaceDetectorTest,
                         ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wide" : "Plain"; });
