#include "webadmin/xml_reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/strings.h"
#include "util/xml_nesting.h"

namespace qv::xml_reply {
namespace {

// Cuts at the first colon: "a:info" gives "info", and a name without one is returned whole.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Prefix(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

template <class T>
Status ParseAny(std::string_view text, std::string_view element, T& out) {
  text = TrimSpace(text);
  // Set before the empty check, so an empty element reads as 0.
  out = 0;
  if (text.empty()) return {};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The second test rejects trailing characters: "12k" stops at "k" and fails, though `out`
  // already holds 12. Values out of range for T fail through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Status::Error("xml: element <" + std::string(element) + ">: \"" + std::string(text) +
                         "\" is not an integer");
  }
  return {};
}

}  // namespace

Status Document::Load(std::string_view body, std::string_view root_name) {
  pugi::xml_parse_result parsed = doc_.load_buffer(body.data(), body.size());
  if (!parsed) return Status::Errorf("xml: %s", parsed.description());
  if (Status nesting = CheckXmlNesting(doc_); !nesting.ok()) return nesting;
  root_ = doc_.document_element();
  std::string_view have = LocalName(root_.name());
  if (have != root_name) {
    return Status::Error("expected element type <" + std::string(root_name) + "> but have <" +
                         std::string(have) + ">");
  }
  return {};
}

ReplyHead Document::Head() const {
  ReplyHead head;
  std::string_view prefix = Prefix(root_.name());
  // A prefixed root declares its namespace under that prefix: for "a:info" the attribute is
  // "xmlns:a".
  std::string xmlns = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  head.xml_name = {root_.attribute(xmlns.c_str()).value(), std::string(LocalName(root_.name()))};
  head.whm_version = root_.attribute("whm_version").value();
  return head;
}

pugi::xml_node Child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == name) return child;
  }
  // A null node, which pugixml lets callers query and descend into as if it were empty.
  return {};
}

std::vector<pugi::xml_node> Children(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == name)
      found.push_back(child);
  }
  return found;
}

// Joins only the node's direct text and CDATA pieces. In "a<b>x</b>c" the nested "x" is skipped,
// giving "ac".
std::string Text(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

std::string ElementName(std::string_view key) { return ToLower(key); }

Status ParseInteger(std::string_view text, std::string_view element, int64_t& out) {
  return ParseAny(text, element, out);
}

// The unsigned overload rejects a minus sign, so "-1" is an error here but valid above.
Status ParseInteger(std::string_view text, std::string_view element, uint64_t& out) {
  return ParseAny(text, element, out);
}

}  // namespace qv::xml_reply
