#pragma once
// XML to JSON conversion for replies that are passed on to the master as
// generic JSON. The output form is fixed because the master reads it:
//  - an element is filed under its local name (prefixes dropped) in its
//    parent; an attribute becomes a child "-" + local name holding the value
//    as written;
//  - an element's text is its LAST run of character data (a comment, a
//    processing instruction, a CDATA section or a child element starts a new
//    run), trimmed of white space and non-graphic characters at both ends;
//  - a node without attributes or child elements is a JSON string of its text;
//    otherwise an object: "#content" with the text when it is not empty, then
//    one member per child name in order of first appearance, a list when the
//    name occurs more than once; every leaf is a string;
//  - the top level is {"<root name>": ...};
//  - strings are escaped as the master's JSON texts are (<, >, & as \u003c...,
//    invalid UTF-8 as \ufffd).
// A declared encoding other than UTF-8 is converted to UTF-8 first.
// Elements nested deeper than kMaxXmlNesting (util/xml_nesting.h) are refused.

#include <string>
#include <string_view>

#include "util/status.h"

namespace qv {

Result<std::string> XmlToJson(std::string_view xml);

}  // namespace qv
