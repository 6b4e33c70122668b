// Chat: server messages to one player or to everybody, public chat lines, display names and
// the per-session ignore lists. Everything here runs on the main thread; sends go through
// packet_send, which takes each session's write guard.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/easy.h"
#include "status/metrics.h"
#include "status/status.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_record.h"

namespace {

constexpr uint8_t COLOR_YELLOW = 4;
constexpr uint8_t COLOR_GRAY = 8;
constexpr uint8_t COLOR_WHITE = 9;
constexpr uint8_t COLOR_RAINBOW = 11;
constexpr uint8_t COLOR_GOLD = 14;
constexpr int MODEL_PLAYER = 9;
constexpr int BROADCAST_SENDER = 1; // sender field of a broadcast server message

// The console session never has a connection; its socket is marked 1.
bool session_is_console(const user_struct *session) { return session->socket == 1; }

// The sender field a message class carries: 0 for gray server lines, else `own`.
int message_sender(int flags, int own) {
    if (!(flags & MESSAGE_NOTICE) && (flags & MESSAGE_SERVER))
        return 0;
    return own;
}

// Formats ESC + the leading colour + the text into `buffer` and turns "|x" codes into wire
// form. The text is cut so the chat frame (one sender byte + text) never exceeds a payload.
void message_format(std::vector<char> &buffer, int flags, const char *format, va_list args) {
    buffer.assign(MESSAGE_BUFFER_SIZE, '\0');
    buffer[0] = COLOR_ESCAPE;
    buffer[1] = static_cast<char>(user_message_color(flags));
    vsnprintf(buffer.data() + 2, MESSAGE_TEXT_MAX + 1, format, args);
    str_colorize(buffer.data());
    size_t length = strlen(buffer.data());
    const size_t longest = PACKET_PAYLOAD_MAX - 1;
    if (length > longest) {
        length = longest;
        // Never leave a lone ESC at the end: it would swallow nothing and confuse the client.
        if (buffer[length - 1] == COLOR_ESCAPE)
            length--;
        buffer[length] = '\0';
    }
}

// Prints a message in plain ASCII on the console with the given prefix and suffix.
void message_print(const char *prefix, const char *text, const char *suffix) {
    std::string plain(text);
    zav_to_ascii(plain.data());
    printf("%s%s%s", prefix, plain.c_str(), suffix);
    fflush(stdout);
}

// The in-game session (slots 1..254) of a registered user, or nullptr.
user_struct *ignore_session_by_uid(int uid) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode == MODE_CONNECTED && session.uid == uid)
            return &session;
    }
    return nullptr;
}

} // namespace

int user_message_color(int flags) {
    if (flags & MESSAGE_NOTICE)
        return (flags & MESSAGE_BRIGHT) ? COLOR_GOLD : COLOR_YELLOW;
    if (flags & MESSAGE_SERVER)
        return (flags & MESSAGE_BRIGHT) ? COLOR_RAINBOW : COLOR_GRAY;
    return COLOR_WHITE;
}

void user_message(user_struct *session, int flags, const char *format, ...) {
    if (!session || !format)
        return;
    std::vector<char> text;
    va_list args;
    va_start(args, format);
    message_format(text, flags, format, args);
    va_end(args);
    if (session_is_console(session)) {
        message_print("->", text.data(), "\n");
        return;
    }
    packet_send(session, packet_chat_message(message_sender(flags, session->index), text.data()));
}

