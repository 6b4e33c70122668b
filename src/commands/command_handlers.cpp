// The everyday command handlers: help texts, chat commands, information about the server and
// the commands that move players around.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/command.h"
#include "core/easy.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/loop.h"
#include "server/map_server.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

// A count above this makes /spam refuse; a count of zero or below passes the check, sends nothing
// and still answers 1.
constexpr int SPAM_COUNT_MAX = 500;
// The most fields csv_parse is asked to split out; /goto needs exactly 3 of them.
constexpr int COMMAND_FIELD_MAX = 16; // fields split from one argument text
// Size of the local buffers that argument text is copied into before it is trimmed or split, since
// both steps write into the text.
constexpr int COMMAND_TEXT_SIZE = 1024;

// A "|" followed by a colour character switches colour, and "||" shows one "|", as the example
// line of COLOR_HELP demonstrates.
constexpr const char *FLY_HELP =
    "|1Press |aZ|1 to fly.  Press |aZ|1 again to stop flying.  While flying, you can use |aQ|1 and |aE|1 to go "
    "up and down.";
constexpr const char *CUBOID_HELP =
    "|3Click and hold the mouse button down on the start block.  Continue dragging until you have selected the "
    "area you want, and release the mouse button.";
// Each line is sent as its own message, in this order.
constexpr const char *COLOR_HELP[] = {
    "The color prefix is '||'",
    "Colors are |11|22|33|44|55|66|77|88|99|00|aa|bb|cc|dd|ee|ff",
    "|9Example: ||4Colors ||5are ||6FUN||9!  Becomes |4Colors |5are |6FUN|9!",
};

// The permission test, then for the console the answer that the command is for players.
// true when the handler may go on.
bool command_player_allowed(user_struct *session, const char *word) {
    // The permission test runs first, so a caller without the right gets that answer rather than
    // the console note.
    if (!command_allowed(session, word))
        return false;
    // Only the console is stopped here; every player who passed the permission test goes on.
    if (command_is_console(session)) {
        command_message(session, 0, "%s", COMMAND_CONSOLE_USELESS);
        return false;
    }
    return true;
}

// true when the argument text holds something other than blanks.
bool command_has_text(const char *arguments) {
    if (arguments == nullptr)
        return false;
    // Only spaces and tabs count as blanks, so a text holding just a newline counts as a message.
    for (const char *p = arguments; *p != '\0'; p++)
        if (*p != ' ' && *p != '\t')
            return true;
    return false;
}

// The first space-separated field of the argument text into `out`; false when there is none.
bool command_first_field(const char *arguments, char *out, size_t out_size) {
    // Cleared first so that every false answer leaves `out` as an empty string.
    out[0] = '\0';
    if (arguments == nullptr)
        return false;
    char copy[COMMAND_TEXT_SIZE];
    // Copied because strim and csv_parse modify the text, while `arguments` is const.
    _strncpy(copy, arguments, sizeof copy);
    strim("lr", copy);
    char *fields[COMMAND_FIELD_MAX];
    // An all-blank argument gives no usable first field and so answers false.
    if (csv_parse(copy, ' ', fields, COMMAND_FIELD_MAX) < 1 || fields[0][0] == '\0')
        return false;
    // A name longer than `out_size` is cut to fit.
    _strncpy(out, fields[0], out_size);
    return true;
}

// The colour byte a player's name is shown in; an unset colour would end the text early.
int command_name_color(const user_struct *session) {
    int color = session->color;
    // Any value outside 1..COLOR_COUNT-1 falls back to the default; for example 0 or COLOR_COUNT
    // itself both become USER_RECORD_DEFAULT_COLOR.
    if (color < 1 || color >= COLOR_COUNT)
        color = USER_RECORD_DEFAULT_COLOR;
    return color;
}

// The in-game player named by the first field of the argument text, for the teleport family.
// Tells the caller when there is no such player or when that player ignores the caller.
user_struct *command_target_player(user_struct *session, const char *name) {
    // Only connected users are searched; the caller is told when the name matches none.
    user_struct *target = user_connected_find_by_name(name);
    if (target == nullptr) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "%s?  I don't know who that is", name);
        return nullptr;
    }
    // The test is whether the target ignores the caller, so /tp and /summon both refuse: an
    // ignoring player can neither be visited nor pulled over.
    if (user_is_ignored(target, session->uid)) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "%s is ignoring you.", target->name);
        return nullptr;
    }
    return target;
}

// A coordinate clamped to the cells 0..size-1 of one axis (0 for an empty axis).
double command_clamp_axis(double value, int size) {
    // For size 64 the range is 0..63, so 70.5 gives 63.0 and -3 gives 0.0; any value gives 0.0
    // when the size is 0 or below.
    double top = size > 0 ? static_cast<double>(size - 1) : 0.0;
    return std::clamp(value, 0.0, top);
}

} // namespace

// ---- Help texts ---------------------------------------------------------------------------

int command_fly(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    // The console gets no fly help, since it cannot fly.
    if (!command_player_allowed(session, word))
        return 0;
    command_message(session, 0, "%s", FLY_HELP);
    return 1;
}

