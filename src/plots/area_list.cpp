// The area list of an area map, areas/<map file>/area_list.txt: who holds which plot, when it was
// last loaded and from which file. One line per plot with an owner name:
//   "<index>, <owner name>, <loaded time>, <area file>, <owner uid>"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/easy.h"
#include "core/log.h"
#include "plots/area.h"
#include "plots/area_internal.h"
#include "world/map.h"

namespace {

constexpr int AREA_LIST_FIELDS = 5;
constexpr size_t AREA_LIST_LINE_MAX = 1024; // a longer line is no line this server wrote

// A whole decimal number within [low, high]; false for anything else.
bool area_list_number(const char *text, long long low, long long high, long long *out) {
    if (text == nullptr || text[0] == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    *out = value;
    return true;
}

std::string area_list_path(const map_struct *map) {
    return std::string(AREA_DIRECTORY) + "/" + map->file + "/" + AREA_LIST_FILE;
}

// Checks one split line and stores it; false (with the reason in `why`) when it is left out.
bool area_list_line_apply(map_struct *map, char **field, const char *&why) {
    long long index = 0, loaded = 0, uid = 0;
    if (!area_list_number(field[0], 0, area_count_of(map) - 1, &index)) {
        why = "no area of this map has that number";
        return false;
    }
    if (field[1][0] == '\0' || strlen(field[1]) > static_cast<size_t>(AREA_OWNER_NAME_SIZE - 1)) {
        why = "the owner name is empty or longer than 24 characters";
        return false;
    }
    if (!area_list_number(field[2], 0, INT32_MAX, &loaded)) {
        why = "the load time is no time";
        return false;
    }
    if (!area_list_number(field[4], INT32_MIN, INT32_MAX, &uid) || uid == 0) {
        why = "the user number is not valid";
        return false;
    }
    // The file must be an area file of that user on this map: the list never points elsewhere.
    if (!area_path_is_own(map, static_cast<int>(uid), field[3])) {
        why = "the area file is not one of that user's areas of this map";
        return false;
    }
    area_struct &area = map->areas[index];
    if (area.owner_name[0] != '\0') {
        why = "that area is listed twice";
        return false;
    }
    if (area_usable(map, static_cast<int>(index)) && area_for_uid(map, static_cast<int>(uid)) >= 0) {
        why = "that user already holds another area";
        return false;
    }
    area.owner_uid = static_cast<int32_t>(uid);
    _strncpy(area.owner_name, field[1], sizeof area.owner_name);
    area.loaded_time = static_cast<int32_t>(loaded);
    _strncpy(area.area_file, field[3], sizeof area.area_file);
    return true;
}

} // namespace

void area_list_load(map_struct *map) {
    std::string path = area_list_path(map);
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return; // no list: the plots come back without owners
    char line[AREA_LIST_LINE_MAX + 2];
    int number = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        number++;
        size_t length = strlen(line);
        bool whole = length > 0 && (line[length - 1] == '\n' || feof(file));
        if (!whole) {
            // Skip the rest of an over-long line.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            log_printf(nullptr, LOG_WARNING, "%s line %i is too long; ignored", path.c_str(), number);
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        char *field[AREA_LIST_FIELDS + 1] = {};
        if (csv_parse(line, ',', field, AREA_LIST_FIELDS + 1) != AREA_LIST_FIELDS)
            continue; // not a list line
        const char *why = "";
        if (!area_list_line_apply(map, field, why))
            log_printf(nullptr, LOG_WARNING, "%s line %i ignored: %s", path.c_str(), number, why);
    }
    fclose(file);
}

int area_list_save(map_struct *map) {
    if (map == nullptr || !map->area_map || !map->areas_ready || !map_file_name_valid(map->file))
        return 0;
    std::string path = area_list_path(map);
    std::string temporary = path + ".temp";
    FILE *file = fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        log_printf(nullptr, LOG_WARNING, "Unable to save area list: %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    bool ok = true;
    int count = area_count_of(map);
    for (int i = 0; i < count && ok; i++) {
        const area_struct &area = map->areas[i];
        if (area.owner_name[0] == '\0')
            continue;
        ok = fprintf(file, "%i, %.*s, %i, %.*s, %i\r\n", i, AREA_OWNER_NAME_SIZE - 1, area.owner_name,
                     area.loaded_time, AREA_FILE_SIZE - 1, area.area_file, area.owner_uid) > 0;
    }
    ok = ok && file_sync(file);
    int error = ok ? 0 : (errno != 0 ? errno : EIO);
    if (fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !file_replace(path.c_str(), temporary.c_str())) {
        ok = false;
        error = errno != 0 ? errno : EIO;
    }
    if (!ok) {
        log_printf(nullptr, LOG_WARNING, "Unable to save area list: %s: %s", path.c_str(), strerror(error));
        remove(temporary.c_str());
        return 0;
    }
    std::string old_copy = path + ".old";
    remove(old_copy.c_str());
    return 1;
}
