// AmfCommand: builds AMF0 command (type 20) and data (type 18) messages:
// a name, a transaction id, a command object and arguments, or raw
// argument bytes in place of the arguments.
//
// One thread at a time. The command frees the containers it holds
// directly (its command object and each argument's container, each once);
// containers nested inside them stay their maker's.
#ifndef KVR_PROTO_RTMP_AMFCOMMAND_H
#define KVR_PROTO_RTMP_AMFCOMMAND_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfValue.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

class AmfCommand {
public:
    // Name "_result", transaction id 0, null command object.
    AmfCommand();
    ~AmfCommand();
    AmfCommand(const AmfCommand&) = delete;
    AmfCommand& operator=(const AmfCommand&) = delete;

    void setName(const char* name);
    void setResult() { setName("_result"); }
    void setError() { setName("_error"); }
    void setTransactionId(const AmfValue& id) { m_transactionId = id; }
    void setTransactionId(double id) { m_transactionId.setNumber(id); }
    // A copy of the value; a container it points to passes to the command.
    void addArgument(const AmfValue& value);
    // Adds a property to the command object, which becomes a fresh object
    // first when it is not a container.
    void addCommandProperty(const char* name, const AmfValue& value);
    // Adds a property to the first argument, made as a fresh object when
    // there is none. Dropped when the first argument is not a container.
    void addArgumentProperty(const char* name, const AmfValue& value);
    // "level" and "code", then "description" when not empty and "details"
    // when not null, on the first argument.
    void addStatus(const char* level, const char* code, const char* description, const char* details);
    // Bytes sent in place of the argument values (copied).
    void setRawArguments(const void* bytes, size_t length);

    // Type 20 on message stream 0 at timestamp 0: name, transaction id,
    // command object, then the raw bytes or the arguments. Null when the
    // payload does not fit a message.
    RtmpMessagePtr buildCommandMessage() const;
    // Type 18: the name, then the raw bytes or the arguments.
    RtmpMessagePtr buildDataMessage() const;

    const AmfValue& name() const { return m_name; }
    const AmfValue& transactionId() const { return m_transactionId; }
    const AmfValue& commandObject() const { return m_commandObject; }
    const std::vector<AmfValue>& arguments() const { return m_arguments; }

private:
    RtmpMessagePtr build(uint8_t type, bool withHeader) const;
    AmfObject* own(AmfObject* container);

    AmfValue m_name;
    AmfValue m_transactionId;
    AmfValue m_commandObject;
    std::vector<AmfValue> m_arguments;
    std::vector<uint8_t> m_raw;
    bool m_hasRaw = false;
    // Every container the command frees, each once.
    std::vector<AmfObject*> m_owned;
};

#endif
