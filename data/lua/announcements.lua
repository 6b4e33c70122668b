-- announcements.lua: broadcasts a message to everybody at a fixed interval, taking the
-- messages in turn.
--
-- The server calls zav_global_event_idle() on every pass of its main loop (many times a
-- second), so the hook must be quick: it only compares the clock with the time of the next
-- announcement. zav_time() is the server's clock in seconds.

local interval = 600 -- seconds between two announcements
local messages = {
    "|eRemember: /help lists the commands you may use.",
    "|eBe kind to other builders: ask before you build next to them.",
}

local next_time = nil
local next_message = 1

function zav_global_event_idle()
    local now = zav_time()
    if next_time == nil then
        next_time = now + interval
    elseif now >= next_time then
        -- "null" as the sender: the message comes from no player and reaches every map.
        zav_user_send_message_broadcast("null", messages[next_message])
        next_message = next_message % #messages + 1
        next_time = now + interval
    end
    return false
end
