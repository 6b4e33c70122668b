// Login: the salt that signs logins, the checks made on PACKET_AUTHENTICATE, and the
// resolution of the user record, rank and skin of a session that logs in.
//
// The portal signs a login as SHA-1(salt || name[24] uid[4] stamp[4]) and appends that digest,
// so only the holder of salt.bin (and the server list it is handed to) can make a valid one.
// Everything here runs on the main thread.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "core/sha1.h"
#include "palettes/texture.h"
#include "ranks/rank.h"
#include "server/limits.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "users/user_file.h"
#include "users/user_record.h"
#include "world/map.h"

namespace {

constexpr const char *SALT_FILE = "salt.bin";
constexpr const char *SALT_TEMP_FILE = ".salt.bin"; // the new salt is written here, then put in place
constexpr int SALT_SEED_SIZE = 256;                 // time (4 bytes) and 252 random bytes, digested
constexpr const char *OWNER_LIST_FILE = "owner.txt";
constexpr const char *IP_BAN_LIST_FILE = "ip_banned.txt";
constexpr int LOGIN_COLOR_DEFAULT = 4;
constexpr int LOGIN_SERVER_NAME_SIZE = 128; // "%s -- %s": a 24-character name and a 63-character server name

uint8_t g_salt[USER_SALT_SIZE];
int g_salt_ready = 0; // a digest is never accepted before the salt is known

// ---- The salt ---------------------------------------------------------------------------

// Closes a descriptor when it goes out of scope.
struct salt_fd {
    int fd = -1;
    ~salt_fd() {
        // The failure being reported is the caller's errno, not this close's.
        int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
    }
};

// Fills the buffer from the system's random source; 0 (errno set) when it fails.
int salt_random_fill(uint8_t *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += static_cast<size_t>(got);
    }
    return 1;
}

