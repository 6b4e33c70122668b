// The area manager and its create and rename dialogs: a player's saved areas on an area map
// (the files "*.bin" of areas/<map file>/<uid>), loaded, renamed, deleted, copied and created.
//
// Every answer comes from the client and may be made up: the area an answer is about is taken
// from the manager's own listing, and the rules that decided what was drawn (the limit of saved
// areas, the area in use, the only area) are checked again when the answer arrives.
#include "menus/menu_area.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "plots/area.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"

namespace {

// Answer codes come back from the client as r.name. The ANSWER_ codes are sent by the manager's
// links with the listing index as the value. The QUESTION_ codes are given to yes/no dialogs,
// whose answer comes back under that code with r.value 1 meaning yes.
constexpr int ANSWER_CREATE = 3;
constexpr int ANSWER_LOAD = 4;
constexpr int ANSWER_RENAME = 5;
constexpr int ANSWER_DELETE = 6;
constexpr int ANSWER_COPY = 7;
constexpr int QUESTION_LOAD = 14;
constexpr int QUESTION_DELETE = 16;
constexpr int QUESTION_COPY = 17;
// The name dialog's input field and button. Their answers are told apart by these codes.
constexpr int DIALOG_INPUT = 9;
constexpr int DIALOG_BUTTON = 11;
// Bounds the search in menu_area_copy; when "name (1)" to "name (999)" all exist, no copy is made.
constexpr int COPY_NUMBER_MAX = 999; // "name (N).bin": N counts up to this
constexpr const char *MANAGER_RULE =
    "-------------------------------------------------------------------------------"; // 79 hyphens

// The player's own directory of saved areas on the player's map; empty when there is none.
std::string menu_area_directory(user_struct *session) {
    char directory[AREA_FILE_SIZE];
    // Only area maps keep per-user directories. Any missing session, map or failed path build
    // yields the empty string, which callers treat as "no directory".
    if (session == nullptr || session->map == nullptr || !session->map->area_map ||
        !area_directory_make(session->map, directory, sizeof directory, session->uid))
        return std::string();
    return directory;
}

// Lists the directory again into the manager's memory.
void menu_area_manager_list(user_struct *session, d_menu_area_manager *d) {
    std::vector<std::string> names;
    std::string directory = menu_area_directory(session);
    if (!directory.empty())
        names = menu_area_saved_list(directory.c_str());
    // menu_area_saved_list caps its result at MENU_AREA_NAMES_MAX, so each name has a slot in
    // d->names. When there is no directory, count becomes 0.
    d->count = static_cast<int32_t>(names.size());
    for (size_t i = 0; i < names.size(); i++)
        _strncpy(d->names[i], names[i].c_str(), MENU_AREA_NAME_SIZE);
}

// The name of listed area `index`, or nullptr when the index is not one of the listing.
const char *menu_area_selected(const d_menu_area_manager *d, int index) {
    // The index comes from the client, so it is checked against both the current listing and the
    // array size before any name is handed out.
    if (index < 0 || index >= d->count || index >= MENU_AREA_NAMES_MAX)
        return nullptr;
    return d->names[index];
}

bool menu_area_in_use(user_struct *session, const char *name) {
    char loaded[MENU_AREA_NAME_SIZE];
    area_name_loaded(session, loaded, sizeof loaded);
    return strcmp(loaded, name) == 0;
}

// The directory is listed again on every draw, so the indices sent in the links match d->names as
// they are now. Answers are later resolved against this same listing.
int menu_area_manager_draw(user_struct *session, d_menu_area_manager *d) {
    menu_area_manager_list(session, d);
    (void)menu_draw_frame(session, 78, 20, MENU_STYLE, "Area Manager");
    (void)packet_send(session, packet_menu_text(2, 255, 2, "Available Areas"));
    // Reached when count is at least AREA_SAVED_MAX. The create link is replaced by plain text,
    // and ANSWER_CREATE checks the same limit again.
    if (d->count > AREA_SAVED_MAX - 1) {
        char text[64];
        snprintf(text, sizeof text, "You have reached the maximum of %i areas.", AREA_SAVED_MAX);
        (void)packet_send(session, packet_menu_text(3, 1, 19, text));
    } else {
        (void)packet_send(session, packet_menu_link(3, 1, 19, ANSWER_CREATE, 0, 0, "[ Add a new area ]"));
    }
    (void)packet_send(session, packet_menu_text(4, 0, 18, MANAGER_RULE));
    char loaded[MENU_AREA_NAME_SIZE];
    area_name_loaded(session, loaded, sizeof loaded);
    // Element ids 2 to 4 are taken above. Each row then uses up to five more ids, one per text or
    // link.
    int id = 5;
    // The rows above the rule; a directory holding more than fits shows its first ones.
    int rows = std::min(d->count, MENU_AREA_ROWS_MAX);
    for (int i = 0; i < rows; i++) {
        int row = i + 4;
        (void)packet_send(session, packet_menu_text(id++, 3, row, d->names[i]));
        // The area in use gets no load, rename or delete link; its row says so instead.
        if (strcmp(d->names[i], loaded) != 0) {
            (void)packet_send(session, packet_menu_link(id++, 36, row, ANSWER_LOAD, i, 0, "[ load ]"));
            (void)packet_send(session, packet_menu_link(id++, 46, row, ANSWER_RENAME, i, 0, "[rename]"));
            if (d->count > 1)
                (void)packet_send(session, packet_menu_link(id++, 56, row, ANSWER_DELETE, i, 0, "[delete]"));
        } else {
            (void)packet_send(session, packet_menu_text(id++, 36, row, "(this area is in use)"));
        }
        // Copies are offered only below the limit. QUESTION_COPY repeats this test when the answer
        // arrives.
        if (d->count <= AREA_SAVED_MAX - 1)
            (void)packet_send(session, packet_menu_link(id++, 66, row, ANSWER_COPY, i, 0, "[ copy ]"));
    }
    return 1;
}

// The path of saved area `name` of the session's user; empty when it cannot be one.
std::string menu_area_path(user_struct *session, const char *name) {
    char path[AREA_FILE_SIZE];
    if (session == nullptr || !area_file_path_make(session->map, path, sizeof path, session->uid, name))
        return std::string();
    return path;
}

// Copies saved area `name` to the first free "name (N)"; 1 copied.
int menu_area_copy(user_struct *session, const char *name) {
    std::string source = menu_area_path(session, name);
    if (source.empty())
        return 0;
    // The first unused number wins. For example, copying "house" when "house (1)" exists gives
    // "house (2)". snprintf cuts copy_name at MENU_AREA_NAME_SIZE - 1 characters, and the manager
    // only offers copies of names no longer than MENU_AREA_COPY_NAME_MAX.
    for (int number = 1; number <= COPY_NUMBER_MAX; number++) {
        char copy_name[MENU_AREA_NAME_SIZE];
        snprintf(copy_name, sizeof copy_name, "%s (%i)", name, number);
        std::string target = menu_area_path(session, copy_name);
        // If a candidate name cannot form a path, the later numbers would fail the same way, so
        // the search stops.
        if (target.empty())
            return 0;
        if (file_exists(target.c_str()))
            continue;
        if (!area_file_copy(source.c_str(), target.c_str())) {
            log_printf(session, LOG_WARNING, "Unable to copy area %s to %s: %s", source.c_str(),
                       target.c_str(), strerror(errno));
            return 0;
        }
        return 1;
    }
    return 0;
}

// A name as typed, lower-cased. 1 when it may name a new area; otherwise the refusal is shown
// (over the dialog) and 0 returned.
int menu_area_name_check(user_struct *session, char *name, const char *exists_title) {
    // Lower-cases the caller's buffer in place, so the validity test, the existence test and the
    // file later created all use the same spelling.
    for (char *c = name; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    char bad = '\0';
    // When the name holds a forbidden character, area_name_valid reports it in bad. Otherwise bad
    // stays NUL and the length and leading-dot rule is shown.
    if (!area_name_valid(name, &bad)) {
        char text[96];
        if (bad != '\0')
            snprintf(text, sizeof text, "Area names cannot contain the (%c) character.", bad);
        else
            snprintf(text, sizeof text,
                     "Area names must have 1 to %i characters and cannot start with a dot.", AREA_NAME_MAX);
        (void)menu_dialog(session, MENU_OPEN, "Create Area - Invalid Name", text, "OK");
        return 0;
    }
    std::string path = menu_area_path(session, name);
    // A name whose path cannot be built is refused with the same "already exists" message.
    if (path.empty() || file_exists(path.c_str())) {
        char text[96];
        snprintf(text, sizeof text, "An area named \"%s\" already exists.", name);
        (void)menu_dialog(session, MENU_OPEN, exists_title, text, "OK");
        return 0;
    }
    return 1;
}

} // namespace

// ---- Listing ------------------------------------------------------------------------------

std::vector<std::string> menu_area_saved_list(const char *directory) {
    std::vector<std::string> names;
    // A null directory is logged with an empty name and gives an empty list.
    DIR *dir = directory != nullptr ? opendir(directory) : nullptr;
    if (dir == nullptr) {
        log_printf(nullptr, LOG_ERROR, "Unable to open directory [%s]: %s\n", directory ? directory : "",
                   strerror(errno));
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        // Skips ".", ".." and hidden files alike.
        if (entry->d_name[0] == '.')
            continue;
        char path[AREA_FILE_SIZE + 260];
        // The precision limits keep the directory and entry name within the buffer, which is sized
        // for both plus the slash.
        snprintf(path, sizeof path, "%.*s/%.256s", AREA_FILE_SIZE, directory, entry->d_name);
        struct stat status {};
        if (stat(path, &status) != 0) {
            log_printf(nullptr, LOG_NOTE, "stat failed for [%s]: %s", path, strerror(errno));
            continue;
        }
        if (S_ISDIR(status.st_mode))
            continue;
        // The name is cut to MENU_AREA_NAME_SIZE - 1 characters before the extension test. A
        // longer file name is therefore listed only if the cut text still ends in AREA_EXTENSION.
        std::string name(entry->d_name, strnlen(entry->d_name, MENU_AREA_NAME_SIZE - 1));
        // The last dot separates the extension, so "my.house.bin" lists as "my.house".
        size_t dot = name.rfind('.');
        // The listed name becomes "<name>.bin" again when the area is used.
        if (dot == std::string::npos || name.compare(dot, std::string::npos, AREA_EXTENSION) != 0)
            continue;
        names.push_back(name.substr(0, dot));
    }
    closedir(dir);
    // Sorting gives a stable order, so an index drawn in a link still names the same file when the
    // answer arrives, as long as the directory has not changed meanwhile.
    std::sort(names.begin(), names.end());
    if (names.size() > static_cast<size_t>(MENU_AREA_NAMES_MAX))
        names.resize(MENU_AREA_NAMES_MAX);
    return names;
}

// Counts every entry that is not a directory and does not start with a dot, whatever its
// extension. The create dialog checks the limit against this count rather than the listing.
int area_user_count(user_struct *session) {
    std::string directory = menu_area_directory(session);
    if (directory.empty())
        return 0;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        log_printf(session, LOG_ERROR, "Unable to open directory [%s]: %s\n", directory.c_str(),
                   strerror(errno));
        return 0;
    }
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            log_printf(session, LOG_NOTE, "stat failed for [%s]: %s", path.c_str(), strerror(errno));
            continue;
        }
        if (!S_ISDIR(status.st_mode))
            count++;
    }
    closedir(dir);
    return count;
}

