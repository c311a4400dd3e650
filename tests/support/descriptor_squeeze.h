// Test fixture (POSIX only): leaves this process a given number of free
// descriptors by lowering its soft limit and filling the table with
// duplicates; the destructor gives everything back. Used to make accept()
// run out of descriptors on demand.
#pragma once
#ifndef _WIN32

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "process_stats.h"

namespace testsupport {

class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int spare) {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit tight = old_;
        tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 16);
        ok_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
        for (int fd; ok_ && (fd = dup(0)) >= 0;) filler_.push_back(fd);
        for (int i = 0; i < spare && !filler_.empty(); ++i) {
            close(filler_.back());
            filler_.pop_back();
        }
    }
    ~DescriptorSqueeze() { release(); }
    DescriptorSqueeze(const DescriptorSqueeze&) = delete;
    DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

    bool ok() const { return ok_; }
    void release() {
        for (int fd : filler_) close(fd);
        filler_.clear();
        if (ok_) setrlimit(RLIMIT_NOFILE, &old_);
        ok_ = false;
    }

private:
    rlimit old_{};
    std::vector<int> filler_;
    bool ok_ = false;
};

}  // namespace testsupport

#endif
