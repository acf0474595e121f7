/*
 * Collects what sensors report about CICS, IMS, DL/I and CTG calls and writes it into a node's
 * protobuf stream. Values arrive by numeric field id through setField, wait in members and leave
 * through toProtobufOutputStream, which can run more than once for an attachment. The z/OS
 * transaction kinds share a base that gets the first look at a field id and fills a nested
 * message; they remember in flags what has been sent. The other kinds mostly clear a text or set a
 * number back to -1 once it is written. Whether context.final is set decides for many fields if
 * they survive the write.
 */
#include <correlation/attachments/MainframeAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/Encoding.h>
#include <protostream/attachment/MainframeAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <bit>
#include <utility>

namespace correlation {

namespace mainframe {

namespace attachment = protostream::protocols::messages::attachment;

// A text without characters but with a nonzero hash still counts as set. The write helpers below
// use this test to tell a field that was given from one that was not, so a text known only by its
// hash is still passed to the encoder.
bool hasValue(const util::HashableString& text) noexcept
{
    return !text.empty() || text.hash() != 0;
}

/// Captured texts (user ids, terminals, addresses) are monitored data: log texts show them
/// only by length and hash.
std::string shown(const util::HashableString& text)
{
    return logging::getCapturedStringText(text);
}

// The name must not be null. With the value 42 the task id becomes "CICS_TRANSACTION_FIELD_TASKID:
// '42'". The quotes and the colon are there even for an empty value, so the result is never empty.
std::string detail(const char* name, const std::string& value)
{
    return fmt::format("{}: '{}'", name, value);
}

std::uint64_t hashOf(const util::HashableString& text) noexcept
{
    return text.getHash();
}

/// The client-IP text as the kinds hash and show it: ASCII, no marks.
util::HashableString clientIpText(const util::IpContainer& container)
{
    return util::HashableString(
        basics::string::EncodedString(ipContainerText(&container), util::ccsid::ASCII7));
}

/// The first address of the container the complex value points at joins `clientIp`, unless
/// an address of the same family and bytes is there already. A null or empty container
/// changes nothing.
void addClientAddress(util::IpContainer& clientIp, const AttachmentValue& value)
{
    // The complex value is an untyped pointer, and only the field id says what it points at. The
    // cast holds as long as the caller sets an IpContainer for the client-IP fields.
    const auto* given = static_cast<const util::IpContainer*>(value.getComplex());
    if (given == nullptr || given->addresses().empty()) {
        return;
    }
    // Only the first address is taken; further addresses and the port of the given container are
    // passed over. Repeated calls add up instead of replacing: two values with different first
    // addresses leave both in clientIp.
    const util::IpContainer::Address& address = given->addresses().front();
    // The constructor checks the family before anything is added.
    const util::IpContainer::Address copy(address.type(), address.bytes().data());
    clientIp.addAddress(copy.type(), copy.bytes().data());
}

// A port alone is enough, and port 0 counts as one. Without an address and with a negative port
// there is nothing to send; the callers then leave their sent flag false, so a later write can
// still deliver the container.
bool worthWriting(const util::IpContainer& container) noexcept
{
    return !container.addresses().empty() || container.port() >= 0;
}

/// Writes a text once: while unsent and set, then marks it sent.
template <typename Write>
void writeTextOnce(bool& sent, const util::HashableString& text, Write write)
{
    // The flag changes only together with a real write, so an empty text leaves the field open for
    // a value that arrives later. Once the flag is set, a new text for the field is no longer
    // written.
    if (!sent && hasValue(text)) {
        write(text);
        sent = true;
    }
}

/// Writes a number once: while unsent and not 0, then marks it sent.
template <typename Number, typename Write>
void writeNumberOnce(bool& sent, Number value, Write write)
{
    // 0 means "not given" here. With 0 at the first write and 7 at the second, the first writes
    // nothing, the second writes 7 and sets the flag, and a third writes nothing whatever the
    // value is by then.
    if (!sent && value != 0) {
        write(value);
        sent = true;
    }
}

/// Writes a number that is not -1, then sets it back to -1.
template <typename Write>
void writeAndUnset(std::int32_t& value, Write write)
{
    // The reset to -1 takes the place of a sent flag, and unlike writeNumberOnce it lets a field
    // go out again after it is set again. A stored 5 is written once; the next write skips the
    // field, and if 6 is set after that, 6 is written too. 0 is an ordinary value here, while -1
    // itself cannot be sent.
    if (value != -1) {
        write(value);
        value = -1;
    }
}

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1 and 4294967295 becomes -1.
// The second case matters for fields that use -1 as "not set".
std::int32_t low32(const AttachmentValue& value)
{
    return static_cast<std::int32_t>(value.getInteger());
}

} // namespace mainframe

using mainframe::hasValue;
using mainframe::shown;

// ---- z/OS transaction base ------------------------------------------------------------------

std::string ZosTransactionAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    // The empty text for a foreign id is a signal, not a name: mainframe::fieldName takes it as
    // the cue to ask the concrete kind.
    switch (field) {
    case CODE:
        return "ZOS_TRANSACTION_FIELD_CODE";
    case CALL_TYPE:
        return "ZOS_TRANSACTION_FIELD_CALL_TYPE";
    case JOB_NAME:
        return "ZOS_TRANSACTION_FIELD_JOB_NAME";
    case LPAR_NAME:
        return "ZOS_TRANSACTION_FIELD_LPAR_NAME";
    case CONSUMED_SERVICE_UNITS:
        return "ZOS_TRANSACTION_FIELD_CONSUMED_SERVICE_UNITS";
    default:
        return {};
    }
}

// Returns the bare list without a frame, because the kinds put it in brackets inside their own log
// text.
std::string ZosTransactionAttachment::toString() const
{
    return fmt::format(
        "transactionId={}, transactionCallType={}, jobName={}, lparName={}, consumedServiceUnits={}",
        shown(m_transactionId), m_callType, shown(m_jobName), shown(m_lparName),
        m_consumedServiceUnits);
}

std::string ZosTransactionAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    // The qualified call stays in the base and bypasses the kind's override. An id that is not the
    // base's gets an empty name here and then falls to the default below.
    const std::string name = ZosTransactionAttachment::getFieldName(field);
    switch (field) {
    case CODE:
        return mainframe::detail(name.c_str(), shown(m_transactionId));
    case CALL_TYPE:
        return mainframe::detail(name.c_str(), fmt::format("{}", m_callType));
    case JOB_NAME:
        return mainframe::detail(name.c_str(), shown(m_jobName));
    case LPAR_NAME:
        return mainframe::detail(name.c_str(), shown(m_lparName));
    case CONSUMED_SERVICE_UNITS:
        return mainframe::detail(name.c_str(), fmt::format("{}", m_consumedServiceUnits));
    default:
        return {};
    }
}

// Adds the parts modulo 2^64. The call type is widened with its sign, so -1 lowers the sum by 1.
// The service units enter by their bit pattern, not their rounded value: 1.0 adds 1065353216, and
// fractions such as 0.25 and 0.5 stay distinct. Since a write that is not final clears these
// fields, the hash has to be taken before it to describe the captured values.
std::uint64_t ZosTransactionAttachment::getAggregationHash(const Correlation&) const
{
    return mainframe::hashOf(m_transactionId) +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(m_callType)) +
           mainframe::hashOf(m_jobName) + mainframe::hashOf(m_lparName) +
           std::uint64_t{std::bit_cast<std::uint32_t>(m_consumedServiceUnits)};
}