// ---- Area manager ---------------------------------------------------------------------------

int menu_area_manager(user_struct *session, int action) {
    if (action == MENU_OPEN) {
        auto *d = static_cast<d_menu_area_manager *>(
            menu_stack_push_init(session, menu_area_manager, nullptr, sizeof(d_menu_area_manager)));
        if (d == nullptr)
            return 0;
        // -1 matches no listing index, so a yes/no answer arriving before any row was chosen
        // resolves to no name and does nothing.
        d->selected = -1;
        return menu_area_manager_draw(session, d);
    }
    auto *d = static_cast<d_menu_area_manager *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return action == MENU_ANSWER || action == MENU_REDRAW ? 0 : 1;
    if (action == MENU_REDRAW)
        return menu_area_manager_draw(session, d);
    if (action != MENU_ANSWER)
        return 1;

    menu_response_struct r = menu_response_get(session);
    log_printf(session, LOG_DEBUG,
               "area_manager menu response bytes=%i, menu=%i, name=%i, value=%i, flags=%i",
               session->menu_response_length, r.menu, r.name, r.value, r.flags);
    switch (r.name) {
    case ANSWER_CREATE:
        // The client can send ANSWER_CREATE even when the link was not drawn, so the limit is
        // tested again here.
        if (d->count > AREA_SAVED_MAX - 1)
            return menu_area_manager_draw(session, d);
        d->new_name[0] = '\0';
        return menu_create_area(session, MENU_OPEN, d);
    case ANSWER_LOAD:
    case ANSWER_RENAME:
    case ANSWER_DELETE:
    case ANSWER_COPY: {
        const char *name = menu_area_selected(d, r.value);
        if (name == nullptr)
            return menu_area_manager_draw(session, d);
        // Remembered so that the later yes/no answer, which carries only yes or no, knows which
        // area it is about.
        d->selected = r.value;
        char question[160];
        if (r.name == ANSWER_LOAD) {
            log_printf(session, LOG_DEBUG, "Load area #%i", r.value);
            snprintf(question, sizeof question, "Load \"%s\" instead of the currently loaded area?", name);
            return menu_dialog_yesno(session, MENU_OPEN, "Load Area", question, QUESTION_LOAD);
        }
        if (r.name == ANSWER_RENAME) {
            log_printf(session, LOG_DEBUG, "Rename area #%i", r.value);
            return menu_rename_area(session, MENU_OPEN, d);
        }
        if (r.name == ANSWER_DELETE) {
            log_printf(session, LOG_DEBUG, "Delete area #%i", r.value);
            snprintf(question, sizeof question, "Permanently delete area \"%s\"?", name);
            return menu_dialog_yesno(session, MENU_OPEN, "Delete Area", question, QUESTION_DELETE);
        }
        log_printf(session, LOG_DEBUG, "Copy area #%i", r.value);
        // The copy is made from the file: the plot's latest changes go there first.
        area_sync(session->map);
        // Names of up to MENU_AREA_COPY_NAME_MAX characters get the copy question; longer ones get
        // an explanation instead.
        if (strlen(name) < static_cast<size_t>(MENU_AREA_COPY_NAME_MAX + 1)) {
            snprintf(question, sizeof question, "Make a copy of area \"%s\"?", name);
            return menu_dialog_yesno(session, MENU_OPEN, "Copy Area", question, QUESTION_COPY);
        }
        return menu_dialog(session, MENU_OPEN, "Copy File",
                           "Area names must be less than 25 characters if you intend to make a copy", "OK");
    }
    case QUESTION_LOAD: {
        const char *name = menu_area_selected(d, d->selected);
        // Anything other than yes, or a selection that no longer resolves, ends here with the
        // manager left as it is.
        if (r.value != 1 || name == nullptr) {
            log_printf(session, LOG_DEBUG, "Load area : NO");
            return 1;
        }
        log_printf(session, LOG_DEBUG, "Load area : Yes");
        // name points into the manager's memory, which the pop below can release; the string keeps
        // a copy for area_swap.
        std::string chosen = name;
        // The manager goes first: whatever the swap has to say appears on its own.
        (void)menu_stack_pop(session);
        area_swap(session, chosen.c_str());
        return 1;
    }
    case QUESTION_DELETE: {
        const char *name = menu_area_selected(d, d->selected);
        if (r.value != 1 || name == nullptr) {
            log_printf(session, LOG_DEBUG, "Delete area : NO");
            return 1;
        }
        log_printf(session, LOG_DEBUG, "Delete area : Yes");
        // The area in use and a player's only area are never deleted.
        if (d->count > 1 && !menu_area_in_use(session, name))
            (void)area_delete(session, name);
        return 1;
    }
    case QUESTION_COPY: {
        const char *name = menu_area_selected(d, d->selected);
        if (r.value != 1 || name == nullptr) {
            log_printf(session, LOG_DEBUG, "Copy area : NO");
            return 1;
        }
        log_printf(session, LOG_DEBUG, "Copy area : Yes");
        // The limit and length rules are tested again because the answer may not match what was
        // drawn. The plot is synced once more since time has passed since the question.
        if (d->count <= AREA_SAVED_MAX - 1 &&
            strlen(name) < static_cast<size_t>(MENU_AREA_COPY_NAME_MAX + 1)) {
            area_sync(session->map);
            (void)menu_area_copy(session, name);
        }
        return 1;
    }
    // Any other answer, such as closing the window, removes the manager.
    default:
        (void)menu_stack_pop(session);
        return 1;
    }
}

