#include "foundation/logging/KVLogRecord.h"

namespace kvlog {

namespace {
void putU32(std::string& s, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  s.append(b, 4);
}
void putU64(std::string& s, uint64_t v) {
  putU32(s, static_cast<uint32_t>(v >> 32));
  putU32(s, static_cast<uint32_t>(v));
}
}  // namespace

RecordBuilder::RecordBuilder() {
  bytes_.reserve(160);
  bytes_.append(6, '\0');
  finish();
}

void RecordBuilder::header(uint8_t key, uint8_t type) {
  bytes_.push_back(static_cast<char>(key));
  bytes_.push_back(static_cast<char>(type));
  ++parts_;
}

void RecordBuilder::finish() {
  uint32_t length = static_cast<uint32_t>(bytes_.size() - 4);
  bytes_[0] = static_cast<char>(length >> 24);
  bytes_[1] = static_cast<char>(length >> 16);
  bytes_[2] = static_cast<char>(length >> 8);
  bytes_[3] = static_cast<char>(length);
  bytes_[4] = static_cast<char>(parts_ >> 8);
  bytes_[5] = static_cast<char>(parts_);
}

void RecordBuilder::text(uint8_t key, std::string_view utf8) {
  header(key, kText);
  putU32(bytes_, static_cast<uint32_t>(utf8.size()));
  bytes_.append(utf8);
  finish();
}

void RecordBuilder::int32(uint8_t key, int32_t value) {
  header(key, kInt32);
  putU32(bytes_, static_cast<uint32_t>(value));
  finish();
}

void RecordBuilder::int64(uint8_t key, int64_t value) {
  header(key, kInt64);
  putU64(bytes_, static_cast<uint64_t>(value));
  finish();
}

std::string sanitizedUTF8(std::string_view in) {
  size_t i = 0;
  // Fast path: plain ASCII needs no copy work beyond the append.
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80)
    ++i;
  if (i == in.size())
    return std::string(in);
  std::string out(in.substr(0, i));
  out.reserve(in.size());
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

std::string latin1ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace kvlog
