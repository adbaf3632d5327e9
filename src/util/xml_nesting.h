#pragma once
// How deep the elements of an XML reply may nest. The library parses, walks
// and frees a deep document without stack, but the conversion to JSON
// recurses once per level and its text is read back as JSON: a reply nested
// deeper is refused as a malformed one is.

#include <pugixml.hpp>

#include "util/json.h"
#include "util/status.h"

namespace qv {

// Converted to JSON, the root's name takes one level and every element up to
// two more (its object, and the list of a repeated name or attribute): the
// deepest reply taken stays within JSON's limit.
inline constexpr int kMaxXmlNesting = (json::kMaxNesting - 1) / 2;

// An error when an element of the document `doc` lies deeper than
// kMaxXmlNesting (its root element is at level 1); found without recursion.
Status CheckXmlNesting(pugi::xml_node doc);

}  // namespace qv
