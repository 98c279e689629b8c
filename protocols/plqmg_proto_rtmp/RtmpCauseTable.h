// Texts of hang-up causes sent to the media server applications next to
// the cause number ("kvr.cause." and a name). Filled once before the
// message thread starts and only read afterwards, without a lock.
#ifndef KVR_PROTO_RTMP_RTMPCAUSETABLE_H
#define KVR_PROTO_RTMP_RTMPCAUSETABLE_H

#include "PLQMGUtils/ZQString.h"

class RtmpCauseTable {
public:
    static constexpr int kSize = 1000;

    // Assigns the known causes; the other entries stay empty.
    void fill();
    // The text of a cause from 1 to 999, empty for anything else.
    ZQString getCauseText(int cause) const;

private:
    ZQString m_texts[kSize];
};

#endif