// Handles the fields shared by the z/OS kinds and tells the caller whether the id was one of them.
// On false nothing has been changed, and the kind goes on to its own ids.
bool ZosTransactionAttachment::setZosField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                           const AttachmentValue& value)
{
    switch (field) {
    case CODE:
        setTextField(*this, correlation, field, m_transactionId, value.getString());
        return true;
    case CALL_TYPE: {
        // The sensor hands the call type as a 32-bit code at the start of a record; a value
        // without one is ignored rather than read through a null pointer.
        const auto* code = static_cast<const std::int32_t*>(value.getComplex());
        if (code != nullptr) {
            m_callType = *code;
        }
        // True even when there was no code to read: the id belongs to the base, and false would
        // send the kind into its own switch, which rejects the id by throwing.
        return true;
    }
    case JOB_NAME:
        setTextField(*this, correlation, field, m_jobName, value.getString());
        return true;
    case LPAR_NAME:
        setTextField(*this, correlation, field, m_lparName, value.getString());
        return true;
    case CONSUMED_SERVICE_UNITS:
        m_consumedServiceUnits = value.getFloat();
        return true;
    default:
        return false;
    }
}

// Writes the shared fields into the nested message that the kind has opened. The sent flags live
// in the attachment, not in the encoder, so they hold across the separate writes of a node and
// keep a field from going out twice.
void ZosTransactionAttachment::writeZosFields(
    mainframe::attachment::ZosTransactionAttachmentMessageEncoder& encoder)
{
    // Unlike the fields below, the transaction id is passed to the encoder even while it is empty.
    // The flag follows the text, so an id that arrives after the first write is still sent.
    if (!m_transactionIdSent) {
        encoder.writeTransactionId(m_transactionId);
        m_transactionIdSent = hasValue(m_transactionId);
    }
    // The call type is kept as a plain number and becomes the enum only here; 0 counts as not
    // given.
    mainframe::writeNumberOnce(m_callTypeSent, m_callType, [&](std::int32_t v) {
        encoder.writeTransactionCallType(
            static_cast<mainframe::attachment::ZOS_TRANSACTION_CALL_TYPE>(v));
    });
    mainframe::writeTextOnce(m_jobNameSent, m_jobName,
                             [&](const auto& v) { encoder.writeJobName(v); });
    mainframe::writeTextOnce(m_lparNameSent, m_lparName,
                             [&](const auto& v) { encoder.writeLparName(v); });
    // NaN compares unequal to 0 and is sent like any other value.
    mainframe::writeNumberOnce(m_consumedServiceUnitsSent, m_consumedServiceUnits,
                               [&](float v) { encoder.writeConsumedServiceUnits(v); });
}

// Drops the values but leaves the sent flags as they are. A job name that has gone out therefore
// stays sent: setting it again after this call does not write it again, whereas a field that was
// still unsent can be filled and sent later. The kinds call this first from their own version and
// then drop what they add.
void ZosTransactionAttachment::clearTransactionFields()
{
    m_transactionId.clear();
    m_callType = 0;
    m_jobName.clear();
    m_lparName.clear();
    m_consumedServiceUnits = 0;
}

// ---- CICS transaction -----------------------------------------------------------------------

namespace mainframe {

// Returns null for an unknown id and leaves the fallback to the caller: fieldName turns it into
// the decimal id, while toDetailString has an empty default of its own. A new field needs a case
// here as well as in setField and toDetailString.
const char* cicsTransactionFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 5:
        return "CICS_TRANSACTION_FIELD_SYS_ID";
    case 6:
        return "CICS_TRANSACTION_FIELD_TASKID";
    case 7:
        return "CICS_TRANSACTION_FIELD_UNIT_OF_WORK_ID";
    case 8:
        return "CICS_TRANSACTION_FIELD_PATH_NAME";
    case 9:
        return "CICS_TRANSACTION_FIELD_USERID";
    case 10:
        return "CICS_TRANSACTION_FIELD_IPADDR";
    case 11:
        return "CICS_TRANSACTION_FIELD_CLIENTIP";
    case 12:
        return "CICS_TRANSACTION_FIELD_TRANSACTION_CLASS";
    case 13:
        return "CICS_TRANSACTION_FIELD_SERVICE_CLASS";
    case 14:
        return "CICS_TRANSACTION_FIELD_REPORTING_SERVICE_CLASS";
    case 15:
        return "CICS_TRANSACTION_FIELD_TRANSACTION_GROUP_ID";
    default:
        return nullptr;
    }
}

/// The z/OS base's name, the kind's own, or the id in decimal.
template <typename Own>
std::string fieldName(const std::string& zosName, ATTACHMENT_FIELD_ID field, Own own)
{
    // The base's name wins, so a kind's own ids must not overlap with those of the base. Kinds
    // without that base pass an empty name and go straight to their own table.
    if (!zosName.empty()) {
        return zosName;
    }
    const char* name = own(field);
    // An id that neither table knows still gets a readable name: 99 gives "99".
    return name != nullptr ? std::string(name) : std::to_string(field);
}

} // namespace mainframe

CicsTransactionAttachment::CicsTransactionAttachment() noexcept
    : ZosTransactionAttachment(attachmenttype::CICS_TRANSACTION)
{
}

std::int32_t CicsTransactionAttachment::getType() const noexcept
{
    return attachmenttype::CICS_TRANSACTION;
}

std::string CicsTransactionAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName(ZosTransactionAttachment::getFieldName(field), field,
                                mainframe::cicsTransactionFieldName);
}

void CicsTransactionAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                         const AttachmentValue& value)
{
    // The base is asked first; what is left are the kind's own ids, which start at 5.
    if (setZosField(correlation, field, value)) {
        return;
    }
    // Text fields only choose their member in the switch and share the one setTextField call at
    // the end. Numbers and the client address are stored in place and return, so they never reach
    // that call with a null pointer.
    util::HashableString* text = nullptr;
    switch (field) {
    case 5:
        text = &m_sysId;
        break;
    case 6:
        m_taskId = mainframe::low32(value);
        return;
    case 7:
        // Stored without low32, because the unit of work is written as a 64-bit number; the task
        // id above is cut to 32 bits.
        m_unitOfWorkId = value.getInteger();
        return;
    case 8:
        text = &m_pathName;
        break;
    case 9:
        text = &m_userId;
        break;
    case 10:
        text = &m_ipAddr;
        break;
    case 11:
        // Adds to the container instead of replacing it, so setting this field twice can leave two
        // addresses.
        mainframe::addClientAddress(m_clientIp, value);
        return;
    case 12:
        text = &m_transactionClass;
        break;
    case 13:
        text = &m_serviceClass;
        break;
    case 14:
        text = &m_reportingServiceClass;
        break;
    case 15:
        text = &m_transactionGroupId;
        break;
    default:
        // This has to leave by exception: text is still null here and is dereferenced right after
        // the switch.
        throwInvalidFieldId(field);
    }
    setTextField(*this, correlation, field, *text, value.getString());
}