int command_cuboid(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_player_allowed(session, word))
        return 0;
    command_message(session, 0, "%s", CUBOID_HELP);
    return 1;
}

int command_color(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_player_allowed(session, word))
        return 0;
    for (const char *line : COLOR_HELP)
        command_message(session, 0, "%s", line);
    return 1;
}

// ---- Chat ---------------------------------------------------------------------------------

int command_me(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    // Blank or missing text is refused before anything is broadcast.
    if (!command_has_text(arguments)) {
        command_message(session, MESSAGE_NOTICE, "No message to send!");
        return 0;
    }
    // The player's name is preceded by an escape byte and the player's colour byte, which is why
    // command_name_color must never yield 0.
    user_message_broadcast(session, MESSAGE_NOTICE, "\x1b\x03Player \x1b%c%s\x1b\x03 %s", command_name_color(session),
                           session->name, arguments);
    return 1;
}

int command_all(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    if (!command_has_text(arguments)) {
        command_message(session, MESSAGE_NOTICE, "No message to send!");
        return 0;
    }
    // The sender's name is written into the text itself rather than passed as the first argument.
    user_message_broadcast(nullptr, MESSAGE_NOTICE, "<<broadcast>> %s: %s", session->name, arguments);
    return 1;
}

int command_say(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    if (!command_has_text(arguments)) {
        command_message(session, MESSAGE_NOTICE, "usage: say message");
        // The nickname hint is shown only to the console, and only alongside the usage error.
        if (command_is_console(session))
            command_message(session, MESSAGE_NOTICE,
                            "You can use \"/set console.nick somename \" to set the console's nickname.  Heh heh.");
        return 0;
    }
    user_message_chat(session, arguments);
    return 1;
}

int command_spam(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char text[COMMAND_TEXT_SIZE];
    _strncpy(text, arguments ? arguments : "", sizeof text);
    strim("lr", text);
    // The text is split at its first space: the count comes before it and the message after, so "3
    // hello" gives count 3 and message "hello".
    char *space = strchr(text, ' ');
    if (space == nullptr) {
        command_message(session, MESSAGE_NOTICE, "spam usage: <number of messages> message");
        return 0;
    }
    *space = '\0';
    char *message = space + 1;
    // Blanks after the first space are dropped, so a message made only of blanks counts as empty.
    strim("l", message);
    if (message[0] == '\0') {
        command_message(session, MESSAGE_NOTICE, "spam usage: <number of messages> message");
        return 0;
    }
    int count = command_int(text);
    if (count > SPAM_COUNT_MAX) {
        command_message(session, MESSAGE_NOTICE, "spam: too many messages.");
        return 0;
    }
    // Each copy is broadcast as a separate message, at most 500 in all.
    for (int i = 0; i < count; i++)
        user_message_broadcast(session, MESSAGE_SERVER, "%s", message);
    return 1;
}

int command_afk(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    user_afk_toggle(session, arguments);
    return 1;
}

// ---- Information ----------------------------------------------------------------------------

int command_server(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    command_message(session, MESSAGE_SERVER, "ZAV Map Server, build #%i, compiled %s %s", build_version, __DATE__,
                    __TIME__);
    const map_struct *map = session->map;
    // With no map, the dimensions and scale are reported as zeros instead of being read through a
    // null pointer.
    if (map == nullptr) {
        command_message(session, MESSAGE_SERVER, "Map () Dimensions: 0x0x0");
        command_message(session, MESSAGE_SERVER, "Map scale is %02.02f", 0.0);
        return 1;
    }
    command_message(session, MESSAGE_SERVER, "Map (%s) Dimensions: %ix%ix%i", map->file, map->dimension_x,
                    map->dimension_y, map->dimension_z);
    command_message(session, MESSAGE_SERVER, "Map scale is %02.02f", static_cast<double>(map->scale));
    return 1;
}

// How many of the longest recent passes /lag lists.
constexpr int LAG_SLOWEST_SHOWN = 3;

int command_lag(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // g_lag_max is shown as it stands, separately from the per-minute figures below.
    command_message(session, MESSAGE_SERVER, "Peak lag: %f", g_lag_max);
    // The main loop's own measurements: pass times of the last minute and its longest passes.
    loop_recent_struct recent{};
    // The struct is zero-initialised before loop_recent_get fills it.
    loop_recent_get(&recent);
    // The loop reports times in seconds; they are multiplied by 1000 to print milliseconds.
    command_message(session, MESSAGE_SERVER,
                    "Last minute: %llu passes, p50 %.3f ms, p99 %.3f ms, max %.3f ms",
                    static_cast<unsigned long long>(recent.passes), recent.p50 * 1000.0, recent.p99 * 1000.0,
                    recent.max * 1000.0);
    loop_slow_pass_struct slowest[LOOP_LONGEST_KEPT];
    // The loop may keep up to LOOP_LONGEST_KEPT passes, but only the first LAG_SLOWEST_SHOWN of
    // those returned are listed.
    int count = loop_slowest_get(slowest, LOOP_LONGEST_KEPT);
    for (int i = 0; i < count && i < LAG_SLOWEST_SHOWN; i++) {
        char when[64];
        // The time of each slow pass is formatted into a 64-byte buffer before it is printed.
        iso_time_str(slowest[i].when, when, sizeof when);
        command_message(session, MESSAGE_SERVER, "Slow pass %.1f ms at %s: %s", slowest[i].seconds * 1000.0,
                        when, slowest[i].cause);
    }
    return 1;
}

