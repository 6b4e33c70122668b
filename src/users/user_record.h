// User records and identity files: users/user.txt, iplist.dat, connection_history.bin and the
// one-entry-per-line list files (owner.txt, ip_banned.txt, and any list a script keeps).
// Everything here runs on the main thread; no file stays open between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct map_struct;
struct user_struct;

constexpr const char *USER_RECORD_DIRECTORY = "users";
constexpr const char *USER_RECORD_FILE = "user.txt";
constexpr int USER_RECORD_LINE_MAX = 1023;  // characters of a user.txt line that are parsed
constexpr int USER_RECORD_FIELDS_MAX = 16;  // fields split from one user.txt line
constexpr int USER_RECORD_FIELDS = 13;      // fields of a line written by this server (14 with a nickname)
constexpr int USER_RECORD_DEFAULT_COLOR = 3; // replaces a stored colour outside 1..16

constexpr const char *IPLIST_FILE = "iplist.dat";
constexpr int IPLIST_ADDRESS_SIZE = 64;
constexpr int IPLIST_NAME_SIZE = 25;
constexpr int IPLIST_RECORD_SIZE = IPLIST_ADDRESS_SIZE + IPLIST_NAME_SIZE; // 89

constexpr const char *CONNECTION_HISTORY_FILE = "connection_history.bin";
constexpr int CONNECTION_HISTORY_MAX = 20;
constexpr int CONNECTION_HISTORY_NAME_SIZE = 24;   // bytes of the name on disk
constexpr int CONNECTION_HISTORY_ENTRY_SIZE = 32;  // name 24, reserved 4, time 4 (little-endian)
constexpr int CONNECTION_HISTORY_FILE_SIZE = CONNECTION_HISTORY_MAX * CONNECTION_HISTORY_ENTRY_SIZE; // 640

constexpr int LIST_LINE_MAX = 126;            // characters of a list line compared by in_list
constexpr const char *LIST_TEMP_FILE = "tempfile"; // remove_from_list rewrites through this file

// One recent arrival; an empty name is an unused entry.
struct connection_history_struct {
    char name[CONNECTION_HISTORY_NAME_SIZE + 1];
    int32_t time; // seconds since 1970
};
using connection_history_list = std::array<connection_history_struct, CONNECTION_HISTORY_MAX>;

// The twenty most recent arrivals, newest first, and the working copy used while rebuilding it.
extern connection_history_list user_connection_history;
extern connection_history_list user_connection_history_new;

// ---- users/user.txt -----------------------------------------------------------------------

// Loads the record of `uid` into the session and resolves its rank (falling back to
// server.default_rank_name, then slot 0) and colour (outside 1..16 becomes 3). Answers 1 when
// found and also for uid <= 0 (nothing read, session untouched), 0 when the file or line is
// missing.
[[nodiscard]] int user_record_load(user_struct *session, int uid);
// Writes the session's line: replaces the line of `uid` in place or appends it, through
// users/.user.txt and file_replace. Answers 1 also when there is nothing to save (uid <= 0,
// empty name or a session without a positive uid); 0 when the file could not be written. With
// the user file writer running (users/user_writer.h) the line is queued and 1 answered.
int user_record_save(user_struct *session, int uid);
// user_record_save, and with the user file writer running the line is written before the call
// returns: for an operator's change (rank, ban), whose result is reported at once. 1 written
// (or nothing to save), 0 when it could not be written. Logins and departures use
// user_record_save, which only queues.
int user_record_save_now(user_struct *session, int uid);
// The one-line text of a record as written to users/user.txt, CR LF included: thirteen fields,
// and the chat nickname as a fourteenth when the player has one. Text fields have the
// characters that would break the line layout (comma, double quote, CR, LF) replaced by '_'.
void user_record_format(const user_struct *session, int uid, char *out, size_t out_size);

// ---- Lookups ------------------------------------------------------------------------------

// Sets *uid to 0, then looks the name up among in-game sessions and then users/user.txt (any
// case); 1 when a non-zero uid was found. The map does not influence the lookup.
[[nodiscard]] int user_id_by_name(const map_struct *map, const char *name, int *uid);
// The same for part of a name: in-game names must match whole (any case); in user.txt the text
// is searched in the lower-cased name, so an upper-case letter in the text never matches there.
[[nodiscard]] int user_id_by_name_partial(const map_struct *map, const char *text, int *uid);
// Fills `name` (at least 25 bytes) with the user's name, or "ID %i" when there is no record.
// 0 for uid <= 0 (buffer untouched), 1 otherwise.
int user_name_by_id(const map_struct *map, char *name, int uid);
// 1 when a banned user was last saved from this address (compared case-insensitively).
[[nodiscard]] int user_ip_is_banned(const map_struct *map, const char *address);

// ---- iplist.dat ---------------------------------------------------------------------------

// Records the session's (address, name) pair unless already known; only for a non-zero uid.
void user_iptable_update(user_struct *session);
// Number of records of other names seen from the session's address (0 for uid 0). When it is not
// 0, *names is a newly allocated (tracked allocator) ", "-separated list the caller frees with _free.
[[nodiscard]] int user_ip_lookup(user_struct *session, char **names);

// ---- connection_history.bin ---------------------------------------------------------------

// user_connection_history_initialize (declared in users/user.h) reads the list at start-up; all
// entries are empty when the file is missing, and only whole entries of a short file are used.
// Puts the name first with the current time, drops its older entry, keeps 20, writes the file.
void user_connection_history_update(const char *name);
// The same with a given arrival time (seconds since 1970).
void user_connection_history_update_at(const char *name, int32_t now);

// ---- List files ---------------------------------------------------------------------------

// Appends the entry and CR LF to the list file (created when missing). 0 (ERROR logged) when the
// file cannot be written or the entry holds a line break or is empty.
int add_to_list(const char *entry, const char *path);
// Rewrites the list with trimmed lines, leaving out every line equal to the entry (any case).
// 1 when at least one line was left out; 0 otherwise or on failure (list unchanged).
int remove_from_list(const char *entry, const char *path);
// 1 when a non-comment line equals the entry (any case); 0 otherwise, for a missing file
// (NOTE logged) and for an empty entry.
[[nodiscard]] int in_list(const char *entry, const char *path);
