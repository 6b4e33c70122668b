// Deliverable files: the table of texture and skin files clients may ask for by digest.
#include "palettes/request.h"

#include <cstring>

#include "core/easy.h"
#include "core/log.h"

std::array<file_request_struct, FILE_REQUEST_MAX> file_request;

void request_initialize() {
    for (file_request_struct &entry : file_request) memset(&entry, 0, sizeof entry);
}

int request_file_add(const char *path) {
    if (path == nullptr) return 0;
    for (file_request_struct &entry : file_request) {
        if (entry.in_use) continue;
        if (strlen(path) >= sizeof entry.path) {
            // A cut path would name another file than the one digested.
            log_printf(nullptr, LOG_ERROR, "file_request_add: path too long [%s]", path);
            return 0;
        }
        uint8_t digest[SHA1_SIZE];
        if (!sha1_file(path, digest)) {
            log_printf(nullptr, LOG_ERROR, "request_add_file %s cannot be opened to read sha1", path);
            return 0;
        }
        _strncpy(entry.path, path, sizeof entry.path);
        memcpy(entry.sha1, digest, sizeof entry.sha1);
        entry.in_use = 1;
        return 1;
    }
    log_printf(nullptr, LOG_ERROR, "file_request_add: no space left for [%s]", path);
    return 0;
}
