// Private messages between players, and the mail store that keeps them for players who are not
// in the game: private_mail/<uid>, one line "<time>\x01<sender>\x01<text>\n" per message. A
// message is shown once because only lines newer than the player's last arrival are shown.
// Main thread only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "server/packet.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_file.h"
#include "users/user_record.h"

namespace {

constexpr char MAIL_SEPARATOR = '\x01';
constexpr long long MAIL_READ_WINDOW = 4; // a mailbox is read from its last mail_size_limit x this bytes

// Line breaks would split a stored message into lines of their own (and let a sender forge
// one), so they are stored as blanks.
std::string mail_field(const char *text) {
    std::string field(text ? text : "");
    for (char &c : field)
        if (c == '\r' || c == '\n')
            c = ' ';
    return field;
}

// Reads the time field of a stored line: digits only (an optional leading '-'); false for
// anything else, so a damaged line is skipped rather than shown at a made-up time.
bool mail_time_parse(const std::string &text, long long &time) {
    if (text.empty() || text.size() > 20)
        return false;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size())
        return false;
    for (size_t i = start; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    errno = 0;
    char *end = nullptr;
    time = strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// The in-game network session with that login name (any case), or nullptr.
user_struct *private_target_find(const char *name) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct &session = user[static_cast<size_t>(slot)];
        if (session.current_mode == MODE_CONNECTED && strcasecmp(session.name, name) == 0)
            return &session;
    }
    return nullptr;
}

} // namespace

void user_mail_path(int uid, char *out, size_t out_size) { snprintf(out, out_size, "%s/%i", MAIL_DIRECTORY, uid); }

