#include "engine/registry.h"

namespace qv {

Registry::Registry() {
  // Filled first, so Register refuses a second handler for this op. Both lambdas keep this, which
  // would dangle in a copied registry.
  entries_[msg::Command::kOp] = Entry{
      [this](uint16_t op, std::string_view body) {
        return msg::Parse(op, body,
                          [this](const std::string& name) { return NewCommandData(name); });
      },
      [this](Job& job, const msg::Message& message) { return DispatchCommand(job, message); }};
}

Status Registry::On(uint16_t op, Handler handler) {
  return Register(op, nullptr, [handler = std::move(handler)](Job& job, const msg::Message&) {
    return handler(job);
  });
}

Status Registry::Register(uint16_t op, Decoder decode, MessageHandler handler) {
  if (entries_.count(op)) return Status::Errorf("Can't overwrite global handler for op %d", op);
  entries_[op] = Entry{std::move(decode), std::move(handler)};
  return {};
}

Status Registry::AddCommand(const std::string& name, std::shared_ptr<Command> command) {
  if (!commands_.emplace(name, std::move(command)).second) {
    return Status::Errorf("cmd [%s] is exsit\n", name);
  }
  return {};
}

msg::Parsed Registry::Decode(uint16_t op, std::string_view body) const {
  auto it = entries_.find(op);
  // Covers ops without an entry and those registered through On(op, handler), which have a null
  // decoder.
  if (it == entries_.end() || !it->second.decode) return msg::Parse(op, body);
  return it->second.decode(op, body);
}

Status Registry::Handle(Job& job, const msg::Message& message) const {
  auto it = entries_.find(message.GetOp());
  return it == entries_.end() ? Status() : it->second.handle(job, message);
}

std::unique_ptr<msg::CommandData> Registry::NewCommandData(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second->NewCommandData();
}

Status Registry::DispatchCommand(Job& job, const msg::Message& message) const {
  const msg::Command* command = message.As<msg::Command>();
  // A message that isn't a msg::Command ends like an unknown name: at end(), with an error that
  // shows an empty name.
  auto it = command ? commands_.find(command->cmd) : commands_.end();
  if (it == commands_.end()) {
    return Status::Errorf("cmd [%s] is not register\n", command ? command->cmd : "");
  }
  return it->second->Process(job, *command);
}

std::vector<uint16_t> Registry::Ops() const {
  std::vector<uint16_t> ops;
  for (const auto& [op, entry] : entries_) ops.push_back(op);
  return ops;
}

}  // namespace qv