// Texts go through shown, and so does the client address once it has been formatted, so the log
// line carries no captured text in the clear. The address text m_ipAddr does not appear in it.
std::string CicsTransactionAttachment::toString() const
{
    return fmt::format(" Log(ZosTransactionAttachment=[{}], sysId={}, taskId={}, unitOfWorkId={}, "
                       "pathName={}, userId={}, transactionClass={}, serviceClass={}, "
                       "reportingServiceClass={}, transactionGroupId={}, clientIP={})",
                       ZosTransactionAttachment::toString(), shown(m_sysId), m_taskId,
                       m_unitOfWorkId, shown(m_pathName), shown(m_userId),
                       shown(m_transactionClass), shown(m_serviceClass),
                       shown(m_reportingServiceClass), shown(m_transactionGroupId),
                       shown(mainframe::clientIpText(m_clientIp)));
}

std::string CicsTransactionAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    std::string zos = ZosTransactionAttachment::toDetailString(field);
    // A base field always yields at least its name and quotes, so an empty result reliably means
    // that the id is not the base's.
    if (!zos.empty()) {
        return zos;
    }
    // Null for an unknown id. That does no harm as long as this switch handles only ids the name
    // table knows, since the default returns without using the name.
    const char* name = mainframe::cicsTransactionFieldName(field);
    switch (field) {
    case 5:
        return mainframe::detail(name, shown(m_sysId));
    case 6:
        return mainframe::detail(name, std::to_string(m_taskId));
    case 7:
        return mainframe::detail(name, std::to_string(m_unitOfWorkId));
    case 8:
        return mainframe::detail(name, shown(m_pathName));
    case 9:
        return mainframe::detail(name, shown(m_userId));
    case 10:
        // The address text field is no longer read; the container (11) replaced it.
        return mainframe::detail(name, "DEPRECATED");
    case 11:
        return mainframe::detail(name, shown(mainframe::clientIpText(m_clientIp)));
    case 12:
        return mainframe::detail(name, shown(m_transactionClass));
    case 13:
        return mainframe::detail(name, shown(m_serviceClass));
    case 14:
        return mainframe::detail(name, shown(m_reportingServiceClass));
    case 15:
        return mainframe::detail(name, shown(m_transactionGroupId));
    default:
        return {};
    }
}

// Extends the base's sum with the CICS fields; m_ipAddr takes no part in it. The client address
// enters as its formatted text, so the port and the order of the addresses count, and a container
// without addresses still adds the hash of its text.
std::uint64_t CicsTransactionAttachment::getAggregationHash(const Correlation& correlation) const
{
    using mainframe::hashOf;
    return ZosTransactionAttachment::getAggregationHash(correlation) + hashOf(m_sysId) +
           hashOf(m_pathName) + hashOf(m_userId) + hashOf(m_transactionClass) +
           hashOf(m_serviceClass) + hashOf(m_reportingServiceClass) +
           hashOf(m_transactionGroupId) +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(m_taskId)) +
           static_cast<std::uint64_t>(m_unitOfWorkId) +
           hashOf(mainframe::clientIpText(m_clientIp));
}

// Opens the message, lets the base fill the nested z/OS part, adds the CICS fields that are still
// unsent and finally drops the values unless this is the final write. The message is opened on
// each call, even if the flags leave little to put in it.
void CicsTransactionAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    using mainframe::writeNumberOnce;
    using mainframe::writeTextOnce;
    {
        auto message = context.nodeEncoder->startCicsTransactionAttachment();
        {
            // The extra block ends the nested encoder before the next field of the outer message
            // is written. Fields of the two messages must not interleave, so keep the block when
            // adding fields.
            auto zos = message.startZosTransaction();
            writeZosFields(zos);
        }
        writeTextOnce(m_sysIdSent, m_sysId, [&](const auto& v) { message.writeSysId(v); });
        // A task id of 0 is taken as not given and is not written; the same holds for the unit of
        // work.
        writeNumberOnce(m_taskIdSent, m_taskId, [&](std::int32_t v) { message.writeTaskId(v); });
        writeNumberOnce(m_unitOfWorkIdSent, m_unitOfWorkId,
                        [&](std::int64_t v) { message.writeUnitOfWorkId(v); });
        // The path and the user are offered every time; empty ones write nothing and stay
        // unsent.
        if (!m_pathNameSent) {
            message.writePathName(m_pathName);
            m_pathNameSent = hasValue(m_pathName);
        }
        if (!m_userIdSent) {
            message.writeUserId(m_userId);
            m_userIdSent = hasValue(m_userId);
        }
        writeTextOnce(m_ipAddrSent, m_ipAddr, [&](const auto& v) { message.writeIpAddr(v); });
        writeTextOnce(m_transactionClassSent, m_transactionClass,
                      [&](const auto& v) { message.writeTransactionClass(v); });
        // The service class and the reporting class go out under the encoder's Wlm names, although
        // the members and log texts do without that prefix.
        writeTextOnce(m_serviceClassSent, m_serviceClass,
                      [&](const auto& v) { message.writeWlmServiceClass(v); });
        writeTextOnce(m_reportingServiceClassSent, m_reportingServiceClass,
                      [&](const auto& v) { message.writeWlmReportingServiceClass(v); });
        writeTextOnce(m_transactionGroupIdSent, m_transactionGroupId,
                      [&](const auto& v) { message.writeTransactionGroupId(v); });
        // The container goes out once and as a whole. An address that joins after this write stays
        // in memory only, while a container that has nothing to send yet is tried again next time.
        if (!m_clientIpSent && mainframe::worthWriting(m_clientIp)) {
            auto container = message.startClientIP();
            protostream::encodeIpContainer(container, m_clientIp);
            m_clientIpSent = true;
        }
    }
    // The encoder's block has closed by now, so clearing cannot touch a member it is still working
    // with. In the final write the values stay, and log texts built afterwards still show them.
    if (!context.final) {
        clearTransactionFields();
    }
}

// Must cover each field the kind adds to the base: one that is forgotten keeps its old value after
// a write that is not final and still counts in later hashes and log texts.
void CicsTransactionAttachment::clearTransactionFields()
{
    ZosTransactionAttachment::clearTransactionFields();
    m_taskId = 0;
    m_unitOfWorkId = 0;
    m_sysId.clear();
    m_pathName.clear();
    m_userId.clear();
    m_ipAddr.clear();
    // A new container drops the addresses and the port in one step.
    m_clientIp = util::IpContainer();
    m_transactionClass.clear();
    m_serviceClass.clear();
    m_reportingServiceClass.clear();
    m_transactionGroupId.clear();
}

// ---- IMS Connect ----------------------------------------------------------------------------

ImsConnectAttachment::ImsConnectAttachment() noexcept
    : ZosTransactionAttachment(attachmenttype::IMS_CONNECT)
{
}

std::int32_t ImsConnectAttachment::getType() const noexcept
{
    return attachmenttype::IMS_CONNECT;
}

namespace mainframe {
// The ids from 5 up are reused by each kind with its own meaning: 5 is the user here but the
// system id for CICS. An id therefore says nothing without the attachment type.
const char* imsConnectFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 5:
        return "IMS_CONNECT_FIELD_USERID";
    case 6:
        return "IMS_CONNECT_FIELD_CLIENTIP";
    case 7:
        return "IMS_CONNECT_FIELD_PORTNO";
    default:
        return nullptr;
    }
}
} // namespace mainframe

