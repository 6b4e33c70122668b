-- chat_filter.lua: holds back chat lines with unwanted phrases.
--
-- The server calls zav_user_format_chat_message(name, text) just before a chat line is
-- broadcast. Returning true claims the line: the server does not broadcast it. Always return a
-- value: a hook that returns nothing also claims the event (and the server logs a warning).

-- Phrases that keep a line from being broadcast, compared in lower case.
local blocked_phrases = { "griefing service", "free diamonds" }

function zav_user_format_chat_message(name, text)
    local lower = string.lower(text)
    for _, phrase in ipairs(blocked_phrases) do
        -- A plain search: the phrase is text, not a pattern.
        if string.find(lower, phrase, 1, true) then
            zav_user_send_message(name, "Your message was not sent: please keep the chat friendly.")
            return true
        end
    end
    return false
end
