#pragma once
// What the stub reads of the installation when asked to reload, as the web
// server would, returned as JSON for the call record.

#include <string>

#include <nlohmann/json.hpp>

namespace torvel_stub {

using Json = nlohmann::ordered_json;

// {"vhost": [rows], "vhost_info": [rows]} of site `name`, or of every site
// when `name` is empty; {"error": text} when the database cannot be read.
Json ReadSiteRows(const std::string& db_path, const std::string& name);

// The text of cdn_home/<vh>.access.xml, or null when missing or the name is
// not a plain file name.
Json ReadAccessFile(const std::string& root, const std::string& vh);

// "ext/NAME" and "etc/NAME" of the files whose first line is
// "<!--#start N -->", in ascending N.
Json ListStartFiles(const std::string& root);

}  // namespace torvel_stub
