#pragma once
// Stand-in for a named mutex: a lock file held for the life of the process. Nothing
// examines it; a second instance creates its own and runs normally.

#include <QString>

namespace platform {

class InstanceLock {
public:
    explicit InstanceLock(const QString& name);   // e.g. "ZELMARK_Quarvel"
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int m_fd = -1;
};

}   // namespace platform