int command_list_ranks(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // Ids 0..RANK_TOP-1 are tried, and ranks without a name are skipped.
    for (int id = 0; id < RANK_TOP; id++) {
        const rank_struct *entry = rank_by_id(id);
        if (entry != nullptr && entry->name[0] != '\0')
            command_message(session, MESSAGE_NOTICE, "%s", entry->name);
    }
    return 1;
}

int command_list_palettes(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // Empty palette slots give nullptr and are skipped.
    for (int index = 0; index < PALETTE_MAX; index++) {
        const palette_struct *palette = texture_palette_by_index(index);
        if (palette != nullptr)
            command_message(session, MESSAGE_NOTICE, "%s", palette->name);
    }
    return 1;
}

int command_list_connections(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    // Slot 0 belongs to the console (user[0], as the map commands use it), so it is not listed.
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct *entry = &user[static_cast<size_t>(slot)];
        // Free slots are skipped, so the slot numbers shown can have gaps.
        if (entry->current_mode == MODE_FREE)
            continue;
        command_message(session, MESSAGE_NOTICE, "%i: User #%i, %s: (%s)", slot, entry->uid, entry->name,
                        user_mode_name(entry->current_mode));
    }
    return 1;
}

int command_rank_show(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_allowed(session, word))
        return 0;
    command_message(session, MESSAGE_NOTICE, "Your rank is %s", session->rank_name);
    return 1;
}

// ---- Moving players -------------------------------------------------------------------------

int command_teleport(user_struct *session, const char *word, const char *arguments) {
    if (!command_player_allowed(session, word))
        return 0;
    char name[USER_NAME_SIZE];
    // Only the first field is used; any further words are ignored.
    if (!command_first_field(arguments, name, sizeof name)) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "tp requires a name of a connected player.");
        return 0;
    }
    user_struct *target = command_target_player(session, name);
    if (target == nullptr)
        return 0;
    // The caller takes the target's position and facing.
    user_spawn(session, target->position_x, target->position_y, target->position_z, target->position_u,
               target->position_v);
    return 1;
}

int command_summon(user_struct *session, const char *word, const char *arguments) {
    if (!command_player_allowed(session, word))
        return 0;
    char name[USER_NAME_SIZE];
    // Unlike /tp, a missing name fails here without telling the caller.
    if (!command_first_field(arguments, name, sizeof name))
        return 0;
    user_struct *target = command_target_player(session, name);
    if (target == nullptr)
        return 0;
    // The target is moved to the caller's position but keeps its own facing.
    user_spawn(target, session->position_x, session->position_y, session->position_z, target->position_u,
               target->position_v);
    return 1;
}

int command_goto(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    char copy[COMMAND_TEXT_SIZE];
    // The copy is not trimmed; atof skips the leading blanks of each field anyway, so "10, 20, 30"
    // works.
    _strncpy(copy, arguments ? arguments : "", sizeof copy);
    char *fields[COMMAND_FIELD_MAX];
    // Anything other than exactly three comma-separated fields is refused.
    if (csv_parse(copy, ',', fields, COMMAND_FIELD_MAX) != 3) {
        command_message(session, MESSAGE_NOTICE, "goto: requires 3 parameters separated by a comma.");
        return 0;
    }
    const map_struct *map = session->map;
    // Without a map every size is 0, so all three coordinates clamp to 0.
    int size_x = map ? map->dimension_x : 0;
    int size_y = map ? map->dimension_y : 0;
    int size_z = map ? map->dimension_z : 0;
    // atof reads text that is not a number as 0.0, which then lands on the lowest cell.
    double x = command_clamp_axis(atof(fields[0]), size_x);
    double y = command_clamp_axis(atof(fields[1]), size_y);
    double z = command_clamp_axis(atof(fields[2]), size_z);
    if (command_is_console(session)) {
        // The console is nobody on the map: it only takes the position, so no player of that
        // map is shown a figure for it.
        session->position_x = static_cast<float>(x);
        session->position_y = static_cast<float>(y);
        session->position_z = static_cast<float>(z);
        session->position_u = 0.0f;
        session->position_v = 0.0f;
        return 1;
    }
    // A player is spawned facing 0,0, whatever its previous facing was.
    user_spawn(session, x, y, z, 0.0, 0.0);
    return 1;
}

int command_up(user_struct *session, const char *word, const char *arguments) {
    (void)arguments;
    if (!command_player_allowed(session, word))
        return 0;
    // Unlike /goto, this height is not clamped to the top cell: it is the map height itself, or 0
    // when there is no map.
    double top = session->map ? session->map->dimension_z : 0;
    user_spawn(session, session->position_x, session->position_y, top, session->position_u, session->position_v);
    return 1;
}
