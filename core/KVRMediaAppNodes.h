// Media application nodes: playing a prompt file to a leg, recording what
// a leg says into a file, echoing a leg's media back to it, and collecting
// DTMF digits while prompts play.
//
// Files are reached only through the plug-in manager's file factories and
// are named relative to the audio directory (the runtime's "audio"
// directory). Names come from workflow arguments after leg-variable
// expansion, so what a caller or a far end put into a variable could steer
// them: an absolute name or one with a ".." component is refused with a log
// line and the node's failure result, and nothing outside the audio
// directory is opened. A file whose extension is the name of the leg's read
// codec holds frames of that codec as they are ("raw"); any other file is
// coded in the codec registered under its extension's name.
//
// Threads: every function runs on the leg's own thread. DTMF digits arrive
// in the leg's queue from the protocol side's threads; BREAK_APPS and MOVED
// set by other threads end every function at its next pass.
//
// Ownership: each function closes and deletes the file it opened and
// releases the codecs it made before it returns, and resets the leg.
#ifndef KVR_CORE_KVRMEDIAAPPNODES_H
#define KVR_CORE_KVRMEDIAAPPNODES_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

class KVRCallLeg;

// Options of KVRPlayFile.
enum : uint32_t {
    // Stop (with 5) as soon as a DTMF digit is queued; the digit stays.
    KVR_PLAY_STOP_ON_DTMF = 2,
};

// Plays the file on the leg, answering it first. 0 at the end of the file;
// 5 when a digit cut it short (KVR_PLAY_STOP_ON_DTMF) or the leg left the
// ready states or its applications were broken off (0 instead when it was
// moved); 1 without a read codec, for an empty, refused or unopenable name
// (which plays "error.raw" instead, once) or a missing codec; else the
// failed write's status.
KVRStatus KVRPlayFile(KVRCallLeg* leg, const ZQString& fileName, uint32_t options);

// Records the leg's audio into the file until "#" (the last read status,
// 0 or 5), a broken-off application or a leg that leaves the ready states
// (1), or a read or write error (its status). 1 without a read codec, for a
// refused or unopenable name or a missing codec.
KVRStatus KVRRecordFile(KVRCallLeg* leg, const ZQString& fileName);

// Writes the leg's own media back to it until "#" (the last read status),
// a broken-off application (0 when moved, else 5) or a read or write error
// (its status).
KVRStatus KVREcho(KVRCallLeg* leg);

// Collects at most maxDigits digits into digits (emptied first); a digit
// of terminators ends the collection without being stored. 0 a terminator
// came or the maximum was reached; 2 the whole time-out, or a third of it
// between two batches of digits, ran out; 1 the leg stopped. The second
// argument is not read.
KVRStatus KVRGetDTMF(KVRCallLeg* leg, uint32_t unused, uint32_t maxDigits, const ZQString& terminators,
                     uint32_t timeoutMs, ZQString& digits);

// Up to tries rounds of: play the first prompt (later rounds the retry
// prompt), a digit cutting it short, then collect digits. 0 as soon as a
// round collects at least minDigits; otherwise the status of the last round
// (2 after a time-out, else 1), or a failed play's status. 0 at once for a
// leg that is not in EXEC.
KVRStatus KVRPlayAndGetDTMF(KVRCallLeg* leg, uint32_t minDigits, uint32_t maxDigits, const ZQString& terminators,
                            uint32_t tries, uint32_t timeoutMs, const ZQString& firstPrompt,
                            const ZQString& retryPrompt, ZQString& digits);

// Application nodes "playfile" (file name), "record" (file name), "echo"
// (no argument): progress, then the function above. "getDTMF"
// ("min|max|tries|timeout|first prompt|retry prompt", each optional):
// collects digits into the leg variable "dtmfDigits".
KVRStatus KVRPlayFileApp(KVRCallLeg* leg, ZQString& arguments);
KVRStatus KVRRecordApp(KVRCallLeg* leg, ZQString& arguments);
KVRStatus KVREchoApp(KVRCallLeg* leg, ZQString& arguments);
KVRStatus KVRGetDTMFApp(KVRCallLeg* leg, ZQString& arguments);

#endif
