// The operators' status page as rendered from a snapshot: every field at a
// glance, nothing fetched from elsewhere, and every value escaped.

#include "services/status_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qv {
namespace {

// Builds one fixed snapshot, passes it to StatusPage and searches the returned HTML for exact
// fragments. Busy() supplies that snapshot to each test, which either renders it as it is or first
// changes the fields it is about. Times are set as offsets from kNow, and kNow is also the view's
// own time, so the expected ages and dates do not depend on the clock of the machine running the
// tests. Nothing is shared between tests, so they may run in any order.
constexpr int64_t kNow = 1797409200;  // 2026-12-16 08:20:00 UTC

// A node that has been up a while and has something of every kind to show.
StatusView Busy() {
  StatusView view;
  view.version = "4.6.4";
  view.now = kNow;
  // 90061 is 86400 + 3600 + 60 + 1, so each unit of the uptime is 1 and a dropped or swapped unit
  // shows.
  view.started = kNow - 90061;  // 1d 1h 1m 1s
  view.master = "master.example:9443";
  view.last_master = "192.0.2.7:9443";
  view.seqs = {{"sync_seq", "The next command expected.", 4711},
               {"full_sync_seq", "The full synchronisation in progress.", 0}};
  Counters::Snapshot& c = view.counters;
  c.connected = true;
  c.pending_sites = 3;
  c.owed_reloads = 2;
  // An age of 65 seconds must read "1m 5s ago", while the 5 seconds below read "5s ago": leading
  // units that are zero are left out.
  c.command = {"op 9 seq 4711", kNow - 65};
  c.reload = {"shop.example", kNow - 5};
  // Only the second upload slot is filled. The first keeps its default, so the same page also
  // proves that an access log without a failure reads "none since start". The age of exactly 3600
  // seconds reads "1h 0m 0s": zeros after the first unit are kept.
  c.upload[1] = {"defence log", kNow - 3600};
  c.refused_file = {"blog.example", kNow - 7200};
  // Op 9, seq 4711, three failures in a row, the first 125 seconds ago, which the alert shows as
  // 08:17:55 and "2m 5s ago".
  c.failing = {9, 4711, 3, kNow - 125};
  return view;
}

TEST(StatusPageTest, ShowsEveryFieldOfTheSnapshot) {
  const std::string page = StatusPage(Busy());
  struct Case {
    const char* field;
    const char* shown;
  };
  // The fragments include the surrounding markup, tying a value to its class, id or row heading,
  // so a change to the page's markup has to be made here too.
  const Case cases[] = {
      {"title", "<h1>qvslave 4.6.4</h1>"},
      {"uptime",
       "<tr><th>Up for</th><td>1d 1h 1m 1s <span class=\"quiet\">since 2026-12-15 "
       "07:18:59 UTC</span></td></tr>"},
      {"master", "<tr><th>Master</th><td>master.example:9443</td></tr>"},
      {"last master", "<tr><th>Last connected to</th><td>192.0.2.7:9443</td></tr>"},
      {"connection", "<tr><th>Connection</th><td><span class=\"ok\">logged in</span></td></tr>"},
      {"sync_seq", "<th>sync_seq</th><td class=\"num\" id=\"sync_seq\">4711</td>"},
      {"sync_seq help", "<td class=\"quiet\">The next command expected.</td>"},
      {"full_sync_seq", "<th>full_sync_seq</th><td class=\"num\" id=\"full_sync_seq\">0</td>"},
      {"pending sites", "<span class=\"num\" id=\"pending_sites\">3</span>"},
      {"owed reloads", "<span class=\"num\" id=\"owed_reloads\">2</span>"},
      {"command failure",
       "<tr><th>Command</th><td><span class=\"bad\">op 9 seq 4711</span> at 2026-12-16 08:18:55 "
       "UTC <span class=\"quiet\">(1m 5s ago)</span></td></tr>"},
      {"reload failure",
       "<span class=\"bad\">shop.example</span> at 2026-12-16 08:19:55 UTC "
       "<span class=\"quiet\">(5s ago)</span>"},
      {"no access upload failure",
       "<tr><th>Upload, access log</th><td><span class=\"quiet\">none since start</span>"},
      {"defence upload failure",
       "<span class=\"bad\">defence log</span> at 2026-12-16 07:20:00 "
       "UTC <span class=\"quiet\">(1h 0m 0s ago)</span>"},
      {"refused file", "<span class=\"bad\">blog.example</span> at 2026-12-16 06:20:00 UTC"},
      {"failing command",
       "<p class=\"alert\" id=\"failing\">Command op 9 seq 4711 keeps "
       "failing: 3 times in a row since 2026-12-16 08:17:55 UTC (2m 5s ago)."},
      {"page time", "As of 2026-12-16 08:20:00 UTC."},
  };
  for (const Case& c : cases) {
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.field << ": " << c.shown << "\nin\n"
                                                     << page;
  }
}

// A quiet node: no failure to show, no alert, and the link down stands out.
TEST(StatusPageTest, AQuietNodeShowsNoneAndNoAlert) {
  StatusView view = Busy();
  view.last_master = "";
  // Replaces all counters with their defaults, which clears the link state, the failures and both
  // counts together.
  view.counters = {};
  const std::string page = StatusPage(view);
  EXPECT_EQ(page.find("class=\"alert\""), std::string::npos) << page;
  // The search includes "op" because the "bad" class alone is still on the page, around "not
  // connected".
  EXPECT_EQ(page.find("class=\"bad\">op"), std::string::npos) << page;
  const char* shown[] = {
      "<tr><th>Connection</th><td><span class=\"bad\">not connected</span></td></tr>",
      "<tr><th>Last connected to</th><td><span class=\"quiet\">none yet</span></td></tr>",
      "<tr><th>Command</th><td><span class=\"quiet\">none since start</span></td></tr>",
      "<tr><th>Reload</th><td><span class=\"quiet\">none since start</span></td></tr>",
      "<tr><th>Upload, defence log</th><td><span class=\"quiet\">none since start</span></td></tr>",
      "<tr><th>Refused file</th><td><span class=\"quiet\">none since start</span></td></tr>",
      "<span class=\"num\" id=\"pending_sites\">0</span>",
  };
  for (const char* text : shown) EXPECT_NE(page.find(text), std::string::npos) << text;
}

// Broken while it is, then ok with its last error kept among the failures;
// the error is escaped like every other value.
TEST(StatusPageTest, TheStoreShowsItsStateAndLastError) {
  StatusView view = Busy();
  EXPECT_NE(
      StatusPage(view).find("<tr><th>Store</th><td><span class=\"ok\" id=\"store\">ok</span>"),
      std::string::npos);
  view.counters.store_ok = false;
  view.counters.store = {"/opt/<t>/etc/vhs.db: file is not a database", kNow - 20};
  const std::string error = "/opt/&lt;t&gt;/etc/vhs.db: file is not a database";
  const std::string broken = StatusPage(view);
  const std::string shown[] = {
      "<tr><th>Store</th><td><span class=\"bad\" id=\"store\">broken</span> " + error,
      "<tr><th>Store</th><td><span class=\"bad\">" + error +
          "</span> at 2026-12-16 08:19:40 UTC <span class=\"quiet\">(20s ago)</span>",
  };
  for (const std::string& text : shown) {
    EXPECT_NE(broken.find(text), std::string::npos) << text << "\nin\n" << broken;
  }
  EXPECT_EQ(broken.find("<t>"), std::string::npos);

  view.counters.store_ok = true;
  const std::string mended = StatusPage(view);
  EXPECT_NE(mended.find("id=\"store\">ok</span>"), std::string::npos);
  EXPECT_NE(mended.find(shown[1]), std::string::npos) << mended;
}

// Site names come from the master and may hold anything.
TEST(StatusPageTest, EscapesEveryValueFromOutside) {
  struct Case {
    const char* where;
    void (*set)(StatusView&, const std::string&);
  };
  const Case cases[] = {
      {"reload",
       [](StatusView& v, const std::string& s) {
         v.counters.reload = {s, kNow};
       }},
      {"refused file",
       [](StatusView& v, const std::string& s) {
         v.counters.refused_file = {s, kNow};
       }},
      {"command",
       [](StatusView& v, const std::string& s) {
         v.counters.command = {s, kNow};
       }},
      {"master", [](StatusView& v, const std::string& s) { v.master = s; }},
      {"last master", [](StatusView& v, const std::string& s) { v.last_master = s; }},
      {"version", [](StatusView& v, const std::string& s) { v.version = s; }},
      {"seq name", [](StatusView& v, const std::string& s) { v.seqs[0].name = s; }},
  };
  const std::string hostile = "<script>alert('x')</script>\"&<img src=//evil.example>";
  // Both kinds of quote must be escaped, since a sequence name also lands inside an id attribute.
  // The ampersand is escaped once only: "&lt;" must not turn into "&amp;lt;".
  const std::string escaped =
      "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34;&amp;&lt;img src=//evil.example&gt;";
  for (const Case& c : cases) {
    // A fresh view for each case keeps the hostile text in one field, so a failure points at that
    // field.
    StatusView view = Busy();
    c.set(view, hostile);
    const std::string page = StatusPage(view);
    EXPECT_NE(page.find(escaped), std::string::npos) << c.where << "\n" << page;
    // Finding the escaped text once does not rule out a second, raw copy elsewhere on the page;
    // these two searches do.
    EXPECT_EQ(page.find("<script"), std::string::npos) << c.where;
    EXPECT_EQ(page.find("<img"), std::string::npos) << c.where;
  }
}

// Nothing is loaded from elsewhere: no script, no link, no font, no image.
TEST(StatusPageTest, LoadsNothingFromElsewhere) {
  const std::string page = StatusPage(Busy());
  // "src=" would survive escaping as plain text, so this list only works with the harmless values
  // of Busy().
  for (const char* tag : {"<script", "<link", "<img", "@import", "url(", "@font-face", "src="}) {
    EXPECT_EQ(page.find(tag), std::string::npos) << tag;
  }
  // With position 0, rfind can match only at the very start, so nothing may precede the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
}

// The verdict first, then the node's identity, the link's state since when,
// the admin interface and each failure's error text.
TEST(StatusPageTest, ShowsTheVerdictIdentityAndErrors) {
  StatusView view = Busy();
  view.node = {12, 3, 4, NodeKind::kCenter, "edge-7.example"};
  Counters::Snapshot& c = view.counters;
  c.link_since = kNow - 600;
  c.admin = {"reload_vh", kNow - 5, "code[401]!=200"};
  c.admin_failure = {"reload_vh", kNow - 5, "code[401]!=200"};
  c.login = {"login", kNow - 700, "read login result failed error [bad <key>]"};
  c.command.error = "vhost [..] refused";
  c.owed_since = kNow - 90;
  const std::string page = StatusPage(view);
  const std::string shown[] = {
      "<div class=\"verdict failing\"><p>Verdict: <span id=\"verdict\">failing</span></p>\n"
      "<ul id=\"reasons\">\n<li>command op 9 seq 4711 keeps failing: 3 times in a row since "
      "2026-12-16 08:17:55 UTC (vhost [..] refused)</li>\n<li>2 web server reloads owed for 1m 30s "
      "(last failure: shop.example)</li>\n"
      "<li>defence log uploads fail since 2026-12-16 07:20:00 UTC</li>\n</ul>\n</div>",
      "<tr><th>uid</th><td>12</td></tr>\n<tr><th>sid</th><td>3</td></tr>\n"
      "<tr><th>nid</th><td>4</td></tr>\n<tr><th>Kind</th><td>center</td></tr>\n"
      "<tr><th>Host name</th><td>edge-7.example</td></tr>",
      "<tr><th>Connected since</th><td><span id=\"link_since\">2026-12-16 08:10:00 UTC</span> "
      "<span class=\"quiet\">(10m 0s)</span></td></tr>",
      "<tr><th>Admin interface</th><td><span class=\"bad\" id=\"admin\">failed</span> reload_vh "
      "at 2026-12-16 08:19:55 UTC <span class=\"quiet\">(5s ago)</span>: code[401]!=200</td>",
      "(1m 5s ago)</span>: <span class=\"error\">vhost [..] refused</span></td></tr>",
      "<tr><th>Login</th><td><span class=\"bad\">login</span> at 2026-12-16 08:08:20 UTC "
      "<span class=\"quiet\">(11m 40s ago)</span>: <span class=\"error\">read login result "
      "failed error [bad &lt;key&gt;]</span></td></tr>",
  };
  for (const std::string& text : shown) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\nin\n" << page;
  }
  EXPECT_LT(page.find("id=\"verdict\""), page.find("<h2>"));