// Writes the 20 bytes through a private hidden sibling that replaces salt.bin only once it is
// complete and on disk; 0 (errno set) when any step fails.
int salt_write(const uint8_t *salt) {
    salt_fd file;
    unlink(SALT_TEMP_FILE);
    file.fd = open(SALT_TEMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0)
        return 0;
    size_t done = 0;
    while (done < USER_SALT_SIZE) {
        ssize_t wrote = write(file.fd, salt + done, USER_SALT_SIZE - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    if (fsync(file.fd) != 0)
        return 0;
    int fd = file.fd;
    file.fd = -1;
    if (close(fd) != 0)
        return 0;
    if (!file_replace(SALT_FILE, SALT_TEMP_FILE)) {
        if (errno == 0)
            errno = EIO;
        return 0;
    }
    return 1;
}

// Ends the server when the salt cannot be made or kept: without it no login can be checked.
[[noreturn]] void salt_fail() {
    log_printf(nullptr, LOG_ERROR, "Unable to save salt.bin: %s", strerror(errno));
    unlink(SALT_TEMP_FILE);
    easy_die(nullptr, 1);
}

// ---- Authentication payload -------------------------------------------------------------

uint32_t read_u32_le(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The name field: up to its first NUL, never more than 24 characters.
std::string login_payload_name(const uint8_t *payload) {
    size_t length = 0;
    while (length < USER_AUTH_NAME_SIZE && payload[length] != 0)
        length++;
    return std::string(reinterpret_cast<const char *>(payload), length);
}

// A copy that is safe in a log line: control characters become '?'.
std::string login_log_name(const std::string &name) {
    std::string safe = name;
    for (char &c : safe) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return safe;
}

// Digests are compared without an early exit, so the time taken tells nothing about how much of
// a forged digest was right.
int login_digest_equal(const uint8_t *a, const uint8_t *b) {
    volatile uint8_t difference = 0;
    for (int i = 0; i < SHA1_SIZE; i++)
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// 1 when the peer address is this machine's own (127.0.0.0/8, ::1 or a mapped 127 address).
int login_peer_is_loopback(const char *address) {
    struct in_addr v4;
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, address, &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return 1;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return 0;
}

// The relaxed mode takes unsigned players only from this machine: a remote peer is always
// checked against the portal's signature, whatever server.local_connections says.
int login_local_allowed(const user_struct *session) {
    return config.local_connections != 0 && login_peer_is_loopback(session->ip_address);
}

// 1 when the name may be used as a login name: no control characters, none of the characters
// that would reach a path or break the record layout ('/', '\\', ',', and '"', which makes the
// record reader take the fields after it as one quoted field, so a ban stored there would never
// be read back), no '|' (names are shown through the colour-code conversion, so "|5Boss" would
// show everyone a coloured name passing for another player's), no blank at either end.
int login_name_allowed(const std::string &name) {
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ',' || c == '"' || c == '|')
            return 0;
    }
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
        return 0;
    return 1;
}

// The map a player starts on: the first slot of the map table.
map_struct *login_first_map() {
    return map_by_slot(0);
}

// rank_name -> rank_entry; an unknown rank falls back to server.default_rank_name, then to the
// rank in slot 0, and the chosen rank's name is copied into rank_name.
void login_rank_resolve(user_struct *session) {
    rank_struct *entry = session->rank_name[0] ? rank_find_struct_by_name(session->rank_name) : nullptr;
    if (entry == nullptr) {
        entry = config.default_rank_name[0] ? rank_find_struct_by_name(config.default_rank_name) : nullptr;
        if (entry == nullptr)
            entry = rank_by_id(0);
        if (entry != nullptr)
            _strncpy(session->rank_name, entry->name, sizeof session->rank_name);
    }
    session->rank_entry = entry;
}

// A repeated login starts from a clean identity: what an earlier login loaded from a record must
// never be written into another user's record. A player who was in the game is saved first, as
// on leaving.
void login_identity_reset(user_struct *session) {
    if ((session->current_mode == MODE_CONNECTED || session->current_mode == MODE_SWITCHING_MAP) &&
        session->uid > 0)
        (void)user_record_save(session, session->uid);
    session->name[0] = '\0';
    session->uid = 0;
    session->skin_name[0] = '\0';
    session->skin_id = -1;
    session->chat_name[0] = '\0';
    session->banned = 0;
    session->rainbow_disabled = 0;
    session->last_connect_time = 0;
    session->blocks_placed = 0;
    session->blocks_removed = 0;
    session->area_welcome_disabled = 0;
    session->new_user = 0;
}

// 1 when ip_banned.txt lists the address (any case); a missing list bans nobody.
int login_ip_listed(user_struct *session) {
    user_file file = user_file_open(IP_BAN_LIST_FILE, "rb");
    if (!file) {
        log_printf(session, LOG_NOTE, "Can't open ip_banned.txt: %s", strerror(errno));
        return 0;
    }
    std::string line;
    while (user_file_read_line(file.get(), line, LIST_LINE_MAX)) {
        size_t cr = line.find('\r');
        if (cr != std::string::npos)
            line.resize(cr);
        user_trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (strcasecmp(line.c_str(), session->ip_address) == 0)
            return 1;
    }
    return 0;
}

// Every other logged-in session with the same name (any case) and uid is replaced by the new
// login: its record is saved and it is told why it goes.
void login_replace_duplicates(user_struct *session) {
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *other = &user[static_cast<size_t>(slot)];
        if (other == session || other->current_mode == MODE_FREE || other->current_mode == MODE_DISCONNECTING)
            continue;
        if (strcasecmp(other->name, session->name) != 0 || other->uid != session->uid)
            continue;
        log_printf(session, LOG_NOTE, "%s is already connected", session->name);
        if (other->uid > 0 && other->name[0] != '\0')
            (void)user_record_save(other, other->uid);
        user_disconnect(other, 0, 0, "You have logged in from somewhere else.");
    }
}

// The skin stored with the user, if the map's palette has it; otherwise none.
void login_skin_resolve(user_struct *session) {
    palette_struct *palette = session->map ? session->map->palette : nullptr;
    if (palette == nullptr) {
        session->skin_id = -1;
        return;
    }
    int id = session->skin_name[0] ? skin_texture_find_id_by_name(palette, session->skin_name) : -1;
    if (id < 0)
        session->skin_name[0] = '\0';
    session->skin_id = id;
}

} // namespace

// ---- Exported ---------------------------------------------------------------------------

void user_salt_initialize() {
    {
        user_file file = user_file_open(SALT_FILE, "rb");
        if (file) {
            uint8_t stored[USER_SALT_SIZE];
            size_t got = fread(stored, 1, sizeof stored, file.get());
            if (got == sizeof stored) {
                memcpy(g_salt, stored, sizeof g_salt);
                g_salt_ready = 1;
                return;
            }
            // A torn or empty file would leave part of the salt predictable: make a new one.
            log_printf(nullptr, LOG_ERROR, "salt.bin holds %i of %i bytes; creating a new salt",
                       static_cast<int>(got), USER_SALT_SIZE);
        }
    }
    uint8_t seed[SALT_SEED_SIZE];
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    seed[0] = static_cast<uint8_t>(now);
    seed[1] = static_cast<uint8_t>(now >> 8);
    seed[2] = static_cast<uint8_t>(now >> 16);
    seed[3] = static_cast<uint8_t>(now >> 24);
    // The salt is the only secret behind every login, so it comes from the system's random
    // source and never from the game's seeded pseudo-random generator.
    if (!salt_random_fill(seed + 4, sizeof seed - 4))
        salt_fail();
    uint8_t salt[USER_SALT_SIZE];
    sha1(salt, seed, sizeof seed);
    memset(seed, 0, sizeof seed);
    if (!salt_write(salt))
        salt_fail();
    memcpy(g_salt, salt, sizeof g_salt);
    memset(salt, 0, sizeof salt);
    g_salt_ready = 1;
}

