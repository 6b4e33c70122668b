// A fresh temporary directory that the test works in for the lifetime of the object; the old
// working directory is restored and the directory removed afterwards.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/temp_directory.h"

class CoreTempDir {
  public:
    CoreTempDir() {
        if (!directory_.enter("zav_core"))
            ADD_FAILURE() << "cannot make or enter a temporary directory";
        path_ = directory_.path();
    }
    ~CoreTempDir() {
        if (!directory_.leave())
            ADD_FAILURE() << "cannot leave or remove " << path_;
    }
    CoreTempDir(const CoreTempDir &) = delete;
    CoreTempDir &operator=(const CoreTempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    zav_test::temp_directory directory_;
    std::string path_;
};
