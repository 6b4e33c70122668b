// Slash commands: the command table, the dispatcher, help and variable tags.
//
// Players type commands in chat; the console and the configuration script run the same
// commands as the console session. Everything here runs on the main thread.
#pragma once

#include <cstddef>

struct user_struct;

constexpr int COMMAND_NAME_SIZE = 64;     // a command's name
constexpr int COMMAND_ALIASES_SIZE = 128; // further names, separated by commas
constexpr int COMMAND_ALIAS_MAX = 16;     // aliases per command
constexpr int COMMAND_WORD_MAX = 62;      // longest command word taken from a line
constexpr int COMMAND_COUNT = 56;         // commands in the table (the end marker not counted)
constexpr int COMMAND_HELP_LINE_MAX = 1023;
constexpr int COMMAND_ECHO_MAX = 1024; // /echo expands at most 1023 characters
constexpr const char *COMMAND_HELP_FILE = "command_help.txt";
constexpr const char *COMMAND_RANK_REFUSED = "You do not have sufficient rank to use that command.";
constexpr const char *COMMAND_CONSOLE_USELESS = "This command is useless for console";

// A command handler: (session, the command word as typed, the argument text or nullptr).
// 1 = done, 0 = refused or failed.
using command_handler = int (*)(user_struct *session, const char *word, const char *arguments);

// One row of the command table.
struct command_entry {
    char name[COMMAND_NAME_SIZE];
    char aliases[COMMAND_ALIASES_SIZE];
    command_handler handler; // nullptr ends the table
};

// The command table in its fixed order, ended by an entry without handler.
extern const command_entry command_list[COMMAND_COUNT + 1];

// Runs a command line given without its leading "/": offers it to the scripts
// (zav_user_command), answers help, finds the handler by name or alias and calls it. The result
// of the handler, 1 for help without argument or a command claimed by a script, else 0.
int command_proc(user_struct *session, const char *line);

// Copies the name of table entry `index` (cut at a comma, trimmed) into `name` and answers 0;
// answers 1 when `index` is the end of the table (or out of range).
int command_list_name_get(int index, char *name, size_t name_size);

// Index of the command whose name or one of whose aliases equals `word` (any case), or -1.
[[nodiscard]] int command_find(const char *word);

// Sends the section of command_help.txt named `command` line by line; 1 when the section was
// found, 0 when it was not or the file cannot be read (ERROR logged).
int command_help_show(user_struct *session, const char *command);

// Replaces every "~name~" tag of `text` in place by the variable's value ("?" when there is no
// such variable); the result is cut to size - 1 characters.
void expand_data_tags(user_struct *session, char *text, size_t size);

// The permission test every handler starts with: 1 when the session's rank allows the command
// word as typed; otherwise tells the session so and answers 0. The console always passes.
[[nodiscard]] int command_allowed(user_struct *session, const char *word);

// 1 for the console session (slot 0).
[[nodiscard]] int command_is_console(const user_struct *session);

