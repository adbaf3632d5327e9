-- The complete current schema of vhs.db, run once on a fresh node.
--
-- How the agent reads this file (keep to it when editing):
-- * Every line is trimmed and then glued to the text before it with NOTHING
--   in between. Break a statement only after a comma or before/after a
--   parenthesis; "CREATE TABLE" at a line end followed by the name on the
--   next line becomes "CREATE TABLEname" and fails.
-- * A line holding a ";" anywhere ends the statement being collected; put
--   exactly one statement per ";" and nothing after it on that line.
-- * Comments are whole lines starting with "--". Never put a comment after
--   SQL text on the same line: it would swallow the rest of the statement.
-- * A line starting with two asterisks is a section marker; this file has
--   none.
-- * Every line ends with a line feed, the last one included; text after the
--   last line feed is not read.
-- * A failing statement is reported and skipped, so use IF NOT EXISTS.
-- * An installation marks every section of update.sql as applied: whatever
--   a new update section does must also be done here.

-- Node settings: name/value pairs, numbers as decimal text.
CREATE TABLE IF NOT EXISTS setting (
name TEXT NOT NULL PRIMARY KEY,
value TEXT
);

-- One row per site; the web server reads these rows itself.
CREATE TABLE IF NOT EXISTS vhost (
name TEXT NOT NULL PRIMARY KEY,
uid INTEGER DEFAULT 9999,
gid INTEGER DEFAULT 1100,
doc_root TEXT DEFAULT 'cdn_home',
access TEXT DEFAULT '',
fflow INTEGER DEFAULT 1,
status INTEGER DEFAULT 0,
speed_limit INTEGER DEFAULT 0,
max_connect INTEGER DEFAULT 0,
log_file TEXT DEFAULT '/nolog',
log_rotate_time TEXT DEFAULT '0 */1 * * *',
pgid_four INTEGER DEFAULT 0,
node_router TEXT,
certificate TEXT,
certificate_key TEXT,
cipher TEXT,
protocols TEXT,
http2 INTEGER DEFAULT 0,
early_data INTEGER DEFAULT 0,
max_worker INTEGER DEFAULT 0,
max_queue INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS vhost_pgid_four ON vhost (pgid_four);

-- Host names of a site with their origins; one row per (site, record id).
CREATE TABLE IF NOT EXISTS domain (
vhost TEXT NOT NULL,
id INTEGER NOT NULL,
domain TEXT DEFAULT '',
value TEXT DEFAULT '',
public_setting TEXT,
private_setting TEXT,
PRIMARY KEY (vhost,id)
);

-- Extra listen ports of a site; one row per (record id, site). The key
-- starts with the site so that it also serves the lookups by site.
CREATE TABLE IF NOT EXISTS port (
id INTEGER NOT NULL,
vhost TEXT NOT NULL,
ip TEXT DEFAULT '',
port INTEGER DEFAULT 0,
PRIMARY KEY (vhost,id)
);

-- Port mappings of a site; one row per (site, record id).
CREATE TABLE IF NOT EXISTS vhost_port (
vhost TEXT NOT NULL,
type INTEGER DEFAULT 0,
port INTEGER DEFAULT 0,
id INTEGER NOT NULL,
host TEXT DEFAULT '',
public_setting TEXT DEFAULT '',
private_setting TEXT DEFAULT '',
PRIMARY KEY (vhost,id)
);

-- Site config items and node-group items (site "."); one row per
-- (site, name, record id). The key also serves the lookups by (site, name)
-- in id order.
CREATE TABLE IF NOT EXISTS vhost_config (
vhost TEXT NOT NULL,
id INTEGER NOT NULL,
name TEXT NOT NULL,
value TEXT DEFAULT '',
PRIMARY KEY (vhost,name,id)
);

-- Host rows (type 0) and bind rows (type 7) built for the web server;
-- several rows may share a name.
CREATE TABLE IF NOT EXISTS vhost_info (
vhost TEXT NOT NULL,
name TEXT DEFAULT '',
type INTEGER DEFAULT 0,
value TEXT DEFAULT '',
id INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS vhost_info_vhost_type ON vhost_info (vhost,type,name);

-- Members of product groups; one row per (group, member).
CREATE TABLE IF NOT EXISTS product_node (
id INTEGER NOT NULL,
pgid INTEGER NOT NULL,
monitor_ip TEXT DEFAULT '*',
master_id INTEGER DEFAULT 0,
PRIMARY KEY (pgid,id)
);
CREATE INDEX IF NOT EXISTS product_node_master_pgid ON product_node (master_id,pgid);

-- Routers; one row per (node id, index).
CREATE TABLE IF NOT EXISTS router_config (
id INTEGER NOT NULL,
indexd INTEGER NOT NULL,
dst_ip TEXT DEFAULT '',
gateway TEXT DEFAULT '',
hash INTEGER DEFAULT 0,
PRIMARY KEY (id,indexd)
);

-- URL preload tasks; a task is created with only its id and start time.
CREATE TABLE IF NOT EXISTS preload_url_task (
id INTEGER NOT NULL PRIMARY KEY,
success_num INTEGER DEFAULT 0,
fail_num INTEGER DEFAULT 0,
start_time DATETIME,
end_time DATETIME,
status INTEGER DEFAULT 0,
success_indexs TEXT DEFAULT ''
);

-- Blocked addresses as the master sent them; the same address may repeat.
CREATE TABLE IF NOT EXISTS black_list (
ip TEXT NOT NULL,
flags INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS black_list_ip ON black_list (ip);

-- The agent's own: sites whose rebuild was committed but has not run yet,
-- so that a restart finishes it. Op bits as the delayed rebuilds use them.
CREATE TABLE IF NOT EXISTS pending_site (
vhost TEXT NOT NULL PRIMARY KEY,
op INTEGER NOT NULL DEFAULT 0,
is_sdk INTEGER NOT NULL DEFAULT 0
);

-- The agent's own: reloads of the web server that are owed for what was
-- committed ("." all configuration, "" every site, else a site), made
-- after the commit and kept until the web server took them.
CREATE TABLE IF NOT EXISTS owed_reload (
name TEXT NOT NULL PRIMARY KEY,
op INTEGER NOT NULL DEFAULT 0,
is_sdk INTEGER NOT NULL DEFAULT 0,
gen INTEGER NOT NULL DEFAULT 0
);

-- The agent's own: generated files whose removal was committed with the
-- rows that named them, kept until the removal is on disk, so that a
-- restart makes one that a crash or a power cut cut short.
CREATE TABLE IF NOT EXISTS owed_removal (
path TEXT NOT NULL PRIMARY KEY
);
