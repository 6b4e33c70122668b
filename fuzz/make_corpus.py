#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/: small inputs that
reach the main paths of each parser. Run it again after changing a format; the files are
checked in."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def frame(kind, payload=b""):
    return struct.pack("<HH", kind, len(payload)) + payload


def corners(*values):
    return struct.pack("<6h", *values)


# ---- the receive dispatcher: byte 0 picks the rank, then frames ----
chat = lambda text: frame(8, b"\0" + text.encode("latin-1"))
dispatch = {
    "chat": chat("hello |2there") + chat("@Player2 a private word") + chat("@Nobody offline"),
    "commands": chat("/server") + chat("/undo 30") + chat("/tp Player2") + chat("/ignore Player2"),
    "edits": frame(25, struct.pack("<hhhBB", 3, 4, 8, 20, 0)) + frame(25, struct.pack("<hhhBB", 3, 4, 8, 255, 0))
    + frame(16, corners(1, 1, 8, 4, 4, 9) + b"\x15\x00"),
    "upload": frame(17, corners(0, 0, 8, 1, 1, 8) + zlib.compress(bytes([20, 21, 0, 22])))
    + frame(20) + frame(21, zlib.compress(bytes([23] * 8))) + frame(22, corners(2, 2, 8, 3, 3, 9)),
    "moves": frame(24, struct.pack("<5f", 4.5, 5.5, 9.0, 1.0, 0.5)) + frame(24, struct.pack("<5f", 1e9, -1e9, 3, 0, 0)),
    "menus": frame(30) + frame(31, bytes([0, 1, 0, 0]) + b"text") + frame(41, bytes([100, 30])),
    "projectiles": frame(48, bytes([1]) + struct.pack("<5f", 1, 2, 9, 0, 0))
    + frame(49, bytes([1]) + struct.pack("<3f", 0, 0, 0) + bytes([1, 2]))
    + frame(49, bytes([1]) + struct.pack("<3f", 5, 5, 7) + bytes([0, 7])),
    "session": frame(2, b"ping") + frame(43, bytes([0, 1, 0, 0, 0])) + frame(26, bytes(20)) + frame(7, b"\x01\x00bye\x00"),
    "types": frame(0, bytes([0xff] * 8)) + frame(1, bytes([0xff] * 8)) + frame(5, b"x" * 52),
}
for index, (name, body) in enumerate(dispatch.items()):
    write("fuzz_dispatch", name, bytes([index & 1]) + body)

# ---- blocks.txt ----
write("fuzz_blocks", "blocks", """# a small palette
[block:1.stone]
group = Natural
texture = fz/a.png
visible = yes
impassible = yes
[block:2.glass]
group = Built
texture = fz/b.png
texture.top = fz/a.png
texture_property_alpha = 0.5
light = 2
cuboidable = no
min_rank = member
[7.lava]
texture = fz/a.png
explosiveness = 1.5
damage = yes
flow_depth = 3
[skin:Knight]
texture = fz/b.png
selectable = no
[skybox:sky]
texture_top = fz/a.png
texture_bottom = fz/missing.png
flags = 3
""")
write("fuzz_blocks", "chainload", "[block:3.dirt]\ntexture = fz/a.png\nchainload = fz/blocks.txt\n")
write("fuzz_blocks", "errors", "[block:0.bad]\n[oops:thing]\nkey = value\nno equals here\n")


# ---- map files: byte 0 picks a map (0) or an area map's properties (1) ----
def record(kind, name, data):
    name = name.encode() + b"\0"
    return struct.pack("<BBQ", kind, len(name), len(data)) + name + data


