// The diff-upload callbacks of the one test host: a diff upload goes to the
// cloud test server as a diff-sync session over its changed ranges; the
// patched form fills the ranges that did not change from the cloud's
// version, then uploads the file whole through the installed upload
// callback. Installed for the lifetime of a CloudDelta.
#pragma once

#include <memory>
#include <string>

namespace hvtest {

class CloudDelta {
public:
    explicit CloudDelta(const std::string &base_url);
    ~CloudDelta();
    CloudDelta(const CloudDelta &) = delete;
    CloudDelta &operator=(const CloudDelta &) = delete;

    // While set, the cloud answers every diff with a request for the whole
    // file (ufo_tupload) and sends nothing.
    void want_whole(bool on);
    // The regions the last diff push offered, as "start-end" (end inclusive).
    std::string last_regions() const;
    int calls() const;

private:
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

}  // namespace hvtest
