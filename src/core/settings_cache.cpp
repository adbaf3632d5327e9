/*
 * Keeps settings by name behind one mutex and hands out copies, so callers hold no reference into
 * the map.
 */
#include "core/settings_cache.h"

#include "core/intval.h"

namespace qv {

std::string SettingsCache::Str(const std::string& name) const {
  MutexLock lock(mutex_);
  auto it = map_.find(name);
  return it == map_.end() ? std::string() : it->second;
}

int64_t SettingsCache::Int(const std::string& name) const {
  std::string value = Str(name);
  // A missing or empty setting gives 0 here, without the error message sfunc::Intval prints for
  // empty text.
  return value.empty() ? 0 : sfunc::Intval(value);
}

void SettingsCache::Set(const std::string& name, const std::string& value) {
  MutexLock lock(mutex_);
  map_[name] = value;
}

void SettingsCache::Erase(const std::string& name) {
  MutexLock lock(mutex_);
  map_.erase(name);
}

void SettingsCache::Replace(SettingMap map) {
  MutexLock lock(mutex_);
  // Swapped under the lock, so readers see the old map or the new one, not a mixture.
  map_ = std::move(map);
}

SettingMap SettingsCache::Snapshot() const {
  MutexLock lock(mutex_);
  return map_;
}

}  // namespace qv
