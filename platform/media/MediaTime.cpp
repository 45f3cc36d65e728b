#include "platform/media/MediaTime.h"

#include <cmath>

namespace tollan {

namespace {

int64_t rescaleRounded(int64_t value, int64_t from, int64_t to) {
  if (from == to)
    return value;
  __int128 n = static_cast<__int128>(value) * to;
  __int128 half = from / 2;
  // Round half away from zero so that positive and negative times behave alike.
  return static_cast<int64_t>(n >= 0 ? (n + half) / from : (n - half) / from);
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (timescale <= 0)
    timescale = 1;
  return MediaTime{static_cast<int64_t>(std::llround(seconds * timescale)), timescale, 0};
}

double MediaTime::seconds() const {
  if (isIndefinite() || timescale <= 0)
    return 0.0;
  return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::convertedTo(int32_t newTimescale) const {
  if (isIndefinite() || newTimescale <= 0 || timescale <= 0)
    return isIndefinite() ? indefinite() : MediaTime{0, newTimescale > 0 ? newTimescale : 1, 0};
  return MediaTime{rescaleRounded(value, timescale, newTimescale), newTimescale, 0};
}

int compare(const MediaTime& a, const MediaTime& b) {
  if (a.isIndefinite() || b.isIndefinite()) {
    if (a.isIndefinite() && b.isIndefinite())
      return 0;
    return a.isIndefinite() ? 1 : -1;
  }
  __int128 l = static_cast<__int128>(a.value) * (b.timescale > 0 ? b.timescale : 1);
  __int128 r = static_cast<__int128>(b.value) * (a.timescale > 0 ? a.timescale : 1);
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime add(const MediaTime& a, const MediaTime& b) {
  if (a.isIndefinite() || b.isIndefinite())
    return MediaTime::indefinite();
  int32_t scale = a.timescale > b.timescale ? a.timescale : b.timescale;
  return MediaTime{a.convertedTo(scale).value + b.convertedTo(scale).value, scale, 0};
}

MediaTime subtract(const MediaTime& a, const MediaTime& b) {
  if (a.isIndefinite() || b.isIndefinite())
    return MediaTime::indefinite();
  int32_t scale = a.timescale > b.timescale ? a.timescale : b.timescale;
  return MediaTime{a.convertedTo(scale).value - b.convertedTo(scale).value, scale, 0};
}

}  // namespace tollan
