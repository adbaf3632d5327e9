#pragma once
// Decoded packages. A received body becomes a Message through Parse(op, body);
// handlers reach the typed record with As<R>():
//
//   auto [message, status] = msg::Parse(pkg.op, pkg.body);
//   if (const msg::AddVhost* rec = message->As<msg::AddVhost>()) ...
//
// The records themselves are in master/records.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "master/records.h"
#include "util/status.h"

namespace qv::msg {

class Message {
 public:
  virtual ~Message() = default;
  // The record as JSON; empty for a message without a body.
  virtual std::string GetBody() const = 0;
  virtual uint16_t GetOp() const = 0;

  // The typed record, or null when the message holds another type.
  template <class R>
  const R* As() const;
  template <class R>
  R* As() {
    return const_cast<R*>(std::as_const(*this).As<R>());
  }
};

// A message holding one record; the op is the one it was received with.
template <class R>
class MessageOf final : public Message {
 public:
  explicit MessageOf(uint16_t op = R::kOp, R record = {}) : record(std::move(record)), op_(op) {}
  std::string GetBody() const override { return json::Encode(record); }
  uint16_t GetOp() const override { return op_; }

  R record;

 private:
  uint16_t op_;
};

template <class R>
const R* Message::As() const {
  auto* typed = dynamic_cast<const MessageOf<R>*>(this);
  return typed ? &typed->record : nullptr;
}

// A message without a body; it only remembers its op.
class NoBody final : public Message {
 public:
  explicit NoBody(uint16_t op) : op_(op) {}
  std::string GetBody() const override { return {}; }
  uint16_t GetOp() const override { return op_; }

 private:
  uint16_t op_;
};

// What an op outside the table decodes to (together with an error).
inline constexpr uint16_t kUnknownOp = 16;
using UnKnownMessage = MessageOf<Common>;

// --- op 70: named commands --------------------------------------------------

// The "data" record of a named command, of a type chosen by the name.
class CommandData {
 public:
  virtual ~CommandData() = default;
  virtual Status DecodeJson(const json::Value& value) = 0;
  virtual void EncodeJson(std::string& out) const = 0;
};

template <json::Record R>
class CommandDataOf final : public CommandData {
 public:
  Status DecodeJson(const json::Value& value) override { return json::DecodeValue(value, record); }
  void EncodeJson(std::string& out) const override { json::AppendAny(out, record); }

  R record;
};

struct CommandHeader {
  std::string cmd;
  static constexpr auto Fields() { return std::tuple{Field("cmd", &CommandHeader::cmd)}; }
};

struct Command {
  static constexpr uint16_t kOp = 70;
  Common common;
  std::string cmd;
  std::unique_ptr<CommandData> data;  // made by the factory registered for cmd

  // The data record, or null when it is of another type (or missing).
  template <json::Record R>
  const R* DataAs() const {
    auto* typed = dynamic_cast<const CommandDataOf<R>*>(data.get());
    return typed ? &typed->record : nullptr;
  }
  static constexpr auto Fields() {
    return std::tuple{Embed(&Command::common), Field("cmd", &Command::cmd),
                      Field("data", &Command::data)};
  }
};

// Makes a fresh data record for a command name; null for an unknown name.
using CommandDataMaker = std::function<std::unique_ptr<CommandData>(const std::string& name)>;

// --- decoding -----------------------------------------------------------------

struct Parsed {
  std::unique_ptr<Message> message;  // never null
  Status status;
};

// A fresh record R decoded from `body`, with the decoder's error if any.
template <class R>
Parsed DecodeRecord(uint16_t op, std::string_view body) {
  auto message = std::make_unique<MessageOf<R>>(op);
  Status status = json::Decode(body, message->record);
  return {std::move(message), std::move(status)};
}

// Decodes a received body by op: body-less ops give a NoBody (the body is
// ignored), record ops a fresh record with the decoder's error if any, op 70
// a Command whose data record comes from `make_data`, any other op an
// UnKnownMessage and "Parse unknow op [%d]\n".
Parsed Parse(uint16_t op, std::string_view body, const CommandDataMaker& make_data = {});

}  // namespace qv::msg
