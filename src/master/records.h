#pragma once
// The JSON records of package bodies. Each declares its members once
// (Fields()), in the order they are written; util/json.h decodes and encodes
// them from that declaration. kOp is the op a record travels under.
//
// The records live in namespace qv::msg: several share their names with the
// handlers that consume them (AddVhost, Redirect, ...) or with other types of
// the agent (Config). The setting columns of port mappings and domains
// (VhostPortPubSetting, VhostPortPrivSetting) come from store/site_settings.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/site_settings.h"
#include "util/json.h"

namespace qv::msg {

using json::Embed;
using json::Field;

// Heads most records; its keys are promoted into the record's object.
struct Common {
  int64_t op_uid = 0;
  std::string op_ip;
  // A Redirect, for example, is one flat object with op_uid, op_ip, host and websocket side by
  // side; no key named common appears.
  static constexpr auto Fields() {
    return std::tuple{Field("op_uid", &Common::op_uid), Field("op_ip", &Common::op_ip)};
  }
};

// --- ops without a body -----------------------------------------------------

// The ops that travel without a body: their decoder ignores whatever body
// comes and gives a NoBody carrying the op.
namespace op {
inline constexpr uint16_t kKeepAlive = 4;
inline constexpr uint16_t kDiscard = 5;
inline constexpr uint16_t kTrafficLog = 20;  // answered with BridgeLog
inline constexpr uint16_t kIgnored = 22;     // the engine skips it entirely
// 50 to 54 come without a body and nothing handles them.
inline constexpr uint16_t kSpareFirst = 50;
inline constexpr uint16_t kSpareLast = 54;
// Op 100 empties the store, 101 does no work in its handler, and 102 schedules the rebuild of the
// whole node, so the order of the three matters: data sent before 100 would be wiped by it.
inline constexpr uint16_t kFullSyncStart = 100;
inline constexpr uint16_t kFullSyncContinue = 101;
inline constexpr uint16_t kFullSyncEnd = 102;
inline constexpr uint16_t kBatchStart = 103;
inline constexpr uint16_t kBatchEnd = 104;
}  // namespace op

// Parse asks this first, so an op accepted here does not reach a record decoder. It is constexpr
// because the check of the decoder table calls it at compile time, which turns a record declared
// under one of these ops into a build error. A new op without a body needs a case here as well as
// a constant above.
constexpr bool IsNoBodyOp(uint16_t code) {
  switch (code) {
    case op::kKeepAlive:
    case op::kDiscard:
    case op::kTrafficLog:
    case op::kIgnored:
    case op::kFullSyncStart:
    case op::kFullSyncContinue:
    case op::kFullSyncEnd:
    case op::kBatchStart:
    case op::kBatchEnd:
      return true;
    default:
      // Both ends of the range count: 50 and 54 have no body, while 49 and 55 fall outside, and 55
      // is in use by UpdateNode.
      return code >= op::kSpareFirst && code <= op::kSpareLast;
  }
}

// --- login ----------------------------------------------------------------

struct Login {
  static constexpr uint16_t kOp = 2;
  Common common;
  // CreateSign joins uid, sid and id into the signed text, so the three need their final values
  // before it is called.
  int64_t uid = 0;
  int64_t sid = 0;
  int64_t id = 0;
  bool compress = false;
  json::Value system;  // object or null
  int64_t full_sync_seq = 0;
  int64_t full_sync_offset = 0;
  // A yes-or-no value despite its name, unlike the two sync numbers above it.
  bool full_sync_time = false;
  std::string type;
  // CreateSign fills challenge and sign together. The signature covers the challenge, so replacing
  // one without the other leaves a pair that no longer matches.
  std::string challenge;
  std::string sign;
  std::string version;
  std::string torvel_version;
  std::string os;
  // The login's own keys begin with a capital while the embedded op_uid and op_ip stay in lower
  // case, so one object mixes both styles.
  static constexpr auto Fields() {
    return std::tuple{Embed(&Login::common),
                      Field("Uid", &Login::uid),
                      Field("Sid", &Login::sid),
                      Field("Id", &Login::id),
                      Field("Compress", &Login::compress),
                      Field("System", &Login::system),
                      Field("FullSyncSeq", &Login::full_sync_seq),
                      Field("FullSyncOffset", &Login::full_sync_offset),
                      Field("FullSyncTime", &Login::full_sync_time),
                      Field("Type", &Login::type),
                      Field("Challenge", &Login::challenge),
                      Field("Sign", &Login::sign),
                      Field("Version", &Login::version),
                      Field("Torvel_version", &Login::torvel_version),
                      Field("Os", &Login::os)};
  }
};

// The node-group log-drill configuration (op 62 and the login result).
struct GConfig {
  int64_t seq = 0;
  std::string drill_url;
  int64_t drill_count = 0;
  int64_t drill_auto = 0;
  int64_t drill_model = 0;
  std::string skey;  // secret: print only through MaskSecrets
  // There is no kOp here because the struct is a part of other records: LoginResult nests it under
  // the key "config", while Config embeds it. Its drill keys are in camel case, so drill_url is
  // written as drillUrl.
  static constexpr auto Fields() {
    return std::tuple{Field("seq", &GConfig::seq),
                      Field("drillUrl", &GConfig::drill_url),
                      Field("drillCount", &GConfig::drill_count),
                      Field("drillAuto", &GConfig::drill_auto),
                      Field("drillModel", &GConfig::drill_model),
                      Field("skey", &GConfig::skey)};
  }
};

struct LoginResult {
  static constexpr uint16_t kOp = 500;
  Common common;
  int64_t code = 0;
  std::string version;
  std::string upstream;
  std::string live_upstream;
  bool compress = false;
  // Because it stays text, a malformed time does not show up as a decoding error; it is noticed
  // only where the text is parsed.
  std::string local_time;  // RFC 3339 text, as sent
  std::vector<std::string> ip;
  // The optional keeps "no configuration sent" apart from a configuration whose numbers are all 0,
  // which a plain GConfig could not do.
  std::optional<GConfig> config;  // empty when absent or null
  static constexpr auto Fields() {
    return std::tuple{Embed(&LoginResult::common),
                      Field("code", &LoginResult::code),
                      Field("version", &LoginResult::version),
                      Field("upstream", &LoginResult::upstream),
                      Field("live_upstream", &LoginResult::live_upstream),
                      Field("compress", &LoginResult::compress),
                      Field("local_time", &LoginResult::local_time),
                      Field("ip", &LoginResult::ip),
                      Field("config", &LoginResult::config)};
  }
};

// --- RPC bodies (ops 29000 and 29002) ---------------------------------------

struct Rpc {
  // Neither Rpc nor RpcResult has a kOp, so they are not in Parse's table; given their ops, Parse
  // reports an unknown op. Code that uses these bodies has to decode and encode the records
  // directly.
  std::string call;
  // Starts as an object, not as null, so a call without arguments is still written with an object
  // under "args".
  json::Value args = json::Value::object();
  int64_t data = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("call", &Rpc::call), Field("args", &Rpc::args),
                      Field("data", &Rpc::data)};
  }
};

