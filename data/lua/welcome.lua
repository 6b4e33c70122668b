-- welcome.lua: greets every arriving player with a message box.
--
-- The server calls zav_user_event_connected(name) once a player has loaded the map and is in
-- the game. Returning false lets the server go on with its own arrival messages (the log line,
-- motd.txt and the broadcast); returning true would suppress them.
--
-- Before every hook call the tables zav_user, zav_map, zav_rank, zav_npc_type and zav_npc
-- describe the server at that moment; zav_user[name] holds the player's fields.

function zav_user_event_connected(name)
    local player = zav_user[name]
    local shown = (player and player.chat_name) or name
    local text = "Welcome to " .. zav_server_get("name") .. ", " .. shown .. "!\n" ..
                 "Type /help to see what you can do here."
    if player and player["new"] == 1 then
        text = text .. "\nThis is your first visit: have a look around before you build."
    end
    zav_user_message_dialog(name, text)
    return false
end