const uint8_t *user_salt() {
    return g_salt;
}

int user_login(user_struct *session, map_struct *map, int *reason) {
    int dummy = 0;
    if (reason == nullptr)
        reason = &dummy;
    *reason = 0;
    if (session == nullptr) {
        *reason = 1;
        return 0;
    }
    if (map != nullptr)
        session->map = map;

    int is_new = 0;
    if (session->uid > 0 && user_record_load(session, session->uid) == 0) {
        is_new = 1;
        session->new_user = 1;
        if (user_ip_is_banned(session->map, session->ip_address)) {
            *reason = 5;
            return 0;
        }
        log_printf(session, LOG_NOTE, "Registering new user %s (#%i) from %s", session->name, session->uid,
                   session->ip_address);
        if (session->name[0] == '\0') {
            *reason = 1;
            return 0;
        }
        (void)user_record_save(session, session->uid);
    }
    if (!is_new && session->uid != 0 && session->index != 0)
        log_printf(session, LOG_NOTE, "User %s (#%i) connected from %s", session->name, session->uid,
                   session->ip_address);

    if (session->name[0] == '\0') {
        log_printf(session, LOG_ERROR, "Connected user does not have a name");
        *reason = 1;
        return 0;
    }
    if (session->banned != 0) {
        log_printf(session, LOG_NOTE, "%s is banned", session->name);
        *reason = 6;
        return 0;
    }
    if (g_print_to_stdout) {
        printf("name [%s]\n", session->name);
        fflush(stdout);
    }
    // The owner list names people, so only a signed identity (a positive uid, which only a
    // matching digest gives) may claim it.
    if (session->uid > 0 && in_list(session->name, OWNER_LIST_FILE)) {
        log_printf(session, LOG_NOTE, "Owner connected; %s (#%i)", session->name, session->uid);
        rank_struct *top = rank_struct_by_highest();
        session->rank_entry = top;
        _strncpy(session->rank_name, top ? top->name : "", sizeof session->rank_name);
    }
    login_rank_resolve(session);
    login_skin_resolve(session);
    return 1;
}

int user_authenticate(user_struct *session, const uint8_t *payload, int length) {
    return user_authenticate_at(session, payload, length, static_cast<long long>(time(nullptr)));
}

