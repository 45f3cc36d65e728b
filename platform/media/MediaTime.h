// Rational time values of the movie pipeline: a count of units and the number of units per
// second, or "indefinite" for a time that has not been seen yet. Capture timestamps, positions in
// a movie and sample durations all travel in this form, so nothing rounds until a value is shown
// in seconds or rescaled to another unit.
//
//   MediaTime t = MediaTime::fromSeconds(1.5, 600);   // 900 / 600
//   if (start.isIndefinite()) start = t;
#pragma once

#include <cstdint>

namespace tollan {

struct MediaTime {
  static constexpr uint32_t kIndefiniteFlag = 1;

  int64_t value = 0;
  int32_t timescale = 1;
  uint32_t flags = 0;

  static constexpr MediaTime indefinite() { return MediaTime{0, 1, kIndefiniteFlag}; }
  static constexpr MediaTime zero() { return MediaTime{0, 1, 0}; }
  // Rounds to the nearest unit of `timescale`.
  static MediaTime fromSeconds(double seconds, int32_t timescale);

  bool isIndefinite() const { return (flags & kIndefiniteFlag) != 0; }
  double seconds() const;
  // The same instant in another unit, rounded to the nearest; indefinite stays indefinite.
  MediaTime convertedTo(int32_t newTimescale) const;
};

// -1, 0 or 1, exactly (no floating point). An indefinite time compares after every definite one.
int compare(const MediaTime& a, const MediaTime& b);
// a + b in the finer of the two units; indefinite if either is.
MediaTime add(const MediaTime& a, const MediaTime& b);
// a - b, likewise.
MediaTime subtract(const MediaTime& a, const MediaTime& b);

}  // namespace tollan