std::string ImsConnectAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName(ZosTransactionAttachment::getFieldName(field), field,
                                mainframe::imsConnectFieldName);
}

void ImsConnectAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    if (setZosField(correlation, field, value)) {
        return;
    }
    switch (field) {
    case 5:
        setTextField(*this, correlation, field, m_userId, value.getString());
        return;
    case 6:
        // As for CICS, a repeated value adds its first address to those already held.
        mainframe::addClientAddress(m_clientIp, value);
        return;
    case 7:
        // A given 4294967295 ends as -1 after low32 and is then treated as a port that was not
        // set.
        m_serverPortNo = mainframe::low32(value);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

// The port is labelled portNo in this text, but it is the server port of field 7, not the port
// inside the client container, which is part of clientIP.
std::string ImsConnectAttachment::toString() const
{
    return fmt::format(" Log(ZosTransactionAttachment=[{}], userId={}, portNo={}, clientIP={})",
                       ZosTransactionAttachment::toString(), shown(m_userId), m_serverPortNo,
                       shown(mainframe::clientIpText(m_clientIp)));
}

std::string ImsConnectAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    std::string zos = ZosTransactionAttachment::toDetailString(field);
    if (!zos.empty()) {
        return zos;
    }
    const char* name = mainframe::imsConnectFieldName(field);
    switch (field) {
    case 5:
        return mainframe::detail(name, shown(m_userId));
    case 6:
        return mainframe::detail(name, shown(mainframe::clientIpText(m_clientIp)));
    case 7:
        return mainframe::detail(name, std::to_string(m_serverPortNo));
    default:
        return {};
    }
}

// An unset port of -1 is widened with its sign and lowers the sum by 1; going through an unsigned
// 32-bit value would add 4294967295 instead and change the hash.
std::uint64_t ImsConnectAttachment::getAggregationHash(const Correlation& correlation) const
{
    return ZosTransactionAttachment::getAggregationHash(correlation) +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(m_serverPortNo)) +
           mainframe::hashOf(mainframe::clientIpText(m_clientIp)) + mainframe::hashOf(m_userId);
}

// Follows the same steps as the CICS kind: nested z/OS part, own unsent fields, then the clearing
// unless the write is final.
void ImsConnectAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startImsConnectAttachment();
        {
            auto zos = message.startZosTransaction();
            writeZosFields(zos);
        }
        mainframe::writeTextOnce(m_userIdSent, m_userId,
                                 [&](const auto& v) { message.writeUserId(v); });
        // Opened only when there is something to encode, so an empty container leaves no empty
        // field in the message and the flag stays false for a later try.
        if (!m_clientIpSent && mainframe::worthWriting(m_clientIp)) {
            auto container = message.startClientIP();
            protostream::encodeIpContainer(container, m_clientIp);
            m_clientIpSent = true;
        }
        // writeNumberOnce would not do here, because it skips 0, while this field uses -1 for "not
        // set" and can send 0.
        if (!m_serverPortNoSent && m_serverPortNo != -1) {
            message.writeServerPortNo(m_serverPortNo);
            m_serverPortNoSent = true;
        }
    }
    if (!context.final) {
        clearTransactionFields();
    }
}

void ImsConnectAttachment::clearTransactionFields()
{
    ZosTransactionAttachment::clearTransactionFields();
    m_userId.clear();
    m_clientIp = util::IpContainer();
    // Back to -1, not 0: the write above treats 0 as a real port and would send it if the field
    // were still unsent.
    m_serverPortNo = -1;
}

// ---- IMS transaction ------------------------------------------------------------------------

ImsTransactionAttachment::ImsTransactionAttachment() noexcept
    : ZosTransactionAttachment(attachmenttype::IMS_TRANSACTION)
{
}

std::int32_t ImsTransactionAttachment::getType() const noexcept
{
    return attachmenttype::IMS_TRANSACTION;
}

namespace mainframe {
// Has to stay in step with the switches in setField and toDetailString, which use the same literal
// ids.
const char* imsTransactionFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 5:
        return "IMS_TRANSACTION_FIELD_UNIT_OF_WORK_ID";
    case 6:
        return "IMS_TRANSACTION_FIELD_TERMINAL_ID";
    case 7:
        return "IMS_TRANSACTION_FIELD_USER_ID";
    case 8:
        return "IMS_TRANSACTION_FIELD_MESSAGE_LENGTH";
    case 9:
        return "IMS_TRANSACTION_FIELD_MESSAGE_SEGMENT_COUNT";
    default:
        return nullptr;
    }
}
} // namespace mainframe

std::string ImsTransactionAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName(ZosTransactionAttachment::getFieldName(field), field,
                                mainframe::imsTransactionFieldName);
}

void ImsTransactionAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                        const AttachmentValue& value)
{
    if (setZosField(correlation, field, value)) {
        return;
    }
    switch (field) {
    case 5:
        // The unit of work is a text for IMS, whereas the CICS kind keeps it as a 64-bit number.
        setTextField(*this, correlation, field, m_unitOfWorkId, value.getString());
        return;
    case 6:
        setTextField(*this, correlation, field, m_terminalId, value.getString());
        return;
    case 7:
        setTextField(*this, correlation, field, m_userId, value.getString());
        return;
    case 8:
        // The length and the segment count below keep 32 bits; 0 cannot be told from a value that
        // was never set when they are written.
        m_messageLength = mainframe::low32(value);
        return;
    case 9:
        m_messageSegmentCount = mainframe::low32(value);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

// Field 6 shows up here as terminalName, the name the encoder uses too, while its field name says
// TERMINAL_ID.
std::string ImsTransactionAttachment::toString() const
{
    return fmt::format(" Log(ZosTransactionAttachment=[{}], unitOfWorkId={}, terminalName={}, "
                       "userId={}, messageLength={}, messageSegmentCount={})",
                       ZosTransactionAttachment::toString(), shown(m_unitOfWorkId),
                       shown(m_terminalId), shown(m_userId), m_messageLength,
                       m_messageSegmentCount);
}

std::string ImsTransactionAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    std::string zos = ZosTransactionAttachment::toDetailString(field);
    if (!zos.empty()) {
        return zos;
    }
    const char* name = mainframe::imsTransactionFieldName(field);
    switch (field) {
    case 5:
        return mainframe::detail(name, shown(m_unitOfWorkId));
    case 6:
        return mainframe::detail(name, shown(m_terminalId));
    case 7:
        return mainframe::detail(name, shown(m_userId));
    case 8:
        return mainframe::detail(name, std::to_string(m_messageLength));
    case 9:
        return mainframe::detail(name, std::to_string(m_messageSegmentCount));
    default:
        return {};
    }
}

// The numbers join the sum directly and the texts by their hashes: a message length of 100 with 2
// segments adds 102 to the total.
std::uint64_t ImsTransactionAttachment::getAggregationHash(const Correlation& correlation) const
{
    using mainframe::hashOf;
    return ZosTransactionAttachment::getAggregationHash(correlation) +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(m_messageLength)) +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(m_messageSegmentCount)) +
           hashOf(m_unitOfWorkId) + hashOf(m_terminalId) + hashOf(m_userId);
}