struct RpcResult {
  int64_t status = 0;
  std::string msg;
  json::AnyValue result;  // null when none
  int64_t data = 0;
  // Only 200 counts as success. A result that was never filled in has status 0 and reads as a
  // failure, and so would 204.
  bool Success() const { return status == 200; }
  static constexpr auto Fields() {
    return std::tuple{Field("status", &RpcResult::status), Field("msg", &RpcResult::msg),
                      Field("result", &RpcResult::result), Field("data", &RpcResult::data)};
  }
};

// --- commands from the master ---------------------------------------------

struct Redirect {
  static constexpr uint16_t kOp = 3;
  Common common;
  std::string host;
  // A number and not a bool like compress in Login, so test it as an integer.
  int64_t websocket = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&Redirect::common), Field("host", &Redirect::host),
                      Field("websocket", &Redirect::websocket)};
  }
};

// Holds the full set of values for a new site, which is why it is much longer than the update
// records. Most numbers start at 0; the two exceptions below matter when a body leaves them out.
struct AddVhost {
  static constexpr uint16_t kOp = 6;
  Common common;
  std::string name;
  int64_t pid = 0;
  int64_t pgid = 0;
  std::string cname;
  int64_t speed_limit = 0;
  int64_t status = 0;
  std::string salt;
  std::string passwd;
  int64_t month = 0;
  int64_t oid = 0;
  // Starts at -1, so a value that was not sent stays distinct from 0. ImportVhost and
  // UpdateVhostPgidFour start theirs at 0, where the two cases look alike.
  int64_t pgid_four = -1;
  // Starts at 1, whereas UpdateVhost and UpdateVhostAccessLog start the same member at 0; an unset
  // value therefore reads differently in an add than in an update.
  int64_t access_log = 1;
  int64_t max_connect = 0;
  int64_t node_id = 0;
  int64_t sdk_port = 0;
  std::string plugin;
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddVhost::common),
                      Field("name", &AddVhost::name),
                      Field("pid", &AddVhost::pid),
                      Field("pgid", &AddVhost::pgid),
                      Field("cname", &AddVhost::cname),
                      Field("speed_limit", &AddVhost::speed_limit),
                      Field("status", &AddVhost::status),
                      Field("salt", &AddVhost::salt),
                      Field("passwd", &AddVhost::passwd),
                      Field("month", &AddVhost::month),
                      Field("oid", &AddVhost::oid),
                      Field("pgid_four", &AddVhost::pgid_four),
                      Field("access_log", &AddVhost::access_log),
                      Field("max_connect", &AddVhost::max_connect),
                      Field("node_id", &AddVhost::node_id),
                      Field("sdk_port", &AddVhost::sdk_port),
                      Field("plugin", &AddVhost::plugin)};
  }
};