def map_file(x, y, z, area=False):
    body = b"BTR\0"
    body += record(10, "minimum_build_rank_name", b"guest\0")
    body += record(10, "block_palette_name", b"textures\0")
    body += record(5, "scale", struct.pack("<f", 0.5))
    body += record(5, "spawn", struct.pack("<5f", 1, 1, 2, 0, 0))
    for name, value in (("dimension_x", x), ("dimension_y", y), ("dimension_z", z), ("sealevel", z // 2)):
        body += record(2, name, struct.pack("<H", value))
    if not area:
        body += record(1, "map_journal", b"\1")
        body += record(1, "data", bytes((i % 7) + 1 for i in range(x * y * z)))
    body += record(2, "dirt_block", bytes([3, 1])) + record(2, "grass_block", bytes([2, 3]))
    if area:
        for name in ("area_num_x", "area_num_y", "area_border_size", "area_x", "area_y"):
            body += record(2, name, struct.pack("<H", 2))
    else:
        body += record(1, "violence", b"\1")
    return body


write("fuzz_map_file", "map", b"\0" + map_file(8, 6, 4))
write("fuzz_map_file", "region", b"\0" + map_file(2, 2, 2).replace(b"guest\0", b"\0"))
write("fuzz_map_file", "area", b"\1" + map_file(32, 32, 16, area=True))

# ---- users/user.txt ----
write("fuzz_users", "users", "1, Alice, guest, 4, 0x0x0x0x0, 0, Knight, 0, 127.0.0.1, 1700000000, 12, 3, 0\r\n"
      "42, Bob, member, 5, 0x0x0x0x0, 1, , 1, 127.0.0.1, 1700000001, 0, 0, 1\r\n"
      "1001, \"quoted, name\", admin, 99, 1x2x3x4x5, 0, , 0, 10.0.0.1, 0, 4294967295, 1, 0\r\n")

# ---- config.txt ----
write("fuzz_config", "config", "# Warning: This file is overwritten by the server\r\n"
      "/set server.name Fuzz Server\r\n/set server.connection_limit 12\r\n/set server.chat_limit 3\r\n"
      "/rank_create builder\r\n/set rank.builder.can_build 1\r\n/set rank.builder.allowed_commands undo, tp, \r\n"
      "/set rank.builder.cuboid_volume_limit_meters -0.1\r\n/map_load fuzz.map\r\n/set map.fuzz.map.scale 0.3\r\n"
      "/npc_create_type cow\r\n/set npc_type.cow.speed 0.5\r\n/npc_spawn_type fuzz.map cow 3 4 9\r\n"
      "/palette_load textures\r\n")


# ---- the journal: 16-byte records (uid, time, x, y, z, new, old) ----
def journal(uid, x, y, z, new, old, when=1700000000):
    return struct.pack("<iIhhhBB", uid, when, x, y, z, new, old)


# The target takes back the changes of the uid in the first record.
write("fuzz_journal", "journal", journal(1001, 1, 2, 8, 20, 255) + journal(7, 3, 3, 9, 21, 255)
      + journal(1001, 31, 31, 15, 255, 2))
write("fuzz_journal", "torn", journal(5, 0, 0, 0, 1, 2) + journal(5, 1, 1, 1, 3, 4)[:11])

# ---- identity files: byte 0 picks salt.bin, owner.txt, ip_banned.txt, iplist.dat, history ----
write("fuzz_lists", "salt", b"\0" + bytes(range(20)))
write("fuzz_lists", "owner", b"\1" + b"# owners\r\nPlayer1\r\n  console  \r\n")
write("fuzz_lists", "ipban", b"\2" + b"10.0.0.1\r\n127.0.0.1\r\n#127.0.0.2\n")
iplist = b"".join(a.ljust(64, b"\0") + n.ljust(25, b"\0") for a, n in ((b"127.0.0.1", b"Alice"), (b"127.0.0.1", b"Bob")))
write("fuzz_lists", "iplist", b"\3" + iplist)
write("fuzz_lists", "history", b"\4" + b"".join(n.ljust(28, b"\0") + struct.pack("<I", t)
                                                for n, t in ((b"Alice", 1700000000), (b"Bob", 1700000100))))


# ---- plot files of an area map: byte 0 picks a saved area (0), area_list.txt (1), template.bin (2) ----
# The target's plots are 6 x 6 x 8.
def area_file(x, y, z, fill=None):
    body = record(5, "scale", struct.pack("<f", 0.5))
    for name, value in (("dimension_x", x), ("dimension_y", y), ("dimension_z", z)):
        body += record(2, name, struct.pack("<H", value))
    cells = fill if fill is not None else bytes(((i % 5) + 1) if i < x * y * 2 else 255 for i in range(x * y * z))
    return body + record(1, "data", cells)


write("fuzz_area_files", "area", b"\0" + area_file(6, 6, 8))
write("fuzz_area_files", "area_smaller", b"\0" + area_file(4, 5, 3))
write("fuzz_area_files", "area_larger", b"\0" + area_file(9, 7, 10))
write("fuzz_area_files", "area_zero_cells", b"\0" + area_file(6, 6, 8, bytes(6 * 6 * 8)))
write("fuzz_area_files", "list", b"\1" + b"0, Ann, 1700000000, areas/fz/501/default.bin, 501\r\n"
      b"1, Bob, 1700000001, areas/fz/502/barn.bin, 502\r\n"
      b"3, Cid, 1700000002, areas/fz/503/default.bin, 503\r\n"
      b"# a comment\r\n2, Dan, soon, areas/fz/504/x.bin, 504\r\n"
      b"2, Eve, 1, areas/other/505/x.bin, 505\r\n")
write("fuzz_area_files", "template", b"\2" + area_file(6, 6, 8))
write("fuzz_area_files", "template_other_size", b"\2" + area_file(5, 6, 8))
