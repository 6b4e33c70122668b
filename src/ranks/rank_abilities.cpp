// The client abilities a rank grants: flight, fast flight, passing through blocks and the
// cuboid fill limits, converted from meters to blocks with the map's scale.
#include <cmath>
#include <cstdint>

#include "ranks/rank.h"

namespace {

// A limit in blocks from a rank's value in meters: the unlimited marker gives `unlimited`, a
// negative value is a block count, anything else is meters divided by the scale (nearest, ties
// to even). The result is kept within [0, ceiling] so nothing overflows on the way to the wire.
// The marker is recognised in single precision: config.txt stores it as "-0.1" and reading that
// back gives the double nearest to -0.1, which must still mean "no limit".
long long rank_limit_blocks(double meters, double scale, long long unlimited, long long ceiling) {
    if (meters > -1.0 && meters < 0.0 && static_cast<float>(meters) == static_cast<float>(RANK_CUBOID_UNLIMITED))
        return unlimited;
    if (std::isnan(meters))
        return 0;
    double blocks = meters < 0 ? -meters : meters / scale;
    blocks = std::nearbyint(blocks);
    if (!(blocks < static_cast<double>(ceiling)))
        return ceiling;
    if (blocks < 0)
        return 0;
    return static_cast<long long>(blocks);
}

} // namespace

rank_abilities_struct rank_abilities(const rank_struct *r, double scale, int area_map) {
    rank_abilities_struct abilities{0, 0, 0};
    if (r == nullptr)
        return abilities;
    if (r->can_fly)
        abilities.flags |= RANK_ABILITY_FLY;
    if (r->can_sonic_fly)
        abilities.flags |= RANK_ABILITY_SONIC_FLY;
    if (r->can_noclip)
        abilities.flags |= RANK_ABILITY_NOCLIP;
    if (area_map) {
        abilities.volume_limit = RANK_VOLUME_UNLIMITED;
        abilities.size_limit = RANK_SIZE_UNLIMITED;
        return abilities;
    }
    if (!(scale > 0) || !std::isfinite(scale))
        scale = 1.0;
    abilities.volume_limit = static_cast<int32_t>(
        rank_limit_blocks(r->cuboid_volume_limit_meters, scale, RANK_VOLUME_UNLIMITED, INT32_MAX));
    // A size beyond the 16-bit field saturates at 65535, which the client reads as no limit.
    abilities.size_limit = static_cast<int>(
        rank_limit_blocks(r->cuboid_size_limit_meters, scale, RANK_SIZE_UNLIMITED, RANK_SIZE_UNLIMITED));
    return abilities;
}
