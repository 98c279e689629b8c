// AMF0 command and data messages.
#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"

#include <algorithm>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

AmfCommand::AmfCommand()
{
    m_name.setString("_result");
    m_transactionId.setNumber(0);
    m_commandObject.setNull();
}

AmfCommand::~AmfCommand()
{
    for (AmfObject* container : m_owned)
        delete container;
}

// Registers a container for deletion and returns it, null included. The search keeps one that is
// passed in twice, say as two arguments, from being deleted twice.
AmfObject* AmfCommand::own(AmfObject* container)
{
    if (container != nullptr && std::find(m_owned.begin(), m_owned.end(), container) == m_owned.end())
        m_owned.push_back(container);
    return container;
}

void AmfCommand::setName(const char* name)
{
    m_name.setString(name);
}

void AmfCommand::addArgument(const AmfValue& value)
{
    m_arguments.push_back(value);
    own(value.getContainer());
}

void AmfCommand::addCommandProperty(const char* name, const AmfValue& value)
{
    if (m_commandObject.getContainer() == nullptr)
        m_commandObject.setContainer(own(new AmfObject), AMF_OBJECT);
    m_commandObject.getContainer()->add(name, value);
}

void AmfCommand::addArgumentProperty(const char* name, const AmfValue& value)
{
    if (m_arguments.empty()) {
        AmfValue object;
        object.setContainer(own(new AmfObject), AMF_OBJECT);
        m_arguments.push_back(object);
    }
    AmfObject* container = m_arguments.front().getContainer();
    if (container != nullptr)
        container->add(name, value);
}

// An empty details string is still written, while an empty description is left out. If the first
// argument exists but is not a container, addArgumentProperty discards all of the properties.
void AmfCommand::addStatus(const char* level, const char* code, const char* description, const char* details)
{
    AmfValue text;
    text.setString(level);
    addArgumentProperty("level", text);
    text.setString(code);
    addArgumentProperty("code", text);
    if (description != nullptr && *description != '\0') {
        text.setString(description);
        addArgumentProperty("description", text);
    }
    if (details != nullptr) {
        text.setString(details);
        addArgumentProperty("details", text);
    }
}

void AmfCommand::setRawArguments(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A null pointer stores no bytes but still sets m_hasRaw, so build then sends no arguments at
    // all, not even those added before.
    m_raw.assign(p, p + (p != nullptr ? length : 0));
    m_hasRaw = true;
}

// Leaves the command unchanged, so it can be built repeatedly; each call encodes into a new stream
// with its own reference numbering.
RtmpMessagePtr AmfCommand::build(uint8_t type, bool withHeader) const
{
    // One reference table for every value of the message.
    AmfStream stream;
    stream.write(m_name);
    if (withHeader) {
        stream.write(m_transactionId);
        stream.write(m_commandObject);
    }
    if (m_hasRaw) {
        // Copied verbatim: a reference inside the raw bytes must already count a command object
        // container written before it as index 0.
        stream.writeRaw(m_raw.data(), m_raw.size());
    } else {
        for (const AmfValue& argument : m_arguments)
            stream.write(argument);
    }
    // RTMP carries the message length in 24 bits, so 16777215 bytes is the largest payload.
    if (stream.size() > 0xFFFFFF)
        return nullptr;
    RtmpMessagePtr message(new RtmpMessageBuffer(type, 0, 0, uint32_t(stream.size())));
    if (!message->append(stream.data(), uint32_t(stream.size())))
        return nullptr;
    return message;
}

RtmpMessagePtr AmfCommand::buildCommandMessage() const
{
    return build(RTMP_MSG_AMF0_COMMAND, true);
}

// Data messages carry neither a transaction id nor a command object, hence withHeader is false.
RtmpMessagePtr AmfCommand::buildDataMessage() const
{
    return build(RTMP_MSG_AMF0_DATA, false);
}
