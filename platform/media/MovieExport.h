// Writes a Movie (Movie.h) as an MPEG-4 file: its JPEG pictures re-encoded at a fixed size and
// frame rate, its sound resampled and encoded, in an 'ftyp' of the chosen brand. The file is
// written through a descriptor the caller opened (ExclusiveFile.h), never by path, so the
// exporter cannot be pointed at a link.
//
//   MovieExportSettings settings;            // fill in encoder, size, rates
//   std::string why;
//   int error = exportMovie(movie, settings, file.fd(), &why);
//
// Any thread; the movie is only read. FFmpeg (libavcodec, libavformat, libswresample,
// libswscale) does the encoding; libjpeg-turbo the decoding of the pictures.
#pragma once

#include <string>

#include "platform/media/Movie.h"

namespace tollan {

struct MovieExportSettings {
  // File.
  std::string brand = "mp42";
  // Picture: FFmpeg encoder name ("libx264", "mpeg4"), the size every picture is scaled to, the
  // constant output rate, the distance between key frames and the average data rate.
  std::string videoEncoder;
  int width = 640;
  int height = 480;
  int frameRate = 15;
  int keyFrameInterval = 24;
  int videoBytesPerSecond = 32000;
  // Encoder speed preset, for encoders that have one (empty: the encoder's default), and the
  // encoder's threads (0: as many as it likes).
  std::string videoPreset;
  int videoThreads = 0;
  // Sound: FFmpeg encoder name ("aac", low complexity), channels, rate and average bit rate.
  std::string audioEncoder = "aac";
  int audioChannels = 2;
  int audioSampleRate = 44100;
  int audioBitRate = 64000;
  // RTP hint tracks for streaming, with their packet size and duration limits.
  bool streamingHints = false;
  int hintPacketSize = 1450;
  int hintPacketDurationMs = 100;
};

enum MovieExportError : int {
  MovieExportErrorNone = 0,
  MovieExportErrorNoPicture = 1,       // the movie has no image
  MovieExportErrorEncoderMissing = 2,  // this FFmpeg has no such encoder
  MovieExportErrorEncoderFailed = 3,   // the encoder refused the settings or failed
  MovieExportErrorWriteFailed = 4,     // the muxer or the descriptor failed
};

// Writes the file from the descriptor's current position (a new, empty file). Answers a
// MovieExportError; on failure `description`, when given, says what failed in words.
int exportMovie(const Movie& movie,
                const MovieExportSettings& settings,
                int fd,
                std::string* description);

}  // namespace tollan
