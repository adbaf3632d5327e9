#pragma once
// The in-memory copy of the node's settings. Owned by the Node; the store's
// settings functions write the database first, then this copy.
// Thread-safe: one lock, held only for the map.

#include <cstdint>
#include <map>
#include <string>

#include "core/node_kind.h"
#include "util/mutex.h"

namespace qv {

using SettingMap = std::map<std::string, std::string>;

class SettingsCache {
 public:
  // "" when missing.
  std::string Str(const std::string& name) const;
  // 0 for an empty or missing value; sfunc::Intval otherwise.
  int64_t Int(const std::string& name) const;
  // The setting "router_flag".
  NodeKind Kind() const { return static_cast<NodeKind>(Int("router_flag")); }

  void Set(const std::string& name, const std::string& value);
  void Erase(const std::string& name);
  void Replace(SettingMap map);
  SettingMap Snapshot() const;

 private:
  mutable Mutex mutex_;
  SettingMap map_ GUARDED_BY(mutex_);
};

}  // namespace qv
