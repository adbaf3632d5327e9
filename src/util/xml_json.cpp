#include "util/xml_json.h"

#include <iconv.h>
#include <unictype.h>

#include <cerrno>
#include <cstdint>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/strings.h"
#include "util/xml_nesting.h"

namespace qv {
namespace {

// Keeps text runs as separate nodes (so the last one can win) and attribute
// values as written; comments, declarations and processing instructions are
// dropped by leaving their flags out.
constexpr unsigned kParseFlags =
    pugi::parse_ws_pcdata | pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The encoding named by a leading <?xml ... encoding="..."?>, or "".
std::string DeclaredEncoding(std::string_view xml) {
  // The declaration has to start at the first byte; otherwise the result is "" and pugixml detects
  // the encoding itself.
  if (!xml.starts_with("<?xml")) return "";
  std::string_view decl = xml.substr(0, xml.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return "";
  // Looks for the same kind of quote that opened the value, so both encoding="x" and encoding='x'
  // work.
  size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return "";
  return std::string(decl.substr(at + 1, end - at - 1));
}

bool IsUtf8Name(std::string_view name) {
  std::string lower = ToLower(name);
  return lower == "utf-8" || lower == "utf8";
}

Result<std::string> ToUtf8(std::string_view xml, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Status::Error("xml: unsupported encoding \"" + encoding + "\"");
  }
  // Four bytes, the longest UTF-8 character, for each input byte: the single iconv() call below
  // has no retry with a larger buffer.
  std::string out(xml.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(xml.data());
  size_t in_left = xml.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) {
    return Status::Error("xml: text is not valid " + encoding);
  }
  // `out_left` is the unused tail; cutting it off leaves just the converted text.
  out.resize(out.size() - out_left);
  return out;
}

// Decodes the UTF-8 sequence at s[i]; invalid bytes count as one character
// that is kept (it is written as U+FFFD later).
char32_t NextChar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Length by lead byte; 0 marks a continuation byte (0x80 to 0xBF) standing where a character
  // should start.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? c : 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9 it is 0x1F, giving 3, and the loop
  // makes that (3 << 6) | 0x29 = 0xE9.
  char32_t code = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      // Steps over the lead byte only, so a valid character starting at the next byte is still
      // decoded.
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (d & 0x3F);
  }
  i += len;
  return code;
}

// White space and what is not graphic by its Unicode general category:
// controls, format characters, surrogates, private use, unassigned code
// points and noncharacters, line and paragraph separators.
bool IsTrimmed(char32_t c) {
  constexpr uint32_t kNotGraphic = UC_CATEGORY_MASK_C | UC_CATEGORY_MASK_Zl | UC_CATEGORY_MASK_Zp;
  return uc_is_property_white_space(c) || uc_is_general_category_withtable(c, kNotGraphic);
}

std::string_view Trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsTrimmed(NextChar(s, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards only, so `end` is moved past each character that is kept. In "  a b
  // " `begin` is 2 and `end` finishes at 5, giving "a b"; text that is all trimmed gives an empty
  // view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!IsTrimmed(NextChar(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view LastText(pugi::xml_node element) {
  std::string_view text;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      // A later run wins even when it is blank: <a>x<b/> </a> yields empty text, not "x".
      text = child.value();
    }
  }
  return Trim(text);
}

void AppendElement(std::string& out, pugi::xml_node element);

// One child of a node: an attribute value or an element.
struct Child {
  // Null marks an element. An empty attribute still has a non-null pointer to "", so AppendChild
  // can tell them apart.
  const char* attribute = nullptr;
  pugi::xml_node element;
};

void AppendChild(std::string& out, const Child& child) {
  if (child.attribute) {
    json::AppendQuoted(out, child.attribute);
  } else {
    AppendElement(out, child.element);
  }
}

void AppendElement(std::string& out, pugi::xml_node element) {
  // A vector searched in order, not a map, because members must come out in order of first
  // appearance.
  std::vector<std::pair<std::string, std::vector<Child>>> groups;
  auto add = [&](std::string name, Child child) {
    for (auto& [key, items] : groups) {
      if (key == name) {
        items.push_back(child);
        return;
      }
    }
    groups.push_back({std::move(name), {child}});
  };
  for (pugi::xml_attribute attr : element.attributes()) {
    // The "-" keeps attribute "id" apart from a child element "id"; x:id and y:id do share "-id"
    // and become a list.
    add("-" + std::string(LocalName(attr.name())), Child{attr.value(), {}});
  }
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) {
      add(std::string(LocalName(child.name())), Child{nullptr, child});
    }
  }
  std::string_view text = LastText(element);
  // An element with neither attributes nor child elements becomes a plain string, so <a/> gives
  // "".
  if (groups.empty()) {
    json::AppendQuoted(out, text);
    return;
  }
  out += '{';
  if (!text.empty()) {
    json::AppendQuoted(out, "#content");
    out += ':';
    json::AppendQuoted(out, text);
    // The comma needs no test, as at least one group follows here.
    out += ',';
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& [name, items] = groups[g];
    if (g) out += ',';
    json::AppendQuoted(out, name);
    out += ':';
    // The shape depends on the count: one <i>1</i> gives "i":"1", while a second one with 2 gives
    // "i":["1","2"].
    if (items.size() == 1) {
      AppendChild(out, items[0]);
      continue;
    }
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      AppendChild(out, items[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

Result<std::string> XmlToJson(std::string_view xml) {
  std::string converted;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (std::string declared = DeclaredEncoding(xml); !declared.empty() && !IsUtf8Name(declared)) {
    Result<std::string> utf8 = ToUtf8(xml, declared);
    if (!utf8.ok()) return utf8.status();
    converted = std::move(utf8).value();
    xml = converted;
    encoding = pugi::encoding_utf8;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParseFlags, encoding);
  if (!parsed) {
    return Status::Errorf("xml: %s at offset %d", parsed.description(),
                          static_cast<int>(parsed.offset));
  }
  if (Status nesting = CheckXmlNesting(doc); !nesting.ok()) return nesting;
  pugi::xml_node root;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() != pugi::node_element) continue;
    if (root) return Status::Error("xml: more than one root element");
    root = node;
  }
  if (!root) return Status::Error("xml: no root element");
  std::string out = "{";
  json::AppendQuoted(out, LocalName(root.name()));
  out += ':';
  AppendElement(out, root);
  out += '}';
  return out;
}

}  // namespace qv
