// Paced region work: boxes sent back to one player (the true contents after a refused fill or
// upload) or to every player on a map (after an upload), and uploads being inflated, tested
// and applied. A client packet may ask for a box as large as the map; what it costs is spread
// over main-loop passes, a few milliseconds each, so no pass stalls the players. A box sent to
// one player goes on only while that player's output has drained, as file sending does.
// Main thread only.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "core/easy.h"
#include "core/log.h"
#include "menus/menu_dialog.h"
#include "menus/menu_stack.h"
#include "scripting/lua.h"
#include "server/process.h"
#include "server/session.h"
#include "users/user.h"
#include "world/map.h"
#include "world/map_snapshot.h"
#include "world/map_internal.h"

namespace {

constexpr double PASS_BUDGET = 0.004;      // seconds of paced work per main-loop pass (and per request)
constexpr int SEND_OUTPUT_LOW = 65536;     // a player's resend goes on while less is queued for it
constexpr int SEND_JOBS_MAX = 256;         // boxes being sent, all players together
constexpr int SEND_JOBS_PER_SESSION = 8;   // boxes being sent back to one player
constexpr size_t INFLATE_SLICE = 1u << 20; // bytes inflated per step of an upload
constexpr int TEST_SLICE = 4096;           // cells tested between two looks at the clock
constexpr int MESSAGE_UPLOAD = MESSAGE_SERVER | MESSAGE_BRIGHT; // player message kind 6
constexpr uint64_t SYNC_CELLS_MAX = 64 * 64 * 64;               // a box this small is handled at once, whole

uint64_t box_cell_count(const map_box &box) {
    return static_cast<uint64_t>(box.x2 - box.x1 + 1) * static_cast<uint64_t>(box.y2 - box.y1 + 1) *
           static_cast<uint64_t>(box.z2 - box.z1 + 1);
}

uint64_t job_order = 0;

// One box being sent, chunk by chunk.
struct send_job {
    bool active = false;
    uint64_t order = 0;
    map_struct *map = nullptr;
    const uint8_t *data = nullptr; // the block array the job was made for
    int dimension[3] = {0, 0, 0};
    int slot = -1; // the player it goes to; -1: every player on the map
    map_box box{};
    int chunk_x = 0, chunk_y = 0, chunk_z = 0;
    bool refused_fill = false;
    int x = 0, y = 0, z = 0; // origin of the next chunk
};
std::array<send_job, SEND_JOBS_MAX> send_jobs;

enum upload_phase { UPLOAD_INFLATE, UPLOAD_TEST, UPLOAD_APPLY };

// One upload of a player being applied.
struct upload_job {
    bool active = false;
    map_struct *map = nullptr;
    const uint8_t *data = nullptr;
    int dimension[3] = {0, 0, 0};
    const char *form = "";
    bool buffer_form = false;
    map_box box{};             // sorted, inside the map
    uint8_t *stream = nullptr; // the compressed upload (tracked)
    size_t stream_length = 0;
    uint8_t *cells = nullptr; // the box's cells as they inflate (tracked)
    size_t cells_length = 0;
    z_stream inflater{};
    bool inflater_live = false;
    upload_phase phase = UPLOAD_INFLATE;
    int tx = 0, ty = 0, tz = 0; // next cell to test
    int az = 0;                 // next layer to apply
};
std::array<upload_job, USER_MAX> uploads;

bool map_unchanged(const map_struct *map, const uint8_t *data, const int dimension[3]) {
    return map != nullptr && map->active && map->data != nullptr && map->data == data &&
           map->dimension_x == dimension[0] && map->dimension_y == dimension[1] &&
           map->dimension_z == dimension[2];
}

// The player in `slot` while it is still on `map` and not leaving; else nullptr.
user_struct *session_on(int slot, const map_struct *map) {
    user_struct *session = user_by_slot(slot);
    if (session == nullptr || session->current_mode == MODE_FREE ||
        session->current_mode == MODE_DISCONNECTING || session->map != map)
        return nullptr;
    return session;
}

// Sends chunks of the job until it is done (true), its player's output is full or the
// deadline has passed (false, to go on later). A job whose map or player went away is done.
bool send_job_step(send_job &job, double deadline) {
    if (!map_unchanged(job.map, job.data, job.dimension))
        return true;
    user_struct *session = nullptr;
    if (job.slot >= 0 && (session = session_on(job.slot, job.map)) == nullptr)
        return true;
    map_region_audience audience = job.slot >= 0 ? MAP_REGION_TO_SESSION : MAP_REGION_TO_MAP;
    for (;;) {
        if (job.z > job.box.z2)
            return true;
        if (session != nullptr && user_output_pending(session) >= SEND_OUTPUT_LOW)
            return false;
        map_box chunk{job.x,
                      job.y,
                      job.z,
                      std::min(job.x + job.chunk_x - 1, job.box.x2),
                      std::min(job.y + job.chunk_y - 1, job.box.y2),
                      std::min(job.z + job.chunk_z - 1, job.box.z2)};
        map_region_chunk_send(job.map, session, audience, job.box, chunk, job.refused_fill);
        // z outermost, then x, then y.
        job.y += job.chunk_y;
        if (job.y > job.box.y2) {
            job.y = job.box.y1;
            job.x += job.chunk_x;
            if (job.x > job.box.x2) {
                job.x = job.box.x1;
                job.z += job.chunk_z;
            }
        }
        if (easy_time() >= deadline)
            return job.z > job.box.z2;
    }
}

void upload_release(upload_job &job) {
    if (job.inflater_live)
        inflateEnd(&job.inflater);
    if (job.stream != nullptr)
        _free(job.stream);
    if (job.cells != nullptr)
        _free(job.cells);
    job = upload_job{};
}

// The box grown by one cell on the high side, which goes back to the clients.
map_box upload_grown(const map_box &box) {
    return map_box{box.x1, box.y1, box.z1, box.x2 + 1, box.y2 + 1, box.z2 + 1};
}

// An upload that ends refused: the true contents of its grown box go back to the uploader
// only, paced, with the "Note" box.
void upload_refuse(upload_job &job, user_struct *session) {
    log_printf(session, LOG_DEBUG, "%s result: %i", job.form, 0);
    map_region_send_back(session, upload_grown(job.box));
    (void)menu_dialog(session, MENU_OPEN, "Note", session->error_message, "OK");
}

// Inflates the next slice; false when the stream is damaged or does not fill the box exactly.
// `finished` is set once every cell has arrived and the stream ended right there.
bool upload_inflate_step(upload_job &job, bool &finished) {
    finished = false;
    size_t done = job.inflater.total_out;
    if (done < job.cells_length) {
        size_t slice = std::min(job.cells_length - done, INFLATE_SLICE);
        job.inflater.next_out = job.cells + done;
        job.inflater.avail_out = static_cast<uInt>(slice);
        int result = inflate(&job.inflater, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Ended early unless every cell is there.
            finished = job.inflater.total_out == job.cells_length;
            return finished;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        // Stopping with room left for output means the input ran out before the box was full.
        return job.inflater.avail_out == 0;
    }
    // Every cell is there: the stream must end now, without a byte more.
    uint8_t extra = 0;
    job.inflater.next_out = &extra;
    job.inflater.avail_out = 1;
    int result = inflate(&job.inflater, Z_FINISH);
    finished = result == Z_STREAM_END && job.inflater.avail_out == 1;
    return finished;
}

// Tests cells from the cursor until the deadline: 1 all tested and allowed, 0 not yet, -1
// refused (the reason is in error_message), -2 the map went away during a script hook.
int upload_test_step(upload_job &job, user_struct *session, double deadline) {
    const int sx = job.box.x2 - job.box.x1 + 1, sy = job.box.y2 - job.box.y1 + 1;
    uint8_t test[MAP_EDIT_REQUEST_SIZE];
    lua_hook_batch batch; // scripts see one snapshot for each slice of the box
    int counted = 0;
    for (; job.tx <= job.box.x2; job.tx++, job.ty = job.box.y1) {
        for (; job.ty <= job.box.y2; job.ty++, job.tz = job.box.z1) {
            for (; job.tz <= job.box.z2; job.tz++) {
                if (++counted >= TEST_SLICE) {
                    counted = 0;
                    if (easy_time() >= deadline)
                        return 0;
                }
                size_t index = static_cast<size_t>(job.tx - job.box.x1) +
                               static_cast<size_t>(sx) * (static_cast<size_t>(job.ty - job.box.y1) +
                                                          static_cast<size_t>(sy) * (job.tz - job.box.z1));
                int block = job.cells[index];
                // A zero byte changes nothing, so its cell is tested with air.
                map_edit_request_build(test, job.tx, job.ty, job.tz,
                                       block != MAP_BLOCK_INVALID ? block : MAP_BLOCK_AIR, 0);
                int allowed = client_modify_test(session, test, session->error_message);
                if (!map_unchanged(job.map, job.data, job.dimension) || session->map != job.map)
                    return -2;
                if (allowed == 0)
                    return -1;
            }
        }
    }
    return 1;
}

// Applies layers from the cursor until the deadline; true when the whole box is in the map.
bool upload_apply_step(upload_job &job, user_struct *session, double deadline) {
    const map_box &box = job.box;
    const int sx = box.x2 - box.x1 + 1, sy = box.y2 - box.y1 + 1;
    map_struct *map = job.map;
    while (job.az <= box.z2) {
        const uint8_t *layer =
            job.cells + static_cast<size_t>(sx) * static_cast<size_t>(sy) * (job.az - box.z1);
        map_cells_touch_box(map, box.x1, box.y1, job.az, box.x2, box.y2, job.az);
        if (job.buffer_form)
            map_region_copy_data_with_undo(session, layer, sx, sy, 1, map->data, map->dimension_x,
                                           map->dimension_y, map->dimension_z, box.x1, box.y1, job.az, box.x2,
                                           box.y2, job.az);
        else
            map_region_copy_data(layer, sx, sy, 1, map->data, map->dimension_x, map->dimension_y,
                                 map->dimension_z, box.x1, box.y1, job.az, box.x2, box.y2, job.az);
        job.az++;
        if (easy_time() >= deadline)
            break;
    }
    return job.az > box.z2;
}

// Advances the upload of the session in `slot` until the deadline; true when it is over.
bool upload_step(int slot, double deadline) {
    upload_job &job = uploads[static_cast<size_t>(slot)];
    user_struct *session = session_on(slot, job.map);
    if (session == nullptr || !map_unchanged(job.map, job.data, job.dimension))
        return true; // the player or the map went away: nothing more to do
    do {
        if (job.phase == UPLOAD_INFLATE) {
            bool finished = false;
            if (!upload_inflate_step(job, finished)) {
                log_printf(session, LOG_DEBUG, "inflate ret = %i", Z_DATA_ERROR);
                log_printf(session, LOG_WARNING, "%s: zlib could not decompress data", job.form);
                user_message(session, MESSAGE_UPLOAD, "%s not processed: zlib could not decompress data.",
                             job.form);
                log_printf(session, LOG_DEBUG, "%s result: %i", job.form, -1);
                // Only the uploader drew the upload, so only the uploader gets the true contents.
                map_region_send_back(session, upload_grown(job.box));
                return true;
            }
            if (finished) {
                log_printf(session, LOG_DEBUG, "inflate ret = %i", Z_STREAM_END);
                inflateEnd(&job.inflater);
                job.inflater_live = false;
                _free(job.stream);
                job.stream = nullptr;
                job.phase = UPLOAD_TEST;
                job.tx = job.box.x1, job.ty = job.box.y1, job.tz = job.box.z1;
                _strncpy(session->error_message, "Fill area contains an unbuildable region.",
                         sizeof session->error_message);
            }
            if (easy_time() >= deadline)
                return false;
        } else if (job.phase == UPLOAD_TEST) {
            int tested = upload_test_step(job, session, deadline);
            if (tested == 0)
                return false;
            if (tested == -2)
                return true;
            if (tested == -1) {
                log_printf(session, LOG_WARNING, "%s: %s", job.form, session->error_message);
                if (!job.buffer_form)
                    user_message(session, MESSAGE_UPLOAD, "%s not processed: %s", job.form,
                                 session->error_message);
                upload_refuse(job, session);
                return true;
            }
            job.phase = UPLOAD_APPLY;
            job.az = job.box.z1;
            map_set_modified(job.map, job.box.x1, job.box.y1);
        } else {
            if (!upload_apply_step(job, session, deadline))
                return false;
            log_printf(session, LOG_DEBUG, "%s result: %i", job.form, 1);
            map_region_send_paced(job.map, session, MAP_REGION_TO_MAP, upload_grown(job.box),
                                  MAP_REGION_CHUNK, MAP_REGION_CHUNK, MAP_REGION_CHUNK, false);
            return true;
        }
    } while (easy_time() < deadline);
    return false;
}

// A free send job, or nullptr (the table is full or the player already waits for enough).
send_job *send_job_take(int slot) {
    int queued = 0;
    send_job *free_job = nullptr;
    for (send_job &job : send_jobs) {
        if (job.active && slot >= 0 && job.slot == slot)
            queued++;
        else if (!job.active && free_job == nullptr)
            free_job = &job;
    }
    if (slot >= 0 && queued >= SEND_JOBS_PER_SESSION)
        return nullptr;
    return free_job;
}

} // namespace

void map_region_send_paced(map_struct *map, user_struct *session, map_region_audience audience,
                           const map_box &box, int chunk_x, int chunk_y, int chunk_z, bool refused_fill) {
    map_box clipped = box;
    if (map == nullptr || map->data == nullptr || !map_box_clip(map, clipped))
        return;
    // A small box costs little: it goes out at once, as a whole.
    if (box_cell_count(clipped) <= SYNC_CELLS_MAX) {
        map_region_chunks_send(map, session, audience, clipped, chunk_x, chunk_y, chunk_z, refused_fill);
        return;
    }
    int slot = audience == MAP_REGION_TO_SESSION ? (session != nullptr ? session->index : -1) : -1;
    if (audience == MAP_REGION_TO_SESSION && (slot < 1 || slot >= USER_MAX))
        return;
    send_job *job = send_job_take(slot);
    if (job == nullptr) {
        log_printf(session, LOG_WARNING,
                   "Region send of %ix%ix%i cells dropped: too many boxes are being sent",
                   clipped.x2 - clipped.x1 + 1, clipped.y2 - clipped.y1 + 1, clipped.z2 - clipped.z1 + 1);
        return;
    }
    *job = send_job{};
    job->active = true;
    job->order = ++job_order;
    job->map = map;
    job->data = map->data;
    job->dimension[0] = map->dimension_x;
    job->dimension[1] = map->dimension_y;
    job->dimension[2] = map->dimension_z;
    job->slot = slot;
    job->box = clipped;
    job->chunk_x = std::max(chunk_x, 1);
    job->chunk_y = std::max(chunk_y, 1);
    job->chunk_z = std::max(chunk_z, 1);
    job->refused_fill = refused_fill;
    job->x = clipped.x1, job->y = clipped.y1, job->z = clipped.z1;
    // A small box goes out at once; a large one goes on in the next passes.
    if (send_job_step(*job, easy_time() + PASS_BUDGET))
        job->active = false;
}

void map_region_send_back(user_struct *session, const map_box &box) {
    map_struct *map = session != nullptr ? session->map : nullptr;
    map_box clipped = box;
    if (!map_box_clip(map, clipped))
        return;
    log_printf(session, LOG_DEBUG, "region send %ix%ix%i", clipped.x2 - clipped.x1 + 1,
               clipped.y2 - clipped.y1 + 1, clipped.z2 - clipped.z1 + 1);
    map_region_send_paced(map, session, MAP_REGION_TO_SESSION, clipped, MAP_REGION_CHUNK, MAP_REGION_CHUNK,
                          MAP_REGION_CHUNK, false);
}

int map_upload_start(user_struct *session, const char *form, bool buffer_form, const uint8_t *stream,
                     size_t stream_length, const map_box &box) {
    if (session == nullptr || session->index < 1 || session->index >= USER_MAX)
        return 0;
    map_struct *map = session->map;
    upload_job &job = uploads[static_cast<size_t>(session->index)];
    if (job.active) {
        if (session_on(session->index, job.map) != nullptr && map_unchanged(job.map, job.data, job.dimension))
            return -1; // one upload at a time
        upload_release(job);
    }
    size_t cells = static_cast<size_t>(box.x2 - box.x1 + 1) * static_cast<size_t>(box.y2 - box.y1 + 1) *
                   static_cast<size_t>(box.z2 - box.z1 + 1);
    if (map == nullptr || map->data == nullptr || stream_length > UINT_MAX || cells > UINT_MAX)
        return 0;
    job.active = true;
    job.map = map;
    job.data = map->data;
    job.dimension[0] = map->dimension_x;
    job.dimension[1] = map->dimension_y;
    job.dimension[2] = map->dimension_z;
    job.form = form;
    job.buffer_form = buffer_form;
    job.box = box;
    job.cells_length = cells;
    job.cells = static_cast<uint8_t *>(EASY_MALLOC(cells > 0 ? cells : 1));
    job.stream_length = stream_length;
    job.stream = static_cast<uint8_t *>(EASY_MALLOC(stream_length > 0 ? stream_length : 1));
    if (job.cells == nullptr || job.stream == nullptr || inflateInit(&job.inflater) != Z_OK) {
        upload_release(job);
        return 0;
    }
    job.inflater_live = true;
    if (stream_length > 0)
        memcpy(job.stream, stream, stream_length);
    job.inflater.next_in = job.stream;
    job.inflater.avail_in = static_cast<uInt>(stream_length);
    // A small upload is done at once, whole; a large one goes on in the next passes.
    double deadline = cells <= SYNC_CELLS_MAX ? HUGE_VAL : easy_time() + PASS_BUDGET;
    if (upload_step(session->index, deadline))
        upload_release(job);
    return 1;
}

void map_region_jobs_proc() {
    double deadline = easy_time() + PASS_BUDGET;
    for (int slot = 1; slot < USER_MAX; slot++) {
        upload_job &job = uploads[static_cast<size_t>(slot)];
        if (job.active && upload_step(slot, deadline))
            upload_release(job);
    }
    // Oldest first while the pass's budget lasts; each job stepped sends at least one chunk.
    std::array<send_job *, SEND_JOBS_MAX> queue{};
    size_t count = 0;
    for (send_job &job : send_jobs)
        if (job.active)
            queue[count++] = &job;
    std::sort(queue.begin(), queue.begin() + static_cast<long>(count),
              [](const send_job *a, const send_job *b) { return a->order < b->order; });
    for (size_t i = 0; i < count; i++) {
        if (send_job_step(*queue[i], deadline))
            queue[i]->active = false;
        if (easy_time() >= deadline)
            return;
    }
}

int map_region_jobs_pending() {
    for (const upload_job &job : uploads)
        if (job.active)
            return 1;
    for (const send_job &job : send_jobs)
        if (job.active)
            return 1;
    return 0;
}

void map_region_jobs_cancel(user_struct *session) {
    if (session == nullptr || session->index < 1 || session->index >= USER_MAX)
        return;
    upload_job &job = uploads[static_cast<size_t>(session->index)];
    if (job.active)
        upload_release(job);
    for (send_job &send : send_jobs)
        if (send.active && send.slot == session->index)
            send.active = false;
}