struct DelVhost {
  static constexpr uint16_t kOp = 7;
  Common common;
  std::string name;
  int64_t delay = 0;
  std::string plugin;
  // The key has the same spelling as the member. The member could be renamed freely, but the
  // string in Fields() is part of the format shared with the master.
  std::string internation;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelVhost::common), Field("name", &DelVhost::name),
                      Field("delay", &DelVhost::delay), Field("plugin", &DelVhost::plugin),
                      Field("internation", &DelVhost::internation)};
  }
};

// The numbers all start at 0 and nothing records which keys were present, so a speed_limit of 0
// and a body without speed_limit give the same record.
struct UpdateVhost {
  static constexpr uint16_t kOp = 8;
  Common common;
  std::string name;
  int64_t status = 0;
  int64_t access_log = 0;
  int64_t flag = 0;
  int64_t speed_limit = 0;
  int64_t max_connect = 0;
  // set_status and clear_status are separate from status, so one body can carry all three; the
  // record itself gives none of them precedence.
  int64_t set_status = 0;
  int64_t clear_status = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateVhost::common),
                      Field("name", &UpdateVhost::name),
                      Field("status", &UpdateVhost::status),
                      Field("access_log", &UpdateVhost::access_log),
                      Field("flag", &UpdateVhost::flag),
                      Field("speed_limit", &UpdateVhost::speed_limit),
                      Field("max_connect", &UpdateVhost::max_connect),
                      Field("set_status", &UpdateVhost::set_status),
                      Field("clear_status", &UpdateVhost::clear_status)};
  }
};

struct AddDomain {
  static constexpr uint16_t kOp = 9;
  Common common;
  std::string vhost;
  int64_t id = 0;
  std::string domain;
  std::string host;
  int64_t status = 0;
  // Both settings are plain text to the decoder. Whatever structure they have is not looked into
  // here, so an error inside them surfaces only when the text itself is decoded.
  std::string public_setting;
  std::string private_setting;
  int64_t model = 0;
  // Public_setting and Private_setting are capitalised here, but UpdateDomain has the same pair in
  // lower case. Copying the tuple from one record to the other would change the package format.
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddDomain::common),
                      Field("vhost", &AddDomain::vhost),
                      Field("id", &AddDomain::id),
                      Field("domain", &AddDomain::domain),
                      Field("host", &AddDomain::host),
                      Field("status", &AddDomain::status),
                      Field("Public_setting", &AddDomain::public_setting),
                      Field("Private_setting", &AddDomain::private_setting),
                      Field("model", &AddDomain::model)};
  }
};