// Each field goes out at most once over all writes, because its flag outlives the clearing at the
// end. A length of 0 in the first write and 80 in the second sends only the 80.
void ImsTransactionAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    using mainframe::writeNumberOnce;
    using mainframe::writeTextOnce;
    {
        auto message = context.nodeEncoder->startImsTransactionAttachment();
        {
            // The block closes the nested message before the kind's own fields follow.
            auto zos = message.startZosTransaction();
            writeZosFields(zos);
        }
        writeTextOnce(m_unitOfWorkIdSent, m_unitOfWorkId,
                      [&](const auto& v) { message.writeUnitOfWorkId(v); });
        writeTextOnce(m_terminalIdSent, m_terminalId,
                      [&](const auto& v) { message.writeTerminalName(v); });
        writeTextOnce(m_userIdSent, m_userId, [&](const auto& v) { message.writeUserId(v); });
        writeNumberOnce(m_messageLengthSent, m_messageLength,
                        [&](std::int32_t v) { message.writeMessageLength(v); });
        writeNumberOnce(m_messageSegmentCountSent, m_messageSegmentCount,
                        [&](std::int32_t v) { message.writeMessageSegmentCount(v); });
    }
    if (!context.final) {
        clearTransactionFields();
    }
}

// Sets the numbers to 0, the value writeNumberOnce skips, so a cleared field that was never sent
// is not written by accident.
void ImsTransactionAttachment::clearTransactionFields()
{
    ZosTransactionAttachment::clearTransactionFields();
    m_unitOfWorkId.clear();
    m_terminalId.clear();
    m_userId.clear();
    m_messageLength = 0;
    m_messageSegmentCount = 0;
}

// ---- IMS transaction execution --------------------------------------------------------------

ImsTransactionExecutionAttachment::ImsTransactionExecutionAttachment() noexcept
    : ZosTransactionAttachment(attachmenttype::IMS_TRANSACTION_EXECUTION)
{
}

std::int32_t ImsTransactionExecutionAttachment::getType() const noexcept
{
    return attachmenttype::IMS_TRANSACTION_EXECUTION;
}

namespace mainframe {
// Here the unit of work has id 6, not 5 as in the IMS transaction kind; the two tables are not
// interchangeable.
const char* imsExecutionFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 5:
        return "IMS_TRANSACTION_EXEC_FIELD_PSB_NAME";
    case 6:
        return "IMS_TRANSACTION_EXEC_FIELD_UNIT_OF_WORK_ID";
    case 7:
        return "IMS_TRANSACTION_EXEC_FIELD_SCHEDULE_COUNT";
    case 8:
        return "IMS_TRANSACTION_EXEC_FIELD_COMMIT_COUNT";
    case 9:
        return "IMS_TRANSACTION_EXEC_FIELD_EXECUTION_CLASS";
    case 10:
        return "IMS_TRANSACTION_EXEC_FIELD_CURRENT_PRIORITY";
    default:
        return nullptr;
    }
}
} // namespace mainframe

std::string ImsTransactionExecutionAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName(ZosTransactionAttachment::getFieldName(field), field,
                                mainframe::imsExecutionFieldName);
}

void ImsTransactionExecutionAttachment::setField(Correlation& correlation,
                                                 ATTACHMENT_FIELD_ID field,
                                                 const AttachmentValue& value)
{
    if (setZosField(correlation, field, value)) {
        return;
    }
    // The two texts go through setTextField, which also gets the correlation and the field id; the
    // four counters and classes are simply replaced by the low 32 bits of the value.
    switch (field) {
    case 5:
        setTextField(*this, correlation, field, m_psbName, value.getString());
        return;
    case 6:
        setTextField(*this, correlation, field, m_unitOfWorkId, value.getString());
        return;
    case 7:
        m_scheduleCount = mainframe::low32(value);
        return;
    case 8:
        m_commitCount = mainframe::low32(value);
        return;
    case 9:
        m_executionClass = mainframe::low32(value);
        return;
    case 10:
        m_currentPriority = mainframe::low32(value);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

std::string ImsTransactionExecutionAttachment::toString() const
{
    return fmt::format(" Log(ZosTransactionAttachment=[{}], psbName={}, unitOfWorkId={}, "
                       "scheduleCount={}, commitCount={}, executionClass={}, currentPriority={})",
                       ZosTransactionAttachment::toString(), shown(m_psbName),
                       shown(m_unitOfWorkId), m_scheduleCount, m_commitCount, m_executionClass,
                       m_currentPriority);
}

std::string ImsTransactionExecutionAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    std::string zos = ZosTransactionAttachment::toDetailString(field);
    if (!zos.empty()) {
        return zos;
    }
    // Null for an unknown id, which the default below never uses.
    const char* name = mainframe::imsExecutionFieldName(field);
    switch (field) {
    case 5:
        return mainframe::detail(name, shown(m_psbName));
    case 6:
        return mainframe::detail(name, shown(m_unitOfWorkId));
    case 7:
        return mainframe::detail(name, std::to_string(m_scheduleCount));
    case 8:
        return mainframe::detail(name, std::to_string(m_commitCount));
    case 9:
        return mainframe::detail(name, std::to_string(m_executionClass));
    case 10:
        return mainframe::detail(name, std::to_string(m_currentPriority));
    default:
        return {};
    }
}

std::uint64_t
ImsTransactionExecutionAttachment::getAggregationHash(const Correlation& correlation) const
{
    // Widens with the sign, as the other kinds do by hand: a priority of -1 lowers the sum by 1.
    const auto widen = [](std::int32_t v) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    };
    return ZosTransactionAttachment::getAggregationHash(correlation) + widen(m_scheduleCount) +
           widen(m_commitCount) + widen(m_executionClass) + widen(m_currentPriority) +
           mainframe::hashOf(m_psbName) + mainframe::hashOf(m_unitOfWorkId);
}

// Like the other z/OS kinds, sends only what is still unsent and clears the values unless the
// write is final. The commit count is the one field of its own that does not go through a helper.
void ImsTransactionExecutionAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    using mainframe::writeNumberOnce;
    using mainframe::writeTextOnce;
    {
        auto message = context.nodeEncoder->startImsTransactionExecutionAttachment();
        {
            auto zos = message.startZosTransaction();
            writeZosFields(zos);
        }
        writeTextOnce(m_psbNameSent, m_psbName, [&](const auto& v) { message.writePsbName(v); });
        writeTextOnce(m_unitOfWorkIdSent, m_unitOfWorkId,
                      [&](const auto& v) { message.writeUnitOfWorkId(v); });
        writeNumberOnce(m_scheduleCountSent, m_scheduleCount,
                        [&](std::int32_t v) { message.writeScheduleCount(v); });
        // The commit count is passed to the encoder even when it is 0, and the flag is set only
        // for another value. With 0 at the first write and 3 at the second, the encoder gets 0,
        // then 3, and nothing after that.
        if (!m_commitCountSent) {
            message.writeCommitCount(m_commitCount);
            m_commitCountSent = m_commitCount != 0;
        }
        writeNumberOnce(m_executionClassSent, m_executionClass,
                        [&](std::int32_t v) { message.writeExecutionClass(v); });
        writeNumberOnce(m_currentPrioritySent, m_currentPriority,
                        [&](std::int32_t v) { message.writeCurrentPriority(v); });
    }
    if (!context.final) {
        clearTransactionFields();
    }
}

