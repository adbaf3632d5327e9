#pragma once
// The replies of the stub's admin interface: defaults per operation,
// overridden per operation by the replies file.

#include <string>

#include <nlohmann/json.hpp>

namespace torvel_stub {

struct Reply {
  int code = 200;
  std::string status = "200";  // the result element's status attribute
  std::string body;
  std::string content_type = "text/xml";
  bool hang = false;  // accept the call and answer nothing while this holds
  bool slow = false;  // send the reply one byte a second
};

// The reply to `operation` (a whm_call or an endpoint file). `replies_file`
// may be empty or missing; a broken file is reported in `error`.
Reply MakeReply(const std::string& replies_file, const std::string& operation, std::string& error);

// True for the operations the stub knows.
bool KnownOperation(const std::string& operation);

}  // namespace torvel_stub
