/*
 * Builds the soak's command list from one seed, keeping a model of which sites, domains and items
 * exist so that a deletion names something added earlier. MakeStream drives one Generator through
 * the parts in sending order, and the generator's methods update the model as they append finished
 * commands. The random engine, the sequence counter and the model carry over from part to part, so
 * adding, dropping or moving one call changes what follows it. NodeGroup must come before
 * NodeChange, which deletes entries it added.
 */
#include "stream.h"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <random>
#include <utility>

namespace qv::soak {
namespace {

constexpr size_t kBigValue = 300 * 1024;  // far above the soak's file-size limit

// Domains and items draw ids from the same next_id, which only grows, so an id is not reused
// within a site even after a deletion. A new site's first domain gets id 1 and its vhost-config
// item id 2.
struct Site {
  std::set<int> domains;
  std::set<std::pair<std::string, int>> items;  // name, id
  int next_id = 1;
};

std::string Pem(const std::string& kind, const std::string& tag) {
  return fmt::format("-----BEGIN {0}-----\nU09BSy{1}\n-----END {0}-----\n", kind, tag);
}

// Builds commands against a model of the store, so that every command is
// one the agent accepts (a refused command would be resent for ever).
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  void StartAt(int64_t seq) { seq_ = seq; }

  // Uses up a sequence number at once, so the result must be appended, in the order built, or the
  // stream gets a gap or runs backwards.
  json Command(int op, json body) {
    return {{"op", op}, {"seq", seq_++}, {"body", std::move(body)}};
  }

  std::string NewSite(std::vector<json>& out) {
    std::string name = fmt::format("s{:04d}.soak.example", next_site_++);
    // The line above has already raised next_site_, so s0000 gets access_log 1 and s0001 gets 0.
    out.push_back(Command(6, {{"name", name}, {"status", 1}, {"access_log", next_site_ % 2}}));
    sites_[name];
    AddDomain(name, out);
    AddItem(name, "vhost-config", out);
    return name;
  }

  void AddDomain(const std::string& site, std::vector<json>& out) {
    Site& s = sites_[site];
    int id = s.next_id++;
    json body = {{"vhost", site},
                 {"id", id},
                 {"domain", fmt::format("d{}.{}", id, site)},
                 {"host", fmt::format("10.{}.{}.{}:80", id % 250, Pick(250), Pick(250) + 1)}};
    if (Pick(4) == 0) {
      std::string tag = fmt::format("{}-{}", site, id);
      body["Public_setting"] =
          json{{"Sslcsr", Pem("CERTIFICATE", tag)}, {"Sslkey", Pem("PRIVATE KEY", tag)}}.dump();
    }
    out.push_back(Command(9, std::move(body)));
    s.domains.insert(id);
  }

  void AddItem(const std::string& site, const std::string& name, std::vector<json>& out,
               std::string value = "") {
    Site& s = sites_[site];
    int id = s.next_id++;
    if (value.empty()) value = ItemValue(site, name, id);
    out.push_back(Command(12, {{"vhost", site}, {"name", name}, {"id", id}, {"value", value}}));
    s.items.insert({name, id});
  }

  // One random change of the store.
  void Change(std::vector<json>& out, const std::set<std::string>& among) {
    std::string site = PickSite(among);
    Site& s = sites_[site];
    // Each case appends exactly one command, which lets MakeStream fill a part to an exact size.
    // Draws of 7, 8 and 9 fall to the default, so adding a vhost-config item is the most frequent
    // change.
    switch (Pick(10)) {
      case 0:
        out.push_back(Command(8, {{"name", site},
                                  {"flag", Pick(3)},
                                  {"status", Pick(2)},
                                  {"access_log", Pick(2)},
                                  {"speed_limit", Pick(1000)},
                                  {"max_connect", Pick(100)}}));
        return;
      case 1:
      case 2:
        return AddDomain(site, out);
      case 3:
        // A site keeps at least one domain: with a single one left, this case adds instead.
        if (s.domains.size() > 1) return DelDomain(site, out);
        return AddDomain(site, out);
      case 4:
        if (!HasItem(s, "https")) return AddItem(site, "https", out);
        return DelItem(site, "https", out);
      case 5:
        return AddItem(site, "redirect", out);
      case 6:
        if (HasItem(s, "vhost-config")) return DelItem(site, "vhost-config", out);
        return AddItem(site, "vhost-config", out);
      default:
        return AddItem(site, "vhost-config", out);
    }
  }

