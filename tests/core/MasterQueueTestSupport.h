// Test helper: stands in for the master on the real queue, recording the
// requests that reach it and answering each with the stop message, as the
// master does.
#ifndef KVR_TESTS_CORE_MASTERQUEUETESTSUPPORT_H
#define KVR_TESTS_CORE_MASTERQUEUETESTSUPPORT_H

#include <mutex>
#include <vector>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQString.h"

class AnsweringMaster : public ZQIpcQueue {
public:
    AnsweringMaster()
        : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMaster"), 50000, nullptr, 0, 0)
    {
    }
    ~AnsweringMaster() override { stop(); }
    void onIpcMessage(int sender, unsigned int type, unsigned int, const unsigned char*, unsigned int) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_types.push_back(type);
        }
        post(sender, 100, 0, nullptr, 0);
    }
    std::vector<unsigned int> types()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_types;
    }

private:
    std::mutex m_mutex;
    std::vector<unsigned int> m_types;
};

#endif
