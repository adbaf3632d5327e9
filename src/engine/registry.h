#pragma once
// What the engine runs for each op and each named command. One registry
// belongs to one engine; it is filled before the engine starts and only read
// afterwards, so it needs no lock.
//
//   Registry registry;
//   Status s = registry.On<msg::AddVhost>(&AddVhost);  // op from msg::AddVhost::kOp

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "master/messages.h"
#include "util/status.h"

namespace qv {

class Job;

using Handler = std::function<Status(Job&)>;

// A named command carried by op 70.
class Command {
 public:
  virtual ~Command() = default;
  // Called when a full synchronisation starts.
  virtual Status FullSyncStart(Job& job) = 0;
  // A fresh record for the command's "data".
  virtual std::unique_ptr<msg::CommandData> NewCommandData() = 0;
  virtual Status Process(Job& job, const msg::Command& command) = 0;
};

class Registry {
 public:
  using Decoder = std::function<msg::Parsed(uint16_t op, std::string_view body)>;
  template <class R>
  using TypedHandler = std::function<Status(Job&, const R&)>;

  // Op 70 dispatches to the named commands.
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The handler of record R, received under R::kOp and decoded as R.
  template <class R>
  Status On(TypedHandler<R> handler) {
    return Register(R::kOp, msg::DecodeRecord<R>,
                    [handler = std::move(handler)](Job& job, const msg::Message& message) {
                      const R* record = message.As<R>();
                      if (!record)
                        return Status::Errorf("job msg is not the record of op %d", R::kOp);
                      return handler(job, *record);
                    });
  }
  // A handler that needs no record; the op is decoded as msg::Parse does.
  Status On(uint16_t op, Handler handler);
  // "cmd [%s] is exsit\n" when the name is taken.
  Status AddCommand(const std::string& name, std::shared_ptr<Command> command);

  // The received body as a message of its op.
  msg::Parsed Decode(uint16_t op, std::string_view body) const;
  // Runs the handler of the message's op; an op without one succeeds.
  Status Handle(Job& job, const msg::Message& message) const;
  const std::map<std::string, std::shared_ptr<Command>>& commands() const { return commands_; }
  // The ops with a handler, ascending.
  std::vector<uint16_t> Ops() const;

 private:
  using MessageHandler = std::function<Status(Job&, const msg::Message&)>;
  struct Entry {
    Decoder decode;  // null: msg::Parse
    MessageHandler handle;
  };

  // "Can't overwrite global handler for op %d" when the op is taken.
  Status Register(uint16_t op, Decoder decode, MessageHandler handler);
  Status DispatchCommand(Job& job, const msg::Message& message) const;
  std::unique_ptr<msg::CommandData> NewCommandData(const std::string& name) const;

  std::map<uint16_t, Entry> entries_;
  std::map<std::string, std::shared_ptr<Command>> commands_;
};

}  // namespace qv