// The sent flags stay, so only fields that have not gone out yet can be filled again for a later
// write.
void ImsTransactionExecutionAttachment::clearTransactionFields()
{
    ZosTransactionAttachment::clearTransactionFields();
    m_psbName.clear();
    m_unitOfWorkId.clear();
    m_scheduleCount = 0;
    m_commitCount = 0;
    m_executionClass = 0;
    m_currentPriority = 0;
}

// ---- CICS file ------------------------------------------------------------------------------

CicsFileAttachment::CicsFileAttachment() noexcept : Attachment(attachmenttype::CICS_FILE) {}

std::int32_t CicsFileAttachment::getType() const noexcept
{
    return attachmenttype::CICS_FILE;
}

namespace mainframe {
// This kind has no z/OS base, so its ids start at 1 and could not share a table with the
// transaction kinds.
const char* cicsFileFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 1:
        return "CICS_FILE_FILE_NAME";
    case 2:
        return "CICS_FILE_OWNING_REGION";
    case 3:
        return "CICS_FILE_IS_LOCAL";
    default:
        return nullptr;
    }
}
} // namespace mainframe

std::string CicsFileAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    // The empty first argument stands for the missing base name and sends the lookup straight to
    // the kind's table.
    return mainframe::fieldName({}, field, mainframe::cicsFileFieldName);
}

void CicsFileAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                  const AttachmentValue& value)
{
    switch (field) {
    case 1:
        setTextField(*this, correlation, field, m_fileName, value.getString());
        return;
    case 2:
        setTextField(*this, correlation, field, m_owningRegionName, value.getString());
        return;
    case 3:
        // Any nonzero integer means local, not just 1.
        m_isLocal = value.getInteger() != 0;
        return;
    default:
        throwInvalidFieldId(field);
    }
}

std::string CicsFileAttachment::toString() const
{
    return fmt::format(" Log(CicsFileAttachment, fileName={}, owningRegionName={}, isLocal={})",
                       shown(m_fileName), shown(m_owningRegionName), m_isLocal);
}

std::string CicsFileAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    const char* name = mainframe::cicsFileFieldName(field);
    switch (field) {
    case 1:
        return mainframe::detail(name, shown(m_fileName));
    case 2:
        return mainframe::detail(name, shown(m_owningRegionName));
    case 3:
        // Written as the number setField takes, while toString lets fmt print the flag as true or
        // false.
        return mainframe::detail(name, m_isLocal ? "1" : "0");
    default:
        return {};
    }
}

// Local ownership adds 1, so two records that differ only in it have hashes that are one apart.
std::uint64_t CicsFileAttachment::getAggregationHash(const Correlation&) const
{
    return mainframe::hashOf(m_fileName) + mainframe::hashOf(m_owningRegionName) +
           (m_isLocal ? 1U : 0U);
}

// There are no sent flags: the fields are passed to the encoder on each write, and the clearing
// afterwards is what keeps the names from being repeated.
void CicsFileAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startCicsFileAttachment();
        message.writeFileName(m_fileName);
        message.writeOwningRegionName(m_owningRegionName);
        message.writeLocallyOwned(m_isLocal);
    }
    if (!context.final) {
        m_fileName.clear();
        m_owningRegionName.clear();
        // The flag goes back to true, not false. A later write therefore reports the file as local
        // unless field 3 is set to 0 in between.
        m_isLocal = true;
    }
}

// ---- DL/I database --------------------------------------------------------------------------

DLIDatabaseAttachment::DLIDatabaseAttachment() noexcept : Attachment(attachmenttype::DLI_DATABASE)
{
}

std::int32_t DLIDatabaseAttachment::getType() const noexcept
{
    return attachmenttype::DLI_DATABASE;
}

namespace mainframe {
// Has to name each id that member() maps, since toDetailString passes the name on as soon as
// member() finds a text.
const char* dliFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case DLIDatabaseAttachment::PCB:
        return "DLI_DATABASE_PCB";
    case DLIDatabaseAttachment::SEGMENT_LEVEL:
        return "DLI_DATABASE_SEGMENT_LEVEL";
    case DLIDatabaseAttachment::SEGMENT_NAME:
        return "DLI_DATABASE_SEGMENT_NAME";
    case DLIDatabaseAttachment::PROCOPT:
        return "DLI_DATABASE_PROCOPT";
    case DLIDatabaseAttachment::DB_OR_LTERM_NAME:
        return "DLI_DATABASE_DBORLTERM_NAME";
    case DLIDatabaseAttachment::STATUS_CODE:
        return "DLI_DATABASE_STATUS_CODE";
    case DLIDatabaseAttachment::PCB_TYPE:
        return "DLI_DATABASE_PCBTYPE";
    default:
        return nullptr;
    }
}
} // namespace mainframe

util::HashableString* DLIDatabaseAttachment::member(ATTACHMENT_FIELD_ID field) noexcept
{
    // std::as_const selects the const overload below; without it the call would resolve to this
    // function again and never end. Casting the const away is allowed because *this is not const
    // here.
    return const_cast<util::HashableString*>(std::as_const(*this).member(field));
}

// The one mapping from field id to text, used for setting and for showing. Null means that the id
// is unknown; setField turns that into an exception and toDetailString into an empty text.
const util::HashableString* DLIDatabaseAttachment::member(ATTACHMENT_FIELD_ID field) const noexcept
{
    switch (field) {
    case PCB:
        return &m_pcb;
    case SEGMENT_LEVEL:
        return &m_segmentLevel;
    case SEGMENT_NAME:
        return &m_segmentName;
    case PROCOPT:
        return &m_procopt;
    case DB_OR_LTERM_NAME:
        return &m_dbOrLTERMName;
    case STATUS_CODE:
        return &m_statusCode;
    case PCB_TYPE:
        return &m_pcbType;
    default:
        return nullptr;
    }
}

std::string DLIDatabaseAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName({}, field, mainframe::dliFieldName);
}

void DLIDatabaseAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                     const AttachmentValue& value)
{
    util::HashableString* text = member(field);
    // The exception must leave the function here, because the pointer is dereferenced right below.
    if (text == nullptr) {
        throwInvalidFieldId(field);
    }
    setTextField(*this, correlation, field, *text, value.getString());
}

std::string DLIDatabaseAttachment::toString() const
{
    return fmt::format(" Log(pcb={}, segmentName={}, segmentLevel={}, procopt={}, "
                       "dbOrLTERMName={}, statusCode={}, pcbType={})",
                       shown(m_pcb), shown(m_segmentName), shown(m_segmentLevel), shown(m_procopt),
                       shown(m_dbOrLTERMName), shown(m_statusCode), shown(m_pcbType));
}

std::string DLIDatabaseAttachment::toDetailString(ATTACHMENT_FIELD_ID field) const
{
    const util::HashableString* text = member(field);
    // The name is looked up only once the id is known to be valid, so detail never gets a null
    // name.
    return text == nullptr ? std::string()
                           : mainframe::detail(mainframe::dliFieldName(field), shown(*text));
}

