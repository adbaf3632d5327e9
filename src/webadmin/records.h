/*
 * Plain records that carry data between the admin replies and the agent's JSON. Each pairs its
 * members with a static Fields() table, and generic code walks that table instead of knowing the
 * record. Most are filled from a reply's result element by DecodeReply, then judged by their
 * Status and either unpacked or encoded by the operation that asked. The last group is instead
 * decoded from converted JSON and mirrors the nesting of that document. Status is text throughout
 * and is compared with "200", so an untouched record, whose status is empty, never counts as
 * success.
 */
#pragma once
// The result parts of the admin interface's replies. Field keys are the
// names the master sees in JSON and, lower-cased, the reply's XML elements
// (see xml_reply.h); "Status" is the result's status attribute.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json.h"
#include "webadmin/xml_reply.h"

namespace qv {

// The `result` record shared by the reloads, the password change and the
// address report: only its status is read.
struct StatusResult {
  // Kept as text so that any value the server sends can be quoted in an error message.
  std::string Status;
  static constexpr auto Fields() { return std::tuple{json::Field("Status", &StatusResult::Status)}; }
};

// The numbers start at 0, so a value the reply leaves out can't be told from a real zero.
struct CacheInfoResult {
  std::string Status;
  int64_t Count = 0;
  int64_t Mem_size = 0;
  int64_t Disk_size = 0;
  int64_t Have_length = 0;
  int64_t Content_length = 0;
  // The key strings, not the C++ member names, form the outside contract: changing "Mem_size"
  // would alter the JSON key and also the element looked up, <mem_size>. A member missing from
  // this table is neither read nor written.
  static constexpr auto Fields() {
    using R = CacheInfoResult;
    return std::tuple{json::Field("Status", &R::Status),
                      json::Field("Count", &R::Count),
                      json::Field("Mem_size", &R::Mem_size),
                      json::Field("Disk_size", &R::Disk_size),
                      json::Field("Have_length", &R::Have_length),
                      json::Field("Content_length", &R::Content_length)};
  }
};

// Written whole to the master.
struct CacheInfo {
  // The root element's namespace and local name, taken from ReplyHead. CacheInfo is built by
  // position, so this member must stay ahead of Ret.
  XmlName XMLName;
  CacheInfoResult Ret;
  static constexpr auto Fields() {
    return std::tuple{json::Field("XMLName", &CacheInfo::XMLName),
                      json::Field("Ret", &CacheInfo::Ret)};
  }
};

// Encoded by Check_Ssl without a look at Status, so a refused request also reaches the reader in
// this form, told apart only by that field.
struct CheckSslResult {
  std::string Status;
  int64_t Ssl = 0;
  std::string Not_before;
  std::string Not_after;
  std::string Subject;
  static constexpr auto Fields() {
    using R = CheckSslResult;
    return std::tuple{json::Field("Status", &R::Status), json::Field("Ssl", &R::Ssl),
                      json::Field("Not_before", &R::Not_before),
                      json::Field("Not_after", &R::Not_after),
                      json::Field("Subject", &R::Subject)};
  }
};

// Shared by the prefetch and the cache clearing by POST. Both look at Status alone and ignore
// Count.
struct CountResult {
  std::string Status;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &CountResult::Status),
                      json::Field("Count", &CountResult::Count)};
  }
};

// Differs from CountResult only in the unsigned count, which matches the return type of
// ClearUrlCache and reaches 18446744073709551615 instead of 9223372036854775807.
struct UrlCountResult {
  std::string Status;
  uint64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &UrlCountResult::Status),
                      json::Field("Count", &UrlCountResult::Count)};
  }
};

// Results carrying one text element.
struct ConnectionResult {
  // ClearAllCache borrows this record for its status and leaves Connection unused; GetConnect does
  // the reverse and returns Connection without testing the status.
  std::string Status;
  std::string Connection;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &ConnectionResult::Status), json::Field("Connection", &ConnectionResult::Connection)};
  }
};

// DumpFlow hands out Flow only after Status has proved to be "200".
struct FlowResult {
  std::string Status;
  std::string Flow;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &FlowResult::Status), json::Field("Flow", &FlowResult::Flow)};
  }
};

// DumpLoad returns Load without testing Status; an undecodable reply gives an empty string before
// this record is used.
struct LoadResult {
  std::string Status;
  std::string Load;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &LoadResult::Status), json::Field("Load", &LoadResult::Load)};
  }
};

// ServerInfo distinguishes three cases by Status: "200" returns Node, "502" means the interface is
// unsupported, and other values are reported with the status appended.
struct NodeResult {
  std::string Status;
  std::string Node;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &NodeResult::Status), json::Field("Node", &NodeResult::Node)};
  }
};

// One entry of the module list. It has no status of its own; the enclosing ModuleListResult
// carries it.
struct ModuleInfo {
  std::string Name;
  std::string Version;
  std::string Filename;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Name", &ModuleInfo::Name),
                      json::Field("Version", &ModuleInfo::Version),
                      json::Field("Filename", &ModuleInfo::Filename)};
  }
};

struct ModuleListResult {
  std::string Status;
  // One entry per module, and empty when none is listed. The key is singular because it names the
  // repeated <dso> element, not a container around it.
  std::vector<ModuleInfo> Dso;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &ModuleListResult::Status),
                      json::Field("Dso", &ModuleListResult::Dso)};
  }
};

struct QueryDomainResult {
  std::string Status;
  // The optional keeps "no hosts named" apart from an empty list, so it must be tested before it
  // is dereferenced.
  std::optional<std::vector<std::string>> Vh;  // null when the reply names none
  static constexpr auto Fields() {
    return std::tuple{json::Field("Status", &QueryDomainResult::Status),
                      json::Field("Vh", &QueryDomainResult::Vh)};
  }
};