  // A change of the node group or of the routers.
  void NodeChange(std::vector<json>& out) {
    // The counter starts at 1, so the first call takes case 1, followed by the router, _cache and
    // .cache in turn. It also goes into the values, so a repeat differs from the last: n = 4 gives
    // Max_normal_size 5g and Refresh_time 64.
    int n = node_changes_++;
    switch (n % 4) {
      case 0:
        // The entry exists already, from NodeGroup or an earlier round, so it is deleted before it
        // is added again. The id must match the one in NodeGroup.
        out.push_back(Command(13, {{"vhost", "."}, {"name", ".cache"}, {"id", 1}}));
        out.push_back(
            Command(12, {{"vhost", "."},
                         {"name", ".cache"},
                         {"id", 1},
                         {"value", json{{"Max_normal_size", fmt::format("{}g", n % 9 + 1)},
                                        {"Max_intelligent_size", "2g"},
                                        {"Refresh_time", std::to_string(60 + n)}}
                                       .dump()}}));
        return;
      case 1:
        out.push_back(Command(13, {{"vhost", "."}, {"name", "error_404"}, {"id", 1}}));
        out.push_back(Command(12, {{"vhost", "."},
                                   {"name", "error_404"},
                                   {"id", 1},
                                   {"value", fmt::format("<h1>gone {}</h1>", n)}}));
        return;
      case 2:
        return Router(n, out);
      default:
        out.push_back(Command(13, {{"vhost", "."}, {"name", "_cache"}, {"id", 4}}));
        out.push_back(Command(12, {{"vhost", "."},
                                   {"name", "_cache"},
                                   {"id", 4},
                                   {"value", json{{"Mem_cache", fmt::format("{}m", n)},
                                                  {"Disk_cache", "4g"},
                                                  {"Disk_cache_dir", "/c"}}
                                                 .dump()}}));
        return;
    }
  }

  void NodeGroup(std::vector<json>& out) {
    out.push_back(Command(12, {{"vhost", "."},
                               {"name", ".cache"},
                               {"id", 1},
                               {"value", R"({"Max_normal_size":"1g","Max_intelligent_size":"2g",)"
                                         R"("Refresh_time":"60"})"}}));
    out.push_back(Command(12, {{"vhost", "."},
                               {"name", "_cache"},
                               {"id", 4},
                               {"value", R"({"Mem_cache":"4m","Disk_cache":"4g",)"
                                         R"("Disk_cache_dir":"/c"})"}}));
    out.push_back(Command(
        12, {{"vhost", "."}, {"name", "error_404"}, {"id", 1}, {"value", "<h1>gone</h1>"}}));
    Router(0, out);
  }

  void DelSite(std::vector<json>& out, const std::set<std::string>& among) {
    std::string site = PickSite(among);
    out.push_back(Command(7, {{"name", site}}));
    // Dropping the site also forgets its domains and items, so PickSite cannot choose it for a
    // later command.
    sites_.erase(site);
  }

  size_t site_count() const { return sites_.size(); }
  int64_t next_seq() const { return seq_; }

 private:
  // n must be at least 1, or the range is empty. The standard leaves the distribution's algorithm
  // to the library, so a seed repeats its stream only with the same standard library.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string PickSite(const std::set<std::string>& among) {
    // An empty set means any site in the model, which must then have one. Both containers are
    // sorted by name, so the same draw finds the same site in a rerun.
    if (!among.empty()) {
      auto it = among.begin();
      std::advance(it, Pick(static_cast<int>(among.size())));
      return *it;
    }
    auto it = sites_.begin();
    std::advance(it, Pick(static_cast<int>(sites_.size())));
    return it->first;
  }

  static bool HasItem(const Site& s, const std::string& name) {
    for (const auto& item : s.items) {
      if (item.first == name) return true;
    }
    return false;
  }

  void DelDomain(const std::string& site, std::vector<json>& out) {
    Site& s = sites_[site];
    int id = *s.domains.begin();
    out.push_back(Command(10, {{"vhost", site}, {"id", id}}));
    s.domains.erase(id);
  }

  void DelItem(const std::string& site, const std::string& name, std::vector<json>& out) {
    Site& s = sites_[site];
    for (const auto& item : s.items) {
      if (item.first != name) continue;
      out.push_back(Command(13, {{"vhost", site}, {"name", name}, {"id", item.second}}));
      // The erase invalidates the loop's iterator, so the function must return right after it.
      // Items sort by name and then id, so the oldest of several equal names goes first.
      s.items.erase(item);
      return;
    }
  }