// Sums the same seven texts that are written and cleared below. A new text field has to be added
// in all of these places, as well as to member() and the name table.
std::uint64_t DLIDatabaseAttachment::getAggregationHash(const Correlation&) const
{
    using mainframe::hashOf;
    return hashOf(m_pcb) + hashOf(m_segmentName) + hashOf(m_segmentLevel) + hashOf(m_procopt) +
           hashOf(m_dbOrLTERMName) + hashOf(m_statusCode) + hashOf(m_pcbType);
}

// Passes each text to the encoder on each write, set or not. Nothing records what has been sent,
// so a text is repeated unless it is cleared after the write.
void DLIDatabaseAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startDliDatabaseAttachment();
        message.writePcb(m_pcb);
        message.writeSegmentName(m_segmentName);
        message.writeSegmentLevel(m_segmentLevel);
        message.writeProcopt(m_procopt);
        message.writeDbOrLTERMName(m_dbOrLTERMName);
        message.writeStatusCode(m_statusCode);
        message.writePcbType(m_pcbType);
    }
    // After the final write the texts stay, so the hash and the log text still describe the call.
    if (!context.final) {
        for (util::HashableString* text : {&m_pcb, &m_segmentName, &m_segmentLevel, &m_procopt,
                                           &m_dbOrLTERMName, &m_statusCode, &m_pcbType}) {
            text->clear();
        }
    }
}

// ---- CTG request ----------------------------------------------------------------------------

CtgRequestAttachment::CtgRequestAttachment() noexcept : HostnameResolvableAttachment(attachmenttype::CTG_REQUEST)
{
    // Tells the base which field ids hold the host and the port. The gateway URL serves as the
    // host, and no field of this kind carries a port.
    setHostnameFields(GATEWAY_URL, NO_FIELD);
}

std::int32_t CtgRequestAttachment::getType() const noexcept
{
    return attachmenttype::CTG_REQUEST;
}

namespace mainframe {
// The ids of this kind start at 0, so 0 is a real field here (server side) and not a mark for
// "none".
const char* ctgRequestFieldName(ATTACHMENT_FIELD_ID field) noexcept
{
    switch (field) {
    case 0:
        return "CTG_REQUEST_IS_SERVER_SIDE_ID";
    case 1:
        return "CTG_REQUEST_REQUEST_TYPE_ID";
    case 2:
        return "CTG_REQUEST_FLOW_TYPE_ID";
    case 3:
        return "CTG_REQUEST_GATEWAY_URL_ID";
    case 4:
        return "CTG_REQUEST_CALL_TYPE_ID";
    case 5:
        return "CTG_REQUEST_COMMAREA_LENGTH_ID";
    case 6:
        return "CTG_REQUEST_EXTEND_MODE_ID";
    case 7:
        return "CTG_REQUEST_OBJECT_NAME_ID";
    case 8:
        return "CTG_REQUEST_PROGRAM_ID";
    case 9:
        return "CTG_REQUEST_SERVER_ID";
    case 10:
        return "CTG_REQUEST_TERM_ID_ID";
    case 11:
        return "CTG_REQUEST_TRANS_ID_ID";
    case 12:
        return "CTG_REQUEST_USER_ID_ID";
    default:
        return nullptr;
    }
}

/// The service-detection-semantics version as the request kinds send it: 1 and 2 as they are,
/// any other version but 0 as -1.
std::int32_t sdsVersionOnWire(std::int32_t version, bool knowsTwo) noexcept
{
    // Version 2 stays 2 for a kind that knows it and becomes -1 for one that does not; version 3
    // becomes -1 for both. The callers test for 0 first, because 0 would also come out as -1
    // instead of being left out.
    if (version == 1 || (knowsTwo && version == 2)) {
        return version;
    }
    return -1;
}
} // namespace mainframe

std::string CtgRequestAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return mainframe::fieldName({}, field, mainframe::ctgRequestFieldName);
}

void CtgRequestAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    // Text fields pick their member and meet at the setTextField call below; the other cases store
    // their value and return before it.
    util::HashableString* text = nullptr;
    switch (field) {
    case 0:
        m_isServerSide = value.getInteger() != 0;
        return;
    case 1:
        text = &m_requestType;
        break;
    case 2:
        m_flowType = mainframe::low32(value);
        return;
    case GATEWAY_URL:
        // The URL goes straight into the base's host member, not through setTextField, and the
        // write below sends it from there as the gateway URL.
        m_hostname = value.getString();
        return;
    case 4:
        m_callType = mainframe::low32(value);
        return;
    case 5:
        m_commareaLength = mainframe::low32(value);
        return;
    case 6:
        m_extendMode = mainframe::low32(value);
        return;
    case 7:
        text = &m_objectName;
        break;
    case 8:
        text = &m_program;
        break;
    case 9:
        text = &m_server;
        break;
    case 10:
        text = &m_termId;
        break;
    case 11:
        text = &m_transId;
        break;
    case 12:
        text = &m_userId;
        break;
    default:
        // Has to throw, because text is still null and is dereferenced next.
        throwInvalidFieldId(field);
    }
    setTextField(*this, correlation, field, *text, value.getString());
}

std::string CtgRequestAttachment::toString() const
{
    return fmt::format("isServerSide={}, requestType={}, flowType={}, gatewayUrl={}, callType={}, "
                       "commareaLength={}, extendMode={}, objectName={}, program={}, server={}, "
                       "termId={}, transId={}, userId={}",
                       m_isServerSide, shown(m_requestType), m_flowType, shown(m_hostname),
                       m_callType, m_commareaLength, m_extendMode, shown(m_objectName),
                       shown(m_program), shown(m_server), shown(m_termId), shown(m_transId),
                       shown(m_userId));
}

// Mixes three ways of avoiding repeats: numbers fall back to -1 as they are written, texts are
// cleared after a write that is not final, and the base decides when the resolved addresses go
// out. The server-side flag has none of these and is part of each write.
void CtgRequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    using mainframe::writeAndUnset;
    {
        auto message = context.nodeEncoder->startCtgRequestAttachment();
        // The version goes out only while m_unsent holds. The write ends that state either way,
        // including when the version is 0 and nothing was sent for it.
        if (m_unsent && version() != 0) {
            message.writeServiceDetectionSemanticsVersion(
                static_cast<mainframe::attachment::CTG_REQUEST_ATTACHMENT_SDS_VERSION>(
                    mainframe::sdsVersionOnWire(version(), true)));
        }
        m_unsent = false;
        message.writeIsServerSide(m_isServerSide);
        // The reset happens in the final write too, so log texts built after any write show -1 for
        // these four numbers.
        writeAndUnset(m_flowType, [&](std::int32_t v) { message.writeFlowType(v); });
        writeAndUnset(m_callType, [&](std::int32_t v) { message.writeCallType(v); });
        writeAndUnset(m_commareaLength, [&](std::int32_t v) { message.writeCommareaLength(v); });
        writeAndUnset(m_extendMode, [&](std::int32_t v) { message.writeExtendMode(v); });
        message.writeRequestType(m_requestType);
        message.writeGatewayUrl(m_hostname);
        message.writeObjectName(m_objectName);
        message.writeProgram(m_program);
        message.writeServer(m_server);
        message.writeTermId(m_termId);
        message.writeTransId(m_transId);
        message.writeUserId(m_userId);
        // The encoder is started through the lambda only when the base decides that it is the
        // container's turn. Calling startHostIpContainer up front would open the field in writes
        // that have no resolution to send.
        writeIpContainer(context, [&] { return message.startHostIpContainer(); });
    }
    if (!context.final) {
        // The host text is dropped along with the others, but the base's resolution and port are
        // not touched, so a later write can still deliver addresses that were not ready this time.
        for (util::HashableString* text : {&m_requestType, &m_objectName, &m_program, &m_server,
                                           &m_termId, &m_transId, &m_userId, &m_hostname}) {
            text->clear();
        }
    }
}

