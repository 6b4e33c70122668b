// Times the who lookup and the take-back on a journal of 10 million records (160 MB) against
// cat reading the same file once in the same run. User 5 owns every tenth record: one million
// records taken back. The take-back runs as the server runs it off the main loop (the same
// code, here on the caller's thread): scan, rewrite, sync, revert the cells, save the map.
// Usage: map_journal [directory] (default: a new directory under /tmp, removed afterwards).
// The lines starting with "figure" are read by bench/figures.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"
#include "server/packet.h"
#include "server/session.h"
#include "world/map.h"
#include "world/map_journal.h"

namespace {

constexpr long long RECORDS = 10'000'000;
constexpr int TAKE_BACK_UID = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_timed(const std::string &command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

} // namespace

int main(int argc, char **argv) {
    std::string directory;
    bool temporary = argc <= 1;
    if (!temporary) {
        directory = argv[1];
    } else {
        char pattern[] = "/tmp/zav_map_journal_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        directory = pattern;
    }
    if (chdir(directory.c_str()) != 0) {
        perror("chdir");
        return 1;
    }
    mkdir("maps", 0700);
    g_print_to_stdout = 0;
    _malloc_init();
    map_initialize();

    map_struct *map = &map_array[0];
    _strncpy(map->file, "bench.map", sizeof map->file);
    map->dimension_x = 512;
    map->dimension_y = 512;
    map->dimension_z = 64;
    map->sealevel = 32;
    map->map_journal = 1;
    if (!map_generate(map, 255, 2, 3)) {
        fprintf(stderr, "map_generate failed\n");
        return 1;
    }
    map->active = 1;

    // 10 million records by 1000 users on random cells; user 5 owns every tenth record.
    {
        FILE *file = fopen("maps/bench.map.journal", "wb");
        if (file == nullptr) {
            perror("journal");
            return 1;
        }
        std::mt19937 random(771);
        std::vector<uint8_t> block(static_cast<size_t>(MAP_JOURNAL_BUFFER_RECORDS) * JOURNAL_RECORD_SIZE);
        long long written = 0;
        while (written < RECORDS) {
            long long count = std::min<long long>(MAP_JOURNAL_BUFFER_RECORDS, RECORDS - written);
            for (long long i = 0; i < count; i++) {
                int uid = (written + i) % 10 == 0 ? TAKE_BACK_UID : static_cast<int>(6 + random() % 995);
                map_journal_record record{static_cast<int32_t>(uid),
                                          static_cast<uint32_t>(1600000000 + written + i),
                                          static_cast<int16_t>(random() % 512),
                                          static_cast<int16_t>(random() % 512),
                                          static_cast<int16_t>(32 + random() % 32),
                                          static_cast<uint8_t>(1 + random() % 254),
                                          255};
                map_journal_record_encode(record, block.data() + i * JOURNAL_RECORD_SIZE);
            }
            fwrite(block.data(), JOURNAL_RECORD_SIZE, static_cast<size_t>(count), file);
            written += count;
        }
        fclose(file);
    }
    map_journal_open(map);
    if (map->journal_file == nullptr) {
        fprintf(stderr, "map_journal_open failed\n");
        return 1;
    }

    user_struct *session = &user[1];
    *session = user_struct{};
    session->index = 1;
    session->socket = 1;
    session->current_mode = MODE_CONNECTED;
    session->uid = 1;
    session->map = map;
    session->output_buffer = static_cast<uint8_t *>(EASY_MALLOC(IO_BUFFER_SIZE));
    session->output_capacity = IO_BUFFER_SIZE;
    set_default_sendable_packets(session->sendable);
    semaphore_create(&user_mutex_write[0], 1);

    double cat_cold = run_timed("cat maps/bench.map.journal > /dev/null");
    double cat = run_timed("cat maps/bench.map.journal > /dev/null");

    uint8_t record[JOURNAL_RECORD_SIZE];
    // Layer 0 is never journalled: a full scan. The median of five, as one scan takes about as
    // long as cat and a single scheduling hiccup would otherwise decide the figure.
    int found = 0;
    std::vector<double> lookups;
    for (int run = 0; run < 5; run++) {
        auto began = std::chrono::steady_clock::now();
        found = map_journal_get(map, 0, 0, 0, record);
        lookups.push_back(seconds_since(began));
    }
    std::sort(lookups.begin(), lookups.end());
    double lookup_miss = lookups[lookups.size() / 2];
    printf("who lookup runs: %.4f .. %.4f s\n", lookups.front(), lookups.back());
    auto start = std::chrono::steady_clock::now();
    int none = map_journal_undo(session, 99999, 0); // a full backward scan, nothing to take back
    double take_back_none = seconds_since(start);
    start = std::chrono::steady_clock::now();
    int reverted = map_journal_undo(session, TAKE_BACK_UID, 0);
    double take_back = seconds_since(start);
    session->output_length = 0;
    // What the take-back cannot avoid: writing the journal out once with a sync, saving the map.
    double copy = run_timed("dd if=maps/bench.map.journal.old of=maps/copy bs=4M status=none");
    double copy_sync =
        run_timed("dd if=maps/bench.map.journal.old of=maps/copy2 bs=4M conv=fsync status=none");
    start = std::chrono::steady_clock::now();
    map->save_counter = 1;
    (void)map_save(map);
    double save = seconds_since(start);

    printf("journal: %lld records, %.0f MB\n", RECORDS, RECORDS * 16.0 / 1e6);
    printf("cat (first read):             %7.3f s\n", cat_cold);
    printf("cat (reference):              %7.3f s\n", cat);
    printf("who lookup, full scan:        %7.3f s  ratio %5.2f  (uid %i)\n", lookup_miss, lookup_miss / cat,
           found);
    printf("take-back, uid without records:%6.3f s  ratio %5.2f  (%i reverted)\n", take_back_none,
           take_back_none / cat, none);
    printf("take-back of %i records:   %7.3f s  ratio %5.2f  (includes rewrite, fsync, map save)\n", reverted,
           take_back, take_back / cat);
    printf("for comparison: dd copy of the journal %.3f s (ratio %.2f), with fsync %.3f s (ratio %.2f), "
           "map save %.3f s\n",
           copy, copy / cat, copy_sync, copy_sync / cat, save);
    printf("figure who_lookup %.6f %.6f\n", lookup_miss, cat);
    printf("figure take_back %.6f %.6f\n", take_back, cat);
    map_journal_close(map);
    _free(session->output_buffer);
    if (temporary) {
        std::error_code ignored;
        std::filesystem::current_path("/tmp", ignored);
        std::filesystem::remove_all(directory, ignored);
    }
    return 0;
}
