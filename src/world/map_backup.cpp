// Periodic map backups on a thread of their own, and /map_restore.
#include "world/map_backup.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "commands/command.h"
#include "commands/config.h"
#include "core/easy.h"
#include "core/log.h"
#include "ranks/rank.h"
#include "server/session.h"
#include "status/metrics.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_internal.h"
#include "world/map_picture.h"

namespace fs = std::filesystem;

namespace {

// One map of a backup round: its file name and whether it is an area map (a directory under
// AREA_DIRECTORY) rather than a single file under MAP_DIRECTORY.
struct backup_job {
    std::string file;
    bool area_map = false;
};

// The backup thread and its queue. `guard` protects everything in this record.
struct backup_worker {
    std::mutex guard;
    std::condition_variable wake;
    std::vector<backup_job> jobs; // the round waiting to run
    std::string stamp;            // its time stamp
    // How many newest backups of each map survive the round; handed to map_backup_prune after each
    // map.
    int keep = 0;
    bool running = false; // a round is being worked on
    // Set by map_backup_stop; the thread returns only once it sees this with an empty queue, so a
    // round already posted is finished first.
    bool stopping = false;
    // Started lazily by worker_post and reset to an empty thread by map_backup_stop, so joinable()
    // tells whether a backup thread exists.
    std::thread thread;
};

// Shared by the main thread and the backup thread; every field but `thread` is read and written
// only under `guard`.
backup_worker worker;
// Touched only by map_backup_proc on the main thread, so it needs no lock.
long long next_round = 0; // main thread: time of the next round (0 = not scheduled yet)

// Callers capture errno right after the failing call, because any later call may overwrite it.
std::string errno_text(int error) {
    return strerror(error);
}

// For example, the file "lobby" has its backups in "backups/lobby".
std::string backup_directory(const std::string &file) {
    return std::string(BACKUP_DIRECTORY) + "/" + file;
}

// An empty name counts as hidden too, so filters built on this drop it along with ".", "..", and
// the ".name.tmp" temporaries.
bool is_hidden(const std::string &name) {
    return name.empty() || name[0] == '.';
}

// The names in a directory that do not start with ".", sorted.
std::vector<std::string> directory_names(const std::string &path) {
    std::vector<std::string> names;
    // A missing or unreadable directory gives an empty list rather than an error, so a map never
    // backed up simply has no backups.
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr)
        return names;
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (!is_hidden(name))
            names.push_back(name);
    }
    closedir(directory);
    // Byte order; names that start with the fixed-width UTC stamp therefore come out oldest first.
    std::sort(names.begin(), names.end());
    return names;
}

