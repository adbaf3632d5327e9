#pragma once
// The transcript: one JSON object per line for everything the master saw,
// written and flushed as it happens so that a test can read it at any time.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "scenario.h"

namespace qv::sim {

class Transcript {
 public:
  static Result<std::unique_ptr<Transcript>> Open(const std::string& path);
  ~Transcript();

  // Writes {"ms": <Unix time in ms>, "conn": conn, "event": event, ...fields}.
  // A transcript that cannot be written ends the program (status 1): a run
  // whose record is lost is worthless.
  void Record(int conn, std::string_view event, const Json& fields = Json::object());

 private:
  explicit Transcript(FILE* file) : file_(file) {}
  FILE* file_;
};

// Sets "body" to the text when it is valid UTF-8, else "body_base64".
void SetBody(Json& fields, std::string_view body);

}  // namespace qv::sim
