// The XML-to-JSON converter: whatever it converts must be JSON the master
// can read.

#include "util/xml_json.h"

#include <nlohmann/json.hpp>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  qv::Result<std::string> json = qv::XmlToJson(qv::fuzz::AsText(data, size));
  if (json.ok() && !nlohmann::json::accept(*json)) {
    qv::fuzz::Finding("the converter wrote text that is not JSON: " + *json);
  }
  return 0;
}
