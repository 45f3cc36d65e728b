#include "platform/plist/Plist.h"

#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "platform/syslog/SystemLog.h"

namespace tollan::plist {
namespace {

using json = nlohmann::json;

// Deeper nesting than any file of ours needs is taken as a broken file rather than recursed into.
constexpr int kMaxDepth = 64;
// Settings and hand-over files are a few kilobytes; anything this large is not one of them.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Answers false for what has no property-list form; `out` then holds nothing to free.
bool toNode(const json& value, int depth, PlistPtr* out) {
  if (depth > kMaxDepth)
    return false;
  switch (value.type()) {
    case json::value_t::object: {
      PlistPtr dict(plist_new_dict());
      for (auto it = value.begin(); it != value.end(); ++it) {
        PlistPtr item;
        if (!toNode(it.value(), depth + 1, &item))
          return false;
        plist_dict_set_item(dict.get(), it.key().c_str(), item.release());
      }
      *out = std::move(dict);
      return true;
    }
    case json::value_t::array: {
      PlistPtr array(plist_new_array());
      for (const json& element : value) {
        PlistPtr item;
        if (!toNode(element, depth + 1, &item))
          return false;
        plist_array_append_item(array.get(), item.release());
      }
      *out = std::move(array);
      return true;
    }
    case json::value_t::string:
      out->reset(plist_new_string(value.get_ref<const std::string&>().c_str()));
      return true;
    case json::value_t::boolean:
      out->reset(plist_new_bool(value.get<bool>() ? 1 : 0));
      return true;
    case json::value_t::number_integer:
      // The library keeps integers as 64 bits and writes them signed.
      out->reset(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
      return true;
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
      out->reset(plist_new_uint(u));
      return true;
    }
    case json::value_t::number_float:
      out->reset(plist_new_real(value.get<double>()));
      return true;
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      out->reset(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return true;
    }
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

// Answers false for a node to leave out (dates, UIDs) or nesting that is too deep (`tooDeep`).
bool fromNode(plist_t node, int depth, json* out, bool* tooDeep) {
  if (depth > kMaxDepth) {
    *tooDeep = true;
    return false;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      json object = json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        json value;
        if (fromNode(item, depth + 1, &value, tooDeep) && key)
          object[key] = std::move(value);
        free(key);
        if (*tooDeep)
          break;
      }
      free(it);
      *out = std::move(object);
      return !*tooDeep;
    }
    case PLIST_ARRAY: {
      json array = json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n && !*tooDeep; ++i) {
        json value;
        if (fromNode(plist_array_get_item(node, i), depth + 1, &value, tooDeep))
          array.push_back(std::move(value));
      }
      *out = std::move(array);
      return !*tooDeep;
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      *out = std::string(s ? s : "", s ? length : 0);
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      *out = b != 0;
      return true;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      *out = static_cast<int64_t>(u);
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      *out = d;
      return true;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const auto* bytes = reinterpret_cast<const uint8_t*>(p);
      *out = json::binary(std::vector<uint8_t>(bytes, bytes + (p ? length : 0)));
      return true;
    }
    default:
      return false;
  }
}

int makeFolders(const std::string& folder) {
  if (folder.empty())
    return 0;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = makeFolders(folder.substr(0, slash)))
      return err;
  }
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return errno;
  return 0;
}

}  // namespace

std::optional<json> fromText(std::string_view text) {
  if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  if (!root)
    return std::nullopt;
  PlistPtr owner(root);
  json value;
  bool tooDeep = false;
  if (!fromNode(root, 0, &value, &tooDeep))
    return tooDeep ? std::nullopt : std::optional<json>(json());
  return value;
}

std::optional<std::string> toXml(const json& value) {
  PlistPtr node;
  if (!toNode(value, 0, &node))
    return std::nullopt;
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.get(), &xml, &length);
  if (!xml)
    return std::nullopt;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

json readDictionary(const std::string& path, ReadStatus* status) {
  ReadStatus ignored;
  ReadStatus& result = status ? *status : ignored;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result = errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
    return json::object();
  }
  std::string text;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        ok = false;
      if (n <= 0)
        break;  // on end of file, a file that shrank while we read: take what is there
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  }
  close(fd);
  if (!ok) {
    result = ReadStatus::kUnreadable;
    return json::object();
  }
  std::optional<json> value = fromText(text);
  if (!value) {
    systemLogf("Warning: %s is not a property list; read as empty", path.c_str());
    result = ReadStatus::kInvalid;
    return json::object();
  }
  if (!value->is_object()) {
    systemLogf("Warning: %s holds no dictionary; read as empty", path.c_str());
    result = ReadStatus::kNotDictionary;
    return json::object();
  }
  result = ReadStatus::kOk;
  return std::move(*value);
}

int writeAtomically(const std::string& path, const json& value, const WriteOptions& options) {
  std::optional<std::string> xml = toXml(value);
  if (!xml)
    return EINVAL;
  size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  if (int err = makeFolders(folder))
    return err;

  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  int err = 0;
  size_t done = 0;
  while (!err && done < xml->size()) {
    ssize_t n = write(fd, xml->data() + done, xml->size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  // Owner and mode are settled before the rename, so the file never stands at `path` with looser
  // permissions than asked for.
  if (!err && (options.owner || options.group) &&
      fchown(fd, options.owner ? *options.owner : static_cast<uid_t>(-1),
             options.group ? *options.group : static_cast<gid_t>(-1)) != 0)
    err = errno;
  if (!err && fchmod(fd, options.mode) != 0)
    err = errno;
  if (!err && fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && !err)
    err = errno;
  if (!err && rename(temp.c_str(), path.c_str()) != 0)
    err = errno;
  if (err) {
    unlink(temp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the folder's entry.
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 0;
}

}  // namespace tollan::plist
