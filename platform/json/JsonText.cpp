#include "platform/json/JsonText.h"

namespace tollan {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value as the library's own parser does, but stops the parse as soon as a container
// opens one level too deep, so nothing deeper is ever built.
class BoundedBuilder : public DomBuilder {
 public:
  BoundedBuilder(Json& result, size_t maxNesting)
      : DomBuilder(result, /*allow_exceptions=*/false), maxNesting_(maxNesting) {}

  bool start_object(std::size_t elements) { return enter() && DomBuilder::start_object(elements); }
  bool end_object() {
    --depth_;
    return DomBuilder::end_object();
  }
  bool start_array(std::size_t elements) { return enter() && DomBuilder::start_array(elements); }
  bool end_array() {
    --depth_;
    return DomBuilder::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ > maxNesting_) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  size_t maxNesting_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

nlohmann::json parseJsonText(std::string_view text, size_t maxNesting) {
  Json result;
  BoundedBuilder builder(result, maxNesting);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok || builder.tooDeep() || builder.is_errored())
    return Json(Json::value_t::discarded);
  return result;
}

}  // namespace tollan