// ---- Create and rename dialogs ------------------------------------------------------------

namespace {

// The input field is filled from d->new_name, so a redraw shows the text stored so far.
int menu_area_name_dialog_draw(user_struct *session, const d_menu_area_manager *d, bool rename) {
    (void)menu_draw_frame(session, 40, 10, MENU_STYLE, rename ? "Rename Area" : "Create Area");
    (void)packet_send(session, packet_menu_text(2, 1, 2,
                                                rename ? "Enter a new name for this area."
                                                       : "Enter a unique name for the new area."));
    (void)packet_send(session, packet_menu_text(3, 1, 3,
                                                rename ? "When finished, click \"Rename\"."
                                                       : "When finished, click \"Create\"."));
    (void)packet_send(session, packet_menu_input(4, 4, 5, DIALOG_INPUT, 0, 30, 30, d->new_name));
    (void)packet_send(session,
                      packet_menu_button(5, 255, 7, DIALOG_BUTTON, 0, 0, 0, rename ? "Rename" : "Create"));
    return 1;
}

// Stores the text of the input field (at most 31 characters); false when the answer had none.
bool menu_area_name_store(user_struct *session, d_menu_area_manager *d) {
    char text[MENU_TEXT_SIZE];
    // Only the text of the answer is wanted; the other outputs are passed as nullptr.
    int length = menu_command_parse(session, nullptr, nullptr, nullptr, nullptr, text, sizeof text);
    if (length <= 0 || text[0] == '\0')
        return false;
    text[strnlen(text, AREA_NAME_MAX)] = '\0';
    _strncpy(d->new_name, text, sizeof d->new_name);
    return true;
}

void menu_create_area_answer(user_struct *session, d_menu_area_manager *d) {
    menu_response_struct r = menu_response_get(session);
    // An input answer only stores the text. The create itself happens on the button answer, using
    // the last name stored. An empty field clears the name here, whereas the rename dialog closes
    // instead.
    if (r.name == DIALOG_INPUT) {
        if (!menu_area_name_store(session, d))
            d->new_name[0] = '\0';
        return;
    }
    if (r.name != DIALOG_BUTTON) {
        (void)menu_stack_pop(session);
        return;
    }
    // Works on a copy because menu_area_name_check lower-cases in place; d->new_name keeps the
    // text as typed for a redraw.
    char name[MENU_AREA_NAME_SIZE];
    _strncpy(name, d->new_name, sizeof name);
    log_printf(session, LOG_DEBUG, "Name [%s]", name);
    // A refused name leaves the dialog open under the refusal message, so the player can try
    // again.
    if (!menu_area_name_check(session, name, "Create Area - Error"))
        return;
    // Counts files on disk at the moment of the button press, since the manager's listing may be
    // out of date.
    if (area_user_count(session) > AREA_SAVED_MAX - 1) {
        char text[64];
        snprintf(text, sizeof text, "You have reached the maximum of %i areas.", AREA_SAVED_MAX);
        (void)menu_dialog(session, MENU_OPEN, "Create Area - Error", text, "OK");
        return;
    }
    if (!area_create_file(session, name)) {
        (void)menu_dialog(session, MENU_OPEN, "Create Area - Error",
                          "The area could not be created.  Try again later.", "OK");
        return;
    }
    // The new area is loaded first, then every menu is closed, and only then is the notice opened
    // on an empty stack.
    area_swap(session, name);
    (void)menu_stack_clear(session);
    (void)menu_dialog(session, MENU_OPEN, "Create Area",
                      "Your new area has been created and is now loading..", "OK");
}

void menu_rename_area_answer(user_struct *session, d_menu_area_manager *d) {
    menu_response_struct r = menu_response_get(session);
    if (r.name == DIALOG_INPUT) {
        if (!menu_area_name_store(session, d))
            (void)menu_stack_pop(session);
        return;
    }
    if (r.name != DIALOG_BUTTON) {
        (void)menu_stack_pop(session);
        return;
    }
    char name[MENU_AREA_NAME_SIZE];
    _strncpy(name, d->new_name, sizeof name);
    log_printf(session, LOG_DEBUG, "Name [%s]", name);
    // The old name is taken from the manager's listing through the stored selection, never from
    // the answer itself.
    const char *old_name = menu_area_selected(d, d->selected);
    // The area in use keeps its name: the plot is saved under it.
    if (old_name == nullptr || menu_area_in_use(session, old_name)) {
        (void)menu_stack_pop(session);
        return;
    }
    if (!menu_area_name_check(session, name, "Rename Area - Error"))
        return;
    std::string from = menu_area_path(session, old_name);
    std::string to = menu_area_path(session, name);
    log_printf(session, LOG_DEBUG, "Area rename [%s] to [%s]", from.c_str(), to.c_str());
    // POSIX rename would replace an existing file; menu_area_name_check has just refused names
    // whose file exists. A failure is logged and the dialog closes either way.
    if (from.empty() || to.empty() || rename(from.c_str(), to.c_str()) != 0)
        log_printf(session, LOG_WARNING, "Rename failed: %s",
                   from.empty() || to.empty() ? "not an area name" : strerror(errno));
    (void)menu_stack_pop(session);
}

// 1 when a dialog can go on top of the manager without filling the stack: a full stack is
// cleared by the next push, which would leave the dialog holding the manager's released memory.
bool menu_area_dialog_fits(user_struct *session) {
    // The index selects this session's entry in menu_stack, so it must lie within 0 to USER_MAX -
    // 1.
    if (session == nullptr || session->index < 0 || session->index >= USER_MAX)
        return false;
    // Leaves room for two more pushes: the name dialog itself and a refusal or notice dialog that
    // may be opened over it.
    return menu_stack[static_cast<size_t>(session->index)].depth < MENU_STACK_DEPTH - 2;
}

} // namespace

