// Moderation: kicking, banning, banning an address and changing a player's rank.
//
// Every operation names its target by user id and weighs the actor's rank level against the
// target's. Kick and IP ban need the player in the game; ban and rank change also work on a
// player who is away, through a scratch copy of the stored record. Main thread only.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_file.h"
#include "users/user_record.h"

namespace {

constexpr int RECORD_ADDRESS_FIELD = 8; // field of a user.txt line holding the last address

// The level of the session's rank: its slot, or -1 when the session holds no rank.
int moderation_level(const user_struct *session) {
    if (session == nullptr || session->rank_entry == nullptr || session->rank_entry->name[0] == '\0')
        return -1;
    return rank_id_by_name(session->rank_entry->name);
}

// The address stored with the user's record, or "" when there is none. The scratch copy of an
// absent player must save it back unchanged: it is what keeps newcomers from a banned player's
// address out.
std::string moderation_record_address(int uid) {
    std::string path = std::string(USER_RECORD_DIRECTORY) + "/" + USER_RECORD_FILE;
    user_file file = user_file_open(path.c_str(), "rb");
    if (!file)
        return "";
    std::string line;
    while (user_file_read_line(file.get(), line, USER_RECORD_LINE_MAX)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::array<char *, USER_RECORD_FIELDS_MAX> fields{};
        int count = csv_parse(line.data(), ',', fields.data(), USER_RECORD_FIELDS_MAX);
        if (count < 2 || user_parse_int(fields[0]) != uid)
            continue;
        return count > RECORD_ADDRESS_FIELD ? std::string(fields[RECORD_ADDRESS_FIELD]) : std::string();
    }
    return "";
}

// The player a ban or rank change acts on: the in-game session of the uid, or a scratch
// session filled from the user's record.
struct moderation_target {
    user_struct *session = nullptr;
    std::unique_ptr<user_struct> scratch; // owns the scratch session of an absent player
    bool online() const { return session != nullptr && scratch == nullptr; }
};

// Finds the target of a ban or rank change. false (the actor told) when the player is neither
// in the game nor on record.
bool moderation_target_find(user_struct *actor, int uid, moderation_target &target) {
    target.session = user_connected_find_by_id(uid);
    if (target.session != nullptr)
        return true;
    target.scratch = std::make_unique<user_struct>();
    if (!user_record_load_absent(target.scratch.get(), uid, actor->map)) {
        target.scratch.reset();
        user_message(actor, MESSAGE_NOTICE | MESSAGE_BRIGHT, "Unable to change rank");
        return false;
    }
    target.session = target.scratch.get();
    return true;
}

// The record is written for registered users only; a failed write is told to the actor, since
// the change would otherwise not outlast the player's session.
void moderation_record_save(user_struct *actor, user_struct *target) {
    if (target->uid <= 0 || target->name[0] == '\0')
        return;
    if (user_record_save_now(target, target->uid) != 1)
        user_message(actor, MESSAGE_NOTICE, "The record of %s could not be saved; see the log.", target->name);
}

// Every other session of the same user (still logging in, switching maps or already leaving)
// saves its own copy of the record when it ends; each is brought in line so that copy does not
// undo the change.
template <typename Change> void moderation_other_sessions(const user_struct *target, Change change) {
    if (target->uid <= 0)
        return;
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        if (&session == target || session.current_mode == MODE_FREE || session.uid != target->uid)
            continue;
        change(session);
    }
}

} // namespace

int user_kick(user_struct *actor, int uid, const char *reason) {
    if (actor == nullptr)
        return 0;
    if (reason == nullptr)
        reason = "";
    user_struct *target = user_connected_find_by_id(uid);
    if (target == nullptr) {
        user_message(actor, MESSAGE_NOTICE, "That user does not appear to be connected.");
        return -1;
    }
    if (moderation_level(target) >= moderation_level(actor))
        return 0;
    snprintf(target->disconnect_message, sizeof target->disconnect_message, "%s has been kicked: %s",
             target->name, reason);
    log_printf(target, LOG_NOTE, "%s (by %s)", target->disconnect_message, actor->name);
    char text[USER_MODERATION_TEXT_MAX];
    snprintf(text, sizeof text, "Kicked: %s", reason);
    user_disconnect(target, USER_DISCONNECT_KICKED, 0, text);
    user_message(actor, MESSAGE_NOTICE, "You have kicked %s.", target->name);
    return 1;
}

int user_ban(user_struct *actor, int uid, const char *reason) {
    if (actor == nullptr || uid <= 0)
        return 0;
    if (reason == nullptr)
        reason = "";
    moderation_target found;
    if (!moderation_target_find(actor, uid, found))
        return -1;
    user_struct *target = found.session;
    if (moderation_level(target) >= moderation_level(actor))
        return 0;
    log_printf(actor, LOG_NOTE, "%s banned %s: %s", actor->name, target->name, reason);
    snprintf(target->disconnect_message, sizeof target->disconnect_message, "%s has been banned!  %s",
             target->name, reason);
    char text[USER_MODERATION_TEXT_MAX];
    snprintf(text, sizeof text, "Banned!  %s", reason);
    if (found.online())
        user_disconnect(target, USER_DISCONNECT_BANNED, 0, text);
    target->banned = 1;
    moderation_other_sessions(target, [&](user_struct &session) {
        session.banned = 1;
        if (session.current_mode != MODE_DISCONNECTING) {
            _strncpy(session.disconnect_message, target->disconnect_message, sizeof session.disconnect_message);
            user_disconnect(&session, USER_DISCONNECT_BANNED, 0, text);
        }
    });
    user_message(actor, MESSAGE_NOTICE, "%s has been banned", target->name);
    moderation_record_save(actor, target);
    return 1;
}

