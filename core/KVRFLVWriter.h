// CFLVWriter: writes one audio stream of one call leg into an FLV file, so
// that the audio a leg received, decoded and sent can be inspected
// afterwards. The leg's media path makes one writer per dump stream on
// first use, hands it every dumped frame with a timestamp relative to the
// start of the leg's dump, and drops it when the leg goes.
//
// The first frame opens (and truncates) the file and writes the FLV
// header; every frame becomes one audio tag whose first data byte carries
// the sound format of the frame's codec. A file that cannot be opened or
// written is reported once per writer; later frames try again quietly.
//
// Threads: a writer belongs to the one thread that writes to its leg.
#ifndef KVR_CORE_KVRFLVWRITER_H
#define KVR_CORE_KVRFLVWRITER_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "PLQMGUtils/ZQString.h"

class KVRFrame;

// FLV tag types.
enum : uint8_t {
    FLV_TAG_AUDIO = 8,
    FLV_TAG_VIDEO = 9,
    FLV_TAG_SCRIPT = 18,
};

// One FLV tag as it is built before writing.
struct FLVTag {
    uint8_t tagType = FLV_TAG_AUDIO;
    // 24 bits on the wire.
    uint32_t dataSize = 0;
    // Low 24 bits of the time, and bits 24 to 31.
    uint32_t timestamp = 0;
    uint8_t timestampExtension = 0;
    // Always written as 0.
    uint32_t streamId = 0;
    // At least dataSize bytes; grown, never shrunk.
    std::vector<uint8_t> data;

    // Sets the data size, growing the buffer when needed.
    void setDataSize(uint32_t size);
    // Splits a time in milliseconds into timestamp and extension.
    void setTime(uint32_t ms);
};

class CFLVWriter {
public:
    // Stores the name; the file stays closed until the first frame.
    explicit CFLVWriter(const ZQString& fileName);
    ~CFLVWriter();
    CFLVWriter(const CFLVWriter&) = delete;
    CFLVWriter& operator=(const CFLVWriter&) = delete;

    // Closes the file when open, then opens it for reading and writing,
    // truncated. False (reported once) when it cannot be opened.
    bool Open();
    // Writes the FLV header (audio) and the first previous-tag size; true
    // only when every byte was written.
    bool WriteHeader();
    // Writes the tag header, data and previous-tag size in one write; true
    // only when every byte was written. Records the tag's kind in the
    // header flags.
    bool WriteTag(FLVTag& tag);
    // Opens the file and writes the header on first use, then writes the
    // frame as an audio tag at that time. False when nothing or not all of
    // it could be written (reported once per writer).
    bool WriteAudio(KVRFrame* frame, uint32_t timeMs);
    void Close();

    const ZQString& getFileName() const { return m_fileName; }
    bool isOpen() const { return m_file != nullptr; }
    uint8_t getHeaderFlags() const { return m_headerFlags; }

    // The first byte of an audio tag's data for a codec id; frames without
    // a codec (PCM) take PCM's byte.
    static uint8_t audioFlagsFor(bool hasCodec, uint8_t codecId);

private:
    void reportWriteError();

    ZQString m_fileName;
    FILE* m_file;
    uint8_t m_headerFlags;
    FLVTag m_tag;
    std::vector<uint8_t> m_out;
    bool m_openErrorReported;
    bool m_writeErrorReported;
};

#endif
