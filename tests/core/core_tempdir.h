// A fresh temporary directory that the test works in; the old working directory is restored
// and the directory removed afterwards.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

class CoreTempDir {
public:
    CoreTempDir() {
        char *cwd = getcwd(nullptr, 0);
        if (cwd) {
            previous_ = cwd;
            free(cwd);
        }
        char pattern[] = "/tmp/zav_core_XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = made;
        if (chdir(path_.c_str()) != 0)
            ADD_FAILURE() << "chdir failed";
    }
    ~CoreTempDir() {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0)
            ADD_FAILURE() << "chdir back failed";
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            if (system(command.c_str()) != 0)
                ADD_FAILURE() << "cleanup failed";
        }
    }
    CoreTempDir(const CoreTempDir &) = delete;
    CoreTempDir &operator=(const CoreTempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};