struct DelDomain {
  static constexpr uint16_t kOp = 10;
  Common common;
  std::string vhost;
  std::string domain;
  std::string host;
  // The id comes in addition to the domain and host texts. A body without it gives 0, which cannot
  // be told from an id of 0 that was sent.
  int64_t id = 0;
  int64_t delay = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelDomain::common),           Field("vhost", &DelDomain::vhost),
                      Field("domain", &DelDomain::domain), Field("host", &DelDomain::host),
                      Field("id", &DelDomain::id),         Field("delay", &DelDomain::delay)};
  }
};

// Carries the former and the new domain and host together, so the existing entry can be found by
// its old names and given the new ones. Nothing in the record requires the two to differ. Unlike
// AddDomain it has no status.
struct UpdateDomain {
  static constexpr uint16_t kOp = 11;
  Common common;
  std::string vhost;
  int64_t id = 0;
  std::string old_domain;
  std::string domain;
  std::string old_host;
  std::string host;
  std::string private_setting;
  std::string public_setting;
  int64_t model = 0;
  // The private setting is listed before the public one, the reverse of AddDomain, and encoding
  // follows this order.
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateDomain::common),
                      Field("vhost", &UpdateDomain::vhost),
                      Field("id", &UpdateDomain::id),
                      Field("old_domain", &UpdateDomain::old_domain),
                      Field("domain", &UpdateDomain::domain),
                      Field("old_host", &UpdateDomain::old_host),
                      Field("host", &UpdateDomain::host),
                      Field("private_setting", &UpdateDomain::private_setting),
                      Field("public_setting", &UpdateDomain::public_setting),
                      Field("model", &UpdateDomain::model)};
  }
};

struct AddConfig {
  static constexpr uint16_t kOp = 12;
  Common common;
  std::string vhost;
  std::string name;
  int64_t id = 0;
  // A text even when the item's value is itself JSON. Such a value takes a second decoding after
  // the package's own, the way buildHttpsConfig decodes the value it is given.
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddConfig::common), Field("vhost", &AddConfig::vhost),
                      Field("name", &AddConfig::name), Field("id", &AddConfig::id),
                      Field("value", &AddConfig::value)};
  }
};

// The same members as AddConfig except the value, since a removal only has to identify the item.
struct DelConfig {
  static constexpr uint16_t kOp = 13;
  Common common;
  std::string vhost;
  std::string name;
  int64_t id = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelConfig::common), Field("vhost", &DelConfig::vhost),
                      Field("name", &DelConfig::name), Field("id", &DelConfig::id)};
  }
};

// Commands about a site as a whole, like this one, have the site in name; those about something
// inside a site, such as AddDomain or AddConfig, have it in vhost. Code that takes the site from a
// record has to know both.
struct MigrateVhost {
  static constexpr uint16_t kOp = 14;
  Common common;
  std::string name;
  int64_t sid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&MigrateVhost::common), Field("name", &MigrateVhost::name),
                      Field("sid", &MigrateVhost::sid)};
  }
};

struct UpdateLogTime {
  static constexpr uint16_t kOp = 15;
  Common common;
  std::string name;
  // Kept as text, so its form is not checked by decoding and the code that uses it has to parse
  // it.
  std::string log_rotate_time;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateLogTime::common), Field("name", &UpdateLogTime::name),
                      Field("log_rotate_time", &UpdateLogTime::log_rotate_time)};
  }
};

struct AddNodeIps {
  static constexpr uint16_t kOp = 17;
  Common common;
  std::string host;
  std::string mem;
  // notice_flag and monitor_type are texts, unlike the numeric flag and type members of other
  // records, so compare them as strings.
  std::string notice_flag;
  std::string monitor_type;
  int64_t master_id = 0;
  int64_t id = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddNodeIps::common),
                      Field("host", &AddNodeIps::host),
                      Field("mem", &AddNodeIps::mem),
                      Field("notice_flag", &AddNodeIps::notice_flag),
                      Field("monitor_type", &AddNodeIps::monitor_type),
                      Field("master_id", &AddNodeIps::master_id),
                      Field("id", &AddNodeIps::id)};
  }
};

