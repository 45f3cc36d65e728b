// A small image-filter framework of our own: filters are created by a registered name, given
// their inputs by key, and asked for an output image that is computed only when it is rendered
// into a caller's buffer. The motion detector uses it for the optical-flow filter; a filter keeps
// whatever working memory it needs between renders, so rendering the same size again allocates
// nothing.
//
//   std::unique_ptr<SNFilter> f = SNFilter::filterWithName("SNOpticalFlowFilter");
//   f->setValue("inputImage", SNImage{pixels, w, h, w * 4});
//   ...
//   f->outputImage().render(buffer, w, h, w * 4);
//
// Filters are used on one thread at a time; the registry may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tollan {

// An 8-bit ARGB picture in someone else's memory, without a colour space. Wrapping copies nothing;
// the pixels must outlive every render that reads them.
struct SNImage {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
};

// An input value: an image or a number. Numbers convert as the platform's numbers do, so an
// integer input accepts a float (truncated) and a float input an integer.
using SNFilterValue = std::variant<SNImage, float, int>;

// The category of filters that change colours pixel by pixel (the registry's only use of it is to
// describe the filter).
inline constexpr const char* SNFilterCategoryColorAdjustment = "CICategoryColorAdjustment";

struct SNFilterAttributes {
  std::string displayName;
  std::vector<std::string> categories;
};

class SNFilter;

// The result of outputImage(): nothing is computed until render().
class SNFilterOutput {
 public:
  explicit SNFilterOutput(SNFilter* filter) : filter_(filter) {}
  // Renders the rectangle (0, 0, width, height) as 8-bit ARGB. Answers false, writing nothing,
  // when the filter lacks an input or the destination is unusable.
  bool render(uint8_t* destination, int width, int height, size_t bytesPerRow) const;

 private:
  SNFilter* filter_;
};

class SNFilter {
 public:
  using Constructor = std::unique_ptr<SNFilter> (*)();

  virtual ~SNFilter() = default;

  // Registers (or replaces) a filter name. Answers nothing; a name with no constructor is ignored.
  static void registerFilterName(const std::string& name,
                                 Constructor constructor,
                                 SNFilterAttributes attributes);
  // A new filter of that name, or null when no filter has the name.
  static std::unique_ptr<SNFilter> filterWithName(std::string_view name);
  static std::optional<SNFilterAttributes> attributesOfFilterName(std::string_view name);

  // Answers false for a key the filter does not have or a value of the wrong kind.
  virtual bool setValue(std::string_view key, const SNFilterValue& value) = 0;

  SNFilterOutput outputImage() { return SNFilterOutput(this); }

 protected:
  friend class SNFilterOutput;
  virtual bool _renderOutputImage(uint8_t* destination,
                                  int width,
                                  int height,
                                  size_t bytesPerRow) = 0;
};

}  // namespace tollan
