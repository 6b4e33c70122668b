-- example_hooks.lua: a few hooks showing how scripts take part in the server's events.
--
-- The server calls a global function of a hook file when its event happens. A hook returns
-- true (or a non-zero number) to claim the event, which makes the server skip its own
-- handling; false or 0 lets the server go on as usual. Returning anything else (nothing
-- included) also claims the event and logs a warning, so always return a value.
--
-- Player hooks get the player's name first, then their own arguments. Before every call the
-- tables zav_user, zav_map, zav_rank, zav_npc_type and zav_npc are set to a fresh snapshot of
-- the server (writing to them changes nothing). An error inside a hook unloads this file.

-- Sends a server message to a player when the server offers that function.
local function tell(name, text)
    if zav_user_send_message then
        zav_user_send_message(name, text)
    end
end

-- A player's arrival is complete: greet the player by the name shown in chat.
function zav_user_event_connected(name)
    local player = zav_user[name]
    local shown = (player and player.chat_name) or name
    tell(name, "Welcome, " .. shown .. "! Type /help to see what you can do here.")
    return false -- keep the server's own arrival messages and broadcast
end

-- Words that keep a chat line from being broadcast (compared in lower case).
local blocked_words = { "griefing service", "free diamonds" }

-- A chat line is about to be broadcast: hold back lines with a blocked phrase.
function zav_user_format_chat_message(name, text)
    local lower = string.lower(text)
    for _, phrase in ipairs(blocked_words) do
        if string.find(lower, phrase, 1, true) then
            tell(name, "Your message was not sent: please keep the chat friendly.")
            return true -- claimed: the line is not broadcast
        end
    end
    return false
end
