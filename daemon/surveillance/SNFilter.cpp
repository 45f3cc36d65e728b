#include "daemon/surveillance/SNFilter.h"

#include <map>
#include <mutex>

namespace tollan {

namespace {

struct Entry {
  SNFilter::Constructor constructor;
  SNFilterAttributes attributes;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process, like the filters' classes
  return *r;
}

}  // namespace

bool SNFilterOutput::render(uint8_t* destination, int width, int height, size_t bytesPerRow) const {
  if (!filter_ || !destination || width <= 0 || height <= 0 ||
      bytesPerRow < static_cast<size_t>(width) * 4)
    return false;
  return filter_->_renderOutputImage(destination, width, height, bytesPerRow);
}

void SNFilter::registerFilterName(const std::string& name,
                                  Constructor constructor,
                                  SNFilterAttributes attributes) {
  if (!constructor)
    return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries[name] = Entry{constructor, std::move(attributes)};
}

std::unique_ptr<SNFilter> SNFilter::filterWithName(std::string_view name) {
  Constructor constructor = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(name);
    if (it == r.entries.end())
      return nullptr;
    constructor = it->second.constructor;
  }
  return constructor();
}

std::optional<SNFilterAttributes> SNFilter::attributesOfFilterName(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(name);
  if (it == r.entries.end())
    return std::nullopt;
  return it->second.attributes;
}

}  // namespace tollan
