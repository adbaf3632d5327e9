#pragma once
// Decoding of the admin interface's XML replies into records.
//
// A reply is <op whm_version="..."><result status="...">...</result></op>.
// The records reuse their JSON declaration (Fields()) for the XML names: a
// field keyed "Status" is the attribute status, every other field is the
// child element named by its lower-cased key ("Mem_size" <- <mem_size>).
// Strings take the element's character data, integers its decimal text
// (empty is 0), lists every child of that name. Missing parts stay empty;
// unknown parts are ignored. Names are matched by local name.
// A reply nested deeper than kMaxXmlNesting (util/xml_nesting.h) is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pugixml.hpp>

#include "util/json.h"
#include "util/status.h"

namespace qv {

// The root element's name, as it reaches the master.
struct XmlName {
  std::string Space;  // namespace URI, normally empty
  std::string Local;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Space", &XmlName::Space), json::Field("Local", &XmlName::Local)};
  }
};

// What a reply says besides its result part.
struct ReplyHead {
  XmlName xml_name;
  std::string whm_version;
};

namespace xml_reply {

// The parsed document; root() is checked against the expected name.
class Document {
 public:
  Status Load(std::string_view body, std::string_view root_name);
  pugi::xml_node root() const { return root_; }
  ReplyHead Head() const;

 private:
  pugi::xml_document doc_;
  pugi::xml_node root_;
};

pugi::xml_node Child(pugi::xml_node node, std::string_view name);
std::vector<pugi::xml_node> Children(pugi::xml_node node, std::string_view name);
std::string Text(pugi::xml_node node);
std::string ElementName(std::string_view key);
Status ParseInteger(std::string_view text, std::string_view element, int64_t& out);
Status ParseInteger(std::string_view text, std::string_view element, uint64_t& out);

template <class T>
Status ReadRecord(pugi::xml_node node, T& record);

template <class T>
Status ReadField(pugi::xml_node node, std::string_view key, T& out) {
  std::string name = ElementName(key);
  if constexpr (std::is_same_v<T, std::string>) {
    out = key == "Status" ? node.attribute("status").value() : Text(Child(node, name));
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    Wide wide = 0;
    Status status = ParseInteger(Text(Child(node, name)), name, wide);
    if (!status.ok()) return status;
    out = static_cast<T>(wide);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    for (pugi::xml_node child : Children(node, name)) {
      if (!out) out.emplace();
      out->push_back(Text(child));
    }
  } else {
    for (pugi::xml_node child : Children(node, name)) {
      typename T::value_type item{};
      Status status = ReadRecord(child, item);
      if (!status.ok()) return status;
      out.push_back(std::move(item));
    }
  }
  return {};
}

template <class T>
Status ReadRecord(pugi::xml_node node, T& record) {
  Status status;
  std::apply(
      [&](const auto&... defs) {
        ((status = status.ok() ? ReadField(node, defs.key, record.*(defs.member)) : status), ...);
      },
      T::Fields());
  return status;
}

}  // namespace xml_reply

// Decodes `body`, whose root element must be named `root`, reading its
// `result` child into `result` and, when asked, the root's name and version.
template <json::Record R>
Status DecodeReply(std::string_view body, std::string_view root, R& result,
                   ReplyHead* head = nullptr) {
  xml_reply::Document doc;
  Status status = doc.Load(body, root);
  if (!status.ok()) return status;
  if (head) *head = doc.Head();
  return xml_reply::ReadRecord(xml_reply::Child(doc.root(), "result"), result);
}

}  // namespace qv
