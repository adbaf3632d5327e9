/*
 * Builds the stub's answer to one admin call by laying an entry from the JSON replies file over
 * built-in defaults. MakeReply asks ReadEntry for the entry, settles the status, then takes the
 * body from the entry or has AppendElement render it as XML. The replies file is opened again on
 * each call, so edits take effect without a restart; the only thing kept between calls is the
 * constant table of defaults.
 */
#include "replies.h"

#include <fstream>
#include <map>
#include <sstream>

namespace torvel_stub {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFormatDone = "format disk cache done\n";

// Children of the result element that a real server would send.
const std::map<std::string, Json>& DefaultFields() {
  // The keys double as the list of known operations, so adding one also changes its default status
  // from 404 to 200. An empty object yields a result element with nothing but its status.
  static const std::map<std::string, Json> fields = {
      {"reload", Json::object()},
      {"reload_vh", Json::object()},
      {"reload_vh_access", Json::object()},
      {"cache_info", {{"count", "0"}, {"mem_size", "0"}, {"disk_size", "0"},
                      {"have_length", "0"}, {"content_length", "0"}}},
      {"cache_prefetch", {{"count", "0"}}},
      {"check_ssl", {{"ssl", "0"}}},
      {"clean_all_cache", {{"connection", "0"}}},
      {"clean_cache", {{"count", "0"}}},
      {"dump_flow", {{"flow", ""}}},
      {"dump_load", {{"load", "0.00"}}},
      {"list_dso", {{"dso", {{"name", "stub"}, {"version", "1.0"}, {"filename", "stub.so"}}}}},
      {"get_connection", {{"connection", "0"}}},
      {"info", {{"server", "torvel-stub"}, {"version", "3.6.1"}, {"type", "stub"},
                {"os", "linux"}, {"load", "0.00"}, {"connect", "0"},
                {"torvel_home", "/"}, {"update_code", "stub"}, {"vh", "0"}}},
      {"info_vh", {{"name", ""}}},
      {"log_drill", Json::object()},
      {"change_admin_password", Json::object()},
      {"query_domain", Json::object()},
      {"report_ip", Json::object()},
      {"server_info", {{"node", "stub-node"}}},
      {"list_chain", {{"table_info", {{"table", {{"-name", "BEGIN"}}}}}}},
      {"format_disk_cache_dir.km", Json::object()},
  };
  return fields;
}

// Works one character at a time, so the ampersands it writes are not escaped again. Apostrophes
// can stay because attributes are written in double quotes.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Calling dump() on a string would keep its JSON quotes; this way 404 and "404" in the replies
// file give the same text.
std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The inverse of the agent's XML-to-JSON rules: strings are text elements,
// lists repeat, objects nest with "-" attributes and "#content".
void AppendElement(std::string& out, const std::string& name, const Json& value) {
  if (value.is_array()) {
    // Each item reuses the list's own name, and an empty list writes nothing at all.
    for (const Json& item : value) AppendElement(out, name, item);
    return;
  }
  out += "<" + name;
  // Children collect here while the start tag is still open, so an attribute may follow child
  // elements in the JSON: {"a": "1", "-name": "x"} under t gives <t name="x"><a>1</a></t>.
  std::string inner;
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      if (key.starts_with("-")) {
        out += " " + key.substr(1) + "=\"" + Escape(Text(child)) + "\"";
      } else if (key == "#content") {
        inner += Escape(Text(child));
      } else {
        AppendElement(inner, key, child);
      }
    }
  } else {
    inner = Escape(Text(value));
  }
  out += ">" + inner + "</" + name + ">";
}

Json ReadEntry(const std::string& replies_file, const std::string& operation, std::string& error) {
  if (replies_file.empty()) return Json::object();
  std::ifstream in(replies_file);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, and the call falls back
  // to the defaults with `error` set.
  Json all = Json::parse(text.str(), nullptr, false);
  if (all.is_discarded() || !all.is_object()) {
    error = "replies file is not a JSON object";
    return Json::object();
  }
  // An exact match wins outright; the "*" entry is not merged into it.
  if (all.contains(operation)) return all[operation];
  return all.contains("*") ? all["*"] : Json::object();
}

}  // namespace

bool KnownOperation(const std::string& operation) { return DefaultFields().contains(operation); }

Reply MakeReply(const std::string& replies_file, const std::string& operation, std::string& error) {
  Json entry = ReadEntry(replies_file, operation, error);
  Reply reply;
  reply.hang = entry.value("hang", false);
  reply.slow = entry.value("slow", false);
  reply.code = entry.value("code", 200);
  // This is separate from `code`: an unknown operation still has code 200 but status 404, even
  // when a "*" entry without a status applies.
  reply.status = entry.contains("status") ? Text(entry["status"])
                 : KnownOperation(operation) ? "200"
                                             : "404";
  // The order sets precedence: a literal body beats "malformed", which beats the generated
  // replies.
  if (entry.contains("body")) {
    reply.body = entry["body"].get<std::string>();
  } else if (entry.value("malformed", false)) {
    // The start tag is never closed, so an XML parser must reject it.
    reply.body = "<" + operation + " this is not xml";
  } else if (operation == "format_disk_cache_dir.km") {
    reply.body = reply.status == "200" ? kFormatDone : "format disk cache failed\n";
    reply.content_type = "text/plain";
  } else {
    // Given fields replace the defaults as a whole, so {"vh": "3"} for info sends vh alone.
    Json fields = entry.contains("fields") ? entry["fields"]
                  : KnownOperation(operation) ? DefaultFields().at(operation)
                                              : Json::object();
    std::string root = entry.value("root", operation.empty() ? "unknown" : operation);
    Json result_value = Json::object();
    // Set before the update so that a "-status" among the fields can override it. By default
    // check_ssl gives <result status="200"><ssl>0</ssl></result>.
    result_value["-status"] = reply.status;
    result_value.update(fields);
    std::string result;
    AppendElement(result, "result", result_value);
    reply.body = "<" + root + " whm_version=\"1.0\">" + result + "</" + root + ">";
  }
  return reply;
}

}  // namespace torvel_stub