int user_authenticate_at(user_struct *session, const uint8_t *payload, int length, long long now) {
    if (session == nullptr)
        return 0;
    // A refused session may still have a buffered login behind the refusal; it stays refused.
    if (session->current_mode == MODE_DISCONNECTING)
        return 0;
    if (payload == nullptr || length < 0)
        length = 0;

    login_identity_reset(session);
    _strncpy(session->rank_name, config.default_rank_name, sizeof session->rank_name);
    session->color = LOGIN_COLOR_DEFAULT;
    login_rank_resolve(session);
    session->map = nullptr;

    // Only players count against the limit: connections that have not logged in (this one
    // among them, its map was cleared above) are bounded by the connection limits instead, so
    // idle sockets cannot lock the players out. This login counts itself.
    int active = 1;
    for (int slot = 1; slot < USER_MAX; slot++) {
        const user_struct &other = user[static_cast<size_t>(slot)];
        if (&other != session && other.current_mode != MODE_FREE &&
            other.current_mode != MODE_DISCONNECTING && limits_logged_in(&other))
            active++;
    }
    if (active >= config.connection_limit) {
        user_disconnect(session, 3, 0, "This server is full.  Come back later.");
        log_printf(session, LOG_NOTE, "Server full (%i/%i)", active, config.connection_limit);
        return 0;
    }

    const int local = login_local_allowed(session);
    if (length != USER_AUTH_PAYLOAD_SIZE) {
        if (!local) {
            user_disconnect(session, 1, 0, "You must connect through the ZAV Server Portal.");
            log_printf(session, LOG_NOTE, "Auth packet not the right size: %i/%i", length,
                       USER_AUTH_PAYLOAD_SIZE);
            return 0;
        }
        log_printf(session, LOG_NOTE, "User authentication skipped...");
        snprintf(session->name, sizeof session->name, "+player_%i", session->index);
        session->uid = 0;
        session->map = login_first_map();
    } else {
        if (session->client_version < config.minimum_client_version) {
            user_disconnect(session, 0, 0, "Download the latest client and try again!");
            log_printf(session, LOG_NOTE, "Client %i falls below our threshold.", session->client_version);
            return 0;
        }
        log_printf(session, LOG_DEBUG, "User authentication starts...");

        uint8_t signed_data[USER_SALT_SIZE + USER_AUTH_SIGNED_SIZE];
        memcpy(signed_data, g_salt, USER_SALT_SIZE);
        memcpy(signed_data + USER_SALT_SIZE, payload, USER_AUTH_SIGNED_SIZE);
        uint8_t digest[SHA1_SIZE];
        sha1(digest, signed_data, sizeof signed_data);
        memset(signed_data, 0, sizeof signed_data);

        const std::string name = login_payload_name(payload);
        const std::string log_name = login_log_name(name);
        int32_t uid = static_cast<int32_t>(read_u32_le(payload + USER_AUTH_UID_OFFSET));
        const long long stamp = static_cast<long long>(read_u32_le(payload + USER_AUTH_STAMP_OFFSET));
        const long long age = now - stamp;
        // A key signed more than an hour ago, or dated more than an hour ahead, is not current.
        const bool expired = age > USER_AUTH_KEY_LIFETIME || age < -USER_AUTH_KEY_LIFETIME;
        const bool digest_ok = g_salt_ready && login_digest_equal(digest, payload + USER_AUTH_DIGEST_OFFSET);

        if (expired && !local) {
            user_disconnect(session, 1, 0, "Your session has expired.  Please log in again.");
            log_printf(session, LOG_NOTE, "%s has an out-of-date key", log_name.c_str());
            return 0;
        }
        if (!digest_ok || expired) {
            // Only a current, matching signature vouches for the uid.
            if (!local) {
                log_printf(session, LOG_NOTE, "%s has an invalid key", log_name.c_str());
                user_disconnect(session, 0, 1, "Your authentication key is invalid.  Please log in again.");
                return 0;
            }
            if (uid == 0)
                log_printf(session, LOG_NOTE, "%s has a zero user id", log_name.c_str());
            else
                uid = -session->index;
        } else if (uid == 0) {
            if (!local) {
                user_disconnect(session, 0, 0, "Your connection data is invalid.");
                log_printf(session, LOG_NOTE, "%s has a zero user id", log_name.c_str());
                return 0;
            }
            log_printf(session, LOG_NOTE, "%s has a zero user id", log_name.c_str());
        }

        if (strcasecmp(name.c_str(), "console") == 0) {
            user_disconnect(session, 0, 0, "Console is a reserved name.  Goodbye.");
            log_printf(session, LOG_NOTE, "Tried to connect with name: %s", log_name.c_str());
            return 0;
        }
        if (!login_name_allowed(name)) {
            user_disconnect(session, 0, 0, "Your connection data is invalid.");
            log_printf(session, LOG_NOTE, "Login name refused, it holds a character that is not allowed: %s",
                       log_name.c_str());
            return 0;
        }

        _strncpy(session->name, name.c_str(), USER_NAME_MAX + 1);
        session->uid = uid;
        session->map = login_first_map();

        if (login_ip_listed(session)) {
            user_disconnect(session, 6, 0, "You have been banned from this server.");
            log_printf(session, LOG_NOTE, "IP %s is banned", session->ip_address);
            return 0;
        }
        if (!local)
            login_replace_duplicates(session);

        int reason = 0;
        if (!user_login(session, session->map, &reason)) {
            if (reason == 6) {
                user_disconnect(session, 6, 0, "You are banned.");
            } else if (reason == 5) {
                log_printf(session, LOG_NOTE,
                           "Login refused for %s: IP address matches previously-banned user.", session->name);
                user_disconnect(session, 6, 0, "You look way too familiar...");
                session->name[0] = '\0';
                session->uid = 0;
            } else {
                user_disconnect(session, 1, 0, "You may not connect at this time.");
            }
            return 0;
        }
    }

    char server_name[LOGIN_SERVER_NAME_SIZE];
    snprintf(server_name, sizeof server_name, "%s -- %s", session->name, config.name);
    (void)packet_send(session, packet_server_name(server_name));
    user_mode_set(session, MODE_CONNECTING);
    return 1;
}
