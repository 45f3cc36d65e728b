// An independent reader of log buffer files for tests: decodes records part by part without
// sharing code with the writer, so a mismatch in either shows.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace kvlogtest {

struct Part {
  int key;
  int type;
  std::variant<int64_t, std::string> value;
  int64_t integer() const { return std::get<int64_t>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
};

struct Record {
  std::vector<Part> parts;
  const Part* find(int key) const {
    for (const auto& p : parts)
      if (p.key == key)
        return &p;
    return nullptr;
  }
  std::vector<int> keys() const {
    std::vector<int> k;
    for (const auto& p : parts)
      k.push_back(p.key);
    return k;
  }
  int64_t kind() const { return find(0) ? find(0)->integer() : -1; }
};

inline uint64_t be(const std::string& s, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Decodes a whole file; `ok` turns false when the framing breaks anywhere.
inline std::vector<Record> decode(const std::string& bytes, bool* ok = nullptr) {
  std::vector<Record> out;
  size_t at = 0;
  bool good = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 6) {
      good = false;
      break;
    }
    size_t length = be(bytes, at, 4);
    size_t end = at + 4 + length;
    if (end > bytes.size()) {
      good = false;
      break;
    }
    size_t count = be(bytes, at + 4, 2);
    size_t p = at + 6;
    Record r;
    for (size_t i = 0; i < count && good; ++i) {
      if (p + 2 > end) {
        good = false;
        break;
      }
      Part part{static_cast<unsigned char>(bytes[p]), static_cast<unsigned char>(bytes[p + 1]), 0};
      p += 2;
      if (part.type == 3) {
        part.value = static_cast<int64_t>(static_cast<int32_t>(be(bytes, p, 4)));
        p += 4;
      } else if (part.type == 4) {
        part.value = static_cast<int64_t>(be(bytes, p, 8));
        p += 8;
      } else {
        size_t n = be(bytes, p, 4);
        p += 4;
        if (p + n > end) {
          good = false;
          break;
        }
        part.value = bytes.substr(p, n);
        p += n;
      }
      r.parts.push_back(part);
    }
    if (p != end)
      good = false;
    if (!good)
      break;
    out.push_back(std::move(r));
    at = end;
  }
  if (ok)
    *ok = good;
  return out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<Record> decodeFile(const std::string& path, bool* ok = nullptr) {
  return decode(readAll(path), ok);
}

}  // namespace kvlogtest