  std::string ItemValue(const std::string& site, const std::string& name, int id) {
    std::string tag = fmt::format("{}-{}-{}", site, id, Pick(100000));
    if (name == "https") {
      return json{{"Certificate", Pem("CERTIFICATE", tag)},
                  {"Key", Pem("PRIVATE KEY", tag)},
                  {"Cipher", "HIGH"},
                  {"Protocols", "TLSv1.2"},
                  {"Http2", Pick(2)}}
          .dump();
    }
    if (name == "redirect") {
      return json{{"host", fmt::format("d1.{}", site)},
                  {"target", fmt::format("https://r{}.example/", id)},
                  {"code", Pick(2) ? 301 : 302}}
          .dump();
    }
    return fmt::format("<mark n='{}'/>", tag);
  }

  void Router(int n, std::vector<json>& out) {
    // Gateway travels as a string holding JSON, hence the dump. Indexd runs from 1 to 5 while Id
    // stays 0, so later routers come back to pairs used before: n = 2 gives 3, and so does n = 22.
    std::string gateway = json::array({{{"ip", fmt::format("10.9.9.{}", n % 250 + 1)},
                                        {"weight", "1"},
                                        {"port", "80"},
                                        {"selfip", ""}}})
                              .dump();
    out.push_back(Command(70, {{"cmd", "addrouter"},
                               {"data",
                                {{"Id", 0},
                                 {"Indexd", n % 5 + 1},
                                 {"Dst_ip", fmt::format("10.{}.0.0/16", n % 200)},
                                 {"Gateway", gateway}}}}));
  }

  std::mt19937 rng_;
  int64_t seq_ = 1;
  int next_site_ = 0;
  int node_changes_ = 1;
  std::map<std::string, Site> sites_;
};

}  // namespace

int64_t Stream::last_seq() const {
  // The 3 takes off op 100, op 102 and one more, because end_seq is itself the first number after
  // the sync. With end_seq 1000 and 100 later commands the result is 1099. This holds only while
  // those commands are numbered without a gap.
  return end_seq + static_cast<int64_t>(size() - sync.size() - 3);
}

size_t Stream::size() const {
  return sync.size() + 2 + incremental.size() + failing.size() + steady.size() + big.size();
}

Stream MakeStream(uint32_t seed, int sync_sites, int incremental_commands) {
  Stream stream;
  Generator gen(seed);
  gen.NodeGroup(stream.sync);
  // The node group takes four commands and each site three; single changes then fill up to five
  // per site. Ten sites give 34 commands and then 16 changes.
  for (int i = 0; i < sync_sites; ++i) gen.NewSite(stream.sync);
  while (stream.sync.size() < static_cast<size_t>(sync_sites) * 5) gen.Change(stream.sync, {});

  stream.end_seq = 1000;
  gen.StartAt(stream.end_seq);
  while (stream.incremental.size() < static_cast<size_t>(incremental_commands)) {
    // The steps are small enough to land on each special roll: a new site moves from 0 to 3, a
    // node change at 5 to 6 or 7, and the others by one. The last step may overshoot, so asking
    // for 1 command gives 3.
    int roll = static_cast<int>(stream.incremental.size() % 50);
    if (roll == 0) {
      gen.NewSite(stream.incremental);
    } else if (roll == 25 && gen.site_count() > 10) {
      // Until more than 10 sites exist, roll 25 goes to the node change below instead.
      gen.DelSite(stream.incremental, {});
    } else if (roll % 10 == 5) {
      gen.NodeChange(stream.incremental);
    } else {
      gen.Change(stream.incremental, {});
    }
  }

  // The failing part touches only its own new sites and the node group, so
  // that a reload of them afterwards can only be the retried one.
  for (int i = 0; i < 4; ++i) stream.failing_sites.insert(gen.NewSite(stream.failing));
  // Change never deletes a site, so the names in failing_sites stay valid throughout.
  for (int i = 0; i < 12; ++i) gen.Change(stream.failing, stream.failing_sites);
  gen.NodeChange(stream.failing);
  std::set<std::string> steady_sites = {gen.NewSite(stream.steady), gen.NewSite(stream.steady)};
  for (int i = 0; i < 30; ++i) gen.Change(stream.steady, steady_sites);
  std::string big_site = gen.NewSite(stream.big);
  // NewSite already gave this site a small vhost-config item with id 2. The big one gets id 3, so
  // a deletion by name among the changes below takes the small one first.
  gen.AddItem(big_site, "vhost-config", stream.big,
              "<mark big='" + std::string(kBigValue, 'b') + "'/>");
  for (int i = 0; i < 5; ++i) gen.Change(stream.big, {big_site});
  return stream;
}

}  // namespace qv::soak
