-- build_guard.lua: keeps players below a rank from changing protected boxes of a map.
--
-- The server calls zav_user_map_modify_allow(name, x, y, z, block, extra) for every block a
-- player places or removes (and for every block an undo puts back), after its own checks
-- passed. Returning true refuses the edit: the player's block is put back and the player sees
-- the reason, which the hook sets with zav_user_set(name, "error_message", reason).

-- The protected boxes: the map's file name, two corners (inclusive), the lowest rank that may
-- build there and what the others are told. Edit these before loading this file.
local zones = {
    { map = "default.map", x1 = 448, y1 = 448, z1 = 0, x2 = 576, y2 = 576, z2 = 191,
      rank = "operator", reason = "The spawn area is protected." },
}

local function inside(zone, x, y, z)
    return x >= zone.x1 and x <= zone.x2 and y >= zone.y1 and y <= zone.y2 and z >= zone.z1 and z <= zone.z2
end

function zav_user_map_modify_allow(name, x, y, z, block, extra)
    local player = zav_user[name]
    if not player or not player.map_file then
        return false
    end
    for _, zone in ipairs(zones) do
        if string.lower(player.map_file) == string.lower(zone.map) and inside(zone, x, y, z) and
           zav_user_rank_id_by_name(player.rank_name) < zav_user_rank_id_by_name(zone.rank) then
            zav_user_set(name, "error_message", zone.reason)
            return true
        end
    end
    return false
end
