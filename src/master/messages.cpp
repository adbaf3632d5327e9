#include "master/messages.h"

#include <algorithm>
#include <iterator>

namespace qv::msg {
namespace {

using Decoder = Parsed (*)(uint16_t op, std::string_view body);

Parsed DecodeNoBody(uint16_t op, std::string_view /*body*/) {
  return {std::make_unique<NoBody>(op), Status()};
}

// The header names the command; `make_data` decides the type of "data",
// then the whole body is decoded again into the command.
Parsed DecodeCommand(uint16_t op, std::string_view body, const CommandDataMaker& make_data) {
  auto message = std::make_unique<MessageOf<Command>>(op);
  Command& command = message->record;
  Result<json::Value> value = json::Parse(body);
  if (!value.ok()) return {std::move(message), value.status()};
  CommandHeader header;
  Status status = json::DecodeValue(*value, header);
  if (!status.ok()) return {std::move(message), std::move(status)};
  if (make_data) command.data = make_data(header.cmd);
  if (!command.data) {
    return {std::move(message), Status::Errorf("cann't find command factory [%s]\n", header.cmd)};
  }
  status = json::DecodeValue(*value, command);
  return {std::move(message), std::move(status)};
}

struct OpEntry {
  uint16_t op;
  Decoder decode;
};

constexpr OpEntry kOps[] = {
    {2, DecodeRecord<Login>},
    {3, DecodeRecord<Redirect>},
    {4, DecodeNoBody},
    {5, DecodeNoBody},
    {6, DecodeRecord<AddVhost>},
    {7, DecodeRecord<DelVhost>},
    {8, DecodeRecord<UpdateVhost>},
    {9, DecodeRecord<AddDomain>},
    {10, DecodeRecord<DelDomain>},
    {11, DecodeRecord<UpdateDomain>},
    {12, DecodeRecord<AddConfig>},
    {13, DecodeRecord<DelConfig>},
    {14, DecodeRecord<MigrateVhost>},
    {15, DecodeRecord<UpdateLogTime>},
    {17, DecodeRecord<AddNodeIps>},
    {18, DecodeRecord<ExportVhost>},
    {19, DecodeRecord<ImportVhost>},
    {20, DecodeNoBody},
    {21, DecodeRecord<BridgeLog>},
    {22, DecodeNoBody},
    {23, DecodeRecord<AddPort>},
    {24, DecodeRecord<DelPort>},
    {25, DecodeRecord<EditPort>},
    {26, DecodeRecord<UpdateVhostPgidFour>},
    {27, DecodeRecord<UpdateVhostAccessLog>},
    {28, DecodeRecord<UpdateVhostRouter>},
    {30, DecodeRecord<ResetNode>},
    {31, DecodeRecord<AddVhostPort>},
    {32, DecodeRecord<DelVhostPort>},
    {33, DecodeRecord<UpdateVhostPort>},
    {40, DecodeRecord<SwitchGroup>},
    {50, DecodeNoBody},
    {51, DecodeNoBody},
    {52, DecodeNoBody},
    {53, DecodeNoBody},
    {54, DecodeNoBody},
    {55, DecodeRecord<UpdateNode>},
    {56, DecodeRecord<CleanUrlCache>},
    {60, DecodeRecord<Report>},
    {61, DecodeRecord<LogDrill>},
    {62, DecodeRecord<Config>},
    {80, DecodeRecord<AddBlackList>},
    {81, DecodeRecord<DelBlackList>},
    {100, DecodeNoBody},
    {101, DecodeNoBody},
    {102, DecodeNoBody},
    {103, DecodeNoBody},
    {104, DecodeNoBody},
    {500, DecodeRecord<LoginResult>},
    {1000, DecodeRecord<ConcoleRpc>},
    {1003, DecodeRecord<ConcoleRpcEx>},
    {1004, DecodeRecord<ConcoleRpc>},
};

}  // namespace

Parsed Parse(uint16_t op, std::string_view body, const CommandDataMaker& make_data) {
  if (op == Command::kOp) return DecodeCommand(op, body, make_data);
  const OpEntry* entry =
      std::find_if(std::begin(kOps), std::end(kOps), [op](const OpEntry& e) { return e.op == op; });
  if (entry == std::end(kOps)) {
    return {std::make_unique<UnKnownMessage>(kUnknownOp),
            Status::Errorf("Parse unknow op [%d]\n", op)};
  }
  return entry->decode(op, body);
}

}  // namespace qv::msg