// Copies a regular file through a hidden temporary sibling, keeping its modification time, so
// the destination is either complete or absent. 1 on success; errno is set on failure.
int copy_complete(const std::string &source, const std::string &destination) {
    int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return 0;
    struct stat status {};
    fstat(input, &status);
    size_t slash = destination.rfind('/');
    // The temporary name is the destination's name with "." in front and ".tmp" behind, e.g.
    // "backups/x/T.map" becomes "backups/x/.T.map.tmp"; with no slash, rfind gives npos, npos + 1
    // wraps to 0, and the whole name gets the prefix.
    std::string temporary = destination.substr(0, slash + 1) + "." + destination.substr(slash + 1) + ".tmp";
    // O_TRUNC makes a temporary left over from an interrupted copy start empty rather than keep
    // stale bytes.
    int output = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (output < 0) {
        int error = errno;
        close(input);
        errno = error;
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    while (ok) {
        // A read of 0 is end of file; EINTR is retried, and any other error fails the copy.
        ssize_t got = read(input, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so `done` advances until the whole chunk is
        // written; a write of 0 counts as failure so the loop cannot spin forever.
        for (ssize_t done = 0; done < got && ok;) {
            ssize_t wrote = write(output, buffer.data() + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                ok = false;
            else
                done += wrote;
        }
    }
    // The data is flushed before the rename below, so the destination name never appears over
    // content that a crash could still lose.
    if (ok && fsync(output) != 0)
        ok = false;
    // The first error is saved here because futimens and close may change errno.
    int error = errno;
    // The copy takes the source's access and modification times, which lets same_state recognise a
    // copy of unchanged content by size and modification time.
    timespec times[2] = {status.st_atim, status.st_mtim};
    futimens(output, times);
    // A failing close is reported only when nothing failed earlier, so the first error is the one
    // returned.
    if (close(output) != 0 && ok) {
        ok = false;
        error = errno;
    }
    close(input);
    // The temporary is a sibling in the same directory, so the rename swaps the name in whole and
    // never leaves a partial destination.
    if (ok && rename(temporary.c_str(), destination.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    // On any failure the temporary is removed and errno is restored to the first error for the
    // caller's message.
    if (!ok) {
        unlink(temporary.c_str());
        errno = error;
        return 0;
    }
    return 1;
}

// A hard link where the file system allows one, else a complete copy.
int keep_file(const std::string &source, const std::string &destination) {
    // A hard link shares the saved file's inode; because saves replace the map file by renaming a
    // new one over it, the link keeps the old content.
    if (link(source.c_str(), destination.c_str()) == 0)
        return 1;
    // A missing source, a permission error or an existing destination would fail the copy as well,
    // so these return 0 with errno set; other errors, such as EXDEV across file systems, fall back
    // to copying.
    if (errno == ENOENT || errno == EACCES || errno == EEXIST)
        return 0;
    return copy_complete(source, destination);
}

// What identifies the saved state of a file: device and inode for a hard link, size and
// modification time for a copy.
struct file_identity {
    // False when the path is missing or not a regular file; same_state then never reports a match.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;
};

file_identity identity_of(const std::string &path) {
    file_identity identity;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return identity;
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    // Nanoseconds since the epoch, e.g. 10 s and 5 ns give 10000000005.
    identity.modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    return identity;
}

// Two paths hold the same saved state when they are one inode (a hard link) or agree in size and
// nanosecond modification time (a copy made by copy_complete); if either is absent, a new backup
// is taken.
bool same_state(const file_identity &a, const file_identity &b) {
    if (!a.present || !b.present)
        return false;
    if (a.device == b.device && a.inode == b.inode)
        return true;
    return a.size == b.size && a.modified == b.modified;
}

// The files of an area map's directory (relative paths, hidden names skipped), sorted.
std::vector<std::string> tree_files(const std::string &root) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overloads make a failure end the walk instead of throwing; whatever was
    // gathered before the error is returned.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // A hidden directory is not entered at all, so temporary trees and their contents are left
        // out.
        if (is_hidden(name)) {
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(error))
            files.push_back(fs::relative(it->path(), root, error).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Any file that is added, missing or changed in either tree makes the trees differ.
bool same_tree(const std::string &a, const std::string &b) {
    std::vector<std::string> files = tree_files(a);
    if (files != tree_files(b))
        return false;
    for (const std::string &file : files)
        if (!same_state(identity_of(a + "/" + file), identity_of(b + "/" + file)))
            return false;
    return true;
}

// Links or copies every file of `source` into the new directory `destination`; 1 on success.
int keep_tree(const std::string &source, const std::string &destination, std::string &error_text) {
    // An existing directory is not an error here; missing parents are created too.
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) {
        error_text = destination + ": " + error.message();
        return 0;
    }
    for (const std::string &file : tree_files(source)) {
        std::string target = destination + "/" + file;
        // tree_files lists only files, so each file's parent directory is made first; empty
        // directories are not reproduced.
        fs::create_directories(fs::path(target).parent_path(), error);
        if (error || !keep_file(source + "/" + file, target)) {
            // The text comes from the filesystem error when the directory could not be made, and
            // otherwise from errno as left by keep_file.
            error_text = target + ": " + (error ? error.message() : errno_text(errno));
            return 0;
        }
    }
    return 1;
}

// Files and whole directories alike; errors, including a path that does not exist, are ignored.
void remove_entry(const std::string &path) {
    std::error_code error;
    fs::remove_all(path, error);
}

// The backup thread: runs each round it is handed, then waits for the next.
void worker_main() {
    std::unique_lock<std::mutex> lock(worker.guard);
    while (true) {
        // The predicate covers spurious wakeups and notifications that arrive with nothing to do.
        worker.wake.wait(lock, [] { return worker.stopping || !worker.jobs.empty(); });
        if (worker.jobs.empty() && worker.stopping)
            return;
        std::vector<backup_job> jobs;
        // The swap empties the queue while `running` keeps the worker busy, so worker_post still
        // turns away a new round until this one ends.
        jobs.swap(worker.jobs);
        std::string stamp = worker.stamp;
        int keep = worker.keep;
        worker.running = true;
        // The lock is released for the disk work, so worker_post and map_backup_busy on the main
        // thread do not block for the whole round.
        lock.unlock();
        for (const backup_job &job : jobs) {
            std::string message;
            int result = map_backup_take(job.file, job.area_map, stamp, message);
            // A failed backup skips pruning, so no older backup is removed in a round that
            // produced no new one.
            if (result == 0) {
                metrics_add(g_metrics.backup_failures);
                log_printf(nullptr, LOG_ERROR, "Backup of %s failed: %s; the older backups are kept.",
                           job.file.c_str(), message.c_str());
                continue;
            }
            // Result 2 (unchanged, or not saved yet) is not logged but still prunes.
            if (result == 1) {
                metrics_add(g_metrics.backups);
                log_printf(nullptr, LOG_NOTE, "Backup of %s: %s", job.file.c_str(), message.c_str());
            }
            map_backup_prune(job.file, keep);
        }
        lock.lock();
        // Cleared under the lock, so the next worker_post accepts a new round.
        worker.running = false;
        worker.wake.notify_all();
    }
}

// The thread is started on the first post and again after map_backup_stop; a round arriving while
// one is running or still queued is dropped, so rounds never overlap or pile up.
void worker_post(std::vector<backup_job> jobs, const std::string &stamp, int keep) {
    std::lock_guard<std::mutex> lock(worker.guard);
    if (!worker.thread.joinable()) {
        worker.stopping = false;
        worker.thread = std::thread(worker_main);
    }
    if (worker.running || !worker.jobs.empty()) {
        log_printf(nullptr, LOG_WARNING,
                   "Backups: the previous round is still running; this one is skipped.");
        return;
    }
    worker.jobs = std::move(jobs);
    worker.stamp = stamp;
    worker.keep = keep;
    worker.wake.notify_all();
}

// Allows only a single non-empty, non-hidden path component shorter than 200 characters, so ".."
// and temporary names are refused along with anything holding a slash.
bool backup_name_valid(const std::string &name) {
    return !name.empty() && name.size() < 200 && name.find('/') == std::string::npos && !is_hidden(name);
}

} // namespace

// gmtime_r gives UTC, e.g. 0 seconds gives "19700101T000000Z".
std::string map_backup_stamp(long long seconds) {
    time_t when = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Steps run in order: check the name, make the backup directory, choose a free backup name, skip
// if unchanged since the newest backup, then write.
int map_backup_take(const std::string &file, bool area_map, const std::string &stamp, std::string &message) {
    if (!map_file_name_valid(file.c_str())) {
        message = "not a valid map file name";
        return 0;
    }
    std::string source =
        area_map ? std::string(AREA_DIRECTORY) + "/" + file : std::string(MAP_DIRECTORY) + "/" + file;
    std::string directory = backup_directory(file);
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        message = "cannot make " + directory + ": " + error.message();
        return 0;
    }
    // Oldest first, so back() is the newest backup, the one compared against below.
    std::vector<std::string> existing = map_backup_list(file);
    std::string name = stamp;
    // A stamp already used, e.g. by the backup a restore takes in the same second as a round, gets
    // "-2", "-3" and so on appended until the name is free.
    for (int n = 2; std::find(existing.begin(), existing.end(), name) != existing.end(); n++)
        name = stamp + "-" + std::to_string(n);

    if (!area_map) {
        file_identity now = identity_of(source);
        // A map without a saved file is not a failure: 2 keeps it out of the failure metric and
        // still lets the worker prune.
        if (!now.present) {
            message = source + " has not been saved yet";
            return 2;
        }
        // Only the newest backup is compared; an older identical one does not stop a new backup.
        if (!existing.empty() && same_state(now, identity_of(directory + "/" + existing.back() + ".map"))) {
            message = "unchanged since " + existing.back();
            return 2;
        }
        // keep_file's copy path is itself atomic, so no hidden temporary is needed here.
        std::string target = directory + "/" + name + ".map";
        if (!keep_file(source, target)) {
            message = "cannot write " + target + ": " + errno_text(errno);
            return 0;
        }
        message = target;
        return 1;
    }

    struct stat status {};
    if (stat(source.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        message = source + " has not been saved yet";
        return 2;
    }
    if (!existing.empty() && same_tree(source, directory + "/" + existing.back())) {
        message = "unchanged since " + existing.back();
        return 2;
    }
    // Built under a hidden name and renamed when complete, so a backup directory is never half.
    std::string temporary = directory + "/." + name + ".tmp";
    // A temporary left by an interrupted earlier attempt is cleared so its stale files cannot end
    // up in this backup.
    remove_entry(temporary);
    std::string failure;
    if (!keep_tree(source, temporary, failure)) {
        remove_entry(temporary);
        message = "cannot write " + failure;
        return 0;
    }
    std::string target = directory + "/" + name;
    // The rename makes the finished directory appear in one step under its final name.
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        message = "cannot write " + target + ": " + errno_text(errno);
        remove_entry(temporary);
        return 0;
    }
    // The trailing slash marks the backup as a directory in log messages.
    message = target + "/";
    return 1;
}

std::vector<std::string> map_backup_list(const std::string &file) {
    std::vector<std::string> names;
    // Hidden temporaries are already left out by directory_names.
    for (std::string name : directory_names(backup_directory(file))) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".map") == 0)
            name.resize(name.size() - 4);
        names.push_back(name);
    }
    // Sorted again because stripping ".map" changes the order: "T-2.map" sorts before "T.map", but
    // "T" sorts before "T-2".
    std::sort(names.begin(), names.end());
    return names;
}

int map_backup_prune(const std::string &file, int keep) {
    // At least one backup is always kept, so a backup_keep of 0 or less never removes the newest.
    if (keep < 1)
        keep = 1;
    std::string directory = backup_directory(file);
    DIR *listing = opendir(directory.c_str());
    if (listing != nullptr) {
        // Temporary files of a round that was cut short.
        std::vector<std::string> leftovers;
        while (dirent *entry = readdir(listing)) {
            std::string name = entry->d_name;
            // Matches only ".<something>.tmp": the length check requires at least one character
            // between the leading "." and ".tmp"; both copy_complete's files and area map
            // temporary directories end this way.
            if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
                leftovers.push_back(name);
        }
        closedir(listing);
        for (const std::string &name : leftovers)
            remove_entry(directory + "/" + name);
    }
    std::vector<std::string> entries = directory_names(directory);
    int removed = 0;
    // Removes the first size minus keep entries, the oldest, e.g. 7 entries with keep 5 remove
    // two; writing the test as i + keep < size keeps it from underflowing when there are fewer
    // entries than `keep`.
    for (size_t i = 0; i + static_cast<size_t>(keep) < entries.size(); i++) {
        remove_entry(directory + "/" + entries[i]);
        removed++;
    }
    return removed;
}

void map_backup_proc() {
    // Reset when disabled, so re-enabling schedules the first round one interval later.
    if (config.backup_interval <= 0) {
        next_round = 0;
        return;
    }
    long long now = static_cast<long long>(time(nullptr));
    // The setting is in minutes, e.g. 30 gives 1800 seconds.
    long long interval = static_cast<long long>(config.backup_interval) * 60;
    // A round due further off than one interval (a shortened setting, or a clock set back) is
    // brought forward, e.g. due at now + 3600 after the interval drops to 1800 becomes now + 1800.
    if (next_round == 0 || next_round > now + interval)
        next_round = now + interval; // the first round comes one interval after start
    if (now < next_round)
        return;
    // The next round counts from now, not from the missed time, so a late pass never causes
    // catch-up rounds.
    next_round = now + interval;
    std::vector<backup_job> jobs;
    for (const map_struct &map : map_array)
        if (map.active && map.file[0] != '\0')
            jobs.push_back(backup_job{map.file, map.area_map != 0});
    if (!jobs.empty())
        worker_post(std::move(jobs), map_backup_stamp(now), config.backup_keep);
}

// `stopping` is set under the lock, but the join happens outside it, since the worker needs the
// lock to finish its round; the thread is then reset so worker_post can start a fresh one.
void map_backup_stop() {
    {
        std::lock_guard<std::mutex> lock(worker.guard);
        if (!worker.thread.joinable())
            return;
        worker.stopping = true;
        worker.wake.notify_all();
    }
    worker.thread.join();
    std::lock_guard<std::mutex> lock(worker.guard);
    worker.thread = std::thread();
    worker.stopping = false;
}

int map_backup_busy() {
    std::lock_guard<std::mutex> lock(worker.guard);
    return worker.running || !worker.jobs.empty();
}

// ---- /map_restore ---------------------------------------------------------------------------

namespace {

// Checks the backup before anything is touched; false with the reason.
bool restore_backup_check(const std::string &path, bool area_map, std::string &reason) {
    // A single-file backup counts as sound when map_picture_file_read accepts it, with that call's
    // reason passed through.
    if (!area_map) {
        map_picture_source source;
        return map_picture_file_read(path, source, reason) != 0;
    }
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        reason = path + " is not a backup of an area map";
        return false;
    }
    // An area backup must be a directory holding a readable properties file; its other files are
    // not checked.
    if (access((path + "/properties").c_str(), R_OK) != 0) {
        reason = path + "/properties is missing";
        return false;
    }
    return true;
}

// Puts the backup in place of the map's files; false with the reason (nothing changed).
bool restore_files(const std::string &file, bool area_map, const std::string &backup, std::string &reason) {
    if (!area_map) {
        std::string target = std::string(MAP_DIRECTORY) + "/" + file;
        std::string hidden = std::string(MAP_DIRECTORY) + "/." + file + ".restore";
        // A copy rather than a link, so the live map file becomes its own inode, separate from the
        // backup.
        if (!copy_complete(backup, hidden)) {
            reason = "cannot write " + hidden + ": " + errno_text(errno);
            return false;
        }
        if (!file_replace(target.c_str(), hidden.c_str())) {
            reason = "cannot replace " + target + ": " + errno_text(errno);
            unlink(hidden.c_str());
            return false;
        }
        return true;
    }
    std::string target = std::string(AREA_DIRECTORY) + "/" + file;
    std::string incoming = std::string(AREA_DIRECTORY) + "/." + file + ".restore";
    std::string outgoing = std::string(AREA_DIRECTORY) + "/." + file + ".replaced";
    // Leftovers of an interrupted earlier restore are cleared before anything is built.
    remove_entry(incoming);
    remove_entry(outgoing);
    std::string failure;
    if (!keep_tree(backup, incoming, failure)) {
        remove_entry(incoming);
        reason = "cannot write " + failure;
        return false;
    }
    // The current tree is moved aside rather than deleted; ENOENT is accepted for a map with no
    // saved tree.
    if (rename(target.c_str(), outgoing.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot move " + target + " aside: " + errno_text(errno);
        remove_entry(incoming);
        return false;
    }
    if (rename(incoming.c_str(), target.c_str()) != 0) {
        reason = "cannot put the backup in place: " + errno_text(errno);
        // Puts the old tree back, so a failure leaves the map's files as they were.
        rename(outgoing.c_str(), target.c_str());
        remove_entry(incoming);
        return false;
    }
    // The old tree is removed only once the new one is in place; command_map_restore has already
    // backed it up.
    remove_entry(outgoing);
    return true;
}

} // namespace

// Checks run before any change: permission and owner rank, arguments, the loaded map, the backup
// name and content, and players still receiving the map; only then are saving, backing up,
// replacing and reloading done.
int command_map_restore(user_struct *session, const char *word, const char *arguments) {
    if (!command_allowed(session, word))
        return 0;
    // Restoring replaces a whole world: the owner's decision alone.
    if (session->rank_entry != &rank[RANK_TOP]) {
        command_message(session, MESSAGE_NOTICE, "Only the owner may restore a map.");
        return 0;
    }
    char map_name[MAP_FILE_SIZE] = {};
    char backup_name[256] = {};
    // With fewer than two words the usage is shown, and when the first word is a valid map file
    // name its backups are listed too.
    if (arguments == nullptr || sscanf(arguments, " %255s %255s", map_name, backup_name) != 2) {
        command_message(session, MESSAGE_NOTICE, "usage: map_restore <map> <backup>");
        if (arguments != nullptr && sscanf(arguments, " %255s", map_name) == 1 &&
            map_file_name_valid(map_name)) {
            std::vector<std::string> names = map_backup_list(map_name);
            if (names.empty())
                command_message(session, MESSAGE_NOTICE, "There are no backups of %s.", map_name);
            for (const std::string &name : names)
                command_message(session, MESSAGE_NOTICE, "Backup: %s", name.c_str());
        }
        return 0;
    }
    map_struct *map = map_struct_find_by_filename(map_name);
    if (map == nullptr) {
        command_message(session, MESSAGE_NOTICE, "The map %s is not loaded.", map_name);
        return 0;
    }
    std::string file = map->file;
    bool area_map = map->area_map != 0;
    std::string name = backup_name;
    // For single-file maps both "T" and "T.map" name the same backup.
    if (!area_map && name.size() > 4 && name.compare(name.size() - 4, 4, ".map") == 0)
        name.resize(name.size() - 4);
    if (!backup_name_valid(name)) {
        command_message(session, MESSAGE_NOTICE, "%s is not a backup name.", backup_name);
        return 0;
    }
    // E.g. file "x" with backup "T" gives "backups/x/T.map", or "backups/x/T" for an area map.
    std::string path = backup_directory(file) + "/" + name + (area_map ? "" : ".map");
    if (access(path.c_str(), F_OK) != 0) {
        command_message(session, MESSAGE_NOTICE, "There is no backup %s of %s.  /map_restore %s lists them.",
                        name.c_str(), file.c_str(), file.c_str());
        return 0;
    }
    std::string reason;
    if (!restore_backup_check(path, area_map, reason)) {
        command_message(session, MESSAGE_NOTICE, "Backup %s of %s is damaged (%s); nothing changed.",
                        name.c_str(), file.c_str(), reason.c_str());
        log_printf(session, LOG_WARNING, "map_restore: backup %s is damaged: %s", path.c_str(),
                   reason.c_str());
        return 0;
    }
    int players = 0, sending = 0;
    map_sessions_count(map, &players, &sending);
    // Refused while the map is still being sent to any player.
    if (sending > 0) {
        command_message(session, MESSAGE_NOTICE, "%s is being sent to %i players; try again shortly.",
                        file.c_str(), sending);
        return 0;
    }
    // What is replaced is kept first: saved, then backed up like any other round.
    if (!map_save(map)) {
        command_message(session, MESSAGE_NOTICE, "%s cannot be saved before the restore; nothing changed.",
                        file.c_str());
        return 0;
    }
    std::string message;
    // The stamp is taken now; if another backup already has it, map_backup_take appends a suffix.
    // A result of 2 means the newest backup already holds this state.
    int kept =
        map_backup_take(file, area_map, map_backup_stamp(static_cast<long long>(time(nullptr))), message);
    if (kept == 0) {
        command_message(session, MESSAGE_NOTICE, "The current %s cannot be backed up (%s); nothing changed.",
                        file.c_str(), message.c_str());
        return 0;
    }
    if (!restore_files(file, area_map, path, reason)) {
        command_message(session, MESSAGE_NOTICE, "Restore of %s failed (%s); nothing changed.", file.c_str(),
                        reason.c_str());
        log_printf(session, LOG_ERROR, "map_restore: %s", reason.c_str());
        return 0;
    }
    if (!map_load_file(map->id, file.c_str())) {
        // The restored file passed the check, so this is a failing disk; the replaced state
        // is in the backup just taken.
        command_message(session, MESSAGE_NOTICE,
                        "%s could not be loaded after the restore; the state before it is "
                        "backup %s.",
                        file.c_str(), message.c_str());
        log_printf(session, LOG_ERROR, "map_restore: %s could not be loaded after the restore", file.c_str());
        // The slot is empty now: its players go to another map (or are told there is none).
        for (int slot = 1; slot < USER_MAX; slot++) {
            user_struct *player = &user[static_cast<size_t>(slot)];
            if (player->map != map || player->current_mode == MODE_FREE ||
                player->current_mode == MODE_DISCONNECTING)
                continue;
            // The result of the switch is ignored; a player for whom map_struct_find_appropriate
            // finds no map is not switched here.
            if (map_struct *other = map_struct_find_appropriate(player, map))
                (void)user_map_switch(player, other->file);
        }
        return 0;
    }
    int moved = 0;
    for (int slot = 1; slot < USER_MAX; slot++) {
        user_struct *player = &user[static_cast<size_t>(slot)];
        if (player->map != map || player->current_mode == MODE_FREE ||
            player->current_mode == MODE_DISCONNECTING)
            continue;
        // `moved` counts only the players whose switch succeeded.
        if (user_map_switch(player, file.c_str()))
            moved++;
    }
    // With kept equal to 1, `message` is the path of the backup just written; with 2, the newest
    // existing backup already held the replaced state.
    log_printf(session, LOG_WARNING, "map_restore: %s restored from backup %s (%s kept the state before)",
               file.c_str(), name.c_str(), kept == 1 ? message.c_str() : "the newest backup");
    command_message(session, MESSAGE_NOTICE, "Map %s restored from backup %s; %i players moved to it.",
                    file.c_str(), name.c_str(), moved);
    return 1;
}
