// Shared fixture of the presence and session event tests: a temporary server directory with
// maps, users, logs and lua, the default ranks, in-process sessions and helpers that drive
// write events and read what the sessions were sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "../server/packet_test_support.h"
#include "../world/map_test_support.h"
#include "commands/config.h"
#include "core/thread.h"
#include "menus/menu_stack.h"
#include "ranks/rank.h"
#include "scripting/lua.h"
#include "server/event.h"
#include "server/packet.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map_compress.h"

class PresenceTest : public MapTestDirectory {
  protected:
    std::vector<user_struct *> opened;

    void SetUp() override {
        MapTestDirectory::SetUp();
        mkdir("users", 0700);
        mkdir("lua", 0700);
        rank_initialize();
        rank_use_internal_defaults();
        config_initialize();
        lua_exterminate();
        lua_hookfile.fill(hookfile_struct{});
    }

    void TearDown() override {
        lua_exterminate();
        for (user_struct *session : opened) {
            map_compress_deallocate(session);
            (void)menu_stack_clear(session);
            packet_test::session_close(session);
        }
        MapTestDirectory::TearDown();
    }

    // An in-process session in `mode` on `map`, named `name`, with a rank and a user id.
    user_struct *open(int slot, const char *name, int mode, map_struct *map) {
        user_struct *session = packet_test::session_open(slot, mode);
        _strncpy(session->name, name, sizeof session->name);
        session->map = map;
        session->uid = 100 + slot;
        session->color = 5;
        session->skin_id = -1;
        session->rank_entry = rank_find_struct_by_name("guest");
        snprintf(session->ip_address, sizeof session->ip_address, "10.0.0.%i", slot);
        (void)menu_stack_clear(session);
        session->output_length = 0;
        opened.push_back(session);
        return session;
    }

    // The frames queued for the session; the queue is emptied.
    static std::vector<packet_test::frame> take(user_struct *session) {
        semaphore_struct *guard = &user_mutex_write[static_cast<size_t>(session->index - 1)];
        semaphore_wait(guard);
        std::vector<packet_test::frame> frames = packet_test::session_frames(session);
        session->output_length = 0;
        semaphore_release(guard);
        return frames;
    }

    // Runs the session's write events (as the health step does, with the output always
    // drained) until none is left; everything sent on the way, in order.
    static std::vector<packet_test::frame> drive(user_struct *session) {
        std::vector<packet_test::frame> all;
        for (int pass = 0; pass < 60000 && session->write_handler != nullptr; pass++) {
            event_proc(session);
            std::vector<packet_test::frame> frames = take(session);
            all.insert(all.end(), frames.begin(), frames.end());
            // A transfer waiting for its stream to be compressed gets a moment.
            if (map_compress_send_reads(session, session->map))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(session->write_handler, nullptr) << "the transfer never ended";
        std::vector<packet_test::frame> rest = take(session);
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }

    static std::string text_of(const packet_test::frame &f) {
        return std::string(f.payload.begin(), f.payload.end());
    }

    // True when a chat line holding `text` is in the frames.
    static bool chat_has(const std::vector<packet_test::frame> &frames, const std::string &text) {
        for (const auto &f : frames)
            if (f.type == PACKET_CHAT_MESSAGE && text_of(f).find(text) != std::string::npos)
                return true;
        return false;
    }

    // Index of the first menu text element holding `text`, or -1.
    static int menu_text_index(const std::vector<packet_test::frame> &frames, const std::string &text) {
        for (size_t i = 0; i < frames.size(); i++)
            if (frames[i].type == PACKET_MENU_TEXT && text_of(frames[i]).find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    // True when the message went out as a chat line queued for any open session. Does not
    // consume the queues.
    bool message_sent(const std::string &text) {
        for (user_struct *session : opened) {
            semaphore_struct *guard = &user_mutex_write[static_cast<size_t>(session->index - 1)];
            semaphore_wait(guard);
            std::vector<packet_test::frame> frames = packet_test::session_frames(session);
            semaphore_release(guard);
            if (chat_has(frames, text))
                return true;
        }
        return false;
    }

    static bytes payload_of(const packet_payload &packet) {
        bytes all = packet_test::packet_bytes(packet);
        return bytes(all.begin() + PACKET_HEADER_SIZE, all.end());
    }

    static int count_type(const std::vector<packet_test::frame> &frames, int type) {
        int count = 0;
        for (const auto &f : frames)
            count += f.type == type;
        return count;
    }

    // Index of the first frame equal to the packet at or after `from`, or -1.
    static int find_frame(const std::vector<packet_test::frame> &frames, const packet_payload &packet,
                          size_t from = 0) {
        bytes payload = payload_of(packet);
        for (size_t i = from; i < frames.size(); i++)
            if (frames[i].type == packet.type && frames[i].payload == payload)
                return static_cast<int>(i);
        return -1;
    }

    // Writes lua/<file> and loads it as a hook file.
    static int load_hooks(const std::string &file, const std::string &code) {
        std::ofstream out("lua/" + file, std::ios::binary | std::ios::trunc);
        out << code;
        out.close();
        return lua_hookfile_load(file.c_str());
    }

    static void write_text(const std::string &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string read_text(const std::string &path) {
        bytes content = map_test_read_file(path);
        return std::string(content.begin(), content.end());
    }
};