// Sends one message of the command layer to the session (user_message, "%s") and hands the
// formatted text to the observer when one is installed.
void command_message(user_struct *session, int flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
using command_message_observer_function = void (*)(user_struct *session, int flags, const char *text);
// Sees every message of the command layer (the test suite's transcript); nullptr = none.
extern command_message_observer_function command_message_observer;

// ---- Handlers -----------------------------------------------------------------------------

// /set: read or change a server variable (variables.cpp).
int command_set(user_struct *session, const char *word, const char *arguments);
int command_echo(user_struct *session, const char *word, const char *arguments);
int command_config_save(user_struct *session, const char *word, const char *arguments);
int command_rank_create(user_struct *session, const char *word, const char *arguments);
int command_npc_create_type(user_struct *session, const char *word, const char *arguments);
int command_map_load(user_struct *session, const char *word, const char *arguments);
int command_map_load_area(user_struct *session, const char *word, const char *arguments);
int command_palette_load(user_struct *session, const char *word, const char *arguments);
// Moderation (command_moderation.cpp): /kick, /ban and /ipban take a user name and a reason;
// /unban a user name; /rank a user name and optionally the rank to give.
int command_kick(user_struct *session, const char *word, const char *arguments);
int command_ban(user_struct *session, const char *word, const char *arguments);
int command_ipban(user_struct *session, const char *word, const char *arguments);
int command_unban(user_struct *session, const char *word, const char *arguments);
int command_rank(user_struct *session, const char *word, const char *arguments);

// Map commands (command_maps.cpp): /join switches the caller to another loaded map,
// /list_maps lists the loaded maps, /map_create writes a new map file (not loaded),
// /map_unload moves a map's players elsewhere and unloads it, /map_backup copies a map file,
// /map_sync writes every changed map to disk.
int command_join(user_struct *session, const char *word, const char *arguments);
int command_list_maps(user_struct *session, const char *word, const char *arguments);
int command_map_create(user_struct *session, const char *word, const char *arguments);
int command_map_unload(user_struct *session, const char *word, const char *arguments);
int command_map_backup(user_struct *session, const char *word, const char *arguments);
int command_map_sync(user_struct *session, const char *word, const char *arguments);

// Building (command_building.cpp): drawing tools, undo, block replacement, regions and flows.
int command_sphere(user_struct *session, const char *word, const char *arguments);
int command_circle(user_struct *session, const char *word, const char *arguments);
int command_undo(user_struct *session, const char *word, const char *arguments);
int command_replace_block(user_struct *session, const char *word, const char *arguments);
int command_map_region_save(user_struct *session, const char *word, const char *arguments);
int command_map_region_load(user_struct *session, const char *word, const char *arguments);
int command_flow_block(user_struct *session, const char *word, const char *arguments);
int command_flow_kill(user_struct *session, const char *word, const char *arguments);

// ---- General handlers (command_handlers.cpp, command_operator.cpp) --------------------------
// Each starts with the permission test on the word as typed (except /quit, which acts only for
// the console); the players-only ones answer the console that they are useless for it.

// /fly, /cuboid, /color: how to fly, how to select a cuboid, the colour codes (players only).
int command_fly(user_struct *session, const char *word, const char *arguments);
int command_cuboid(user_struct *session, const char *word, const char *arguments);
int command_color(user_struct *session, const char *word, const char *arguments);
// /me text: an emote from the caller to its map. /all text: a broadcast to every map.
int command_me(user_struct *session, const char *word, const char *arguments);
int command_all(user_struct *session, const char *word, const char *arguments);
// /say text: a public chat line from the caller (the console's way to chat).
int command_say(user_struct *session, const char *word, const char *arguments);
// /spam count message: the message from the caller count times (at most 500).
int command_spam(user_struct *session, const char *word, const char *arguments);
// /afk [text]: toggles the caller's away-from-keyboard mark.
int command_afk(user_struct *session, const char *word, const char *arguments);
// /server, /lag, /list_ranks, /list_palettes, /list_connections, /rank_show: information.
int command_server(user_struct *session, const char *word, const char *arguments);
int command_lag(user_struct *session, const char *word, const char *arguments);
int command_list_ranks(user_struct *session, const char *word, const char *arguments);
int command_list_palettes(user_struct *session, const char *word, const char *arguments);
int command_list_connections(user_struct *session, const char *word, const char *arguments);
int command_rank_show(user_struct *session, const char *word, const char *arguments);
// /teleport (/tp) name, /summon name, /goto x,y,z, /up: moving players.
int command_teleport(user_struct *session, const char *word, const char *arguments);
int command_summon(user_struct *session, const char *word, const char *arguments);
int command_goto(user_struct *session, const char *word, const char *arguments);
int command_up(user_struct *session, const char *word, const char *arguments);
// /shutdown type rest: starts or cancels a countdown through command_server_shutdown.
int command_shutdown(user_struct *session, const char *word, const char *arguments);
// The countdown itself, also used by the connected-players menu: checks the caller may use
// /shutdown; type "shutdown" or "restart" (exact case) sets the deadline to now plus the
// seconds at the start of `rest` and, when a text follows them, the shutdown message; "cancel"
// clears the deadline and tells everybody. 1 done, 0 refused or usage shown.
int command_server_shutdown(user_struct *session, const char *type, const char *rest);
// /quit: the console stops the server (the main loop ends); from a player nothing happens.
int command_quit(user_struct *session, const char *word, const char *arguments);
// /config_reload: runs config.txt again (config.old when it cannot be opened), after saving
// the changed maps it will read again.
int command_config_reload(user_struct *session, const char *word, const char *arguments);
// /reload: the start-up initialisation again over the running server, the ranks re-applied
// and the palettes and skins sent again to every player.
int command_reload(user_struct *session, const char *word, const char *arguments);
// The initialisation part of /reload (maps stay loaded, palettes keep their slots).
void command_reload_initialize();
// /lua_exterminate, /lua_load_hookfile file, /lua_unload_hookfile file: the script host.
int command_lua_exterminate(user_struct *session, const char *word, const char *arguments);
int command_lua_load_hookfile(user_struct *session, const char *word, const char *arguments);
int command_lua_unload_hookfile(user_struct *session, const char *word, const char *arguments);

// Every command whose handler is not built yet: the permission test, then tells the player.
int command_not_available(user_struct *session, const char *word, const char *arguments);

// ---- Block inspection (command_who.cpp) -----------------------------------------------------

// /who: switches the caller's who mode (touching a block shows its journal entry) on a map
// that keeps a journal. Players only.
int command_who(user_struct *session, const char *word, const char *arguments);

// ---- Server variables (variables.cpp) -----------------------------------------------------

// A number typed by someone: leading digits with an optional sign; anything else reads 0, and
// values beyond the int range are clamped to it.
[[nodiscard]] int command_int(const char *text);

// The value of a dotted variable (server.*, console.nick, map.<map>.<variable>,
// rank.<rank>.<variable>, npc_type.<type>.<variable>) written into `out` (cut to its size);
// `out`, or nullptr when there is no such variable (format and unknown-object errors are told
// to the session).
char *variable_get_value(user_struct *session, const char *name, char *out, size_t out_size);
