/*
 * Sets up slots of the global user array as if a connection had been accepted, clears them again,
 * and splits what the code under test queued in a slot's output buffer into frames. session_open
 * must come before anything writes to the slot. session_close comes after, because it frees both
 * buffers and zeroes the slot. The slot's write semaphore is created only once and is not touched
 * by session_close.
 */
#include "packet_test_support.h"

#include <gtest/gtest.h>

#include "core/easy.h"
#include "core/thread.h"

namespace packet_test {

user_struct *session_open(int slot, int mode) {
    // The slot indexes user directly, but its write guard is at slot - 1, so slots start at 1;
    // slot 3 gets socket 103.
    user_struct *session = &user[static_cast<size_t>(slot)];
    *session = user_struct{};
    session->index = slot;
    session->socket = 100 + slot;
    session->current_mode = mode;
    session->output_buffer = static_cast<uint8_t *>(EASY_MALLOC(IO_BUFFER_SIZE));
    session->output_capacity = IO_BUFFER_SIZE;
    session->menu_width = 80;
    session->menu_height = 25;
    session->hitpoints = 100;
    session->max_hitpoints = 100;
    _strncpy(session->name, "Alice", sizeof session->name);
    set_default_sendable_packets(session->sendable);
    set_default_receivable_packets(session->receivable);
    semaphore_struct &guard = user_mutex_write[static_cast<size_t>(slot - 1)];
    if (!guard.created)
        semaphore_create(&guard, 1);
    return session;
}

void session_close(user_struct *session) {
    if (session->output_buffer)
        _free(session->output_buffer);
    if (session->packet_buffer)
        _free(session->packet_buffer);
    *session = user_struct{};
}

std::vector<frame> session_frames(const user_struct *session) {
    std::vector<frame> frames;
    const uint8_t *data = session->output_buffer;
    int position = 0;
    while (position < session->output_length) {
        // A torn header or payload records a nonfatal failure and ends the loop, so the frames
        // read up to that point are still returned.
        EXPECT_GE(session->output_length - position, PACKET_HEADER_SIZE) << "torn header";
        if (session->output_length - position < PACKET_HEADER_SIZE)
            break;
        // Both header fields are little-endian 16-bit values: bytes 05 00 03 00 give type 5 with a
        // 3-byte payload.
        int type = data[position] | (data[position + 1] << 8);
        int length = data[position + 2] | (data[position + 3] << 8);
        position += PACKET_HEADER_SIZE;
        EXPECT_LE(position + length, session->output_length) << "torn payload";
        if (position + length > session->output_length)
            break;
        frames.push_back(frame{type, std::vector<uint8_t>(data + position, data + position + length)});
        position += length;
    }
    return frames;
}

std::vector<uint8_t> packet_bytes(const packet_payload &packet) {
    std::vector<uint8_t> bytes(packet.head, packet.head + packet.head_length);
    if (packet.tail_length)
        bytes.insert(bytes.end(), packet.tail, packet.tail + packet.tail_length);
    return bytes;
}

map_struct *map_stand_in(int which) {
    // There are two static blocks of 1 MiB each; which picks one by its low bit, so 0 and 2 return
    // the same address.
    alignas(64) static unsigned char storage[2][1 << 20];
    return reinterpret_cast<map_struct *>(storage[which & 1]);
}

} // namespace packet_test