// ---- CTG response ---------------------------------------------------------------------------

CtgResponseAttachment::CtgResponseAttachment() noexcept : Attachment(attachmenttype::CTG_RESPONSE)
{
}

std::int32_t CtgResponseAttachment::getType() const noexcept
{
    return attachmenttype::CTG_RESPONSE;
}

std::string CtgResponseAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case 0:
        return "CTG_RESPONSE_IS_SERVER_SIDE_ID";
    case 1:
        // The receiver knows the request type under the request kind's name.
        return "CTG_REQUEST_REQUEST_TYPE_ID";
    case 2:
        return "CTG_RESPONSE_RC_ID";
    default:
        return std::to_string(field);
    }
}

// Field 1 is the only text; the flag and the return code are stored directly, and the latter is
// cut to its low 32 bits.
void CtgResponseAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                     const AttachmentValue& value)
{
    switch (field) {
    case 0:
        m_isServerSide = value.getInteger() != 0;
        return;
    case 1:
        setTextField(*this, correlation, field, m_requestType, value.getString());
        return;
    case 2:
        m_rc = mainframe::low32(value);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

std::string CtgResponseAttachment::toString() const
{
    return fmt::format("isServerSide={}, requestType={}, rc={}", m_isServerSide,
                       shown(m_requestType), m_rc);
}

void CtgResponseAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startCtgResponseAttachment();
        message.writeIsServerSide(m_isServerSide);
        // A return code of 0 is sent, since only -1 counts as not set; a code that really is -1 is
        // therefore not written.
        mainframe::writeAndUnset(m_rc, [&](std::int32_t v) { message.writeRc(v); });
        message.writeRequestType(m_requestType);
    }
    // Cleared after the final write as well, without a look at context.final, so a log text built
    // after any write no longer shows the request type.
    m_requestType.clear();
}

// ---- IMS transaction request ----------------------------------------------------------------

ImsTransactionRequestAttachment::ImsTransactionRequestAttachment() noexcept
    : HostnameResolvableAttachment(attachmenttype::IMS_TRANSACTION_REQUEST)
{
    // Fields 2 and 3 are the host and the port; the numbers must match the cases in setField
    // below.
    setHostnameFields(2, 3);
}

std::int32_t ImsTransactionRequestAttachment::getType() const noexcept
{
    return attachmenttype::IMS_TRANSACTION_REQUEST;
}

// Needs no null result or shared helper: there is no base table to ask first, so an unknown id
// turns into its decimal text right here.
std::string ImsTransactionRequestAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case 1:
        return "IMS_TRANSACTION_REQUEST_FIELD_DATASTORENAME";
    case 2:
        return "IMS_TRANSACTION_REQUEST_FIELD_HOSTNAME";
    case 3:
        return "IMS_TRANSACTION_REQUEST_FIELD_PORTNO";
    case 4:
        return "IMS_TRANSACTION_REQUEST_FIELD_INTERACTION_VERB";
    case 5:
        return "IMS_TRANSACTION_REQUEST_FIELD_COMMIT_MODE";
    case 6:
        return "IMS_TRANSACTION_REQUEST_FIELD_SYNC_LEVEL";
    default:
        return std::to_string(field);
    }
}

void ImsTransactionRequestAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                               const AttachmentValue& value)
{
    switch (field) {
    case 1: {
        // The text is fetched before the optional is filled, so if getString failed, the optional
        // would stay as it was.
        const util::HashableString& name = value.getString();
        // The optional tells a data store name that was never given from an empty one. It is
        // created on first use, because setTextField needs an existing text to work on.
        if (!m_datastoreName) {
            m_datastoreName.emplace();
        }
        setTextField(*this, correlation, field, *m_datastoreName, name);
        return;
    }
    case 2:
        m_hostname = value.getString();
        return;
    case 3:
        // The port goes into the base's member, which also plays a part in deciding when the
        // resolution can be written before the final write.
        m_portNo = mainframe::low32(value);
        return;
    case 4:
        m_interactionVerb = mainframe::low32(value);
        return;
    case 5:
        m_commitMode = mainframe::low32(value);
        return;
    case 6:
        m_syncLevel = mainframe::low32(value);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

// A data store name that was never given is shown like an empty text, so the log does not tell the
// two apart.
std::string ImsTransactionRequestAttachment::toString() const
{
    return fmt::format(" ImsTransactionRequestAttachment(datastoreName={}, hostname={}, portno={}, "
                       "interactionVerb={}, commitMode={}, syncLevel={})",
                       shown(m_datastoreName ? *m_datastoreName : util::HashableString()),
                       shown(m_hostname), m_portNo, m_interactionVerb, m_commitMode,
                       m_syncLevel);
}

// Does not look at context.final itself: apart from the host, what it sends is used up by the
// write. Only writeIpContainer takes the context into account.
void ImsTransactionRequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    using mainframe::writeAndUnset;
    auto message = context.nodeEncoder->startImsTransactionRequestAttachment();
    // This kind knows version 1 only, so any other version except 0 is sent as -1, including 2.
    if (m_unsent && version() != 0) {
        message.writeServiceDetectionSemanticsVersion(
            static_cast<mainframe::attachment::IMS_TRANSACTION_REQUEST_ATTACHMENT_SDS_VERSION>(
                mainframe::sdsVersionOnWire(version(), false)));
    }
    m_unsent = false;
    // After the write the text is empty but the optional stays filled, so later writes still call
    // the encoder, then with an empty name.
    if (m_datastoreName) {
        message.writeDatastoreName(*m_datastoreName);
        m_datastoreName->clear();
    }
    // Without a host nothing is written for it, unlike the CTG request, which passes its host text
    // to the encoder unconditionally.
    if (hasValue(m_hostname)) {
        // The host name stays: it goes out with every write.
        message.writeHostname(m_hostname);
    }
    // If it is not the container's turn yet, the attachment stays marked as changed, which leads
    // to another write. That write repeats the host but not the values already used up.
    writeIpContainer(context, [&] { return message.startHostIpContainer(); });
    // Each of these numbers goes out once per setting and then reads -1; a value of 0 is sent like
    // any other.
    writeAndUnset(m_interactionVerb, [&](std::int32_t v) { message.writeInteractionVerb(v); });
    writeAndUnset(m_commitMode, [&](std::int32_t v) { message.writeCommitMode(v); });
    writeAndUnset(m_syncLevel, [&](std::int32_t v) { message.writeSyncLevel(v); });
}

} // namespace correlation