int user_mail_store(int uid, long long time, const char *sender, const char *text) {
    if (uid <= 0)
        return -1;
    easy_mkdir(MAIL_DIRECTORY);
    char path[64];
    user_mail_path(uid, path, sizeof path);
    std::string line = std::to_string(time);
    line += MAIL_SEPARATOR;
    line += mail_field(sender);
    line += MAIL_SEPARATOR;
    line += mail_field(text);
    line += '\n';

    // The mailbox is bounded: in messages and bytes for the recipient, in messages for each
    // sender. Only unread mail is in the file (it is removed once shown), so this reads little.
    if (config.mail_limit > 0 || config.mail_size_limit > 0 || config.mail_sender_limit > 0) {
        struct stat status {};
        long long size = stat(path, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
        if (config.mail_size_limit > 0 && size + static_cast<long long>(line.size()) > config.mail_size_limit)
            return MAIL_STORE_FULL;
        int messages = 0, from_sender = 0;
        const std::string sender_field = mail_field(sender);
        if (user_file stored = user_file_open(path, "rb")) {
            std::string entry;
            while (user_file_read_line(stored.get(), entry, MAIL_LINE_MAX)) {
                size_t first = entry.find(MAIL_SEPARATOR);
                size_t second = first == std::string::npos ? first : entry.find(MAIL_SEPARATOR, first + 1);
                if (second == std::string::npos)
                    continue;
                messages++;
                if (entry.compare(first + 1, second - first - 1, sender_field) == 0)
                    from_sender++;
            }
        }
        if (config.mail_limit > 0 && messages >= config.mail_limit)
            return MAIL_STORE_FULL;
        if (config.mail_sender_limit > 0 && from_sender >= config.mail_sender_limit)
            return MAIL_STORE_SENDER_FULL;
    }

    user_file file = user_file_open(path, "ab");
    if (!file)
        return 0;
    if (fwrite(line.data(), 1, line.size(), file.get()) != line.size()) {
        int error = errno;
        user_file_finish(file);
        errno = error;
        return 0;
    }
    return user_file_finish(file) ? 1 : 0;
}

void user_chat_private(user_struct *session, const char *text) {
    if (!session || !text)
        return;
    const char *blank = strchr(text, ' ');
    if (!blank) {
        user_message(session, MESSAGE_NOTICE,
                     "Message not sent.  Private messages require a name and a message, separated by a space.");
        return;
    }
    std::string target_name(text, static_cast<size_t>(blank - text));
    std::string message(blank + 1);
    user_trim(message);

    if (user_struct *target = private_target_find(target_name.c_str())) {
        if (user_is_ignored(target, session->uid) || user_is_ignored(session, target->uid)) {
            user_message(session, MESSAGE_NOTICE, "%s is ignoring you.  Private messages will not be delivered.",
                         target->name);
            return;
        }
        // Sent as typed: private text is never run through the colour-code conversion.
        std::string line = "\x1b\x04(pm) ";
        line += session->name;
        line += ":\x1b\x08 ";
        line += message;
        if (line.size() > PACKET_PAYLOAD_MAX - 1) // one sender byte + text must fit a frame
            line.resize(PACKET_PAYLOAD_MAX - 1);
        packet_send(target, packet_chat_message(target->index, line.c_str()));
        packet_send(session, packet_chat_message(target->index, line.c_str()));
        return;
    }

    int uid = 0;
    if (!user_id_by_name(session->map, target_name.c_str(), &uid) || uid <= 0) {
        user_message(session, MESSAGE_NOTICE, "%s does not exist.", target_name.c_str());
        return;
    }
    int stored = user_mail_store(uid, static_cast<long long>(time(nullptr)), session->name, message.c_str());
    if (stored == 1) {
        user_message(session, MESSAGE_NOTICE,
                     "%s does not appear to be connected; message will be delivered when they connect.  "
                     "Message was \"\x1b\x02%s\x1b\t\"",
                     target_name.c_str(), message.c_str());
        return;
    }
    if (stored == MAIL_STORE_FULL) {
        user_message(session, MESSAGE_NOTICE,
                     "%s is not connected, and their mailbox is full; your message was not saved.",
                     target_name.c_str());
        return;
    }
    if (stored == MAIL_STORE_SENDER_FULL) {
        user_message(
            session, MESSAGE_NOTICE,
            "%s is not connected and has enough messages from you waiting; your message was not saved.",
            target_name.c_str());
        return;
    }
    char path[64];
    user_mail_path(uid, path, sizeof path);
    log_printf(nullptr, LOG_ERROR, "Unable to save message file %s: %s", path, strerror(errno));
    user_message(session, MESSAGE_NOTICE, "%s is not connected, and your message could not be saved.",
                 target_name.c_str());
}

void user_mail_display(user_struct *session) {
    if (!session || session->uid <= 0)
        return;
    char path[64];
    user_mail_path(session->uid, path, sizeof path);
    user_file file = user_file_open(path, "rb");
    if (!file)
        return;
    // A mailbox filled before its size was bounded is read from its newest part only.
    if (config.mail_size_limit > 0) {
        long long window = static_cast<long long>(config.mail_size_limit) * MAIL_READ_WINDOW;
        struct stat status {};
        if (fstat(fileno(file.get()), &status) == 0 && status.st_size > window &&
            fseeko(file.get(), static_cast<off_t>(status.st_size - window), SEEK_SET) == 0) {
            std::string partial;
            (void)user_file_read_line(file.get(), partial, MAIL_LINE_MAX); // the cut line
        }
    }
    long long now = static_cast<long long>(time(nullptr));
    std::string line;
    while (user_file_read_line(file.get(), line, MAIL_LINE_MAX)) {
        size_t cut = line.find_first_of("\r\n");
        if (cut != std::string::npos)
            line.resize(cut);
        size_t first = line.find(MAIL_SEPARATOR);
        if (first == std::string::npos)
            continue;
        size_t second = line.find(MAIL_SEPARATOR, first + 1);
        if (second == std::string::npos)
            continue;
        long long sent = 0;
        if (!mail_time_parse(line.substr(0, first), sent))
            continue;
        // Shown mail leaves the file, so what is left waits; a message from the very second of
        // the last arrival (times count whole seconds) is still new.
        if (sent < session->last_connect_time)
            continue;
        std::string sender = line.substr(first + 1, second - first - 1);
        std::string message = line.substr(second + 1);
        char age[128];
        time_ago(sent, now, age, sizeof age);
        user_message(session, MESSAGE_NOTICE, "\x1b\x04(pm:\x1b\x08%s\x1b\x04) %s:\x1b\x02 %s", age, sender.c_str(),
                     message.c_str());
    }
    // Shown mail is gone from the mailbox: it never slows a later arrival and the mailbox
    // limits count only what still waits.
    file.reset();
    if (remove(path) != 0)
        log_printf(session, LOG_WARNING, "Unable to remove message file %s: %s", path, strerror(errno));
}