int user_ipban(user_struct *actor, int uid, const char *reason) {
    if (actor == nullptr)
        return 0;
    if (reason == nullptr)
        reason = "";
    user_struct *target = user_connected_find_by_id(uid);
    if (target == nullptr) {
        user_message(actor, MESSAGE_NOTICE, "That user does not appear to be connected.");
        return -1;
    }
    if (moderation_level(target) >= moderation_level(actor))
        return 0;
    // The address is kept apart: the target's slot may be reused once it is gone.
    char address[sizeof target->ip_address];
    _strncpy(address, target->ip_address, sizeof address);
    log_printf(actor, LOG_NOTE, "%s banned ip %s: %s", actor->name, address, reason);
    snprintf(target->disconnect_message, sizeof target->disconnect_message, "%s has been IP banned: %s",
             target->name, reason);
    char text[USER_MODERATION_TEXT_MAX];
    snprintf(text, sizeof text, "Banned! %s", reason);
    user_disconnect(target, USER_DISCONNECT_BANNED, 0, text);
    user_message(actor, MESSAGE_NOTICE, "You have banned IP %s", address);
    // add_to_list logs "Can't add [%s] to [%s]: %s" when the list cannot be written; the
    // players from the address leave either way.
    (void)add_to_list(address, USER_IP_BAN_FILE);
    // A session without a known address shares it with nobody.
    for (int slot = 1; slot < USER_MAX && address[0] != '\0'; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        if (&session == target || session.current_mode == MODE_FREE ||
            session.current_mode == MODE_DISCONNECTING || strcmp(session.ip_address, address) != 0)
            continue;
        user_disconnect(&session, USER_DISCONNECT_BANNED, 0, "You have been banned!");
    }
    return 1;
}

int user_rank_change(user_struct *actor, int uid, int level) {
    if (actor == nullptr || uid <= 0)
        return 0;
    moderation_target found;
    if (!moderation_target_find(actor, uid, found))
        return -1;
    user_struct *target = found.session;
    if (target->uid == actor->uid) {
        user_message(actor, MESSAGE_NOTICE | MESSAGE_BRIGHT, "You cannot change your own rank.");
        return 0;
    }
    int limit = -1;
    if (!rank_struct_promote_limits(actor->rank_entry, &limit)) {
        user_message(actor, MESSAGE_NOTICE, "Your rank does not allow promoting.");
        return 0;
    }
    // The level may come from a client's menu answer: only a rank in use can be given.
    rank_struct *given = rank_by_id(level);
    if (moderation_level(target) >= moderation_level(actor) || level > limit || given == nullptr ||
        given->name[0] == '\0') {
        user_message(actor, MESSAGE_NOTICE, "Your rank prevents you from promoting someone to that rank.");
        return 0;
    }
    // The whole name is kept: a shortened one would name no rank at the next login.
    _strncpy(target->rank_name, given->name, sizeof target->rank_name);
    target->rank_entry = given;
    moderation_other_sessions(target, [&](user_struct &session) {
        _strncpy(session.rank_name, given->name, sizeof session.rank_name);
        session.rank_entry = given;
    });
    if (found.online())
        user_message(target, MESSAGE_NOTICE, "Your rank has been changed to %s.", given->name);
    user_message(actor, MESSAGE_NOTICE, "%s's rank has been changed to %s.", target->name, given->name);
    log_printf(actor, LOG_NOTE, "%s changed %s's rank to %s", actor->name, target->name, given->name);
    moderation_record_save(actor, target);
    if (found.online())
        user_send_player_abilities(target);
    return 1;
}

int user_record_load_absent(user_struct *scratch, int uid, map_struct *map) {
    if (scratch == nullptr || uid <= 0)
        return 0;
    *scratch = user_struct{};
    scratch->index = -1;
    scratch->skin_id = -1;
    scratch->map = map;
    if (user_record_load(scratch, uid) != 1)
        return 0;
    std::string address = moderation_record_address(uid);
    _strncpy(scratch->ip_address, address.c_str(), sizeof scratch->ip_address);
    return 1;
}

int user_unban(user_struct *actor, int uid, const char *name) {
    if (actor == nullptr)
        return 0;
    if (name == nullptr)
        name = "";
    auto scratch = std::make_unique<user_struct>();
    if (uid <= 0 || !user_record_load_absent(scratch.get(), uid, actor->map)) {
        user_message(actor, MESSAGE_SERVER | MESSAGE_BRIGHT, "%s's record is missing.  I smell a conspiracy!", name);
        return -1;
    }
    if (scratch->banned == 0) {
        user_message(actor, MESSAGE_SERVER | MESSAGE_BRIGHT, "%s is not banned.", scratch->name);
        return 0;
    }
    scratch->banned = 0;
    moderation_other_sessions(scratch.get(), [](user_struct &session) { session.banned = 0; });
    if (user_record_save_now(scratch.get(), uid) != 1) {
        user_message(actor, MESSAGE_NOTICE, "The record of %s could not be saved; see the log.", scratch->name);
        return 0;
    }
    user_message(actor, MESSAGE_SERVER | MESSAGE_BRIGHT, "%s has been unbanned", scratch->name);
    return 1;
}
