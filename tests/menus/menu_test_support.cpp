/*
 * Supports the menu tests with a recording menu, frame helpers and a fixture. The recording menu
 * pushes itself on MENU_OPEN and otherwise stores what menu_command_parse makes of the pending
 * response. SetUp saves the global log settings, sends the log to a temporary file, opens a
 * connected session in slot 9 with an empty menu stack and notes the allocation count. TearDown
 * clears the stack, expects the count back at that baseline, closes the session and restores the
 * settings. answer installs a response for one menu_proc call only.
 */
#include "menu_test_support.h"

#include <cstring>

#include "core/easy.h"
#include "core/log.h"

namespace menu_test {

std::vector<call> recorded;

int menu_recorder(user_struct *session, int action) {
    if (action == MENU_OPEN) {
        (void)menu_stack_push(session, menu_recorder);
        recorded.push_back(call{action, -1, -1, -1, -1, "", 0, {}});
        return 1;
    }
    // Fields that the parse leaves unset stay -1; the length is taken from the session as it
    // stands during the call.
    call c{action, -1, -1, -1, -1, "", session->menu_response_length, {}};
    if (session->menu_response && session->menu_response_length > 0)
        c.raw.assign(session->menu_response, session->menu_response + session->menu_response_length);
    char text[MENU_TEXT_SIZE];
    (void)menu_command_parse(session, &c.menu, &c.name, &c.value, &c.flags, text, sizeof text);
    c.text = text;
    recorded.push_back(c);
    return 1;
}

bytes frame_of(const packet_payload &packet) {
    return packet_test::packet_bytes(packet);
}

std::vector<bytes> frames_sent(const user_struct *session) {
    std::vector<bytes> frames;
    for (const packet_test::frame &f : packet_test::session_frames(session)) {
        // The header is the type, then the payload length, each as two bytes with the low byte
        // first: type 0x0102 with a 300-byte payload gives 02 01 2C 01.
        bytes whole = {static_cast<uint8_t>(f.type & 0xFF), static_cast<uint8_t>(f.type >> 8),
                       static_cast<uint8_t>(f.payload.size() & 0xFF),
                       static_cast<uint8_t>(f.payload.size() >> 8)};
        whole.insert(whole.end(), f.payload.begin(), f.payload.end());
        frames.push_back(whole);
    }
    return frames;
}

void MenuFixture::SetUp() {
    saved_log = g_log_file_handle;
    saved_debug = g_debug_mode;
    saved_stdout = g_print_to_stdout;
    log_file = tmpfile();
    ASSERT_NE(log_file, nullptr);
    g_log_file_handle = log_file;
    g_debug_mode = 1;
    g_print_to_stdout = 0;
    s = packet_test::session_open(9, MODE_CONNECTED);
    (void)menu_stack_clear(s);
    output_reset();
    recorded.clear();
    allocations = alloc_count();
}

void MenuFixture::TearDown() {
    (void)menu_stack_clear(s);
    // Every block a menu took is released with the stack.
    EXPECT_EQ(alloc_count(), allocations);
    packet_test::session_close(s);
    g_log_file_handle = saved_log;
    g_debug_mode = saved_debug;
    g_print_to_stdout = saved_stdout;
    if (log_file)
        fclose(log_file);
    recorded.clear();
}

std::string MenuFixture::log_text() {
    fflush(log_file);
    long end = ftell(log_file);
    std::string text(static_cast<size_t>(end > 0 ? end : 0), '\0');
    rewind(log_file);
    size_t got = fread(text.data(), 1, text.size(), log_file);
    text.resize(got);
    // Seeking back to the end keeps later log writes appending after what was just read.
    fseek(log_file, 0, SEEK_END);
    return text;
}

void MenuFixture::output_reset() {
    s->output_length = 0;
}

void MenuFixture::answer(const bytes &payload) {
    uint8_t *copy = payload.empty() ? nullptr : new uint8_t[payload.size()];
    if (copy)
        memcpy(copy, payload.data(), payload.size());
    s->menu_response = copy;
    s->menu_response_length = static_cast<int32_t>(payload.size());
    (void)menu_proc(s, MENU_ANSWER);
    // Pointer and length are reset before the copy is freed, so the session keeps no dangling
    // response after the call.
    s->menu_response = nullptr;
    s->menu_response_length = 0;
    delete[] copy;
}

} // namespace menu_test