void user_message_broadcast(user_struct *sender, int flags, const char *format, ...) {
    if (!format)
        return;
    std::vector<char> text;
    va_list args;
    va_start(args, format);
    message_format(text, flags, format, args);
    va_end(args);

    if (!sender) {
        packet_broadcast(nullptr, MODE_CONNECTED, nullptr,
                         packet_chat_message(message_sender(flags, BROADCAST_SENDER), text.data()));
        message_print("=>[", text.data(), "]\n");
        return;
    }

    // The copy for players who turned rainbow names off: every rainbow code up to the first
    // ':' (the sender's name) becomes white; rainbow inside the message stays.
    std::string plain_name(text.data());
    for (size_t i = 0; i < plain_name.size() && plain_name[i] != ':'; i++) {
        if (plain_name[i] != COLOR_ESCAPE)
            continue;
        if (i + 1 < plain_name.size() && static_cast<uint8_t>(plain_name[i + 1]) == COLOR_RAINBOW)
            plain_name[i + 1] = static_cast<char>(COLOR_WHITE);
        i++; // the colour byte is never the ':' that ends the name
    }

    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *recipient = &user[static_cast<size_t>(slot)];
        if (recipient->current_mode != MODE_CONNECTED)
            continue;
        // Chat stays on its map; a session without a map hears every map.
        if (recipient->map && sender->map && recipient->map != sender->map)
            continue;
        if (user_is_ignored(recipient, sender->uid) || user_is_ignored(sender, recipient->uid)) {
            log_printf(nullptr, LOG_DEBUG, "Chat: %s is ignoring %s", recipient->name, sender->name);
            continue;
        }
        if (recipient->rainbow_disabled)
            packet_send(recipient, packet_chat_message(message_sender(flags, BROADCAST_SENDER), plain_name.c_str()));
        else
            packet_send(recipient, packet_chat_message(sender->index, text.data()));
    }
    message_print("=>[", text.data(), "]\n");
}

const char *user_name(user_struct *session, int login_name) {
    static char nickname[32];
    if (!session)
        return "";
    if (session_is_console(session) && session->chat_name[0])
        return session->chat_name;
    if (!login_name && session->chat_name[0]) {
        snprintf(nickname, sizeof nickname, "\x02%.25s", session->chat_name);
        return nickname;
    }
    return session->name;
}

void user_message_chat(user_struct *session, const char *text) {
    if (!session || !text)
        return;
    if (lua_hook_call("zav_user_format_chat_message", session, {hook_arg(text)}))
        return;
    // A colour byte of 0 would end the line right there; unset colours show as the default.
    int color = session->color;
    if (color < 1 || color >= COLOR_COUNT)
        color = USER_RECORD_DEFAULT_COLOR;
    user_message_broadcast(session, 0, "\x1b%c%s\x1b\t:\x1b\t %s", color, user_name(session, 0), text);
    metrics_add(g_metrics.chat_lines);
    status_chat_record(user_name(session, 0), text);
}

// ---- Ignore lists -------------------------------------------------------------------------

int user_is_ignored(const user_struct *session, int uid) {
    if (!session || uid <= 0)
        return 0;
    for (int i = 1; i < IGNORE_LIST_SIZE; i++)
        if (session->ignore_list[i] == uid)
            return 1;
    return 0;
}

int user_ignore_add(user_struct *session, int uid) {
    if (!session || uid <= 0)
        return 0;
    if (!user_is_ignored(session, uid)) {
        int position = -1;
        for (int i = 1; i < IGNORE_LIST_SIZE; i++) {
            if (session->ignore_list[i] == -1) {
                position = i;
                break;
            }
        }
        if (position == -1)
            return 0;
        session->ignore_list[position] = uid;
    }
    if (user_struct *ignored = ignore_session_by_uid(uid))
        packet_send(session, packet_denounce_player(ignored->index));
    return 1;
}

int user_ignore_remove(user_struct *session, int uid) {
    if (!session || uid <= 0)
        return -1;
    int position = -1;
    for (int i = 1; i < IGNORE_LIST_SIZE; i++) {
        if (session->ignore_list[i] == uid) {
            position = i;
            break;
        }
    }
    if (position == -1)
        return -1;
    session->ignore_list[position] = -1;
    if (user_struct *other = ignore_session_by_uid(uid)) {
        packet_send(session, packet_announce_player(other->index, MODEL_PLAYER, other->name));
        packet_send(other, packet_announce_player(session->index, MODEL_PLAYER, session->name));
    }
    return 1;
}

int user_test_ignore(const user_struct *actor, const user_struct *target) {
    if (!actor || !target)
        return 0;
    if (!rank_command_allowed(actor->rank_entry, "ignore"))
        return 0;
    static const char *const staff_commands[] = {"kick", "ban", "ipban", "rank"};
    for (const char *command : staff_commands)
        if (rank_command_allowed(target->rank_entry, command))
            return 0;
    return 1;
}