  // Before the settings are read (a broken store at start): unknown, not 0.
  view.node = {};
  view.seqs[0].value.reset();
  view.counters = {};
  const std::string unread = StatusPage(view);
  const char* unknown[] = {
      "<tr><th>uid</th><td><span class=\"quiet\">unknown</span></td></tr>",
      "<tr><th>Kind</th><td><span class=\"quiet\">unknown</span></td></tr>",
      "id=\"sync_seq\"><span class=\"quiet\">unknown</span></td>",
      "<tr><th>Disconnected since</th><td><span id=\"link_since\">2026-12-15 07:18:59 UTC</span>",
      "<span id=\"verdict\">failing</span>",
      "<li>no connection to the master for 1d 1h 1m 1s</li>",
  };
  for (const char* text : unknown) EXPECT_NE(unread.find(text), std::string::npos) << text;
}

// The JSON holds the page's view and verdict; hostile names stay strings.
TEST(StatusPageTest, TheJsonAgreesWithThePage) {
  StatusView view = Busy();
  view.node = {12, 3, 4, NodeKind::kEdge, "edge-7.example"};
  view.counters.reload = {"sh\"op\xff.example", kNow - 5, "code[500]!=200"};
  view.counters.owed_since = kNow - 30;
  const nlohmann::json json = nlohmann::json::parse(StatusJson(view));
  EXPECT_EQ(json["verdict"], "failing");
  // The failing command and the defence-log upload; the reloads are owed
  // for less than the limit.
  ASSERT_EQ(json["reasons"].size(), 2u);
  const std::string page = StatusPage(view);
  for (const nlohmann::json& reason : json["reasons"]) {
    EXPECT_NE(page.find("<li>" + reason.get<std::string>() + "</li>"), std::string::npos) << reason;
  }
  struct Case {
    const char* pointer;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"/version", "4.6.4"},
      {"/now", kNow},
      {"/started", kNow - 90061},
      {"/node",
       {{"uid", 12}, {"sid", 3}, {"nid", 4}, {"kind", "edge"}, {"host", "edge-7.example"}}},
      {"/master/address", "master.example:9443"},
      {"/master/last_address", "192.0.2.7:9443"},
      {"/master/connected", true},
      {"/master/since", kNow - 90061},
      {"/master/last_login_error", nullptr},
      {"/store", {{"ok", true}, {"error", ""}, {"at", 0}}},
      {"/admin", {{"last_call", ""}, {"at", 0}, {"ok", true}, {"error", ""}}},
      {"/seqs", {{"sync_seq", 4711}, {"full_sync_seq", 0}}},
      {"/work",
       {{"pending_sites", 3},
        {"pending_since", 0},
        {"owed_reloads", 2},
        {"owed_since", kNow - 30}}},
      {"/failing_command", {{"op", 9}, {"seq", 4711}, {"times", 3}, {"since", kNow - 125}}},
      {"/last_failures/command", {{"what", "op 9 seq 4711"}, {"at", kNow - 65}, {"error", ""}}},
      {"/last_failures/reload",
       {{"what", "sh\"op\xef\xbf\xbd.example"}, {"at", kNow - 5}, {"error", "code[500]!=200"}}},
      {"/last_failures/access_upload", nullptr},
      {"/last_failures/defence_upload/what", "defence log"},
      {"/last_failures/refused_file/what", "blog.example"},
      {"/last_failures/store", nullptr},
      {"/last_failures/login", nullptr},
      {"/last_failures/admin", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json.at(nlohmann::json::json_pointer(c.pointer)), c.value) << c.pointer;
  }
}

}  // namespace
}  // namespace qv
