// Test clips for clip cameras, made at test time and never kept in the repository: a textured
// still scene, the same scene with sensor noise, a textured block that enters the scene after a
// few seconds, and a lighting step. Each is a short MPEG-4 file of 640 x 480 at 20 frames a
// second unless told otherwise; the same spec always gives the same pictures.
//
//   clips::ClipFolder folder;                          // a fresh folder, removed at exit
//   std::string uid = folder.add("block.mp4", {clips::Scene::kMovingBlock});
//   // uid == "clip:block.mp4", the camera's unique ID in a ClipCameraSystem over folder.path()
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollan::clips {

enum class Scene {
  kStill,           // the textured scene, nothing changes
  kStillWithNoise,  // the same with fresh sensor noise on every frame
  kMovingBlock,     // a textured block enters from the left at `eventTime` and crosses
  kLightingStep,    // the whole scene brightens at `eventTime`
};

struct ClipSpec {
  Scene scene = Scene::kStill;
  int width = 640;
  int height = 480;
  int fps = 20;
  double seconds = 8.0;
  double eventTime = 4.0;
  uint32_t seed = 1;
};

// The picture of frame `index` as packed RGB24 (what the file holds before compression).
std::vector<uint8_t> renderFrame(const ClipSpec& spec, int index);

// Encodes the clip to `path` (MPEG-4 part 2 at high quality in an MP4 file). False with a reason.
bool writeClip(const ClipSpec& spec, const std::string& path, std::string* error);

// A temporary folder of clips, removed when the object goes.
class ClipFolder {
 public:
  ClipFolder();
  ~ClipFolder();
  ClipFolder(const ClipFolder&) = delete;
  ClipFolder& operator=(const ClipFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes the clip under `fileName` and answers the clip camera's unique ID; empty on failure.
  std::string add(const std::string& fileName, const ClipSpec& spec);

 private:
  std::string path_;
};

}  // namespace tollan::clips
