-- startup.lua: runs once when the server starts, right before the start-up hook fires.
--
-- It runs in a temporary interpreter that is closed when this file ends, so globals set here
-- are lost. Hook files are different: each stays loaded in an interpreter of its own until
-- it is unloaded (/lua_unload_hookfile lua/<file>), reloaded, or raises an error.
--
-- Hook file names are relative to this "lua" directory and may not leave it.
-- zav_arguments is nil here: the server starts this script without an argument string.

-- Load the example hooks. zav_hookfile_load returns 1 when the file was loaded, 0 when it is
-- missing, does not compile or all 32 hook file slots are taken.
if zav_hookfile_load("example_hooks.lua") ~= 1 then
    print("startup.lua: example_hooks.lua could not be loaded")
end

-- Load your own hook files here, for example:
-- zav_hookfile_load("my_hooks.lua")