namespace {

// The create and rename dialogs differ only in their texts and in what the button does.
int menu_area_name_dialog(user_struct *session, int action, d_menu_area_manager *manager, bool rename) {
    // The dialog is pushed with the manager's memory pointer and a size of 0, so it shares d with
    // the manager rather than owning memory of its own.
    if (action == MENU_OPEN) {
        log_printf(session, LOG_DEBUG, rename ? "Menu_rename_area" : "Menu_create_area");
        if (manager == nullptr || !menu_area_dialog_fits(session))
            return 0;
        // Renaming starts from the current name. If the selection no longer resolves, the field
        // starts empty.
        if (rename) {
            const char *name = menu_area_selected(manager, manager->selected);
            _strncpy(manager->new_name, name != nullptr ? name : "", sizeof manager->new_name);
        }
        // The cast picks the overload whose type matches menu_function, so the stack calls back
        // through the two-argument form.
        menu_function self = rename ? static_cast<menu_function>(menu_rename_area)
                                    : static_cast<menu_function>(menu_create_area);
        if (menu_stack_push_init(session, self, manager, 0) == nullptr)
            return 0;
        return menu_area_name_dialog_draw(session, manager, rename);
    }
    // This is the manager's memory, since the dialog was pushed sharing it.
    auto *d = static_cast<d_menu_area_manager *>(menu_get_current_stack_item_memory(session));
    if (d == nullptr)
        return action == MENU_ANSWER || action == MENU_REDRAW ? 0 : 1;
    if (action == MENU_REDRAW)
        return menu_area_name_dialog_draw(session, d, rename);
    if (action == MENU_ANSWER) {
        if (rename)
            menu_rename_area_answer(session, d);
        else
            menu_create_area_answer(session, d);
    }
    return 1;
}

} // namespace

int menu_create_area(user_struct *session, int action, d_menu_area_manager *manager) {
    return menu_area_name_dialog(session, action, manager, false);
}

// The two-argument forms are the stack callbacks. Opening through them has no manager and returns
// 0; redraws and answers use the stack's memory.
int menu_create_area(user_struct *session, int action) {
    return menu_area_name_dialog(session, action, nullptr, false);
}

int menu_rename_area(user_struct *session, int action, d_menu_area_manager *manager) {
    return menu_area_name_dialog(session, action, manager, true);
}

int menu_rename_area(user_struct *session, int action) {
    return menu_area_name_dialog(session, action, nullptr, true);
}
