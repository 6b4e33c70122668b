// The moderation commands: /kick, /ban, /ipban, /unban and /rank. Each resolves the user name it
// is given and hands the work to the moderation operations of the user code.
#include <memory>
#include <string>

#include "commands/command.h"
#include "core/easy.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"

namespace {

// The argument text without blanks at either end ("" for none).
std::string moderation_arguments(const char *arguments) {
    std::string text = arguments != nullptr ? arguments : "";
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits trimmed arguments at the first blank into a name and the rest (itself trimmed at the
// front). false when there is no blank.
bool moderation_split(const std::string &text, std::string &name, std::string &rest) {
    size_t space = text.find(' ');
    if (space == std::string::npos)
        return false;
    name = text.substr(0, space);
    size_t start = text.find_first_not_of(" \t", space);
    rest = start == std::string::npos ? "" : text.substr(start);
    // The name may end in a tab typed before the blank.
    size_t end = name.find_last_not_of(" \t");
    name = end == std::string::npos ? "" : name.substr(0, end + 1);
    return true;
}

// The uid of a user name (in-game players first, then the records); 0 and the actor told
// when there is none.
int moderation_uid(user_struct *session, const std::string &name) {
    int uid = 0;
    if (!name.empty() && user_id_by_name(session->map, name.c_str(), &uid) == 1)
        return uid;
    command_message(session, MESSAGE_NOTICE, "%s does not appear to be a user; did you spell it correctly?",
                    name.c_str());
    return 0;
}

using moderation_operation = int (*)(user_struct *actor, int uid, const char *reason);

// /kick, /ban and /ipban: "<name> <reason>", a reason required.
int moderation_with_reason(user_struct *session, const char *word, const char *arguments, const char *usage,
                           moderation_operation operation) {
    if (!command_allowed(session, word))
        return 0;
    std::string name, reason;
    if (!moderation_split(moderation_arguments(arguments), name, reason) || reason.empty()) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "%s", usage);
        return 0;
    }
    int uid = moderation_uid(session, name);
    if (uid == 0)
        return 0;
    return operation(session, uid, reason.c_str()) == 1 ? 1 : 0;
}

// The colour byte shown before a rank's name (its digit character, 1 for the owner).
char moderation_rank_color(const user_struct *session) {
    return session->rank_entry != nullptr ? static_cast<char>(session->rank_entry->color) : '0';
}

// /rank <name>: the rank of a player in the game, else the one on record.
int moderation_rank_show(user_struct *session, const std::string &name) {
    user_struct *online = user_connected_find_by_name(name.c_str());
    if (online != nullptr) {
        command_message(session, MESSAGE_NOTICE, "%s's rank is \x1b%c%s", online->name, moderation_rank_color(online),
                        online->rank_name);
        return 1;
    }
    int uid = moderation_uid(session, name);
    if (uid == 0)
        return 0;
    auto scratch = std::make_unique<user_struct>();
    if (!user_record_load_absent(scratch.get(), uid, session->map)) {
        command_message(session, MESSAGE_NOTICE, "A user record for %s could not be located.", name.c_str());
        return 0;
    }
    command_message(session, MESSAGE_NOTICE, "%s's rank is \x1b%c%s", scratch->name, moderation_rank_color(scratch.get()),
                    scratch->rank_name);
    return 1;
}

} // namespace

int command_kick(user_struct *session, const char *word, const char *arguments) {
    return moderation_with_reason(session, word, arguments, "usage: kick <name> reason ...", user_kick);
}

int command_ban(user_struct *session, const char *word, const char *arguments) {
    return moderation_with_reason(session, word, arguments, "usage: ban <name> reason ...", user_ban);
}

int command_ipban(user_struct *session, const char *word, const char *arguments) {
    return moderation_with_reason(session, word, arguments, "usage: ipban <name> reason ...", user_ipban);
}

int command_unban(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    std::string name = moderation_arguments(arguments);
    if (name.empty()) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "usage: unban <name>");
        return 0;
    }
    int uid = moderation_uid(session, name);
    if (uid == 0)
        return 0;
    return user_unban(session, uid, name.c_str()) == 1 ? 1 : 0;
}

int command_rank(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    std::string text = moderation_arguments(arguments);
    if (text.empty()) {
        command_message(session, MESSAGE_NOTICE | MESSAGE_BRIGHT, "usage: rank <name> [rank]");
        return 0;
    }
    std::string name, rank_text;
    if (!moderation_split(text, name, rank_text))
        return moderation_rank_show(session, text);

    rank_struct *given = rank_find_struct_by_name(rank_text.c_str());
    if (given == nullptr) {
        command_message(session, MESSAGE_NOTICE, "rank %s does not exist", rank_text.c_str());
        return 0;
    }
    int uid = 0;
    if (name.empty() || user_id_by_name(session->map, name.c_str(), &uid) != 1) {
        user_struct *online = user_connected_find_by_name(name.c_str());
        if (name.empty() || online == nullptr) {
            command_message(session, MESSAGE_NOTICE,
                            "%s does not appear to be a user; did you spell it correctly?", name.c_str());
            return 0;
        }
        uid = online->uid;
    }
    return user_rank_change(session, uid, given->id) == 1 ? 1 : 0;
}
