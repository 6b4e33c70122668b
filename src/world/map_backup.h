// Periodic map backups and restoring one.
//
// Every server.backup_interval minutes each loaded map whose saved file changed since its last
// backup is kept as backups/<map>/<UTC time>.map (an area map as the directory
// backups/<map>/<UTC time>/ with its properties and plot files), and the oldest beyond
// server.backup_keep are removed. Backups are taken from the files on disk, which saves only
// ever replace whole (a hidden sibling renamed over the target): a hard link to the saved file
// is a consistent old version, and a copy is made where a link cannot be. The work runs on a
// thread of its own; the main loop only hands it the list of maps.
#pragma once

#include <string>
#include <vector>

struct user_struct;

constexpr const char *BACKUP_DIRECTORY = "backups";

// When a backup round is due, hands the loaded maps to the backup thread. Main thread, once
// per main-loop pass.
void map_backup_proc();
// Waits for a running backup round and stops the backup thread (shutdown). Main thread.
void map_backup_stop();
// 1 while a backup round runs or waits (for tests).
int map_backup_busy();

// A UTC time stamp for a backup name: "20250102T030405Z".
std::string map_backup_stamp(long long seconds_since_epoch);
// Backs up one map now (any thread): 1 written, 2 unchanged since the newest backup (nothing
// written), 0 failed; `message` says what happened. Nothing is removed on failure.
int map_backup_take(const std::string &file, bool area_map, const std::string &stamp, std::string &message);
// Removes the oldest backups of a map beyond `keep` and left-over temporary files; the number
// removed.
int map_backup_prune(const std::string &file, int keep);
// The backup names of a map (without ".map"), oldest first.
std::vector<std::string> map_backup_list(const std::string &file);

// /map_restore <map> <backup>: owner only. Puts a backup of a loaded map in place and moves
// the map's players to the restored version; the state replaced is itself kept as a backup
// first, so nothing is lost.
int command_map_restore(user_struct *session, const char *word, const char *arguments);