struct InfoResult {
  std::string Status;
  std::string Server;
  std::string Version;
  std::string Type;
  std::string Os;
  std::string Load;
  std::string Connect;
  std::string Torvel_home;
  std::string Update_code;
  std::string Connection;
  // A number in this record, unlike the list of the same name in QueryDomainResult.
  int64_t Vh = 0;
  int64_t Total_run = 0;
  int64_t Request = 0;
  int64_t Accept = 0;
  int64_t Cache_count = 0;
  int64_t Cache_mem = 0;
  int64_t Cache_disk = 0;
  int64_t Disk_total = 0;
  int64_t Disk_free = 0;
  // Filled by the agent, not by the reply.
  std::string Local_time;
  // Both agent fields are listed in Fields() below, which is what gets them into the JSON sent to
  // the master.
  std::string Cdn_version;
  static constexpr auto Fields() {
    using R = InfoResult;
    return std::tuple{
        json::Field("Status", &R::Status),           json::Field("Server", &R::Server),
        json::Field("Version", &R::Version),         json::Field("Type", &R::Type),
        json::Field("Os", &R::Os),                   json::Field("Load", &R::Load),
        json::Field("Connect", &R::Connect),         json::Field("Torvel_home", &R::Torvel_home),
        json::Field("Update_code", &R::Update_code), json::Field("Connection", &R::Connection),
        json::Field("Vh", &R::Vh),                   json::Field("Total_run", &R::Total_run),
        json::Field("Request", &R::Request),         json::Field("Accept", &R::Accept),
        json::Field("Cache_count", &R::Cache_count), json::Field("Cache_mem", &R::Cache_mem),
        json::Field("Cache_disk", &R::Cache_disk),   json::Field("Disk_total", &R::Disk_total),
        json::Field("Disk_free", &R::Disk_free),     json::Field("Local_time", &R::Local_time),
        json::Field("Cdn_version", &R::Cdn_version)};
  }
};

// The reply of "info", written whole to the master. A reply without a
// result part gives an empty Ret (Status "" and no Version), never a crash.
struct Info {
  // GetInfo fills the three members by position: name, version, result. Reordering the two after
  // this one would break that initialisation.
  XmlName XMLName;
  std::string Whm_version;
  InfoResult Ret;
  static constexpr auto Fields() {
    return std::tuple{json::Field("XMLName", &Info::XMLName),
                      json::Field("Whm_version", &Info::Whm_version),
                      json::Field("Ret", &Info::Ret)};
  }
};

// Every value is text, including Connect and Speed_limit, so nothing has to parse as a number and
// the server's wording is passed on unchanged. GetVhInfo returns the record only when Status is
// "200".
struct VhInfoResult {
  std::string Status;
  std::string Name;
  std::string Bind;
  std::string Host;
  std::string Doc_root;
  std::string Inherit;
  std::string User;
  std::string Group;
  std::string Log_file;
  std::string Log_rotate_time;
  std::string Browse;
  std::string Access_file;
  std::string Connect;
  std::string Speed_limit;
  static constexpr auto Fields() {
    using R = VhInfoResult;
    return std::tuple{
        json::Field("Status", &R::Status),           json::Field("Name", &R::Name),
        json::Field("Bind", &R::Bind),               json::Field("Host", &R::Host),
        json::Field("Doc_root", &R::Doc_root),       json::Field("Inherit", &R::Inherit),
        json::Field("User", &R::User),               json::Field("Group", &R::Group),
        json::Field("Log_file", &R::Log_file),       json::Field("Log_rotate_time", &R::Log_rotate_time),
        json::Field("Browse", &R::Browse),           json::Field("Access_file", &R::Access_file),
        json::Field("Connect", &R::Connect),         json::Field("Speed_limit", &R::Speed_limit)};
  }
};

// The site rule listing, decoded from the converter's JSON.
struct VhInfoTable {
  std::string name;
  // Left as a generic JSON value because one rule and several rules convert to different shapes;
  // whoever reads it must check the kind first.
  json::Value chain;  // object, list or string as converted; null when absent
  // A leading "-" in a key marks an XML attribute in the converted document, while plain keys are
  // child elements.
  static constexpr auto Fields() {
    return std::tuple{json::Field("-name", &VhInfoTable::name),
                      json::Field("chain", &VhInfoTable::chain)};
  }
};
// A level that exists only to follow the document's nesting. The records are defined from the
// innermost outwards because each holds the next one by value and needs its complete type.
struct VhInfoTableInfo {
  VhInfoTable table;
  static constexpr auto Fields() { return std::tuple{json::Field("table", &VhInfoTableInfo::table)}; }
};
struct VhInfoChainResult {
  // Lower-case here, since these keys must match the converted XML exactly and no case folding
  // links them to it.
  std::string status;
  VhInfoTableInfo table_info;
  static constexpr auto Fields() {
    return std::tuple{json::Field("-status", &VhInfoChainResult::status),
                      json::Field("table_info", &VhInfoChainResult::table_info)};
  }
};
struct VhInfoListChain {
  VhInfoChainResult result;
  std::string whm_version;
  static constexpr auto Fields() {
    return std::tuple{json::Field("result", &VhInfoListChain::result),
                      json::Field("-whm_version", &VhInfoListChain::whm_version)};
  }
};
// Stands for the whole converted document. The path GetVhostConfigInfo follows is list_chain,
// result, table_info, table, chain. Every level is a value and not a pointer, so walking it can't
// meet a null; a level left untouched simply yields an empty status, which fails the "200" test.
struct VhInfoConfig {
  VhInfoListChain list_chain;
  static constexpr auto Fields() {
    return std::tuple{json::Field("list_chain", &VhInfoConfig::list_chain)};
  }
};

}  // namespace qv
