// A fresh directory under /tmp for a test to work in. enter() makes it the working directory;
// leave() (or the destructor) goes back to the previous one and removes the directory with
// everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace zav_test {

class temp_directory {
  public:
    temp_directory() = default;
    ~temp_directory() { (void)leave(); }
    temp_directory(const temp_directory &) = delete;
    temp_directory &operator=(const temp_directory &) = delete;

    // Makes /tmp/<tag>_XXXXXX and changes into it; false when either fails.
    bool enter(const std::string &tag) {
        if (!path_.empty() && !leave())
            return false;
        std::error_code error;
        std::filesystem::path here = std::filesystem::current_path(error);
        if (error)
            return false;
        std::string pattern = "/tmp/" + tag + "_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        path_ = pattern;
        previous_ = here.string();
        return chdir(path_.c_str()) == 0;
    }

    // Back to the previous working directory, then removes the directory; true when both
    // worked (and when there was nothing to leave).
    bool leave() {
        if (path_.empty())
            return true;
        bool back = chdir(previous_.c_str()) == 0;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        path_.clear();
        return back && !error;
    }

    const std::string &path() const { return path_; }

  private:
    std::string previous_;
    std::string path_;
};

} // namespace zav_test
