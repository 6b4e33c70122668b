// Helpers shared by the commands that load, create, unload and back up maps.
#pragma once

#include <string>

struct user_struct;

// Loads the map file into the slot already holding it or into a free slot, as an area map or
// not. 1 loaded; 0 when there is no slot or the load failed ("Map [%s] could not be loaded."
// told to the session). Main thread.
int command_map_load_into_slot(user_struct *session, const char *file, int area_map);

// true when `file` names a file directly in the map (or area) directory: no path, no ".."
// step. Otherwise tells the session, naming `command`, and answers false.
bool command_map_file_checked(user_struct *session, const char *command, const char *file);

// The path of a backup of maps/<file> taken at `seconds`: the extension (from the last ".")
// gives way to "_backup_<seconds>.map", which is appended when the name has no ".".
std::string command_map_backup_path(const char *file, long seconds);
