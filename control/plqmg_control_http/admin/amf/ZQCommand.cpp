/*
 * Turns the values of one call into message bytes and back, with the inherited transferValue doing
 * the work in both directions. A reading record is filled by parse inside its constructor, in
 * stream order: method, then for command types the transaction id and command object, then
 * arguments until the input ends. A writing record is filled through its setters first; toMessage
 * or toDataMessage then serialises the fields into the inherited buffer and hands the message just
 * the bytes that call added. The object encoding must be set before that step, since it decides
 * both the message type and the value markers.
 */
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

#include <strings.h>

#include "PLQMGUtils/ZQAssert.h"

namespace {

// Ascending under case-insensitive comparison; the index is the method id.
const char* const kMethods[] = {"",         "@getStats",   "closeStream",  "connect",      "createStream",
                                "deleteStream", "initStream", "loadSegment", "onMCastJoin", "onStatus",
                                "pause",    "pauseRaw",    "play",         "play2",        "publish",
                                "receiveAudio", "receiveVideo", "seek"};
const int kMethodCount = sizeof kMethods / sizeof kMethods[0];

} // namespace

// A binary search, so it works only while kMethods stays sorted the way strcasecmp orders it.
// "play" is compared with entries 8, 13, 10 and 11 before it matches at 12. Inserting a name
// shifts the id of every name after it.
int ZQCommand::lookupMethod(const char* name)
{
    if (name == nullptr)
        return 0;
    int lo = 0, hi = kMethodCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(name, kMethods[mid]);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

ZQCommand::ZQCommand() : ZQParser(), m_methodId(0)
{
    m_method.setWideString(u"_result");
    m_transactionId.setNumber(0.0);
    m_commandObject.setNull();
}

// The base is default-constructed, so the copy starts with an empty output buffer and object
// encoding 0, whatever encoding the source had.
ZQCommand::ZQCommand(const ZQCommand& other)
    : ZQParser(), m_methodId(other.m_methodId), m_method(other.m_method), m_transactionId(other.m_transactionId),
      m_commandObject(other.m_commandObject), m_args(other.m_args)
{
}

ZQCommand::ZQCommand(const plq::ZQMessage& message) : ZQParser(message), m_methodId(0)
{
    // The mask drops bits 0x80 and 0x20 of the type byte: 0x94 becomes 0x14, which is
    // AMF0_COMMAND.
    parse(message.getTypeByte() & 0x5F);
}

ZQCommand::ZQCommand(const uint8_t* data, int length) : ZQParser(data, length), m_methodId(0)
{
    parse(AMF0_DATA);
}

ZQCommand::~ZQCommand()
{
    m_args.clear();
    m_method.clear();
    m_transactionId.clear();
    m_commandObject.clear();
}

void ZQCommand::parse(uint8_t type)
{
    m_methodId = 0;
    if (type != AMF0_COMMAND && type != AMF0_DATA && type != AMF3_COMMAND && type != AMF3_DATA)
        DumpAssertMessage(__FILE__, __LINE__);
    if (remaining() > 0) {
        transferValue(m_method);
        m_methodId = lookupMethod(m_method.getString());
    }
    if (type == AMF0_COMMAND || type == AMF3_COMMAND) {
        if (remaining() > 0)
            transferValue(m_transactionId);
        if (remaining() > 0)
            transferValue(m_commandObject);
    } else if (type == AMF0_DATA || type == AMF3_DATA) {
        m_transactionId.setNumber(0.0);
    }
    while (remaining() > 0) {
        ZQAmfValue v;
        // END_MARKER alone does not end the loop, because a stray end marker in the input returns
        // it too without setting the error flag. Such a marker is kept as an undefined argument.
        if (transferValue(v) == END_MARKER && hasError())
            break;
        m_args.push_back(v);
    }
}

void ZQCommand::setMethodName(const ZQMBString& name)
{
    // Only the text changes here; m_methodId keeps its value until setMethodId is called.
    m_method.setString(name);
}

void ZQCommand::setResultName()
{
    m_method.setString("_result");
}

void ZQCommand::setErrorName()
{
    m_method.setString("_error");
}

void ZQCommand::addArg(const ZQAmfValue& value)
{
    m_args.push_back(value);
}

void ZQCommand::clearArgs()
{
    m_args.clear();
}

const ZQAmfValue& ZQCommand::getArg(int index) const
{
    // The object is never deleted, so references to it stay valid even while other statics are
    // destroyed at exit.
    static const ZQAmfValue* const undefinedValue = new ZQAmfValue();
    if (index < 0 || index >= argCount())
        return *undefinedValue;
    return m_args[index];
}

void ZQCommand::addInfo(const char* name, const ZQAmfValue& value)
{
    if (m_args.empty()) {
        ZQDataArrayPtr c(new ZQDataArray());
        ZQAmfValue object;
        object.setContainer(c.Ptr(), ZQAmfValue::OBJECT);
        m_args.push_back(object);
    }
    ZQDataArray* c = m_args[0].getObject();
    if (c == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    c->append(name, value);
}

void ZQCommand::setStatus(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description)
{
    addInfo("level", ZQAmfValue(level.c_str()));
    addInfo("code", ZQAmfValue(code.c_str()));
    if (description.c_str() != nullptr && description.size() > 0) {
        ZQAmfValue d;
        d.setString(description);
        addInfo("description", d);
    }
}

void ZQCommand::addCommandObjectMember(const char* name, const ZQAmfValue& value)
{
    if (m_commandObject.getObject() == nullptr) {
        ZQDataArrayPtr c(new ZQDataArray());
        m_commandObject.setContainer(c.Ptr(), ZQAmfValue::OBJECT);
    }
    m_commandObject.getObject()->append(name, value);
}

void ZQCommand::writeBody()
{
    transferValue(m_method);
    for (ZQAmfValue& a : m_args)
        transferValue(a);
}

void ZQCommand::writeAll()
{
    transferValue(m_method);
    transferValue(m_transactionId);
    transferValue(m_commandObject);
    for (ZQAmfValue& a : m_args)
        transferValue(a);
}

plq::ZQMessagePtr ZQCommand::toMessage()
{
    plq::ZQMessagePtr message = plq::newZQMessage();
    // The buffer may already hold earlier output, so the start is remembered and only the bytes
    // from there on go into the message.
    int start = position();
    bool amf3 = getObjectEncoding() == 3;
    message->setType(amf3 ? AMF3_COMMAND : AMF0_COMMAND);
    message->setStreamId(0);
    if (amf3)
        writeU8(0);
    writeAll();
    if (position() > start && !message->append(data() + start, static_cast<uint32_t>(position() - start)))
        return plq::ZQMessagePtr();
    return message;
}

plq::ZQMessagePtr ZQCommand::toDataMessage()
{
    plq::ZQMessagePtr message = plq::newZQMessage();
    int start = position();
    bool amf3 = getObjectEncoding() == 3;
    message->setType(amf3 ? AMF3_DATA : AMF0_DATA);
    message->setStreamId(0);
    if (amf3)
        writeU8(0);
    writeBody();
    if (position() > start && !message->append(data() + start, static_cast<uint32_t>(position() - start)))
        return plq::ZQMessagePtr();
    return message;
}
