// Entry points of the user subsystem that are not built yet: each logs and does nothing, so a
// packet that reaches one is dropped cleanly.
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "server/session.h"
#include "users/user.h"

void user_message(user_struct *session, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_printf(session, LOG_DEBUG, "message: %s", text);
}

void user_message_broadcast(user_struct *, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_printf(nullptr, LOG_DEBUG, "broadcast: %s", text);
}

void user_message_chat(user_struct *session, const char *text) {
    log_printf(session, LOG_DEBUG, "chat is not available yet: %s", text);
}

void user_chat_private(user_struct *session, const char *text) {
    log_printf(session, LOG_DEBUG, "private messages are not available yet: %s", text);
}

// The display name as chat shows it; chat replaces this with its own.
const char *user_name(user_struct *session, int login_name) {
    static char nickname[32];
    if (session == nullptr)
        return "";
    if (session->chat_name[0] != '\0') {
        if (session->socket == 1)
            return session->chat_name;
        if (!login_name) {
            snprintf(nickname, sizeof nickname, "\x02%.25s", session->chat_name);
            return nickname;
        }
    }
    return session->name;
}

void user_mail_display(user_struct *session) {
    log_printf(session, LOG_DEBUG, "private mail is not available yet");
}
