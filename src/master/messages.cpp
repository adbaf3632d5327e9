/*
 * Turns an op and its body into a typed message. Parse settles the ops without a body first, then
 * the named command, and looks up the rest in a table built at compile time that pairs an op with
 * its record's decoder. Failures also return a message, so a caller can look at the status without
 * testing for null.
 */
#include "master/messages.h"

#include <algorithm>
#include <array>

namespace qv::msg {
namespace {

using Decoder = Parsed (*)(uint16_t op, std::string_view body);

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
  // Without a make_data function the data stays null, which ends in the same error as a name the
  // function does not know.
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

// Each record is decoded under its own kOp.
template <class... R>
constexpr auto RecordOps() {
  // The extra row is for ConcoleRpc, which arrives under two ops while the pack gives one row per
  // record.
  return std::array{OpEntry{R::kOp, DecodeRecord<R>}...,
                    OpEntry{ConcoleRpc::kOtherOp, DecodeRecord<ConcoleRpc>}};
}

constexpr auto kRecordOps =
    RecordOps<Login, Redirect, AddVhost, DelVhost, UpdateVhost, AddDomain, DelDomain, UpdateDomain,
              AddConfig, DelConfig, MigrateVhost, UpdateLogTime, AddNodeIps, ExportVhost,
              ImportVhost, BridgeLog, AddPort, DelPort, EditPort, UpdateVhostPgidFour,
              UpdateVhostAccessLog, UpdateVhostRouter, ResetNode, AddVhostPort, DelVhostPort,
              UpdateVhostPort, SwitchGroup, UpdateNode, CleanUrlCache, Report, LogDrill, Config,
              AddBlackList, DelBlackList, LoginResult, ConcoleRpc, ConcoleRpcEx>();

// No op is decoded two ways.
constexpr bool OpsAreDistinct() {
  for (size_t i = 0; i < kRecordOps.size(); ++i) {
    // Parse tests these ops before the table, so a record using one of them would never be
    // decoded.
    if (IsNoBodyOp(kRecordOps[i].op) || kRecordOps[i].op == Command::kOp) return false;
    for (size_t j = i + 1; j < kRecordOps.size(); ++j) {
      if (kRecordOps[i].op == kRecordOps[j].op) return false;
    }
  }
  return true;
}
// A duplicate op stops the build; otherwise find_if would take the first row and the second record
// would never be reached.
static_assert(OpsAreDistinct());

}  // namespace

Parsed Parse(uint16_t op, std::string_view body, const CommandDataMaker& make_data) {
  if (IsNoBodyOp(op)) return {std::make_unique<NoBody>(op), Status()};
  if (op == Command::kOp) return DecodeCommand(op, body, make_data);
  const auto* entry = std::find_if(kRecordOps.begin(), kRecordOps.end(),
                                   [op](const OpEntry& e) { return e.op == op; });
  if (entry == kRecordOps.end()) {
    // The message carries op 16 and the received op survives only in the error text: op 999 gives
    // a message with op 16 and an error naming 999.
    return {std::make_unique<UnKnownMessage>(kUnknownOp),
            Status::Errorf("Parse unknow op [%d]\n", op)};
  }
  return entry->decode(op, body);
}

}  // namespace qv::msg