// Name and File are capitalised here and in ImportVhost, so an export and an import spell the site
// and its file alike, though most other site commands write "name".
struct ExportVhost {
  static constexpr uint16_t kOp = 18;
  Common common;
  std::string name;
  std::string file;
  static constexpr auto Fields() {
    return std::tuple{Embed(&ExportVhost::common), Field("Name", &ExportVhost::name),
                      Field("File", &ExportVhost::file)};
  }
};

struct ImportVhost {
  static constexpr uint16_t kOp = 19;
  Common common;
  std::string name;
  std::string file;
  // transaction and create are numbers, not bools, and both start at 0, so a body that leaves them
  // out reads like one that sends 0.
  int64_t transaction = 0;
  int64_t create = 0;
  std::string plugin;
  int64_t pid = 0;
  int64_t pgid_four = 0;
  static constexpr auto Fields() {
    return std::tuple{
        Embed(&ImportVhost::common),           Field("Name", &ImportVhost::name),
        Field("File", &ImportVhost::file),     Field("Transaction", &ImportVhost::transaction),
        Field("Create", &ImportVhost::create), Field("Plugin", &ImportVhost::plugin),
        Field("Pid", &ImportVhost::pid),       Field("Pgid_four", &ImportVhost::pgid_four)};
  }
};

// AddPort has lower-case keys, whereas DelPort and EditPort capitalise theirs. The members have
// the same names in all three, so the difference shows only in Fields().
struct AddPort {
  static constexpr uint16_t kOp = 23;
  Common common;
  int64_t id = 0;
  std::string vhost;
  std::string host;
  // The type holds far more than the 0 to 65535 of a network port, so decoding alone does not
  // establish that range.
  int64_t port = 0;
  int64_t pgid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddPort::common),         Field("id", &AddPort::id),
                      Field("vhost", &AddPort::vhost), Field("host", &AddPort::host),
                      Field("port", &AddPort::port),   Field("pgid", &AddPort::pgid)};
  }
};

struct DelPort {
  static constexpr uint16_t kOp = 24;
  Common common;
  int64_t id = 0;
  std::string vhost;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelPort::common), Field("Id", &DelPort::id),
                      Field("Vhost", &DelPort::vhost)};
  }
};

// Has the same members as AddPort but needs its own type, because the op and the key spelling are
// fixed per struct: the port is "port" in op 23 and "Port" in op 25.
struct EditPort {
  static constexpr uint16_t kOp = 25;
  Common common;
  int64_t id = 0;
  std::string vhost;
  std::string host;
  int64_t port = 0;
  int64_t pgid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&EditPort::common),         Field("Id", &EditPort::id),
                      Field("Vhost", &EditPort::vhost), Field("Host", &EditPort::host),
                      Field("Port", &EditPort::port),   Field("Pgid", &EditPort::pgid)};
  }
};

// Carries a single setting, so it is clear which one is meant, which UpdateVhost with its many
// zero defaults cannot show.
struct UpdateVhostPgidFour {
  static constexpr uint16_t kOp = 26;
  Common common;
  std::string name;
  int64_t pgid_four = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateVhostPgidFour::common),
                      Field("name", &UpdateVhostPgidFour::name),
                      Field("pgid_four", &UpdateVhostPgidFour::pgid_four)};
  }
};

// UpdateVhost can carry access_log too, along with status and the limits; this op changes it
// without involving those.
struct UpdateVhostAccessLog {
  static constexpr uint16_t kOp = 27;
  Common common;
  std::string name;
  int64_t access_log = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateVhostAccessLog::common),
                      Field("name", &UpdateVhostAccessLog::name),
                      Field("access_log", &UpdateVhostAccessLog::access_log)};
  }
};

struct UpdateVhostRouter {
  static constexpr uint16_t kOp = 28;
  Common common;
  std::string name;
  int64_t id = 0;
  int64_t indexd = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateVhostRouter::common), Field("name", &UpdateVhostRouter::name),
                      Field("id", &UpdateVhostRouter::id),
                      Field("indexd", &UpdateVhostRouter::indexd)};
  }
};

