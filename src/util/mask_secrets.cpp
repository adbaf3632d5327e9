// MaskSecrets and RedactSecrets (declared in util/log.h): lexical passes
// that keep every byte except the secrets.

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

constexpr std::string_view kMask = "\"******\"";

// Node keys, passwords and private keys (of certificates and of signed URLs).
bool IsSecretKey(std::string_view key) {
  if (key.size() < 3 || key.size() > 7) return false;  // most member names, at once
  for (std::string_view secret : {"skey", "passwd", "salt", "key", "sslkey", "signkey"}) {
    if (EqualFold(key, secret)) return true;
  }
  return false;
}

// Index just past the JSON string starting at `i` (which holds the quote): a
// quote ends it unless an odd run of backslashes escapes it.
size_t SkipString(std::string_view s, size_t i) {
  for (size_t from = i + 1;;) {
    size_t quote = s.find('"', from);
    if (quote == std::string_view::npos) return s.size();
    size_t escapes = 0;
    while (s[quote - 1 - escapes] == '\\') ++escapes;
    if (escapes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Index just past the JSON value starting at `i`.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::string_view(" \t\r\n").find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// Cheap test before parsing: an escaped member name ending in one of the
// secret names ("key" covers "skey", "sslkey" and "signkey").
bool MayHoldSecret(std::string_view token) {
  constexpr std::string_view kEscapedQuote = "\\\"";
  for (size_t at = token.find(kEscapedQuote); at != std::string_view::npos;
       at = token.find(kEscapedQuote, at + 1)) {
    for (std::string_view name : {"key", "passwd", "salt"}) {
      if (at >= name.size() && EqualFold(token.substr(at - name.size(), name.size()), name)) {
        return true;
      }
    }
  }
  return false;
}

// A string value may itself hold JSON (an item value, a domain's settings):
// its secrets are masked too, and only then is the string written anew.
void AppendMaskedString(std::string& out, std::string_view token) {
  if (!MayHoldSecret(token)) {
    out += token;
    return;
  }
  nlohmann::json text = nlohmann::json::parse(token, nullptr, false);
  if (!text.is_string()) {
    out += token;
    return;
  }
  const std::string& inner = text.get_ref<const std::string&>();
  std::string masked = MaskSecrets(inner);
  if (masked == inner) {
    out += token;
    return;
  }
  out += nlohmann::json(masked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string MaskSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      size_t quote = std::min(s.find('"', i), s.size());
      out.append(s.substr(i, quote - i));
      i = quote;
      continue;
    }
    size_t end = SkipString(s, i);
    std::string_view token = s.substr(i, end - i);
    i = end;
    size_t colon = SkipSpace(s, i);
    bool is_key = token.size() >= 2 && colon < s.size() && s[colon] == ':';
    if (!is_key) {
      AppendMaskedString(out, token);
      continue;
    }
    out += token;
    if (!IsSecretKey(token.substr(1, token.size() - 2))) continue;
    size_t value = SkipSpace(s, colon + 1);
    out += s.substr(i, value - i);
    out += kMask;
    i = SkipValue(s, value);
  }
  return out;
}

namespace {

// A string value may hold JSON itself, as AppendMaskedString reads it; such a value
// is kept in `inner` while its members are visited.
const nlohmann::json* InnerJson(const nlohmann::json& value, std::deque<nlohmann::json>& inner) {
  Result<nlohmann::json> parsed = json::ParseSorted(value.get_ref<const std::string&>());
  if (!parsed.ok() || !parsed->is_structured()) return nullptr;
  return &inner.emplace_back(std::move(*parsed));
}

// Depth first, members in order, without recursion: a value visited is a
// secret when `secret` says so.
void CollectSecrets(const nlohmann::json& root, std::vector<std::string>& out) {
  struct Visit {
    const nlohmann::json* value;
    bool secret;
  };
  std::deque<nlohmann::json> inner;
  std::vector<Visit> todo = {{&root, false}};
  while (!todo.empty()) {
    auto [value, secret] = todo.back();
    todo.pop_back();
    if (secret) {
      if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
    } else if (value->is_string()) {
      if (const nlohmann::json* parsed = InnerJson(*value, inner)) todo.push_back({parsed, false});
    } else {
      bool object = value->is_object();
      for (auto it = value->rbegin(); it != value->rend(); ++it) {
        if (!it->is_structured() && !it->is_string()) continue;
        todo.push_back({&*it, object && IsSecretKey(it.key()) && it->is_string()});
      }
    }
  }
}

}  // namespace

std::vector<std::string> SecretValues(std::string_view json_text) {
  std::vector<std::string> out;
  Result<nlohmann::json> value = json::ParseSorted(json_text);
  if (value.ok() && value->is_structured()) CollectSecrets(*value, out);
  return out;
}

namespace {

constexpr std::string_view kRedacted = "******";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemPrivate = "PRIVATE KEY-----";
// Query parameters whose values are secrets wherever a URL is printed.
constexpr std::string_view kSecretParams[] = {"skey", "passwd", "salt"};
constexpr std::string_view kValueEnd = "&#\"' \t\r\n\\<>[]()";

// True when the "=" at `eq` ends a secret parameter's name that follows
// "?" or "&".
bool EndsSecretParam(std::string_view text, size_t eq) {
  for (std::string_view name : kSecretParams) {
    if (eq < name.size() + 1) continue;
    size_t start = eq - name.size();
    char before = text[start - 1];
    if ((before == '?' || before == '&') && EqualFold(text.substr(start, name.size()), name)) {
      return true;
    }
  }
  return false;
}

bool HasSecretParam(std::string_view text) {
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (EndsSecretParam(text, eq)) return true;
  }
  return false;
}

// Every block from "-----BEGIN ...PRIVATE KEY-----" to the end of its
// "-----END ...PRIVATE KEY-----" line (or of the text, when cut short).
std::string RedactPem(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (size_t begin = text.find(kPemBegin); begin != std::string_view::npos;
       begin = text.find(kPemBegin, begin + 1)) {
    size_t label_end = text.find("-----", begin + kPemBegin.size());
    if (label_end == std::string_view::npos) break;
    if (label_end + 5 < kPemPrivate.size() ||
        text.substr(label_end + 5 - kPemPrivate.size(), kPemPrivate.size()) != kPemPrivate) {
      continue;
    }
    size_t end = text.find(kPemEnd, label_end);
    size_t stop =
        end == std::string_view::npos ? std::string_view::npos : text.find(kPemPrivate, end);
    stop = stop == std::string_view::npos ? text.size() : stop + kPemPrivate.size();
    out.append(text.substr(at, begin - at)).append(kRedacted);
    at = stop;
    begin = stop - 1;
  }
  return out.append(text.substr(at));
}

// The value of every secret query parameter, up to the next separator.
std::string RedactParams(std::string text) {
  for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
    if (!EndsSecretParam(text, eq)) continue;
    size_t end = std::min(text.find_first_of(kValueEnd, eq + 1), text.size());
    text.replace(eq + 1, end - eq - 1, kRedacted);
  }
  return text;
}

}  // namespace

bool NeedsRedaction(std::string_view line) {
  return line.find(kPemPrivate) != std::string_view::npos || HasSecretParam(line);
}

std::string RedactSecrets(std::string_view line) {
  bool pem = line.find(kPemPrivate) != std::string_view::npos;
  bool params = HasSecretParam(line);
  if (!pem && !params) return std::string(line);
  std::string out = pem ? RedactPem(line) : std::string(line);
  return params ? RedactParams(std::move(out)) : out;
}

std::string MaskValues(std::string text, std::vector<std::string> values) {
  // Longer values first, so that no part of one is left behind by a shorter.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& value : values) {
    if (value.empty()) continue;
    // The search goes on after the mask, which may itself hold the value ("*").
    for (size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + kRedacted.size())) {
      text.replace(at, value.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace qv
