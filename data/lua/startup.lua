-- startup.lua: runs once when the server starts, right before the start-up hook fires.
--
-- It runs in a temporary interpreter that is closed when this file ends, so globals set here
-- are lost. Hook files are different: each stays loaded in an interpreter of its own until
-- it is unloaded (/lua_unload_hookfile lua/<file>), reloaded, or raises an error.
--
-- Hook file names are relative to this "lua" directory and may not leave it.
-- zav_arguments is nil here: the server starts this script without an argument string.
-- docs/lua-api.md lists every hook and every zav_ function scripts can call.

-- zav_hookfile_load returns 1 when the file was loaded, 0 when it is missing, does not
-- compile or all 32 hook file slots are taken.
local function load(file)
    if zav_hookfile_load(file) ~= 1 then
        print("startup.lua: " .. file .. " could not be loaded")
    end
end

-- The examples that suit any server: greet arriving players, keep the chat friendly.
load("welcome.lua")
load("chat_filter.lua")

-- Examples to adapt before use: edit the zones or the messages first, then load them here.
-- load("build_guard.lua")
-- load("announcements.lua")
