-- Schema changes of vhs.db since the first release, newest first.
--
-- How the agent reads this file (keep to it when editing):
-- * The first marker line (two asterisks, the number, two asterisks) is the
--   current schema number; a fresh installation records it as applied
--   without running any section here, so every change made here must also
--   be made in install.sql.
-- * To change the schema, add a new marker with the next number at the top
--   and put its statements between it and the marker below. A node with
--   schema number n runs every section above the marker of n, oldest first.
-- * The statements below the last (lowest) marker never run; keep that
--   section empty.
-- * Lines are trimmed and glued to the text before them with NOTHING in
--   between. Break a statement only after a comma or before/after a
--   parenthesis. A line holding a ";" ends the statement being collected.
-- * Comments are whole lines starting with "--" in the first column, never
--   after SQL text on the same line.
-- * Every line ends with a line feed, the last one included.
-- * A failing statement is reported and skipped; the section still counts
--   as applied.
**3**
CREATE TABLE IF NOT EXISTS owed_reload (
name TEXT NOT NULL PRIMARY KEY,
op INTEGER NOT NULL DEFAULT 0,
is_sdk INTEGER NOT NULL DEFAULT 0,
gen INTEGER NOT NULL DEFAULT 0
);
**2**
CREATE TABLE IF NOT EXISTS pending_site (
vhost TEXT NOT NULL PRIMARY KEY,
op INTEGER NOT NULL DEFAULT 0,
is_sdk INTEGER NOT NULL DEFAULT 0
);
**1**