// The reset handler takes this record without using it, so sid and nid have no influence there:
// the arrival of op 30 alone resets the node that receives it.
struct ResetNode {
  static constexpr uint16_t kOp = 30;
  Common common;
  int64_t sid = 0;
  int64_t nid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&ResetNode::common), Field("sid", &ResetNode::sid),
                      Field("nid", &ResetNode::nid)};
  }
};

// A port mapping of a site, as adding it (31) and changing it (33) send it:
// one record whose keys the two commands spell differently.
template <uint16_t Op, bool kCapitalised>
struct VhostPortRecord {
  static constexpr uint16_t kOp = Op;
  Common common;
  std::string vhost;
  int64_t id = 0;
  int64_t port = 0;
  int64_t type = 0;
  std::string host;
  std::string public_setting;
  std::string private_setting;
  static constexpr auto Fields() {
    auto key = [](const char* lower, const char* capitalised) {
      return kCapitalised ? capitalised : lower;
    };
    return std::tuple{
        Embed(&VhostPortRecord::common),
        Field(key("vhost", "Vhost"), &VhostPortRecord::vhost),
        Field(key("id", "Id"), &VhostPortRecord::id),
        Field(key("port", "Port"), &VhostPortRecord::port),
        Field(key("type", "Type"), &VhostPortRecord::type),
        Field(key("host", "Host"), &VhostPortRecord::host),
        Field(key("public_setting", "Public_setting"), &VhostPortRecord::public_setting),
        Field(key("private_setting", "Private_setting"), &VhostPortRecord::private_setting)};
  }
};
using AddVhostPort = VhostPortRecord<31, false>;
using UpdateVhostPort = VhostPortRecord<33, true>;

// Easily confused with DelPort, which has the same two members: this is op 32 with lower-case
// keys, that one is op 24 with capitalised keys.
struct DelVhostPort {
  static constexpr uint16_t kOp = 32;
  Common common;
  std::string vhost;
  int64_t id = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelVhostPort::common), Field("vhost", &DelVhostPort::vhost),
                      Field("id", &DelVhostPort::id)};
  }
};

// Uid and Sid are spelled as in Login, where the numbers of the same names go into the signature.
struct SwitchGroup {
  static constexpr uint16_t kOp = 40;
  Common common;
  int64_t uid = 0;
  int64_t sid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&SwitchGroup::common), Field("Uid", &SwitchGroup::uid),
                      Field("Sid", &SwitchGroup::sid)};
  }
};

struct UpdateNode {
  static constexpr uint16_t kOp = 55;
  Common common;
  int64_t nid = 0;
  int64_t model = 0;
  int64_t bandwidth_limit = 0;
  // The one text among this record's own members; the others are numbers that start at 0, so a
  // bandwidth_limit left out reads as 0.
  std::string dns_status;
  int64_t record_id = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&UpdateNode::common),
                      Field("nid", &UpdateNode::nid),
                      Field("model", &UpdateNode::model),
                      Field("bandwidth_limit", &UpdateNode::bandwidth_limit),
                      Field("dns_status", &UpdateNode::dns_status),
                      Field("record_id", &UpdateNode::record_id)};
  }
};

struct CleanUrlCache {
  static constexpr uint16_t kOp = 56;
  Common common;
  // url and vhost both start empty, and the record does not say what an empty one covers; that
  // decision lies with the handler.
  std::string url;
  std::string vhost;
  static constexpr auto Fields() {
    return std::tuple{Embed(&CleanUrlCache::common), Field("url", &CleanUrlCache::url),
                      Field("vhost", &CleanUrlCache::vhost)};
  }
};

// The LogDrill handler reads neither session nor query_uid, so requests with different values
// start the same sending cycle.
struct LogDrill {
  static constexpr uint16_t kOp = 61;
  Common common;
  std::string session;
  int64_t query_uid = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&LogDrill::common), Field("session", &LogDrill::session),
                      Field("query_uid", &LogDrill::query_uid)};
  }
};

struct AddBlackList {
  static constexpr uint16_t kOp = 80;
  Common common;
  std::string ip;
  // The store receives the number itself, but the report to the web server only distinguishes zero
  // from non-zero: flags 1 and flags 5 both give the digit 3.
  int64_t flags = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&AddBlackList::common), Field("ip", &AddBlackList::ip),
                      Field("flags", &AddBlackList::flags)};
  }
};

