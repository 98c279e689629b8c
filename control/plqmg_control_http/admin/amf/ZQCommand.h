// ZQCommand: one remote call or its reply (method name, transaction id,
// command object, arguments), parsed from a chunk-stream message or built
// for one. It is its own ZQParser, so object references span the whole
// message and objectEncoding chooses AMF0 or AMF3 replies.
//
// Threads: one thread at a time uses a record. getArg's shared undefined
// value is only read.
#ifndef KVR_CONTROL_HTTP_ADMIN_AMF_ZQCOMMAND_H
#define KVR_CONTROL_HTTP_ADMIN_AMF_ZQCOMMAND_H

#include <cstdint>
#include <vector>

#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"
#include "control/plqmg_control_http/admin/amf/ZQParser.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class ZQCommand : public ZQParser {
public:
    // Message types (type byte & 0x5F).
    static constexpr uint8_t AMF0_COMMAND = 20;
    static constexpr uint8_t AMF0_DATA = 18;
    static constexpr uint8_t AMF3_COMMAND = 17;
    static constexpr uint8_t AMF3_DATA = 15;
    static constexpr uint8_t AMF3_SHARED_OBJECT = 16;

    // A writing record: "_result", transaction id 0, null command object.
    ZQCommand();
    // A writing record with the source's fields (containers shared) and
    // fresh reference tables.
    ZQCommand(const ZQCommand& other);
    // Reading records, parsed at once. An invalid marker throws
    // ZQBreakConnection out of the constructor.
    explicit ZQCommand(const plq::ZQMessage& message);
    ZQCommand(const uint8_t* data, int length);
    ZQCommand& operator=(const ZQCommand&) = delete;
    ~ZQCommand() override;

    int getMethodId() const { return m_methodId; }
    void setMethodId(int id) { m_methodId = id; }
    const ZQAmfValue& getMethod() const { return m_method; }
    ZQAmfValue& method() { return m_method; }
    const char* getMethodName() const { return m_method.getString(); }
    void setMethodName(const ZQMBString& name);
    void setResultName();
    void setErrorName();
    ZQAmfValue& transactionId() { return m_transactionId; }
    const ZQAmfValue& getTransactionId() const { return m_transactionId; }
    ZQAmfValue& commandObject() { return m_commandObject; }
    const ZQAmfValue& getCommandObject() const { return m_commandObject; }

    void addArg(const ZQAmfValue& value);
    void clearArgs();
    int argCount() const { return static_cast<int>(m_args.size()); }
    // The argument at index, or a shared undefined value out of range.
    const ZQAmfValue& getArg(int index) const;
    // Appends a member to the first argument (an empty object is added
    // first when there is none). A first argument that is no container is
    // reported as an assertion and nothing is added.
    void addInfo(const char* name, const ZQAmfValue& value);
    // "level", "code" and, when not empty, "description" via addInfo.
    void setStatus(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description);
    void addCommandObjectMember(const char* name, const ZQAmfValue& value);

    // A new message: type 20 (17 with a leading 0 byte when objectEncoding
    // is 3), stream id 0, then method, transaction id, command object and
    // the arguments. Null when the message cannot take the bytes.
    plq::ZQMessagePtr toMessage();
    // Type 18 (15), method and arguments only.
    plq::ZQMessagePtr toDataMessage();
    void writeBody();
    void writeAll();

    // Index of name in the method table (case-insensitive), 0 when absent.
    static int lookupMethod(const char* name);

private:
    void parse(uint8_t type);

    int32_t m_methodId;
    ZQAmfValue m_method;
    ZQAmfValue m_transactionId;
    ZQAmfValue m_commandObject;
    std::vector<ZQAmfValue> m_args;
};

#endif
