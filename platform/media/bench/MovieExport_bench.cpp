// The export of a 15 s recording (300 camera frames at 20 a second, 48 kHz stereo sound) with the
// recorder's H.264 settings, against the same encode by the `ffmpeg` command-line tool from the
// same JPEG frames and samples, measured in the same run. Reported: wall time per export, the
// processor time of all threads ("cpu_s"), and for the export the ratio of its wall time to the
// tool's ("ratio_to_ffmpeg").
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/media/ExclusiveFile.h"
#include "platform/media/MovieExport.h"
#include "platform/media/MovieJpeg.h"
#include "platform/media/MovieTestSupport.h"

extern char** environ;

namespace tollan {
namespace {

namespace fs = std::filesystem;

// These three describe the material for both benchmarks: 300 camera frames and 720000 sound
// frames, both 15 s long, so neither track outlasts the other.
constexpr int kSeconds = 15;
constexpr int kCameraRate = 20;
constexpr int kSoundRate = 48000;

// The recorder's first settings set.
MovieExportSettings h264Settings() {
  MovieExportSettings s;
  s.videoEncoder = "libx264";
  s.videoPreset = "ultrafast";
  s.videoThreads = 2;
  s.audioSampleRate = 24000;
  s.audioBitRate = 56000;
  s.streamingHints = true;
  return s;
}

// Holds one recording twice, as a Movie for the export and as raw files for the tool, so both
// sides encode the same JPEG bytes and samples. The destructor deletes the directory with whatever
// the benchmarks left in it.
struct Material {
  Movie movie;
  fs::path dir;

  Material() {
    dir = fs::temp_directory_path() / ("movie_export_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Closed when the constructor returns, which flushes the last frames before the tool can read
    // them.
    std::ofstream frames(dir / "frames.mjpeg", std::ios::binary);
    for (int i = 0; i < kSeconds * kCameraRate; ++i) {
      auto yuyv = testing::makeSceneYuyv(640, 480, i);
      MovieImageData jpeg = encodeYuyvJpeg(yuyv.data(), 640, 480, movieJpegQuality(512));
      frames.write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
      // The time is i/20 s, so image 20 is placed at 1 s and the last one ends at 15 s.
      movie.setCurrentTime(MediaTime{i, kCameraRate, 0});
      movie.addImage(jpeg, 640, 480, 1.0 / kCameraRate);
    }
    auto sound = testing::makeTone(int64_t{kSoundRate} * kSeconds, kSoundRate, 440.0, 2, 0.3f);
    std::ofstream(dir / "sound.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(sound.data()), sound.size() * sizeof(float));
    // The order matters: samples need a sound track to go into, and they play only once the media
    // is inserted into it.
    movie.createSoundTrack(kSoundRate);
    movie.addSoundSamples(sound.data(), int64_t{kSoundRate} * kSeconds);
    movie.insertSoundMediaIntoTrack();
  }
  ~Material() { fs::remove_all(dir); }
};

// Built on the first call and kept until the program exits. Both benchmarks call this before their
// loops, so building it is not timed.
Material& material() {
  static Material m;
  return m;
}

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The kernel adds a child's time here once it has been waited for, so a difference covers a run
// only if the second reading follows waitpid.
double childSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Stays 0 if the tool benchmark fails or is not run, and the ratio is then left out.
double gBaselineSeconds = 0.0;  // the tool's mean wall time, from the benchmark that runs first

void BM_FfmpegTool(benchmark::State& state) {
  Material& m = material();
  const MovieExportSettings s = h264Settings();
  std::string out = (m.dir / "tool.mp4").string();
  // Options apply to the next file named, so the order counts: the first -ar gives the rate of the
  // raw input, the second, after both inputs, the output's 24000. The encoder values come from the
  // same settings as the export.
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "mjpeg",
                                   "-framerate",
                                   std::to_string(kCameraRate),
                                   "-i",
                                   (m.dir / "frames.mjpeg").string(),
                                   "-f",
                                   "f32le",
                                   "-ar",
                                   std::to_string(kSoundRate),
                                   "-ac",
                                   "2",
                                   "-i",
                                   (m.dir / "sound.f32").string(),
                                   "-r",
                                   std::to_string(s.frameRate),
                                   "-c:v",
                                   s.videoEncoder,
                                   "-preset",
                                   s.videoPreset,
                                   "-threads",
                                   std::to_string(s.videoThreads),
                                   "-b:v",
                                   std::to_string(s.videoBytesPerSecond * 8),
                                   "-g",
                                   std::to_string(s.keyFrameInterval),
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-s",
                                   "640x480",
                                   "-c:a",
                                   "aac",
                                   "-ar",
                                   std::to_string(s.audioSampleRate),
                                   "-ac",
                                   "2",
                                   "-b:a",
                                   std::to_string(s.audioBitRate),
                                   "-brand",
                                   s.brand,
                                   "-movflags",
                                   "rtphint",
                                   "-packetsize",
                                   std::to_string(s.hintPacketSize),
                                   "-f",
                                   "mp4",
                                   out};
  // The pointers refer into args, which must not change while argv is in use; the null entry ends
  // the list, as the spawn call requires.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  double wall = 0.0, cpu = 0.0;
  for (auto _ : state) {
    double c0 = childSeconds();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    // posix_spawnp returns an error number rather than -1, and a missing tool may instead show up
    // as a non-zero exit status, so both ways are caught here.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the ffmpeg tool is missing or failed");
      return;
    }
    // Includes starting and loading the tool's process, a cost the export in this process does not
    // have.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += childSeconds() - c0;
  }
  gBaselineSeconds = wall / state.iterations();
  state.counters["cpu_s"] = cpu / state.iterations();
}

void BM_ExportMovie(benchmark::State& state) {
  Material& m = material();
  const MovieExportSettings s = h264Settings();
  double wall = 0.0, cpu = 0.0;
  for (auto _ : state) {
    ExclusiveFile file;
    // The old file is removed and the new one created before the clocks start, so neither counts
    // towards the export.
    fs::remove(m.dir / "export.mp4");
    if (file.create((m.dir / "export.mp4").string()) != 0) {
      state.SkipWithError("no scratch file");
      return;
    }
    double c0 = processSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::string why;
    if (exportMovie(m.movie, s, file.fd(), &why) != MovieExportErrorNone) {
      state.SkipWithError(why.c_str());
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += processSeconds() - c0;
    file.remove();
  }
  state.counters["cpu_s"] = cpu / state.iterations();
  // A ratio below 1 means the export took less wall time than the tool.
  if (gBaselineSeconds > 0)
    state.counters["ratio_to_ffmpeg"] = (wall / state.iterations()) / gBaselineSeconds;
}

// Registered first so that its mean is ready for the ratio. The fixed count makes both means cover
// three runs.
BENCHMARK(BM_FfmpegTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportMovie)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tollan

BENCHMARK_MAIN();