// There are no flags here: the handler gives the store the address alone, so the sender need not
// know which flags the entry had.
struct DelBlackList {
  static constexpr uint16_t kOp = 81;
  Common common;
  std::string ip;
  static constexpr auto Fields() {
    return std::tuple{Embed(&DelBlackList::common), Field("ip", &DelBlackList::ip)};
  }
};

struct Report {
  static constexpr uint16_t kOp = 60;
  // One text with the whole list, which ReportProcess passes on without splitting it. It stands
  // before the embedded Common in Fields(), so "Ips" is written ahead of op_uid and op_ip.
  std::string ips;
  Common common;
  int64_t sid = 0;
  int64_t nid = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Ips", &Report::ips), Embed(&Report::common),
                      Field("sid", &Report::sid), Field("nid", &Report::nid)};
  }
};

// Both parts are embedded, so seq, drillUrl and the rest lie directly in the body next to op_uid.
// As config is not optional, a body without these keys gives zeros and empty texts and not a
// missing configuration, unlike in LoginResult.
struct Config {
  static constexpr uint16_t kOp = 62;
  Common common;
  GConfig config;
  static constexpr auto Fields() {
    return std::tuple{Embed(&Config::common), Embed(&Config::config)};
  }
};

struct DomainLog {
  std::string domain;
  int64_t flow = 0;
  int64_t cache = 0;
  int64_t post = 0;
  // u stands before eu here but after it in the web server's dump, so ParseFlowDump assigns by a
  // list of pointers in column order. Reordering these members changes only their layout; the
  // written order comes from Fields().
  int64_t u = 0;
  int64_t eu = 0;
  int64_t rq = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Domain", &DomainLog::domain), Field("Flow", &DomainLog::flow),
                      Field("Cache", &DomainLog::cache),   Field("Post", &DomainLog::post),
                      Field("U", &DomainLog::u),           Field("Eu", &DomainLog::eu),
                      Field("Rq", &DomainLog::rq)};
  }
};

// Traffic per domain; the map keeps the domains sorted when encoded.
struct BridgeLog {
  static constexpr uint16_t kOp = 21;
  // The domain is both the key of an entry and a member of its DomainLog, so the two have to be
  // set to the same text, as ParseFlowDump does. The length of the interval is not in the record;
  // LogProcess sends it as the package's sequence.
  std::map<std::string, DomainLog> logs;
  static constexpr auto Fields() { return std::tuple{Field("Logs", &BridgeLog::logs)}; }
};

// Ops 1000 and 1004 share this record.
struct ConcoleRpc {
  static constexpr uint16_t kOp = 1000;
  // The decoder table has a second row for this op. MessageOf keeps the op it was received with,
  // so GetOp still tells 1000 from 1004 although the record type is the same.
  static constexpr uint16_t kOtherOp = 1004;
  Common common;
  std::string call;
  json::Value args = json::Value::object();
  int64_t data = 0;
  int64_t timeout = 0;
  int64_t id = 0;
  static constexpr auto Fields() {
    return std::tuple{Embed(&ConcoleRpc::common),
                      Field("call", &ConcoleRpc::call),
                      Field("args", &ConcoleRpc::args),
                      Field("data", &ConcoleRpc::data),
                      Field("timeout", &ConcoleRpc::timeout),
                      Field("id", &ConcoleRpc::id)};
  }
};

struct ConcoleRpcEx {
  static constexpr uint16_t kOp = 1003;
  Common common;
  std::string call;
  json::Value args = json::Value::object();
  int64_t data = 0;
  int64_t timeout = 0;
  // A list where ConcoleRpc has a single number, which is why op 1003 has a record of its own: ids
  // 3 and 5 fit in one body here but not there.
  std::vector<int64_t> id;
  static constexpr auto Fields() {
    return std::tuple{Embed(&ConcoleRpcEx::common),
                      Field("call", &ConcoleRpcEx::call),
                      Field("args", &ConcoleRpcEx::args),
                      Field("data", &ConcoleRpcEx::data),
                      Field("timeout", &ConcoleRpcEx::timeout),
                      Field("id", &ConcoleRpcEx::id)};
  }
};

}  // namespace qv::msg
